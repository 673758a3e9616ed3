#pragma once
// Test helper: a small BlueZ stand-in in C++ on a private bus, for the tests of
// the BLE central and the BLE domain. It owns org.bluez and serves the object
// manager, Adapter1 (discovery filter, start, stop), Device1 (Connect adds the
// device's GATT objects and resolves its services; Disconnect), and
// GattCharacteristic1 (StartNotify, ReadValue, WriteValue). Tests add objects,
// change properties and notify values through it, make the next call of a
// method fail, and read the calls it received.
//
// Its connection is served by a thread of its own; every method may be called
// from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dbus/dbus.h>

#include "dbus/message.h"
#include "dbus/value.h"

namespace quelt::test {

class FakeBluez {
public:
    struct Call {
        std::string path;
        std::string interface;
        std::string member;
        std::vector<dbus::Value> args;
    };

    // Connects to `address` and takes the name org.bluez. Throws on failure.
    explicit FakeBluez(const std::string& address);
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // Objects and their changes; each one also sends BlueZ's signal.
    void add_object(const std::string& path, const dbus::InterfaceMap& interfaces);
    void remove_interfaces(const std::string& path, const std::vector<std::string>& interfaces);
    void set_properties(const std::string& path, const std::string& interface, const dbus::PropertyMap& changed);
    // A characteristic's value changes (a notification when notifying).
    void notify(const std::string& characteristic_path, const dbus::Bytes& value);

    // The GATT objects that a Connect of `device_path` adds.
    void set_gatt(const std::string& device_path, const dbus::ManagedObjects& objects);
    // The next call of `member` fails with this error.
    void fail_next(const std::string& member, const std::string& error_name, const std::string& message);

    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& member) const;
    // Waits until `done(calls())` holds, at most `timeout`.
    bool wait_for(const std::function<bool(const std::vector<Call>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Sends a signal from this connection (for tests of the sender check, from a second one).
    static void send_signal(DBusConnection* connection, const std::string& path, const std::string& interface,
                            const std::string& member, const std::vector<dbus::Value>& args);

private:
    static DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* data);
    void handle_call(DBusMessage* message);
    void reply(DBusMessage* call, const std::vector<dbus::Value>& args);
    void emit(const std::string& path, const std::string& interface, const std::string& member,
              const std::vector<dbus::Value>& args);
    void emit_properties_changed(const std::string& path, const std::string& interface,
                                 const dbus::PropertyMap& changed);

    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    dbus::ManagedObjects objects_;
    std::map<std::string, dbus::ManagedObjects> gatt_;
    std::map<std::string, std::pair<std::string, std::string>> failures_;
    std::vector<Call> calls_;
};

// a{oa{sa{sv}}} and a{sa{sv}} as values to send.
dbus::Value interfaces_value(const dbus::InterfaceMap& interfaces);
dbus::Value managed_objects_value(const dbus::ManagedObjects& objects);

}  // namespace quelt::test
