#pragma once
// A private connection to the system bus, driven by the shared runtime.
//
// libdbus's watches and timeouts are registered with Asio on one strand of
// the shared runtime (hv_ble_core/runtime.h); reading, writing, dispatching
// and every libdbus call on the connection happen on that strand only, and
// no Python code ever runs there. The connection never exits the process on
// disconnect.
//
// Threading: every method may be called from any thread. Awaitables resume on
// the awaiting coroutine's own executor, never on the strand. Cancelling an
// awaitable (per-operation cancellation, task abort) cancels the pending call
// on the bus and releases everything it held; the awaitable then ends with
// asio::error::operation_aborted.
//
// Replies are trusted only from the connection that owned the destination's
// name when the call was sent (a well-known name is resolved with
// GetNameOwner and followed through NameOwnerChanged); errors the bus itself
// or libdbus produce (time-out, unknown name, disconnect) are accepted too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "async/bounded_queue.h"
#include "base/expected.h"
#include "dbus/message.h"

namespace quelt::dbus {

// Time-out of a call that connects a device (it may have to page it first).
inline constexpr std::chrono::milliseconds DBUS_CONNECT_TIMEOUT{30'000};
// Time-out of every other call.
inline constexpr std::chrono::milliseconds DBUS_CALL_TIMEOUT{10'000};

namespace detail {
class Core;
struct Route;
}  // namespace detail

// How a subscription queues its signals. The dispatch never waits for a
// subscriber: a signal that does not fit is handed to `on_full` (or dropped
// when there is none) and counted.
struct SubscriptionOptions {
    static constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

    std::size_t capacity = UNBOUNDED;
    // Runs on the D-Bus strand with the signal that did not fit. It must return
    // at once: no waiting, no Python, no lock held across other work.
    std::function<void(Message&&)> on_full;
    // Also queues the bus's NameOwnerChanged signals of the rule's sender (a
    // well-known name), in order with its other signals: the subscriber learns
    // that the sender left after the last signal it sent.
    bool owner_changes = false;
};

// The signals matching one rule, in arrival order. Move-only; destroying it
// (or calling unsubscribe) removes the rule from the bus.
// next() is awaited by one task at a time.
class Subscription {
public:
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

    // The next signal; nullopt once the connection is closed (or after unsubscribe()).
    asio::awaitable<std::optional<Message>> next();
    // The next signal if one is queued.
    std::optional<Message> try_next();
    // Signals that did not fit in the queue so far.
    std::uint64_t dropped() const noexcept;
    // Stops the delivery and removes the rule from the bus; idempotent.
    void unsubscribe() noexcept;

private:
    friend class detail::Core;
    Subscription(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::Route> route,
                 async::QueueReceiver<Message> queue);

    std::shared_ptr<detail::Core> core_;
    std::shared_ptr<detail::Route> route_;
    std::optional<async::QueueReceiver<Message>> queue_;
};

class Connection {
public:
    // Opens a private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when
    // set). The blocking connect and handshake run on the blocking pool.
    static asio::awaitable<base::Expected<std::shared_ptr<Connection>, Error>> connect_system_bus();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closes the connection (see close()).
    ~Connection();

    // The unique name the bus gave this connection (":1.42").
    const std::string& unique_name() const noexcept;
    // False once the connection was closed or lost.
    bool is_connected() const noexcept;

    // Sends `call` and waits for its reply, at most `timeout`. A reply not from
    // the destination's owner is refused with ERROR_UNEXPECTED_SENDER; invalid
    // names give ERROR_INVALID_ARGS without building anything.
    asio::awaitable<base::Expected<Message, Error>> call(MethodCall call,
                                                         std::chrono::milliseconds timeout = DBUS_CALL_TIMEOUT);

    // The unique name owning `name` now (a unique name is its own owner). The
    // first look-up of a well-known name starts following its NameOwnerChanged
    // signals, so later look-ups and the sender checks need no round trip.
    // ERROR_NAME_HAS_NO_OWNER when nobody owns it.
    asio::awaitable<base::Expected<std::string, Error>> name_owner(std::string name);

    // Starts delivering the signals matching `rule`. The rule is registered
    // with the bus before this returns, so no later signal is missed.
    asio::awaitable<base::Expected<Subscription, Error>> subscribe(MatchRule rule, SubscriptionOptions options = {});

    // Closes the connection: pending calls end with ERROR_DISCONNECTED,
    // subscriptions end (next() gives nullopt). Idempotent; does not wait.
    void close() noexcept;

private:
    explicit Connection(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

// The check applied to every reply: true when `reply` came from `expected_owner`
// (the unique name that owned the destination when the call was sent), or is
// an error the bus daemon or libdbus itself produced.
bool reply_from_expected_sender(const Message& reply, std::string_view expected_owner) noexcept;

}  // namespace quelt::dbus
