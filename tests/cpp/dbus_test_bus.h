#pragma once
// Test helpers for the D-Bus layer: a private dbus-daemon started for the test
// binary (never the machine's bus), and a peer on it, a raw libdbus connection
// with its own thread that serves a few methods and emits signals.
//
// PrivateBus points DBUS_SYSTEM_BUS_ADDRESS at its daemon while it lives, in
// this process only. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <dbus/dbus.h>

#include "dbus/message.h"
#include "dbus/object_path.h"
#include "dbus/value.h"

namespace quelt::test {

// A dbus-daemon of our own on a unix socket in a temporary directory, with a
// configuration that allows everything.
class PrivateBus {
public:
    // Null when dbus-daemon is missing or does not start (the test then skips).
    static std::unique_ptr<PrivateBus> start();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    PrivateBus() = default;
    pid_t pid_ = -1;
    std::string directory_;
    std::string address_;
    std::optional<std::string> previous_address_;
};

// The interface the peer serves and emits on.
inline constexpr const char* PEER_INTERFACE = "quelt.test.Peer";

// Methods of PEER_INTERFACE (any path):
//   Echo(...)            returns its arguments
//   Signature(...)       returns the signature of its arguments, as libdbus saw it
//   Sample()             returns a{sv} {Name: s, RSSI: s (a wrongly typed RSSI), Powered: b, TxPower: n}
//                        and a{qv} {0x0102: ay [1, 2, 3]}, built with raw libdbus calls
//   Sleep(u ms)          replies after `ms` milliseconds
//   Fail(s name, s text) replies with that error
class BusPeer {
public:
    // Connects to `address`; requests `well_known_name` when given.
    BusPeer(const std::string& address, std::optional<std::string> well_known_name);
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    const std::string& unique_name() const { return unique_name_; }

    // Emits PEER_INTERFACE.<member> from `path`, to everyone or to `destination`
    // only; returns once the daemon has routed it.
    void emit(const dbus::ObjectPath& path, const std::string& member, const std::vector<dbus::Value>& args,
              const std::string& destination = "");
    // Emits PEER_INTERFACE.Tick(u i) for i in [0, count) back to back, as fast as libdbus writes.
    void emit_burst(const dbus::ObjectPath& path, std::uint32_t count);
    void request_name(const std::string& name);
    void release_name(const std::string& name);

    // Calls of `member` received so far.
    int calls_of(const std::string& member) const;
    // Waits until at least `count` calls of `member` arrived; false when `limit` passed.
    bool wait_calls(const std::string& member, int count, std::chrono::milliseconds limit) const;

private:
    struct DelayedReply {
        std::chrono::steady_clock::time_point due;
        DBusMessage* reply;
    };

    void loop();
    // Runs `fn` on the peer's thread and waits for it.
    void on_peer_thread(std::function<void(DBusConnection*)> fn);
    static DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* data);
    void handle_call(DBusMessage* message);

    DBusConnection* connection_ = nullptr;
    std::string unique_name_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    std::deque<std::function<void()>> work_;
    std::map<std::string, int> calls_;
    std::vector<DelayedReply> delayed_;  // peer thread only
};

// Runs `body` on a fresh io_context driven by the calling thread and returns its
// value; fails the test (and returns nullopt) when it does not end within `limit`.
template <class T>
std::optional<T> run_here(asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace quelt::test

#include "dbus_test_bus_run.h"
