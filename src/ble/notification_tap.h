#pragma once
// A tap on one peripheral's data notifications: while a tap is installed, the
// notification task of that peripheral hands every data notification to the
// tap, in the order received, before the received-data callback gets it. A
// firmware update reads the headset's answers this way, whatever the Python
// program does with the notifications.
//
// One tap at a time in the process (one firmware update at a time). The tap
// runs on the notification task's thread and must not block; it may log.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace quelt::ble {

using NotificationFeed = std::function<void(std::span<const std::uint8_t>)>;

class NotificationTap {
public:
    // Installs `feed` for `peripheral_id`, replacing any tap installed before.
    NotificationTap(std::string peripheral_id, NotificationFeed feed);
    // Removes the tap, unless another one has replaced it since. A notification
    // being fed on another thread at that moment still finishes.
    ~NotificationTap();
    NotificationTap(const NotificationTap&) = delete;
    NotificationTap& operator=(const NotificationTap&) = delete;

    struct Installed {
        std::string peripheral_id;
        NotificationFeed feed;
    };

private:
    std::shared_ptr<const Installed> installed_;
};

// Hands `value` to the tap of `peripheral_id`, if one is installed. Cheap when none is.
void feed_notification_tap(const std::string& peripheral_id, std::span<const std::uint8_t> value);

}  // namespace quelt::ble
