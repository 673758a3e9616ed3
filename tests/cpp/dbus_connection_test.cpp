// The D-Bus connection against a private dbus-daemon and a peer on it:
// calls, time-outs, cancellation, errors, signal subscriptions and closing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "async/timeout.h"
#include "dbus/connection.h"
#include "dbus_test_bus.h"

namespace {

using namespace std::chrono_literals;
using namespace quelt::dbus;
using quelt::test::BusPeer;
using quelt::test::PEER_INTERFACE;
using quelt::test::PrivateBus;
using quelt::test::run_here;

using Reply = quelt::base::Expected<Message, Error>;

// The object path the peer is addressed at in every call, emit and match in these tests.
const ObjectPath kPeerPath = ObjectPath::checked("/quelt/test");

// One private bus serves the whole suite. Each test gets a fresh peer with a well-known name of
// its own, plus a fresh client connection.
class DbusConnection : public ::testing::Test {
protected:
    // release() moves ownership into a raw static pointer, which TearDownTestSuite deletes. A null
    // bus makes every test skip in SetUp.
    static void SetUpTestSuite() { bus_ = PrivateBus::start().release(); }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override {
        if (bus_ == nullptr) GTEST_SKIP() << "no dbus-daemon to start a private bus with";
        // A name of its own for each test: the last test's peer may still hold its name.
        static int serial = 0;
        peer_name_ = fmt::format("quelt.test.Peer{}", ++serial);
        peer_ = std::make_unique<BusPeer>(bus_->address(), peer_name_);
        // The outer optional says whether run_here produced a result, and the inner Expected says
        // whether connecting worked. Both must hold, and the message prints the error only when
        // there is one.
        auto connected = run_here(Connection::connect_system_bus());
        ASSERT_TRUE(connected && connected->has_value()) << (connected ? to_string(connected->error()) : "");
        connection_ = std::move(connected->value());
    }

    void TearDown() override {
        connection_.reset();
        peer_.reset();
    }

    MethodCall peer_call(std::string member, std::vector<Value> args = {}) {
        return MethodCall{peer_name_, kPeerPath, PEER_INTERFACE, std::move(member), std::move(args)};
    }

    // Runs one call to completion on the test thread. It folds both layers of result into a single
    // Reply and turns a missing result into an error named test.
    Reply call(MethodCall call, std::chrono::milliseconds timeout = DBUS_CALL_TIMEOUT) {
        std::optional<Reply> reply = run_here(connection_->call(std::move(call), timeout));
        if (!reply) return quelt::base::unexpected(Error{"test", "no result"});
        return std::move(*reply);
    }

    Subscription subscribe(MatchRule rule, SubscriptionOptions options = {}) {
        auto subscribed = run_here(connection_->subscribe(std::move(rule), std::move(options)));
        // Throws instead of returning an error so tests can use the Subscription directly. gtest
        // reports the uncaught exception as a test failure.
        if (!subscribed || !subscribed->has_value()) throw std::runtime_error("subscribe failed");
        return std::move(subscribed->value());
    }

    // Matches Tick signals on the peer interface from one sender. Tests pass either the peer's
    // well-known name or a name that breaks the grammar.
    MatchRule ticks_from(const std::string& sender) {
        MatchRule rule;
        rule.sender = sender;
        rule.interface = PEER_INTERFACE;
        rule.member = "Tick";
        return rule;
    }

    // The first argument (a string) of the next signal.
    std::string next_text(Subscription& subscription) {
        auto signal = run_here(subscription.next(), 10s);
        if (!signal || !*signal || (*signal)->args.empty() || !(*signal)->args[0].as_string()) return "<none>";
        return *(*signal)->args[0].as_string();
    }

    static PrivateBus* bus_;
    std::string peer_name_;
    std::unique_ptr<BusPeer> peer_;
    std::shared_ptr<Connection> connection_;
};

PrivateBus* DbusConnection::bus_ = nullptr;

// Closes `connection` once the peer has received a call of Sleep.
asio::awaitable<void> close_once_called(const BusPeer& peer, Connection& connection) {
    // The peer's call count can only be read, not awaited, so it is polled every 10 ms. Closing
    // only after Sleep has reached the peer makes sure the call is truly in flight when the
    // connection goes.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (peer.calls_of("Sleep") == 0) {
        poll.expires_after(10ms);
        co_await poll.async_wait(asio::use_awaitable);
    }
    connection.close();
}

TEST_F(DbusConnection, EverySignatureRoundTripsAndTheCallerResumesOnItsOwnThread) {
    const ObjectPath device = ObjectPath::checked("/org/bluez/hci0/dev_AA_BB");
    // One argument of each supported type, with extremes: the int16 and int32 minimums, the uint16
    // and uint32 maximums, empty arrays, an empty string, a default ObjectPath and a variant
    // inside a variant. The echo must write and read back each of them unchanged.
    const std::vector<Value> args = {
        Value::property_map({{"Transport", Value::string("le")},
                             {"UUIDs", Value::strings({"0000180d-0000-1000-8000-00805f9b34fb"})},
                             {"RSSI", Value::int16(-70)},
                             {"DuplicateData", Value::boolean(false)}}),
        Value::u16_value_map({{0x0d0a, Value::bytes({0x01, 0xff})}}),
        Value::dict("o", "a{sa{sv}}",
                    {DictEntry{Value::object_path(device),
                               Value::dict("s", "a{sv}",
                                           {DictEntry{Value::string("org.bluez.Device1"),
                                                      Value::property_map({{"Connected", Value::boolean(true)}})}})}}),
        Value::bytes({0x00, 0x7f, 0x80, 0xff}),
        Value::bytes({}),
        Value::strings({"caf\xc3\xa9", ""}),
        Value::object_paths({device, ObjectPath()}),
        Value::object_path(device),
        Value::int16(-32768),
        Value::uint16(65535),
        Value::int32(-2147483647 - 1),
        Value::uint32(4294967295u),
        Value::boolean(true),
        Value::string("h\xc3\xa9llo"),
        Value::byte(0xfe),
        Value::variant(Value::variant(Value::uint16(7))),
    };
    // Used to check that the code after co_await resumes on the thread that called run_here.
    const std::thread::id test_thread = std::this_thread::get_id();
    std::thread::id resumed_on;
    auto echo = [&]() -> asio::awaitable<Reply> {
        Reply reply = co_await connection_->call(peer_call("Echo", args));
        resumed_on = std::this_thread::get_id();
        co_return reply;
    };
    std::optional<Reply> echoed = run_here(echo());
    ASSERT_TRUE(echoed && echoed->has_value()) << (echoed ? to_string(echoed->error()) : "");
    EXPECT_EQ((*echoed)->args, args);
    // The reply's sender is the peer's unique name, not the well-known name the call was sent to.
    EXPECT_EQ((*echoed)->sender, peer_->unique_name());
    EXPECT_EQ(resumed_on, test_thread);

    // The signature libdbus itself saw in the call.
    Reply signature = call(peer_call("Signature", args));
    ASSERT_TRUE(signature.has_value());
    // These are the D-Bus signatures of the arguments above, joined in order.
    EXPECT_EQ(*signature->args.at(0).as_string(), "a{sv}a{qv}a{oa{sa{sv}}}ayayasaoonqiubsyv");

    // The third argument was built as a generic dict, yet it reads back as managed objects. The
    // typed read therefore depends on the signature, not on how the value was built.
    std::optional<ManagedObjects> objects = echoed->value().args[2].as_managed_objects();
    ASSERT_TRUE(objects);
    EXPECT_EQ(objects->at(device).at("org.bluez.Device1").at("Connected").as_bool(), true);
}

TEST_F(DbusConnection, ValuesWrittenByLibdbusAloneAreReadAndWrongTypesIgnored) {
    // The peer builds Sample's reply by itself, so this reads values this layer never wrote.
    Reply sample = call(peer_call("Sample"));
    ASSERT_TRUE(sample.has_value()) << to_string(sample.error());
    ASSERT_EQ(sample->signature, "a{sv}a{qv}");
    std::optional<PropertyMap> properties = sample->args[0].as_property_map();
    ASSERT_TRUE(properties);
    EXPECT_EQ(*properties->at("Name").as_string(), "Quelt-1");
    EXPECT_FALSE(properties->at("RSSI").as_int16());  // sent as a string: never misread
    EXPECT_EQ(properties->at("Powered").as_bool(), true);
    // as_string returns a pointer, and a boolean gives null.
    EXPECT_EQ(properties->at("Powered").as_string(), nullptr);
    // TxPower reads only as int16. Asking for a wider type gives nothing rather than a converted
    // value.
    EXPECT_EQ(properties->at("TxPower").as_int16(), -8);
    EXPECT_FALSE(properties->at("TxPower").as_int32());
    std::optional<U16ValueMap> manufacturer = sample->args[1].as_u16_value_map();
    ASSERT_TRUE(manufacturer);
    EXPECT_EQ(*manufacturer->at(0x0102).as_bytes(), (Bytes{1, 2, 3}));
    // A map with another key type never reads as this one, in either direction.
    EXPECT_FALSE(sample->args[1].as_property_map());
    EXPECT_FALSE(sample->args[0].as_u16_value_map());
}

TEST_F(DbusConnection, ErrorRepliesTimeOutsAndRefusedNames) {
    // The peer answers Fail with the given error name and message, and both reach the caller
    // unchanged.
    Reply failed = call(peer_call("Fail", {Value::string("org.bluez.Error.Failed"), Value::string("In Progress")}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (Error{"org.bluez.Error.Failed", "In Progress"}));

    const auto started = std::chrono::steady_clock::now();
    // A 200 ms limit against a 5 s sleep. The call ends with ERROR_NO_REPLY, and the 4 s bound
    // shows it did not wait out the sleep.
    Reply late = call(peer_call("Sleep", {Value::uint32(5000)}), 200ms);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().name, ERROR_NO_REPLY);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    // Names that would make libdbus abort the process are refused before a message exists.
    for (MethodCall bad : {MethodCall{peer_name_, kPeerPath, PEER_INTERFACE, "Bad-Member", {}},
                           MethodCall{peer_name_, kPeerPath, "nodots", "Echo", {}},
                           MethodCall{"not a name", kPeerPath, PEER_INTERFACE, "Echo", {}},
                           MethodCall{peer_name_, kPeerPath, PEER_INTERFACE, "Echo", {Value::unsupported("h")}}}) {
        // Each case breaks one rule: a hyphen in the member, an interface with no dot, a
        // destination that is no bus name, or an argument of unsupported type h. Each one ends as
        // ERROR_INVALID_ARGS.
        Reply refused = call(bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().name, ERROR_INVALID_ARGS) << bad.member << " " << bad.interface;
    }
    MatchRule bad_rule = ticks_from(peer_name_);
    // A match rule is checked the same way before any subscription is made.
    bad_rule.interface = "no-dots";
    auto refused_rule = run_here(connection_->subscribe(bad_rule));
    ASSERT_TRUE(refused_rule && !refused_rule->has_value());
    EXPECT_EQ(refused_rule->error().name, ERROR_INVALID_ARGS);

    // No one owns this name on the private bus, so the call fails with ERROR_NAME_HAS_NO_OWNER.
    Reply nobody = call(MethodCall{"quelt.test.Nobody", kPeerPath, PEER_INTERFACE, "Echo", {}});
    ASSERT_FALSE(nobody.has_value());
    EXPECT_EQ(nobody.error().name, ERROR_NAME_HAS_NO_OWNER);

    // The connection still works after all of it.
    EXPECT_TRUE(call(peer_call("Echo", {Value::uint32(1)})).has_value());
    // Exactly one Echo reached the peer. The refused calls were never sent, and the no-owner call
    // went to another name.
    EXPECT_EQ(peer_->calls_of("Echo"), 1);
}

TEST_F(DbusConnection, ACancelledCallIsDroppedAndItsLateReplyIgnored) {
    auto cancelled = [&]() -> asio::awaitable<bool> {
        // The time limit cancels the call the way a task abort would.
        MethodCall sleep = peer_call("Sleep", {Value::uint32(500)});
        // with_timeout yields an empty optional when 100 ms pass before the 500 ms Sleep replies,
        // cancelling the inner call.
        std::optional<Reply> reply = co_await quelt::async::with_timeout(connection_->call(std::move(sleep)), 100ms);
        co_return !reply.has_value();
    };
    EXPECT_EQ(run_here(cancelled()), true);
    // The first Sleep did reach the peer, so its reply will still arrive late.
    EXPECT_TRUE(peer_->wait_calls("Sleep", 1, 5s));
    // Sent after the first one's late reply is due: by its own reply, the late one has come and gone.
    Reply after = call(peer_call("Sleep", {Value::uint32(700)}));
    // Success here shows the cancelled call's late reply was discarded without disturbing the next
    // call.
    EXPECT_TRUE(after.has_value()) << to_string(after.error());
}

TEST_F(DbusConnection, SignalsFromAnyoneButTheNamesOwnerAreIgnored) {
    // A second connection to the bus that takes no well-known name, so it has only its unique
    // name.
    BusPeer intruder(bus_->address(), std::nullopt);
    Subscription ticks = subscribe(ticks_from(peer_name_));

    // Neither the broadcast nor the signal addressed to this connection counts, because the
    // intruder does not own the name. The first text seen is the owner's.
    intruder.emit(kPeerPath, "Tick", {Value::string("intruder, broadcast")});
    intruder.emit(kPeerPath, "Tick", {Value::string("intruder, to us")}, connection_->unique_name());
    peer_->emit(kPeerPath, "Tick", {Value::string("owner")});
    EXPECT_EQ(next_text(ticks), "owner");

    // The name changes hands: now the new owner's signals count, the old one's not.
    peer_->release_name(peer_name_);
    intruder.request_name(peer_name_);
    peer_->emit(kPeerPath, "Tick", {Value::string("old owner")});
    intruder.emit(kPeerPath, "Tick", {Value::string("new owner")});
    EXPECT_EQ(next_text(ticks), "new owner");
    // Nothing is waiting, so the old owner's Tick was dropped, not just queued behind.
    EXPECT_FALSE(ticks.try_next());

    // The owner the connection reports matches the switch.
    auto owner = run_here(connection_->name_owner(peer_name_));
    ASSERT_TRUE(owner && owner->has_value());
    EXPECT_EQ(owner->value(), intruder.unique_name());
}

TEST_F(DbusConnection, AFullSubscriberDoesNotHoldUpTheOthers) {
    std::atomic<int> refused{0};
    SubscriptionOptions small;
    small.capacity = 2;
    // on_full receives each signal refused because two are already queued. The counter is atomic
    // so the test thread can read it whatever thread calls on_full.
    small.on_full = [&refused](Message&&) { refused.fetch_add(1); };
    Subscription slow = subscribe(ticks_from(peer_name_), std::move(small));
    Subscription fast = subscribe(ticks_from(peer_name_));

    constexpr int kTicks = 20;
    for (int i = 0; i < kTicks; ++i) peer_->emit(kPeerPath, "Tick", {Value::string(std::to_string(i))});
    // Reading all 20 from fast means every signal has been dispatched to both subscriptions.
    for (int i = 0; i < kTicks; ++i) ASSERT_EQ(next_text(fast), std::to_string(i));
    // Each signal reached the slow subscriber before the fast one.
    EXPECT_EQ(slow.dropped(), static_cast<std::uint64_t>(kTicks - 2));
    // 20 signals against capacity 2: the first two are queued and the other 18 are counted as
    // dropped and passed to on_full. The slow queue keeps 0 and 1.
    EXPECT_EQ(refused.load(), kTicks - 2);
    EXPECT_EQ(next_text(slow), "0");
    EXPECT_EQ(next_text(slow), "1");
    EXPECT_FALSE(slow.try_next());

    // Dropping a subscription ends its delivery; the others go on.
    slow.unsubscribe();
    // After unsubscribe, a new signal still reaches fast while slow stays empty.
    peer_->emit(kPeerPath, "Tick", {Value::string("after")});
    EXPECT_EQ(next_text(fast), "after");
    EXPECT_FALSE(slow.try_next());
}

// A stream of signals as dense as a headset's notifications: the socket holds
// more than libdbus reads at once, and none may be left behind in it.
TEST_F(DbusConnection, ABurstOfSignalsArrivesWholeAndInOrder) {
    Subscription ticks = subscribe(ticks_from(peer_name_));
    // All 5000 are emitted at once, each carrying its index as a uint32.
    constexpr std::uint32_t kTicks = 5000;
    peer_->emit_burst(kPeerPath, kTicks);
    auto receive_all = [&]() -> asio::awaitable<std::uint32_t> {
        std::uint32_t in_order = 0;
        while (in_order < kTicks) {
            std::optional<Message> signal = co_await ticks.next();
            // Stops at the first gap, reordering or end, so the count is how many arrived in order
            // from 0. Anything below 5000 fails the test.
            if (!signal || signal->args.empty() || signal->args[0].as_uint32() != in_order) break;
            ++in_order;
        }
        co_return in_order;
    };
    EXPECT_EQ(run_here(receive_all(), 30s), kTicks);
    // No signal was dropped for lack of room either.
    EXPECT_EQ(ticks.dropped(), 0u);
}

TEST_F(DbusConnection, ClosingEndsCallsInFlightAndSubscriptions) {
    Subscription ticks = subscribe(ticks_from(peer_name_));
    using namespace asio::experimental::awaitable_operators;
    auto close_during_call = [&]() -> asio::awaitable<Reply> {
        MethodCall sleep = peer_call("Sleep", {Value::uint32(5000)});
        // The && operator runs both coroutines at once and waits for both. Since the second
        // returns void, the result is the call's Reply alone.
        co_return co_await (connection_->call(std::move(sleep)) && close_once_called(*peer_, *connection_));
    };
    std::optional<Reply> reply = run_here(close_during_call(), 10s);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->has_value());
    // The in-flight call ends with ERROR_DISCONNECTED instead of waiting out the 5 s Sleep.
    EXPECT_EQ(reply->error().name, ERROR_DISCONNECTED);
    EXPECT_FALSE(connection_->is_connected());
    // A set outer optional means next() completed within the time. Its empty value shows that
    // closing the connection ended the subscription.
    auto ended = run_here(ticks.next(), 10s);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended);
    // Calls made after close fail the same way; the connection does not come back.
    Reply after = call(peer_call("Echo"));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().name, ERROR_DISCONNECTED);
}

}  // namespace
