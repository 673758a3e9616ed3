#include "bluez/event_channel.h"

#include <optional>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

namespace {

using quelt::bluez::EventChannel;

// Drains the channel on an io_context: every item until the end.
std::vector<int> drain(EventChannel<int>& channel) {
    std::vector<int> items;
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            while (std::optional<int> item = co_await channel.next()) items.push_back(*item);
        },
        asio::detached);
    context.run();
    return items;
}

// A flood of advertisements keeps the newest ones; state items all stay, in order.
TEST(BluezEventChannel, DropsTheOldestDroppableItemOnly) {
    EventChannel<int> channel(3);
    std::vector<std::optional<std::uint64_t>> drops;
    // Negative numbers stand for state items, positive ones for advertisements.
    for (int item : {-1, 1, 2, -2, 3, 4, 5, -3}) drops.push_back(channel.push(item, item > 0));
    channel.close();
    EXPECT_EQ(drain(channel), (std::vector<int>{-1, -2, 3, 4, 5, -3}));
    EXPECT_EQ(channel.dropped(), 2u);
    // The pushes of 4 and 5 each dropped one and said so with the running total.
    EXPECT_EQ(drops, (std::vector<std::optional<std::uint64_t>>{std::nullopt, std::nullopt, std::nullopt,
                                                                 std::nullopt, std::nullopt, 1, 2, std::nullopt}));
}

TEST(BluezEventChannel, ZeroCapacityStillKeepsEveryStateItem) {
    EventChannel<int> channel(0);
    for (int i = 0; i < 1000; ++i) (void)channel.push(i, false);
    (void)channel.push(5000, true);
    channel.close();
    std::vector<int> items = drain(channel);
    EXPECT_EQ(items.size(), 1000u);
    EXPECT_EQ(items.back(), 999);
    EXPECT_EQ(channel.dropped(), 1u);
}

TEST(BluezEventChannel, ConsumerWokenByAPushFromAnotherThread) {
    EventChannel<int> channel(8);
    std::vector<int> items;
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            while (std::optional<int> item = co_await channel.next()) items.push_back(*item);
        },
        asio::detached);
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) (void)channel.push(i, false);
        channel.close();
    });
    context.run();  // ends once the consumer saw the end
    producer.join();
    ASSERT_EQ(items.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(items[i], i);
}

}  // namespace
