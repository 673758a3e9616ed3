/*
 * Tests the Broadcast channel. Copies of a Broadcast sender write into one fixed-capacity ring,
 * and each BroadcastReceiver reads from its own position in it. send reports how many receivers
 * will see a value, or hands the value back when there are none. A receiver that falls more than
 * the capacity behind is told Lagged with the count it missed and then resumes at the oldest held
 * value. The channel reads as Closed only once every sender is gone and the held values are
 * drained. Awaited recv, cancellation and the non-coroutine park/unpark path are run on io_context
 * and extra threads.
 */
#include "async/broadcast.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quelt::async::Broadcast;
using quelt::async::broadcast_channel;
using quelt::async::BroadcastRecvError;

// Runs `body` to completion on a private single-threaded context.
template <class F>
void run_coroutine(F body) {
    // The completion handler rethrows, so a failing body surfaces from io.run. The done check
    // catches a body that stayed suspended, since run returns as soon as no work is left.
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
    ASSERT_TRUE(done);
}

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
    Broadcast<int> tx(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    // Each send counts both subscribed receivers.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*tx.send(i), 2u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(*a.try_recv(), i);
        EXPECT_EQ(*b.try_recv(), i);
    }
    // Empty rather than Closed, because tx is still alive.
    EXPECT_TRUE(a.try_recv().error().is_empty());
}

TEST(Broadcast, SendWithoutReceiverGivesTheValueBack) {
    Broadcast<std::string> tx(4);
    // With no receiver, send fails and returns the value in the error, so it is not lost.
    auto result = tx.send("chunk");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().value, "chunk");
    {
        auto rx = tx.subscribe();
        EXPECT_EQ(*tx.send("x"), 1u);
    }
    // rx unsubscribed when it left the braces, so the count is back to zero and send fails again.
    EXPECT_FALSE(tx.send("y"));  // the only receiver left
}

// The ring is built by the first subscriber; first subscribers racing each
// other and a sender must all end up on the one ring.
TEST(Broadcast, ConcurrentFirstSubscribersShareOneRing) {
    // The race has no fixed outcome, so it is repeated over many fresh channels.
    for (int round = 0; round < 50; ++round) {
        Broadcast<int> tx(16);
        std::vector<std::optional<quelt::async::BroadcastReceiver<int>>> receivers(4);
        std::vector<std::thread> threads;
        for (auto& slot : receivers) threads.emplace_back([&tx, &slot] { slot.emplace(tx.subscribe()); });
        std::thread sender([&tx] { (void)tx.send(-1); });  // may find some receivers, or none
        for (std::thread& t : threads) t.join();
        sender.join();
        // Each of the 20 sends reaching all four receivers shows that every subscriber joined the
        // same ring.
        for (int i = 0; i < 20; ++i) ASSERT_EQ(*tx.send(i), 4u);
        // Past the 16 slots: every receiver lagged and then holds 4 .. 19,
        // whether or not the -1 reached it.
        for (auto& rx : receivers) {
            auto first = rx->try_recv();
            ASSERT_FALSE(first);
            ASSERT_TRUE(first.error().is_lagged());
            for (int expected = 4; expected < 20; ++expected) ASSERT_EQ(*rx->try_recv(), expected);
            EXPECT_TRUE(rx->try_recv().error().is_empty());
        }
    }
}

// A receiver starts at the next value sent, so late misses the 1 that was already held while early
// still reads it.
TEST(Broadcast, LateSubscriberSeesOnlyLaterValues) {
    Broadcast<int> tx(4);
    auto early = tx.subscribe();
    ASSERT_TRUE(tx.send(1));
    auto late = tx.subscribe();
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ(*late.try_recv(), 2);
    EXPECT_EQ(*early.try_recv(), 1);
}

// With capacity 4, ten sends leave 6 to 9 in the ring; the receiver was at 0, so it missed 10 - 4
// = 6 values.
TEST(Broadcast, LaggingReceiverIsToldHowManyItMissedThenGetsOldestHeld) {
    constexpr std::size_t kCapacity = 4;
    Broadcast<int> tx(kCapacity);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
    auto lag = rx.try_recv();
    ASSERT_TRUE(lag.error().is_lagged());
    EXPECT_EQ(lag.error().missed(), 6u);
    EXPECT_EQ(lag.error().to_string(), "Lagged(6)");
    for (int i = 6; i < 10; ++i) EXPECT_EQ(*rx.try_recv(), i);
    EXPECT_TRUE(rx.try_recv().error().is_empty());
}

// Three sends into three slots still hold the oldest unread value 0, so this boundary is not
// counted as a lag.
TEST(Broadcast, ExactlyCapacityBehindIsNotALag) {
    Broadcast<int> tx(3);
    auto rx = tx.subscribe();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(*rx.try_recv(), 0);
}

// With capacity 2, five sends hold 3 and 4, so the first awaited recv reports 5 - 2 = 3 missed.
TEST(Broadcast, AwaitedRecvReportsLagThenValues) {
    Broadcast<int> tx(2);
    auto rx = tx.subscribe();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
    run_coroutine([&]() -> asio::awaitable<void> {
        auto first = co_await rx.recv();
        EXPECT_TRUE(first.error().is_lagged());
        EXPECT_EQ(first.error().missed(), 3u);
        EXPECT_EQ(*co_await rx.recv(), 3);
        EXPECT_EQ(*co_await rx.recv(), 4);
    });
}

TEST(Broadcast, ClosedAfterLastSenderDropsButHeldValuesDrainFirst) {
    auto [tx, rx] = broadcast_channel<int>(4);
    // Copying the sender makes a second one, and the channel closes only when both are gone.
    Broadcast<int> second = tx;
    ASSERT_TRUE(tx.send(7));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.try_recv().has_value());           // 7
    EXPECT_TRUE(rx.try_recv().error().is_empty());    // a sender is left
    { auto gone = std::move(second); }
    EXPECT_TRUE(rx.try_recv().error().is_closed());
    // Once closed, an awaited recv completes at once with Closed instead of parking.
    run_coroutine([&]() -> asio::awaitable<void> {
        auto r = co_await rx.recv();
        EXPECT_TRUE(r.error().is_closed());
    });
}

TEST(Broadcast, ParkedReceiverWakesOnSendAndOnClose) {
    asio::io_context io;
    auto tx = std::make_unique<Broadcast<int>>(4);
    auto rx = tx->subscribe();
    std::vector<std::string> seen;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await rx.recv();
            if (!r) {
                seen.push_back(r.error().to_string());
                co_return;
            }
            seen.push_back(std::to_string(*r));
        }
    }, asio::detached);
    // poll runs the coroutine until it parks in recv on the empty ring.
    io.poll();
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(tx->send(1));
    io.poll();
    // Destroying the only sender completes the parked recv with Closed, which ends the coroutine
    // and lets run return.
    tx.reset();
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "Closed"}));
}

TEST(Broadcast, ValueIsReleasedOnceEveryReceiverReadOrLeft) {
    // A shared_ptr value lets weak_ptr observe how long the ring keeps its copy.
    Broadcast<std::shared_ptr<int>> tx(8);
    auto a = tx.subscribe();
    auto b = std::make_unique<quelt::async::BroadcastReceiver<std::shared_ptr<int>>>(tx.subscribe());
    auto value = std::make_shared<int>(5);
    std::weak_ptr<int> watch = value;
    ASSERT_TRUE(tx.send(std::move(value)));
    auto got = a.try_recv();
    ASSERT_TRUE(got);
    // Overwriting got drops a's copy, but the slot is still held for b.
    got = quelt::base::unexpected(quelt::async::BroadcastTryRecvError::empty());
    EXPECT_FALSE(watch.expired());  // b still has to read it
    // Destroying b without reading releases its claim, so the slot's copy goes too.
    b.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, CancelledRecvUnparksAtOnce) {
    asio::io_context io;
    Broadcast<int> tx(4);
    auto rx = tx.subscribe();
    asio::cancellation_signal signal;
    std::exception_ptr failure;
    // The completion handler captures the exception so that the abort code can be checked after
    // run.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await rx.recv(); },
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { failure = e; }));
    io.poll();
    // A terminal cancellation ends the parked recv at once and takes the receiver off the wait
    // list.
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The receiver is still usable after the aborted wait.
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(*rx.try_recv(), 3);
}

// A consumer that is not a coroutine parks a node of its own: a value already
// there is taken instead of parking; otherwise the next send completes the
// node once, on the sending thread; a node taken back is not completed; the
// close completes a parked node too.
TEST(Broadcast, ParkedNodeIsCompletedOnceBySendOrCloseUnlessTakenBack) {
    // Node records how often and on which thread the channel completes it.
    struct Node final : quelt::async::detail::Parked<quelt::async::detail::Unit> {
        int completions = 0;
        std::thread::id thread;
        void complete(std::error_code ec, std::optional<quelt::async::detail::Unit>) override {
            EXPECT_FALSE(ec);
            ++completions;
            thread = std::this_thread::get_id();
        }
    };
    auto tx = std::make_unique<Broadcast<int>>(4);
    auto rx = tx->subscribe();
    auto node = std::make_shared<Node>();

    ASSERT_TRUE(tx->send(1));
    EXPECT_EQ(*rx.try_recv_or_park(node), 1);  // taken, not parked
    // Nothing was parked, so there is nothing to take back.
    EXPECT_FALSE(rx.unpark(node.get()));

    // The ring is empty, so the node is parked and Empty is reported.
    EXPECT_TRUE(rx.try_recv_or_park(node).error().is_empty());
    std::thread sender([&] { ASSERT_TRUE(tx->send(2)); });
    const std::thread::id sender_id = sender.get_id();
    sender.join();
    EXPECT_EQ(node->completions, 1);
    // The completion runs synchronously inside send, on the sender's thread.
    EXPECT_EQ(node->thread, sender_id);
    EXPECT_FALSE(rx.unpark(node.get()));  // the send took it
    ASSERT_TRUE(tx->send(3));
    EXPECT_EQ(node->completions, 1);  // not parked any more: one completion per park
    // A completion only signals that data is there; 2 and 3 are still read through the receiver.
    EXPECT_EQ(*rx.try_recv_or_park(node), 2);
    EXPECT_EQ(*rx.try_recv_or_park(node), 3);

    EXPECT_TRUE(rx.try_recv_or_park(node).error().is_empty());
    // unpark returns true only while the node is still parked, and the channel drops its reference
    // to it.
    EXPECT_TRUE(rx.unpark(node.get()));
    EXPECT_EQ(node.use_count(), 1);  // the channel let go of it
    ASSERT_TRUE(tx->send(4));
    EXPECT_EQ(node->completions, 1);
    EXPECT_EQ(*rx.try_recv(), 4);

    EXPECT_TRUE(rx.try_recv_or_park(node).error().is_empty());
    // Destroying the last sender completes the parked node a second time.
    tx.reset();
    EXPECT_EQ(node->completions, 2);
    // After the close, another park attempt reports Closed rather than parking.
    EXPECT_TRUE(rx.try_recv_or_park(node).error().is_closed());
}

}  // namespace
