/*
 * Checks that a notification tap installed for one peripheral id receives only that peripheral's
 * values, and only while it lives. Installing a second tap replaces the first, and destroying the
 * replaced tap afterwards leaves its successor installed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble/notification_tap.h"

namespace {

using quelt::ble::feed_notification_tap;
using quelt::ble::NotificationTap;
using Bytes = std::vector<std::uint8_t>;

// One recorded call: the name of the tap that ran and a copy of the bytes it was fed.
struct Fed {
    std::string tap;
    Bytes value;
    bool operator==(const Fed&) const = default;
};

TEST(NotificationTap, FeedsOnlyItsPeripheralWhileInstalledAndAReplacedTapLeavesItsSuccessor) {
    std::vector<Fed> fed;
    auto tap_named = [&](std::string name) {
        return [&fed, name](std::span<const std::uint8_t> value) { fed.push_back({name, Bytes(value.begin(), value.end())}); };
    };
    feed_notification_tap("hci0/dev_A", Bytes{1});  // nothing installed
    {
        std::optional<NotificationTap> first(std::in_place, "hci0/dev_A", tap_named("first"));
        feed_notification_tap("hci0/dev_A", Bytes{2, 3});
        feed_notification_tap("hci0/dev_B", Bytes{4});
        // Installing this tap for dev_B replaces the first tap while the first object still
        // exists.
        NotificationTap second("hci0/dev_B", tap_named("second"));
        first.reset();  // replaced already: must not remove the second
        feed_notification_tap("hci0/dev_A", Bytes{5});
        feed_notification_tap("hci0/dev_B", Bytes{6});
    }
    feed_notification_tap("hci0/dev_B", Bytes{7});
    // The values {1}, {4}, {5} and {7} are dropped: no tap existed yet, the tap was for another
    // peripheral, the first tap was gone, or the second had been destroyed.
    EXPECT_EQ(fed, (std::vector<Fed>{{"first", {2, 3}}, {"second", {6}}}));
}

}  // namespace
