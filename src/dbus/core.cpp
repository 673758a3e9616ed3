/*
 * Runs a D-Bus connection over libdbus for coroutine callers: method calls with replies, a cache
 * of the owners of well-known names, and signal delivery into bounded queues. Anything that
 * touches the libdbus connection is posted to the strand, and callers wait on oneshot channels or
 * queues. A call goes from call() to start_call() on the strand, then to a libdbus pending call
 * whose notify runs finish_call(). finish_call() checks the reply's sender against the owner
 * recorded at send time and answers through CallState::finish. Signals reach on_message(), which
 * updates the owner cache from NameOwnerChanged before pushing copies into each matching route's
 * queue, and close() posts shutdown(), which ends routes and calls.
 */
#include "dbus/core.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "async/fault_boundary.h"
#include "async/oneshot.h"
#include "dbus/names.h"
#include "log/log.h"

namespace quelt::dbus::detail {

namespace {

constexpr std::string_view kConnectionLogTarget = "quelt_sdk::dbus::connection";

// The path and interface used on the Disconnected signal that libdbus itself emits when the
// connection is lost, recognised in on_message().
const char* const LOCAL_PATH = "/org/freedesktop/DBus/Local";
const char* const LOCAL_INTERFACE = "org.freedesktop.DBus.Local";

// The one error handed to calls and subscriptions that meet a closed connection, so callers can
// test for a single error name.
Error disconnected() { return Error{ERROR_DISCONNECTED, "the D-Bus connection is closed"}; }

// Handler for run_at_fault_boundary; it gets null when the thrown object was not a std::exception.
void log_fault(const std::exception* error) {
    QLOG_ERROR(kConnectionLogTarget, "D-Bus connection fault: {}",
               error != nullptr ? error->what() : "unknown exception");
}

// Only these names have owners that change, so only they go through owners_; a unique name such as
// ":1.42" or the daemon's own name is its own owner and is compared as is.
bool is_followed_name(const std::string& name) { return !is_unique_bus_name(name) && name != BUS_NAME; }

// The rule that follows the owner of one well-known name.
std::string owner_rule(const std::string& name) {
    // Limiting arg0 to the one name means the daemon forwards only that name's NameOwnerChanged
    // signals, not every change on the bus.
    MatchRule rule;
    rule.sender = BUS_NAME;
    rule.path = ObjectPath::checked(BUS_PATH);
    rule.interface = BUS_INTERFACE;
    rule.member = "NameOwnerChanged";
    rule.arg0 = name;
    return rule.to_string();
}

// Returns null when the message has no arguments or the first is not a string; the pointer points
// into the message and is valid only while the message lives.
const char* first_string_arg(DBusMessage* message) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
        return nullptr;
    }
    const char* text = nullptr;
    dbus_message_iter_get_basic(&iter, &text);
    return text;
}

// Header fields and arg0 of a signal against a rule (the sender is checked apart).
bool header_matches(const MatchRule& rule, DBusMessage* message) {
    // A header field the message lacks (null) never matches a field the rule sets.
    auto equal = [](const char* field, const std::string& wanted) {
        return field != nullptr && wanted == field;
    };
    if (rule.path && !equal(dbus_message_get_path(message), rule.path->str())) return false;
    if (rule.path_namespace) {
        const char* path_text = dbus_message_get_path(message);
        // A path that does not parse fails the namespace test rather than matching.
        std::optional<ObjectPath> path = path_text != nullptr ? ObjectPath::parse(path_text) : std::nullopt;
        if (!path || !path->is_within(*rule.path_namespace)) return false;
    }
    // An empty interface or member in the rule matches any.
    if (!rule.interface.empty() && !equal(dbus_message_get_interface(message), rule.interface)) return false;
    if (!rule.member.empty() && !equal(dbus_message_get_member(message), rule.member)) return false;
    // Only a string first argument can match arg0; first_string_arg gives null otherwise.
    if (rule.arg0 && !equal(first_string_arg(message), *rule.arg0)) return false;
    return true;
}

template <class T>
void delete_call_box(void* box) {
    delete static_cast<std::shared_ptr<T>*>(box);
}

// Runs `fn` on `strand` and resumes the caller on its own executor with the result.
template <class R, class F>
asio::awaitable<R> run_on_strand(const async::TaskStrand& strand, F fn) {
    // If `fn` throws, the fault boundary logs it and nothing is sent, so recv() yields no value
    // and the runtime_error below is raised.
    auto [tx, rx] = async::oneshot_channel<R>();
    asio::post(strand, [fn = std::move(fn), tx = std::move(tx)]() mutable {
        async::run_at_fault_boundary([&] { (void)tx.send(fn()); }, log_fault);
    });
    std::optional<R> result = co_await rx.recv();
    if (!result) throw std::runtime_error("the D-Bus strand dropped its work");
    co_return std::move(*result);
}

}  // namespace

// One method call in flight. Strand only, but for the receiver side.
struct CallState {
    explicit CallState(Core* core, async::OneShotSender<base::Expected<Message, Error>> tx)
        : core(core), reply(std::move(tx)) {}

    // Sends at most once: the sender is reset afterwards, so later finishes, such as shutdown's
    // after a reply, do nothing.
    void finish(base::Expected<Message, Error> result) {
        if (reply) (void)reply->send(std::move(result));
        reply.reset();
    }

    Core* const core;  // outlives the call: shutdown ends every call first
    std::optional<async::OneShotSender<base::Expected<Message, Error>>> reply;
    // Non-null only while libdbus holds the call; finish_call compares it, so a late or repeated
    // notify for an ended call is ignored.
    DBusPendingCall* pending = nullptr;
    // The owner of the destination when the call was sent, as given by owner_for_check; checked
    // against the reply's sender.
    std::string expected_owner;
    std::function<void(const Message&)> on_reply;
};

// The core takes over one reference to `connection`, released in shutdown() or the destructor.
Core::Core(DBusConnection* connection, async::TaskStrand strand, std::string unique_name)
    : connection_(connection), strand_(std::move(strand)), unique_name_(std::move(unique_name)) {}

Core::~Core() {
    // Normally shutdown() ran on the strand already; this only covers a core
    // that never got that far, when no handler can be running any more.
    if (connection_ == nullptr) return;
    // The callbacks are removed before closing so libdbus does not call back into this object
    // while it is destroyed.
    if (loop_) loop_->detach();
    if (filter_added_) dbus_connection_remove_filter(connection_, &Core::on_message, this);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

template <class F>
void Core::post(F fn) noexcept {
    try {
        asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
            async::run_at_fault_boundary(fn, log_fault);
        });
    } catch (...) {
        async::pass_forced_unwind();
        QLOG_ERROR(kConnectionLogTarget, "cannot schedule D-Bus work on the strand");
    }
}

asio::awaitable<base::Expected<void, Error>> Core::start() {
    auto self = shared_from_this();
    auto attach = [self]() -> base::Expected<void, Error> {
        // The filter is added before the loop is attached, and attach() posts the first dispatch,
        // so no message is dispatched without the filter in place.
        self->loop_ = std::make_shared<EventLoop>(self->connection_, self->strand_);
        self->filter_added_ = dbus_connection_add_filter(self->connection_, &Core::on_message, self.get(), nullptr);
        // On failure loop_ and filter_added_ stay set, so shutdown() or the destructor still
        // undoes whatever part succeeded.
        if (!self->filter_added_ || !self->loop_->attach()) {
            return base::unexpected(Error{ERROR_NO_MEMORY, "cannot attach the D-Bus connection to the runtime"});
        }
        return {};
    };
    co_return co_await run_on_strand<base::Expected<void, Error>>(strand_, std::move(attach));
}

// ---- calls

asio::awaitable<base::Expected<Message, Error>> Core::call(MessagePtr message, std::string destination,
                                                           std::chrono::milliseconds timeout,
                                                           std::function<void(const Message&)> on_reply) {
    auto [tx, rx] = async::oneshot_channel<base::Expected<Message, Error>>();
    // The state is shared by this coroutine and the strand; the posted start_call and any later
    // cancel run in posting order on the strand.
    auto state = std::make_shared<CallState>(this, std::move(tx));
    state->on_reply = std::move(on_reply);
    post([this, state, message = std::move(message), destination, timeout]() mutable {
        start_call(state, std::move(message), destination, timeout);
    });

    // Leaving without the reply (cancelled, or the frame destroyed): the call
    // is cancelled on the bus and its state released on the strand.
    struct CancelOnExit {
        std::shared_ptr<Core> core;
        std::shared_ptr<CallState> state;
        bool armed = true;
        ~CancelOnExit() {
            if (armed) core->post([core = core, state = state] { core->cancel_call(state); });
        }
    } cancel_on_exit{shared_from_this(), state};

    std::optional<base::Expected<Message, Error>> result = co_await rx.recv();
    cancel_on_exit.armed = false;
    // No value means the sender went away without sending, as when cancel_call or a dropped post
    // released it; that is reported as a closed connection.
    if (!result) co_return base::unexpected(disconnected());
    co_return std::move(*result);
}

asio::awaitable<base::Expected<Message, Error>> Core::bus_call(const char* member, const std::string& argument) {
    MethodCall call{BUS_NAME, ObjectPath::checked(BUS_PATH), BUS_INTERFACE, member, {Value::string(argument)}};
    base::Expected<MessagePtr, Error> built = build_method_call(call);
    if (!built) co_return base::unexpected(std::move(built).error());
    // Holds the core across the co_await, since `this` alone would not.
    const std::shared_ptr<Core> keep_alive = shared_from_this();
    co_return co_await this->call(std::move(built).value(), BUS_NAME, DBUS_CALL_TIMEOUT);
}

void Core::start_call(const std::shared_ptr<CallState>& call, MessagePtr message, const std::string& destination,
                      std::chrono::milliseconds timeout) {
    if (connection_ == nullptr || closed_.load()) {
        call->finish(base::unexpected(disconnected()));
        return;
    }
    // Recorded before sending, so an owner change during the call cannot make an impostor's reply
    // acceptable.
    call->expected_owner = owner_for_check(destination);
    // libdbus takes an int of milliseconds: 5000000000 ms becomes INT_MAX, and a negative timeout
    // becomes 0.
    const int timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(connection_, message.get(), &pending, timeout_ms)) {
        call->finish(base::unexpected(Error{ERROR_NO_MEMORY, "cannot send the method call"}));
        return;
    }
    if (pending == nullptr) {  // libdbus found the connection lost
        call->finish(base::unexpected(disconnected()));
        return;
    }
    // The heap box holds one reference to the state for as long as libdbus keeps the pending call;
    // libdbus frees it through delete_call_box.
    auto* box = new std::shared_ptr<CallState>(call);
    if (!dbus_pending_call_set_notify(pending, &Core::on_call_done, box, &delete_call_box<CallState>)) {
        // libdbus did not take the box on failure, so it is freed here, and the pending call is
        // cancelled and released before answering.
        delete box;
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
        call->finish(base::unexpected(Error{ERROR_NO_MEMORY, "cannot wait for the reply"}));
        return;
    }
    call->pending = pending;
    calls_.insert(call);
    // A reply that arrived before the notify was set may never trigger it, so a completed call is
    // finished now; the pending check in finish_call stops a second finish.
    if (dbus_pending_call_get_completed(pending)) finish_call(call, pending);
}

void Core::on_call_done(DBusPendingCall* pending, void* data) {
    // A copy: the unref in finish_call may free the box.
    std::shared_ptr<CallState> call = *static_cast<std::shared_ptr<CallState>*>(data);
    // Runs from dispatch, which happens on the strand, so finish_call may touch calls_ and the
    // connection.
    async::run_at_fault_boundary([&] { call->core->finish_call(call, pending); }, log_fault);
}

void Core::finish_call(const std::shared_ptr<CallState>& call, DBusPendingCall* pending) {
    // A call already finished or cancelled has pending cleared or changed, so this notify is stale
    // and is ignored.
    if (call->pending != pending) return;
    calls_.erase(call);
    // The reply is taken before the unref below; a null reply means the pending call completed
    // without one.
    MessagePtr reply(dbus_pending_call_steal_reply(pending));
    call->pending = nullptr;
    dbus_pending_call_unref(pending);
    if (!reply) {
        call->finish(base::unexpected(Error{ERROR_NO_REPLY, "no reply"}));
        return;
    }
    Message message = decode_message(reply.get());
    // The sender is checked before on_reply runs, so an owner cache store never takes an answer
    // from the wrong sender.
    if (!reply_from_expected_sender(message, call->expected_owner)) {
        call->finish(base::unexpected(Error{
            ERROR_UNEXPECTED_SENDER,
            fmt::format("reply from '{}', which did not own the destination when the call was sent", message.sender)}));
        return;
    }
    // on_reply sees error replies too; name_owner's store relies on this to record NameHasNoOwner.
    if (call->on_reply) call->on_reply(message);
    if (message.type == Message::Type::Error) {
        // libdbus ends the calls in flight with errors of its own when the connection goes.
        if (message.sender.empty() && (closed_.load() || !dbus_connection_get_is_connected(connection_))) {
            call->finish(base::unexpected(disconnected()));
            return;
        }
        const Value* text = message.arg(0);
        const std::string* description = text != nullptr ? text->as_string() : nullptr;
        // The description is the first argument when it is a string, otherwise empty.
        call->finish(base::unexpected(Error{message.error_name, description != nullptr ? *description : ""}));
        return;
    }
    call->finish(std::move(message));
}

void Core::cancel_call(const std::shared_ptr<CallState>& call) noexcept {
    // Dropping the sender unsent wakes a waiting caller with no value; after finish() it does
    // nothing.
    call->reply.reset();
    // A call that already finished, or never reached libdbus, has nothing to cancel.
    if (call->pending == nullptr) return;
    calls_.erase(call);
    DBusPendingCall* pending = std::exchange(call->pending, nullptr);
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);  // frees the notify box, and with it the state
}

std::string Core::owner_for_check(const std::string& destination) {
    // Unique names and the daemon's name are returned as they are; a followed name gives its
    // cached unique owner, or empty when unknown or unowned.
    if (!is_followed_name(destination)) return destination;
    std::lock_guard lock(mutex_);
    auto it = owners_.find(destination);
    if (it == owners_.end() || !it->second.known || !it->second.unique) return {};
    return *it->second.unique;
}

// ---- name owners

asio::awaitable<base::Expected<std::string, Error>> Core::name_owner(std::string name) {
    // Rejected before any bus traffic or cache entry is made.
    if (!is_valid_bus_name(name)) {
        co_return base::unexpected(Error{ERROR_INVALID_ARGS, "invalid bus name: '" + name + "'"});
    }
    if (!is_followed_name(name)) co_return name;
    const std::shared_ptr<Core> keep_alive = shared_from_this();
    // Yields nothing while the owner is unknown, an error when the name is known to have no owner,
    // and the unique owner otherwise.
    auto cached = [this, &name]() -> std::optional<base::Expected<std::string, Error>> {
        std::lock_guard lock(mutex_);
        auto it = owners_.find(name);
        if (it == owners_.end() || !it->second.known) return std::nullopt;
        if (!it->second.unique) {
            return base::Expected<std::string, Error>(
                base::unexpected(Error{ERROR_NAME_HAS_NO_OWNER, "no owner of '" + name + "'"}));
        }
        return base::Expected<std::string, Error>(*it->second.unique);
    };
    if (auto known = cached()) co_return std::move(*known);
    {
        std::lock_guard lock(mutex_);
        // An entry with known false makes note_owner_change start recording this name's changes,
        // since it ignores names not in owners_.
        owners_.try_emplace(name);
    }
    // Follow the owner first, then ask: a change after the answer then arrives as a signal.
    base::Expected<Message, Error> added = co_await bus_call("AddMatch", owner_rule(name));
    if (!added) co_return base::unexpected(std::move(added).error());

    MethodCall get{BUS_NAME, ObjectPath::checked(BUS_PATH), BUS_INTERFACE, "GetNameOwner", {Value::string(name)}};
    base::Expected<MessagePtr, Error> built = build_method_call(get);
    if (!built) co_return base::unexpected(std::move(built).error());
    // Stored on the strand, in order with the NameOwnerChanged signals around the reply.
    auto store = [this, name](const Message& reply) {
        // Only a string owner or NameHasNoOwner is stored; any other error leaves the entry
        // unknown.
        const Value* owner = reply.arg(0);
        const bool has_owner = reply.type == Message::Type::MethodReturn && owner != nullptr && owner->as_string();
        const bool has_none = reply.type == Message::Type::Error && reply.error_name == ERROR_NAME_HAS_NO_OWNER;
        if (!has_owner && !has_none) return;
        std::lock_guard lock(mutex_);
        Owner& entry = owners_[name];
        entry.known = true;
        entry.unique = has_owner ? std::optional<std::string>(*owner->as_string()) : std::nullopt;
    };
    base::Expected<Message, Error> answer = co_await call(std::move(built).value(), BUS_NAME, DBUS_CALL_TIMEOUT, store);
    // The cache is read again because `store` or a signal may have filled it. If it is still
    // unknown, a successful answer becomes NO_REPLY, otherwise the call's own error is returned.
    if (auto known = cached()) co_return std::move(*known);
    co_return base::unexpected(answer ? Error{ERROR_NO_REPLY, "no owner information for '" + name + "'"}
                                      : std::move(answer).error());
}

// NameOwnerChanged carries the name, the old owner and the new owner; an empty new owner means the
// name was released.
void Core::note_owner_change(const Message& signal) {
    if (signal.args.size() != 3) return;
    const std::string* name = signal.args[0].as_string();
    const std::string* new_owner = signal.args[2].as_string();
    if (name == nullptr || new_owner == nullptr) return;
    std::lock_guard lock(mutex_);
    auto it = owners_.find(*name);
    // Only names someone asked about are tracked, so owners_ does not grow with every name on the
    // bus.
    if (it == owners_.end()) return;
    it->second.known = true;
    it->second.unique = new_owner->empty() ? std::nullopt : std::optional<std::string>(*new_owner);
}

// ---- signals

DBusHandlerResult Core::on_message(DBusConnection*, DBusMessage* message, void* data) {
    // libdbus filter, called during dispatch on the strand. It always answers NOT_YET_HANDLED, so
    // libdbus's other handlers still see every message.
    auto* self = static_cast<Core*>(data);
    async::run_at_fault_boundary(
        [&] {
            if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return;
            if (dbus_message_is_signal(message, LOCAL_INTERFACE, "Disconnected") &&
                dbus_message_has_path(message, LOCAL_PATH)) {
                // closed_ is set and routes end at once so subscribers stop; shutdown() is posted
                // because it closes and dispatches the very connection this filter is called from.
                self->closed_.store(true);
                self->end_routes();
                self->post([self] { self->shutdown(); });
                return;
            }
            self->route_signal(message);
        },
        log_fault);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

bool Core::sender_matches(const MatchRule& rule, const std::string& sender) {
    if (rule.sender.empty()) return true;
    if (!is_followed_name(rule.sender)) return sender == rule.sender;
    // Signals carry the unique name of their sender: compare with the owner now.
    auto it = owners_.find(rule.sender);
    return it != owners_.end() && it->second.known && it->second.unique == sender;
}

void Core::route_signal(DBusMessage* message) {
    const char* sender_text = dbus_message_get_sender(message);
    const std::string sender = sender_text != nullptr ? sender_text : "";
    // Points into `message`, valid for the rest of this call.
    const char* owner_change_of = nullptr;  // the name that changed hands
    if (sender == BUS_NAME && dbus_message_is_signal(message, BUS_INTERFACE, "NameOwnerChanged")) {
        note_owner_change(decode_message(message));  // before any subscriber hears of it
        owner_change_of = first_string_arg(message);
    }

    // Queue senders are copied under the lock and sent to after it is released, so no send or
    // on_full callback runs under mutex_.
    std::vector<std::pair<std::shared_ptr<Route>, async::QueueSender<Message>>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const std::shared_ptr<Route>& route : routes_) {
            if (!route->queue) continue;
            // A route asking for owner changes also gets NameOwnerChanged for its rule's sender
            // name, though that signal comes from the daemon and fails the header test.
            const bool sender_changed_hands =
                route->owner_changes && owner_change_of != nullptr && route->rule.sender == owner_change_of;
            if (sender_changed_hands || (sender_matches(route->rule, sender) && header_matches(route->rule, message))) {
                targets.emplace_back(route, *route->queue);
            }
        }
    }
    if (targets.empty()) return;
    // Decoded once and copied into each queue, and only when some route wants it.
    const Message decoded = decode_message(message);
    for (auto& [route, queue] : targets) {
        base::Expected<void, async::TrySendError<Message>> sent = queue.try_send(decoded);
        if (sent) continue;
        if (sent.error().is_closed()) {
            // A closed queue means the subscriber is gone; unsubscribe takes the lock, which is
            // why it runs after the loop above released it.
            unsubscribe(route);
            continue;
        }
        // A full queue drops the message; the count is kept on the route and the message that did
        // not fit goes to on_full.
        route->dropped.fetch_add(1);
        if (route->on_full) {
            async::run_at_fault_boundary([&] { route->on_full(std::move(sent.error()).value()); }, log_fault);
        }
    }
}

asio::awaitable<base::Expected<Subscription, Error>> Core::subscribe(MatchRule rule, SubscriptionOptions options) {
    if (std::optional<std::string> why = rule.invalid_reason()) {
        co_return base::unexpected(Error{ERROR_INVALID_ARGS, *why});
    }
    const std::shared_ptr<Core> keep_alive = shared_from_this();
    // Asking for the owner here also fills owners_, which sender_matches needs to accept this
    // name's signals.
    if (!rule.sender.empty() && is_followed_name(rule.sender)) {
        // Nobody owning the name yet is fine: its signals count once someone does.
        base::Expected<std::string, Error> owner = co_await name_owner(rule.sender);
        if (!owner && owner.error().name != ERROR_NAME_HAS_NO_OWNER) {
            co_return base::unexpected(std::move(owner).error());
        }
    }
    // A capacity of 0 is raised to 1, so the queue can hold at least one message.
    auto [tx, rx] = async::bounded_queue<Message>(std::max<std::size_t>(options.capacity, 1));
    auto route = std::make_shared<Route>();
    route->rule = rule;
    route->queue.emplace(std::move(tx));
    route->on_full = std::move(options.on_full);
    route->owner_changes = options.owner_changes;
    {
        std::lock_guard lock(mutex_);
        // Registered before AddMatch so signals sent right after the daemon accepts the rule are
        // not missed. Testing closed_ under the lock means end_routes either takes this route or
        // it is never added.
        if (!closed_.load()) routes_.push_back(route);
    }
    // Leaving here drops the sender, so the route's queue is ended too.
    if (closed_.load()) co_return base::unexpected(disconnected());

    // Removes the route if AddMatch fails or the coroutine is destroyed before the Subscription
    // exists.
    struct RemoveOnExit {
        Core* core;
        std::shared_ptr<Route> route;
        bool armed = true;
        ~RemoveOnExit() {
            if (armed) core->unsubscribe(route);
        }
    } remove_on_exit{this, route};
    base::Expected<Message, Error> added = co_await bus_call("AddMatch", rule.to_string());
    if (!added) co_return base::unexpected(std::move(added).error());
    remove_on_exit.armed = false;
    co_return Subscription(shared_from_this(), std::move(route), std::move(rx));
}

void Core::unsubscribe(const std::shared_ptr<Route>& route) noexcept {
    // Removal is once only: a second call finds no route and sends no RemoveMatch, while the queue
    // is still ended.
    std::optional<async::QueueSender<Message>> ended;  // destroyed after the lock is released
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(routes_.begin(), routes_.end(), route);
        if (it != routes_.end()) {
            routes_.erase(it);
            removed = true;
        }
        ended = std::move(route->queue);
        route->queue.reset();
    }
    // The daemon's rule is removed only for a route that was in the list, so a route dropped by
    // end_routes sends nothing.
    if (removed) send_remove_match(route->rule.to_string());
}

void Core::send_remove_match(const std::string& rule) noexcept {
    // Sent on the strand without waiting for a reply; skipped once the connection is closed.
    post([this, rule] {
        if (connection_ == nullptr || closed_.load()) return;
        MethodCall remove{BUS_NAME, ObjectPath::checked(BUS_PATH), BUS_INTERFACE, "RemoveMatch", {Value::string(rule)}};
        base::Expected<MessagePtr, Error> built = build_method_call(remove);
        if (!built) return;
        dbus_message_set_no_reply(built->get(), TRUE);
        dbus_connection_send(connection_, built->get(), nullptr);
    });
}

// Takes every route at once and ends its queue; no RemoveMatch is sent, as the connection is going
// away.
void Core::end_routes() noexcept {
    std::vector<std::shared_ptr<Route>> ended;
    std::vector<std::optional<async::QueueSender<Message>>> queues;  // destroyed after the lock is released
    {
        std::lock_guard lock(mutex_);
        ended.swap(routes_);
        for (const std::shared_ptr<Route>& route : ended) {
            queues.push_back(std::move(route->queue));
            route->queue.reset();
        }
    }
}

// ---- closing

void Core::close() noexcept {
    // closed_ is set at once so is_connected() and new calls see it; the exchange lets only the
    // first close post shutdown().
    closed_.store(true);
    if (close_requested_.exchange(true)) return;
    post([this] { shutdown(); });
}

void Core::shutdown() {
    // A null connection means shutdown already ran, as when both close() and the Disconnected
    // signal posted it.
    if (connection_ == nullptr) return;
    closed_.store(true);
    end_routes();
    dbus_connection_close(connection_);
    // libdbus ends the calls it still holds when it hands out the disconnect.
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    // The set is swapped out first because cancel_call erases from calls_ while this loop goes
    // over the calls.
    std::set<std::shared_ptr<CallState>> left;
    left.swap(calls_);
    for (const std::shared_ptr<CallState>& call : left) {
        // The caller gets the disconnected error before cancel_call releases the pending call and
        // its box.
        call->finish(base::unexpected(disconnected()));
        cancel_call(call);
    }
    if (filter_added_) dbus_connection_remove_filter(connection_, &Core::on_message, this);
    filter_added_ = false;
    if (loop_) loop_->detach();
    dbus_connection_unref(connection_);
    // Null marks the core as shut down, so the destructor and later posted work do nothing.
    connection_ = nullptr;
}

}  // namespace quelt::dbus::detail
