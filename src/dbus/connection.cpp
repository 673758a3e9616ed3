#include "dbus/connection.h"

#include <cstdlib>
#include <utility>

#include "dbus/codec.h"
#include "dbus/core.h"
#include "dbus/names.h"
#include "hv_ble_core/runtime.h"

namespace quelt::dbus {

namespace {

struct CloseAndUnref {
    void operator()(DBusConnection* connection) const noexcept {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using OwnedConnection = std::unique_ptr<DBusConnection, CloseAndUnref>;

struct Opened {
    OwnedConnection connection;
    std::string unique_name;
};

// Where the system bus listens when DBUS_SYSTEM_BUS_ADDRESS is not set.
constexpr const char* DEFAULT_SYSTEM_BUS_ADDRESS = "unix:path=/var/run/dbus/system_bus_socket";

// The system bus address, read at every connect: libdbus's own bus look-up
// reads the variable once per process, so a bus that moved (a restarted test
// daemon) would never be found again.
std::string system_bus_address() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != '\0' ? address : DEFAULT_SYSTEM_BUS_ADDRESS;
}

// The blocking part: connect, authenticate and say Hello. If the awaiting
// task is gone by the time it ends, the result is dropped and the connection
// closed with it.
base::Expected<Opened, Error> open_system_bus() {
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    auto failed = [&error]() {
        Error reason{error.name != nullptr ? error.name : ERROR_DISCONNECTED,
                     error.message != nullptr ? error.message : ""};
        dbus_error_free(&error);
        return base::unexpected(std::move(reason));
    };
    const std::string address = system_bus_address();
    OwnedConnection connection(dbus_connection_open_private(address.c_str(), &error));
    if (!connection) return failed();
    // A lost bus must never end the process.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    if (!dbus_bus_register(connection.get(), &error)) return failed();
    const char* unique = dbus_bus_get_unique_name(connection.get());
    return Opened{std::move(connection), unique != nullptr ? unique : ""};
}

}  // namespace

// ---- Subscription

Subscription::Subscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Route> route,
                           async::QueueReceiver<Message> queue)
    : core_(std::move(core)), route_(std::move(route)), queue_(std::move(queue)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        unsubscribe();
        core_ = std::move(other.core_);
        route_ = std::move(other.route_);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

Subscription::~Subscription() { unsubscribe(); }

asio::awaitable<std::optional<Message>> Subscription::next() {
    if (!queue_) co_return std::nullopt;
    co_return co_await queue_->recv();
}

std::optional<Message> Subscription::try_next() {
    if (!queue_) return std::nullopt;
    base::Expected<Message, async::QueueTryRecvError> got = queue_->try_recv();
    if (!got) return std::nullopt;
    return std::move(got).value();
}

std::uint64_t Subscription::dropped() const noexcept { return route_ ? route_->dropped.load() : 0; }

void Subscription::unsubscribe() noexcept {
    if (core_ && route_) core_->unsubscribe(route_);
}

// ---- Connection

Connection::Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Connection::~Connection() { core_->close(); }

asio::awaitable<base::Expected<std::shared_ptr<Connection>, Error>> Connection::connect_system_bus() {
    auto open = [] { return open_system_bus(); };
    base::Expected<Opened, Error> opened = co_await hv_ble_core::runtime::spawn_blocking(open);
    if (!opened) co_return base::unexpected(std::move(opened).error());
    auto core = std::make_shared<detail::Core>(opened->connection.release(),
                                               asio::make_strand(hv_ble_core::runtime::RUNTIME().executor()),
                                               std::move(opened->unique_name));
    // From here the handle owns the closing, whatever happens next.
    std::shared_ptr<Connection> connection(new Connection(core));
    base::Expected<void, Error> started = co_await core->start();
    if (!started) co_return base::unexpected(std::move(started).error());
    co_return connection;
}

const std::string& Connection::unique_name() const noexcept { return core_->unique_name(); }

bool Connection::is_connected() const noexcept { return core_->is_connected(); }

asio::awaitable<base::Expected<Message, Error>> Connection::call(MethodCall call, std::chrono::milliseconds timeout) {
    std::shared_ptr<detail::Core> core = core_;
    base::Expected<detail::MessagePtr, Error> built = detail::build_method_call(call);
    if (!built) co_return base::unexpected(std::move(built).error());
    // Know the destination's owner before sending, so the reply can be checked against it.
    base::Expected<std::string, Error> owner = co_await core->name_owner(call.destination);
    if (!owner) co_return base::unexpected(std::move(owner).error());
    co_return co_await core->call(std::move(built).value(), std::move(call.destination), timeout);
}

asio::awaitable<base::Expected<std::string, Error>> Connection::name_owner(std::string name) {
    std::shared_ptr<detail::Core> core = core_;
    co_return co_await core->name_owner(std::move(name));
}

asio::awaitable<base::Expected<Subscription, Error>> Connection::subscribe(MatchRule rule,
                                                                          SubscriptionOptions options) {
    std::shared_ptr<detail::Core> core = core_;
    co_return co_await core->subscribe(std::move(rule), std::move(options));
}

void Connection::close() noexcept { core_->close(); }

bool reply_from_expected_sender(const Message& reply, std::string_view expected_owner) noexcept {
    if (!expected_owner.empty() && reply.sender == expected_owner) return true;
    // The daemon's own errors (unknown name, access denied) and those libdbus
    // makes up locally (time-out, disconnect) carry no peer's name; no other
    // client can send under either.
    return reply.type == Message::Type::Error && (reply.sender.empty() || reply.sender == detail::BUS_NAME);
}

}  // namespace quelt::dbus
