#pragma once
// The state behind a Connection (internal to the layer): the libdbus
// connection and its event loop, the calls in flight, the signal routes and
// the owners of the well-known names followed.
//
// Threading: the libdbus connection is touched on the strand only. The routes
// and the owner cache are shared with callers' threads under `mutex_`, which
// guards a few lines that copy or swap and is never held while calling libdbus,
// a subscriber's callback or the logger. Calls and subscriptions keep the core
// alive; the Connection handle does not wait for them when it closes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio.hpp>
#include <dbus/dbus.h>

#include "async/bounded_queue.h"
#include "async/task.h"
#include "base/expected.h"
#include "dbus/codec.h"
#include "dbus/connection.h"
#include "dbus/event_loop.h"
#include "dbus/message.h"

namespace quelt::dbus::detail {

// The bus daemon's own name, path and interface.
inline constexpr const char* BUS_NAME = "org.freedesktop.DBus";
inline constexpr const char* BUS_PATH = "/org/freedesktop/DBus";
inline constexpr const char* BUS_INTERFACE = "org.freedesktop.DBus";

// One subscription's rule and queue. `queue` is reset when the route ends,
// which ends the subscriber's next().
struct Route {
    MatchRule rule;
    std::optional<async::QueueSender<Message>> queue;  // guarded by Core::mutex_
    std::function<void(Message&&)> on_full;
    bool owner_changes = false;
    std::atomic<std::uint64_t> dropped{0};
};

struct CallState;

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(DBusConnection* connection, async::TaskStrand strand, std::string unique_name);
    ~Core();

    // Attaches the event loop and the message filter (on the strand).
    asio::awaitable<base::Expected<void, Error>> start();

    const std::string& unique_name() const noexcept { return unique_name_; }
    bool is_connected() const noexcept { return !closed_.load(); }

    // Sends `message` and waits for its reply; the reply must come from the
    // owner of `destination` at the time of sending. `on_reply` (optional) runs
    // on the strand with an accepted reply, in order with the signals around it.
    asio::awaitable<base::Expected<Message, Error>> call(MessagePtr message, std::string destination,
                                                         std::chrono::milliseconds timeout,
                                                         std::function<void(const Message&)> on_reply = {});

    // A call to the bus daemon itself with one string argument.
    asio::awaitable<base::Expected<Message, Error>> bus_call(const char* member, const std::string& argument);

    asio::awaitable<base::Expected<std::string, Error>> name_owner(std::string name);

    asio::awaitable<base::Expected<Subscription, Error>> subscribe(MatchRule rule, SubscriptionOptions options);
    void unsubscribe(const std::shared_ptr<Route>& route) noexcept;

    // Closes the connection on the strand; idempotent, does not wait.
    void close() noexcept;

private:
    struct Owner {
        bool known = false;                // false until GetNameOwner answered or the name changed hands
        std::optional<std::string> unique;  // nullopt: no owner
    };

    static DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* data);
    void route_signal(DBusMessage* message);
    void note_owner_change(const Message& signal);
    void start_call(const std::shared_ptr<CallState>& call, MessagePtr message, const std::string& destination,
                    std::chrono::milliseconds timeout);
    static void on_call_done(DBusPendingCall* pending, void* data);
    void finish_call(const std::shared_ptr<CallState>& call, DBusPendingCall* pending);
    void cancel_call(const std::shared_ptr<CallState>& call) noexcept;
    void send_remove_match(const std::string& rule) noexcept;
    void shutdown();
    std::string owner_for_check(const std::string& destination);
    bool sender_matches(const MatchRule& rule, const std::string& sender);
    void end_routes() noexcept;
    template <class F>
    void post(F fn) noexcept;

    DBusConnection* connection_;  // strand only; null after shutdown
    const async::TaskStrand strand_;
    const std::string unique_name_;
    std::shared_ptr<EventLoop> loop_;
    bool filter_added_ = false;                        // strand only
    std::set<std::shared_ptr<CallState>> calls_;       // strand only: calls in flight
    std::atomic<bool> closed_{false};
    std::atomic<bool> close_requested_{false};

    std::mutex mutex_;
    std::vector<std::shared_ptr<Route>> routes_;  // guarded by mutex_
    std::map<std::string, Owner> owners_;         // guarded by mutex_
};

}  // namespace quelt::dbus::detail
