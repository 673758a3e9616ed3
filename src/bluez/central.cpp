/*
 * Implements the BLE central over BlueZ's D-Bus objects. Central::connect builds one shared
 * CentralState around the system-bus connection and fills its cache from GetManagedObjects. It
 * then spawns signal_pump, which applies every later BlueZ signal to that cache. Adapter,
 * Peripheral and the streams are handles that share that state. Their queries answer from the
 * cache inside read_cache, while their actions go to BlueZ through call_bluez and return its reply
 * as a Result. discover_services joins the two sides by re-checking the cache after each change
 * through wait_for_cache.
 */
#include "bluez/central.h"

#include <chrono>
#include <utility>

#include "async/fault_boundary.h"
#include "async/task.h"
#include "async/timeout.h"
#include "bluez/bluez_names.h"
#include "bluez/central_state.h"
#include "dbus/connection.h"
#include "log/log.h"

namespace quelt::bluez {
namespace {

// Log target under which a failed signal pump is reported.
constexpr std::string_view kCentralLogTarget = "quelt_sdk::bluez::central";
// BlueZ's discovery filter: LE only, and every advertisement reported, not
// just the first one of a device (the scan results follow battery and pairing
// changes from the advertisements).
constexpr const char* DISCOVERY_TRANSPORT = "le";

using detail::CentralState;

// Builds the errors this file raises itself; BlueZ's own errors reach callers unchanged through
// the connection's Result.
Error own_error(const char* name, std::string message) { return Error{name, std::move(message)}; }

// (Built outside the coroutines: g++ 12 miscompiles some literals inside co_return expressions.)
Error bad_reply(std::string_view member, const std::string& signature) {
    // For example bad_reply("ReadValue", "i") gives BadReply with the message "ReadValue answered
    // with signature 'i'".
    return own_error(ERROR_BAD_REPLY, fmt::format("{} answered with signature '{}'", member, signature));
}

// The argument list for members that take none (Connect, StartNotify, StartDiscovery,
// StopDiscovery, Disconnect, GetManagedObjects).
std::vector<dbus::Value> no_args() { return {}; }

// Raised by wait_for_cache when the bus connection is down or the change watch reports false.
Error lost_connection() { return own_error(dbus::ERROR_DISCONNECTED, "The connection to BlueZ was lost"); }

// For example timed_out("services to be resolved") reads "Timed out waiting for services to be
// resolved".
Error timed_out(std::string_view what) { return own_error(ERROR_TIMEOUT, fmt::format("Timed out waiting for {}", what)); }

// Sends one method call to the well-known name org.bluez and yields the whole reply message or the
// connection's error. The timeout defaults to DBUS_CALL_TIMEOUT; connect() passes
// DBUS_CONNECT_TIMEOUT.
asio::awaitable<Result<dbus::Message>> call_bluez(CentralState& state, const dbus::ObjectPath& path,
                                                  const char* interface, const char* member,
                                                  std::vector<dbus::Value> args,
                                                  std::chrono::milliseconds timeout = dbus::DBUS_CALL_TIMEOUT) {
    // A named local: g++ 12 mishandles non-trivial temporaries inside co_await expressions.
    dbus::MethodCall call{BLUEZ_SERVICE, path, interface, member, std::move(args)};
    co_return co_await state.connection().call(std::move(call), timeout);
}

// For members whose reply carries nothing of use: it keeps only success or the error.
asio::awaitable<Result<void>> call_bluez_void(CentralState& state, const dbus::ObjectPath& path,
                                              const char* interface, const char* member,
                                              std::vector<dbus::Value> args,
                                              std::chrono::milliseconds timeout = dbus::DBUS_CALL_TIMEOUT) {
    Result<dbus::Message> reply = co_await call_bluez(state, path, interface, member, std::move(args), timeout);
    // The error is moved out and re-wrapped because Result<Message> and Result<void> are different
    // types.
    if (!reply) co_return base::unexpected(std::move(reply).error());
    co_return Result<void>{};
}

// Reads every signal BlueZ sends until the connection ends or the central is
// gone. Holds the central only while it applies one signal, so that dropping
// the last handle closes the connection and ends this loop.
asio::awaitable<void> signal_pump(std::weak_ptr<CentralState> weak, dbus::Subscription signals) {
    try {
        for (;;) {
            // A nullopt from next() means the subscription has ended, and the loop stops.
            std::optional<dbus::Message> signal = co_await signals.next();
            if (!signal) break;
            // The strong reference is scoped to one iteration, so it is released before the next
            // co_await on the subscription.
            std::shared_ptr<CentralState> state = weak.lock();
            if (!state) break;
            state->apply(*signal);
        }
    } catch (...) {
        async::pass_forced_unwind();
        QLOG_ERROR(kCentralLogTarget, "BlueZ signal pump failed: {}", async::detail::current_exception_text());
    }
    // Runs after a normal exit and after a caught failure alike, but only if some handle still
    // keeps the central alive.
    if (std::shared_ptr<CentralState> state = weak.lock()) state->end();
}

// Waits until `check` gives an outcome, re-checking after every change of the
// cache, at most `timeout`.
template <class Check>
asio::awaitable<Result<void>> wait_for_cache(CentralState& state, Check check, std::chrono::milliseconds timeout,
                                             std::string_view what) {
    // The receiver is taken before the first check, so a change applied between a check and the
    // wait still wakes the loop.
    async::WatchReceiver<std::uint64_t> changes = state.watch_changes();
    // The deadline is fixed once, so each wake-up does not restart the clock. With a 30 s timeout
    // and a change at 10 s, the next wait gets the remaining 20 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A check that gives a value ends the wait with that outcome, whether success or its own
        // error; nullopt means keep waiting.
        if (std::optional<Result<void>> outcome = check()) co_return std::move(*outcome);
        // A closed connection brings no further change, so the wait fails at once instead of
        // sleeping until the deadline.
        if (!state.connection().is_connected()) co_return base::unexpected(lost_connection());
        const auto left = deadline - std::chrono::steady_clock::now();
        // When the deadline has already passed, no wait is started and the nullopt is reported as
        // a timeout, just like an expired with_timeout.
        std::optional<bool> changed =
            left > decltype(left)::zero() ? co_await async::with_timeout(changes.changed(), left) : std::nullopt;
        if (!changed) co_return base::unexpected(timed_out(what));
        // A false from changed() is reported as a lost connection, not as a timeout.
        if (!*changed) co_return base::unexpected(lost_connection());
    }
}

}  // namespace

// Matches on the error name only; the message text is ignored.
bool is_in_progress(const Error& error) noexcept { return error.name == ERROR_IN_PROGRESS; }

// ---- streams

EventStream::EventStream(std::shared_ptr<detail::CentralState> state,
                         std::shared_ptr<detail::StreamChannel<CentralEvent>> channel)
    : state_(std::move(state)), channel_(std::move(channel)) {}

// The stream's copy of state_ keeps the central alive as long as the stream. next, close and
// dropped only forward to the shared channel's queue.
asio::awaitable<std::optional<CentralEvent>> EventStream::next() { co_return co_await channel_->queue.next(); }
void EventStream::close() { channel_->queue.close(); }
std::uint64_t EventStream::dropped() const { return channel_->queue.dropped(); }

NotificationStream::NotificationStream(std::shared_ptr<detail::CentralState> state,
                                       std::shared_ptr<detail::StreamChannel<Notification>> channel)
    : state_(std::move(state)), channel_(std::move(channel)) {}

asio::awaitable<std::optional<Notification>> NotificationStream::next() { co_return co_await channel_->queue.next(); }
void NotificationStream::close() { channel_->queue.close(); }
// Turns true as soon as the queue is closed, even while queued notifications still wait to be
// read.
bool NotificationStream::ended() const { return channel_->queue.closed(); }

// ---- peripheral

Peripheral::Peripheral(std::shared_ptr<detail::CentralState> state, PeripheralId id)
    : state_(std::move(state)), id_(std::move(id)) {}

// The conversion runs inside the read_cache callback, so the caller gets its own value rather than
// a pointer into the cache.
std::optional<PeripheralProperties> Peripheral::properties() const {
    return state_->read_cache([&](const ObjectCache& cache) -> std::optional<PeripheralProperties> {
        const dbus::PropertyMap* device = cache.properties(id_.path, DEVICE_INTERFACE);
        if (device == nullptr) return std::nullopt;
        return read_peripheral_properties(*device);
    });
}

// Asks the bus for org.bluez's current owner on every call, bypassing the cache. Any error,
// including no owner, gives false.
asio::awaitable<bool> Peripheral::bluez_present() const {
    Result<std::string> owner = co_await state_->connection().name_owner(BLUEZ_SERVICE);
    co_return owner.has_value();
}

asio::awaitable<Result<void>> Peripheral::connect() {
    Result<void> connected =
        co_await call_bluez_void(*state_, id_.path, DEVICE_INTERFACE, "Connect", no_args(), dbus::DBUS_CONNECT_TIMEOUT);
    // AlreadyConnected counts as success because the link exists; every other error passes through
    // unchanged.
    if (!connected && connected.error().name == ERROR_ALREADY_CONNECTED) co_return Result<void>{};
    co_return connected;
}

asio::awaitable<Result<void>> Peripheral::discover_services() {
    // The cache may still lag behind Connect's reply, so only a disconnection
    // seen after a connection counts as the peripheral going away.
    bool seen_connected = false;
    // wait_for_cache re-runs this after each cache change. seen_connected is captured by
    // reference, so it carries over between runs. For the sequence connected=false, true, false,
    // the first run waits, the second sets the flag and the third fails with NotConnected.
    auto check = [&]() -> std::optional<Result<void>> {
        std::optional<PeripheralProperties> props = properties();
        // A device missing from the cache fails at once with NotFound instead of waiting.
        if (!props) return base::unexpected(own_error(ERROR_NOT_FOUND, fmt::format("Peripheral not found: {}", id_.path.str())));
        // Resolved services are tested before the connection flags, so a snapshot showing resolved
        // and disconnected together still counts as success.
        if (props->services_resolved) return Result<void>{};
        if (props->connected) seen_connected = true;
        if (seen_connected && !props->connected) {
            return base::unexpected(own_error(ERROR_NOT_CONNECTED, "Peripheral disconnected while services were resolved"));
        }
        return std::nullopt;
    };
    co_return co_await wait_for_cache(*state_, check, dbus::DBUS_CONNECT_TIMEOUT, "services to be resolved");
}

std::vector<Characteristic> Peripheral::characteristics() const {
    return state_->read_cache([&](const ObjectCache& cache) {
        std::vector<Characteristic> found;
        // paths_with with the device path limits the search to objects below this peripheral.
        for (const dbus::ObjectPath& path : cache.paths_with(GATT_CHARACTERISTIC_INTERFACE, id_.path)) {
            const dbus::PropertyMap* props = cache.properties(path, GATT_CHARACTERISTIC_INTERFACE);
            std::optional<Uuid> uuid = read_uuid_property(*props);
            // The characteristic's Service property names the service object, whose UUID becomes
            // service_uuid.
            auto service_it = props->find("Service");
            const dbus::ObjectPath* service_path =
                service_it != props->end() ? service_it->second.as_object_path() : nullptr;
            const dbus::PropertyMap* service =
                service_path ? cache.properties(*service_path, GATT_SERVICE_INTERFACE) : nullptr;
            std::optional<Uuid> service_uuid = service ? read_uuid_property(*service) : std::nullopt;
            if (!uuid || !service_uuid) continue;  // not fully known (or wrongly typed): not usable
            auto flags = props->find("Flags");
            // A characteristic without Flags gets 0, meaning no properties.
            found.push_back(Characteristic{path, *uuid, *service_uuid,
                                           flags != props->end() ? read_characteristic_flags(flags->second)
                                                                 : std::uint8_t{0}});
        }
        return found;
    });
}

NotificationStream Peripheral::notifications() {
    // The channel is registered with the state during this call, so notifications that arrive
    // before the first next() are queued.
    return NotificationStream(state_, state_->open_notification_stream(id_.path));
}

asio::awaitable<Result<void>> Peripheral::subscribe(const Characteristic& characteristic) {
    co_return co_await call_bluez_void(*state_, characteristic.path, GATT_CHARACTERISTIC_INTERFACE, "StartNotify", no_args());
}

asio::awaitable<Result<Bytes>> Peripheral::read(const Characteristic& characteristic) {
    // ReadValue takes one options dictionary, sent here empty.
    std::vector<dbus::Value> args{dbus::Value::property_map({})};
    Result<dbus::Message> reply = co_await call_bluez(*state_, characteristic.path, GATT_CHARACTERISTIC_INTERFACE,
                                                      "ReadValue", std::move(args));
    if (!reply) co_return base::unexpected(std::move(reply).error());
    // The value must be the reply's first argument and a byte array. Anything else is a BadReply
    // carrying the reply's actual signature.
    const dbus::Bytes* value = reply->arg(0) ? reply->arg(0)->as_bytes() : nullptr;
    if (value == nullptr) co_return base::unexpected(bad_reply("ReadValue", reply->signature));
    // The bytes are copied out because the reply message is destroyed when the coroutine returns.
    Bytes bytes(*value);
    co_return bytes;
}

asio::awaitable<Result<void>> Peripheral::write(const Characteristic& characteristic,
                                                std::span<const std::uint8_t> value, WriteType type) {
    // WithResponse maps to "request"; any other value maps to "command".
    const char* type_text = type == WriteType::WithResponse ? "request" : "command";
    dbus::PropertyMap options{{"type", dbus::Value::string(type_text)}};
    // The caller's span is copied into a Bytes value that the message owns.
    std::vector<dbus::Value> args{dbus::Value::bytes(Bytes(value.begin(), value.end())),
                                  dbus::Value::property_map(options)};
    co_return co_await call_bluez_void(*state_, characteristic.path, GATT_CHARACTERISTIC_INTERFACE, "WriteValue",
                                       std::move(args));
}

asio::awaitable<Result<void>> Peripheral::disconnect() {
    co_return co_await call_bluez_void(*state_, id_.path, DEVICE_INTERFACE, "Disconnect", no_args());
}

// ---- adapter

Adapter::Adapter(std::shared_ptr<detail::CentralState> state, dbus::ObjectPath path)
    : state_(std::move(state)), path_(std::move(path)) {}

Result<std::string> Adapter::describe() const {
    // The property map is copied out of the cache, so the formatting below runs outside
    // read_cache.
    std::optional<dbus::PropertyMap> props = state_->read_cache(
        [&](const ObjectCache& cache) -> std::optional<dbus::PropertyMap> {
            const dbus::PropertyMap* found = cache.properties(path_, ADAPTER_INTERFACE);
            return found ? std::optional<dbus::PropertyMap>(*found) : std::nullopt;
        });
    if (!props) return base::unexpected(own_error(ERROR_NOT_FOUND, fmt::format("Adapter not found: {}", path_.str())));
    // A missing or non-string property gives empty text; an adapter with neither Address nor Name
    // shows as hci0 [] "".
    auto text = [&](const char* name) {
        auto it = props->find(name);
        const std::string* value = it != props->end() ? it->second.as_string() : nullptr;
        return value ? *value : std::string();
    };
    const std::string& path = path_.str();
    // The last path segment is used: "/org/bluez/hci0" gives "hci0".
    const std::string name = path.substr(path.rfind('/') + 1);
    return fmt::format("{} [{}] \"{}\"", name, text("Address"), text("Name"));
}

AdapterState Adapter::state() const {
    return state_->read_cache([&](const ObjectCache& cache) {
        const dbus::PropertyMap* props = cache.properties(path_, ADAPTER_INTERFACE);
        // A vanished adapter, a missing Powered property and a non-boolean Powered all give
        // Unknown.
        if (props == nullptr) return AdapterState::Unknown;
        auto powered = props->find("Powered");
        std::optional<bool> on = powered != props->end() ? powered->second.as_bool() : std::nullopt;
        if (!on) return AdapterState::Unknown;
        return *on ? AdapterState::PoweredOn : AdapterState::PoweredOff;
    });
}

asio::awaitable<Result<void>> Adapter::start_discovery(const std::vector<Uuid>& services) {
    std::vector<std::string> uuid_texts;
    // With no services the UUIDs list is empty, which sets no service filter.
    for (const Uuid& uuid : services) uuid_texts.push_back(uuid.to_string());
    dbus::PropertyMap filter{
        {"UUIDs", dbus::Value::strings(uuid_texts)},
        {"Transport", dbus::Value::string(DISCOVERY_TRANSPORT)},
        {"DuplicateData", dbus::Value::boolean(true)},
    };
    std::vector<dbus::Value> args{dbus::Value::property_map(filter)};
    Result<void> filtered =
        co_await call_bluez_void(*state_, path_, ADAPTER_INTERFACE, "SetDiscoveryFilter", std::move(args));
    // If the filter is refused, discovery_started is not called and StartDiscovery is not sent.
    if (!filtered) co_return filtered;
    // Known devices are announced again when they are next seen in this discovery.
    state_->discovery_started();
    // The filter is set before StartDiscovery, so it applies to this discovery.
    co_return co_await call_bluez_void(*state_, path_, ADAPTER_INTERFACE, "StartDiscovery", no_args());
}

asio::awaitable<Result<void>> Adapter::stop_discovery() {
    co_return co_await call_bluez_void(*state_, path_, ADAPTER_INTERFACE, "StopDiscovery", no_args());
}

// Each call opens a separate channel, so several streams of one adapter can each receive the
// adapter's events.
EventStream Adapter::events() { return EventStream(state_, state_->open_event_stream(path_)); }

Result<Peripheral> Adapter::peripheral(const PeripheralId& id) const {
    // The check looks at the cache only at call time. A Peripheral kept after BlueZ removes the
    // device later answers properties() with nullopt.
    const bool known = state_->read_cache(
        [&](const ObjectCache& cache) { return cache.properties(id.path, DEVICE_INTERFACE) != nullptr; });
    if (!known) return base::unexpected(own_error(ERROR_NOT_FOUND, fmt::format("Peripheral not found: {}", id.path.str())));
    return Peripheral(state_, id);
}

// ---- central

asio::awaitable<Result<Central>> Central::connect() {
    auto connection = co_await dbus::Connection::connect_system_bus();
    if (!connection) co_return base::unexpected(std::move(connection).error());
    std::shared_ptr<dbus::Connection> bus = std::move(*connection);

    // Following the owner first makes every later reply and signal check
    // against BlueZ's unique name.
    auto owner = co_await bus->name_owner(BLUEZ_SERVICE);
    // Every early failure closes the fresh bus connection before returning.
    if (!owner) {
        bus->close();
        co_return base::unexpected(std::move(owner).error());
    }
    // One rule for all of BlueZ's signals keeps object and property changes in
    // the order BlueZ sent them; BlueZ leaving the bus comes in the same line,
    // after its last signal. Subscribing before loading the objects means no
    // change after the snapshot is missed.
    dbus::MatchRule rule;
    // Only the sender is set, so the rule covers every interface and object path that org.bluez
    // signals on.
    rule.sender = BLUEZ_SERVICE;
    dbus::SubscriptionOptions options;
    // owner_changes delivers org.bluez's NameOwnerChanged through this same subscription.
    options.owner_changes = true;
    auto signals = co_await bus->subscribe(rule, std::move(options));
    if (!signals) {
        bus->close();
        co_return base::unexpected(std::move(signals).error());
    }
    // The state is built before GetManagedObjects because call_bluez reaches the bus through
    // state.connection().
    auto state = std::make_shared<CentralState>(bus);
    Result<dbus::Message> objects = co_await call_bluez(*state, dbus::ObjectPath::checked(OBJECT_MANAGER_PATH),
                                                        OBJECT_MANAGER_INTERFACE, "GetManagedObjects", no_args());
    if (!objects) co_return base::unexpected(std::move(objects).error());
    std::optional<dbus::ManagedObjects> managed =
        objects->arg(0) ? objects->arg(0)->as_managed_objects() : std::nullopt;
    if (!managed) co_return base::unexpected(bad_reply("GetManagedObjects", objects->signature));
    // The snapshot is loaded before the pump starts, so signals buffered since subscribing are
    // applied on top of it.
    state->load(std::move(*managed));

    auto executor = co_await asio::this_coro::executor;
    // The pump runs detached on its own strand. The shared_ptr converts to the weak_ptr the pump
    // takes, so the only strong reference left is the one returned in the Central.
    asio::co_spawn(asio::make_strand(executor), signal_pump(state, std::move(*signals)), asio::detached);
    co_return Central(std::move(state));
}

std::vector<Adapter> Central::adapters() const {
    std::vector<dbus::ObjectPath> paths =
        state_->read_cache([](const ObjectCache& cache) { return cache.paths_with(ADAPTER_INTERFACE); });
    std::vector<Adapter> adapters;
    // Each adapter is a handle sharing the same state; no call to BlueZ is made here.
    for (dbus::ObjectPath& path : paths) adapters.push_back(Adapter(state_, std::move(path)));
    return adapters;
}

// Only the connection is closed here; that ends the pump's subscription, after which the pump
// calls end() on the state.
void Central::close() { state_->connection().close(); }

}  // namespace quelt::bluez
