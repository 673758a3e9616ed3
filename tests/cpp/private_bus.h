#pragma once
// Test helper: a dbus-daemon of the test's own, on a unix socket in a
// temporary directory, allowing everything. While it lives,
// DBUS_SYSTEM_BUS_ADDRESS names it, so the code under test that opens "the
// system bus" reaches this daemon and never the machine's.
//
// libdbus reads the system bus address once per process, so the tests of one
// binary share one daemon: shared_private_bus() starts it on first use and it
// stops when the process exits. Each test brings its own peers (a peer that
// owns a name releases it when it disconnects).

#include <string>
#include <sys/types.h>

namespace quelt::test {

class PrivateBus {
public:
    // Starts the daemon and waits (bounded) until its socket accepts; throws on failure.
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const noexcept { return address_; }

private:
    void stop_daemon() noexcept;

    std::string directory_;
    std::string address_;
    pid_t daemon_ = -1;
    bool had_system_address_ = false;
    std::string old_system_address_;
};

PrivateBus& shared_private_bus();

}  // namespace quelt::test
