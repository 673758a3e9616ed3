/*
 * Runs a private dbus-daemon for the tests. The constructor makes a temporary directory and writes
 * a config that listens on a unix socket there and allows every user, name and message. It spawns
 * the daemon in the foreground, polls until the socket takes a connection, then points
 * DBUS_SYSTEM_BUS_ADDRESS at it. The destructor restores or removes that variable, then stops the
 * daemon. stop_daemon also deletes the directory, so a start that times out is cleaned up the same
 * way.
 */
#include "private_bus.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp takes the environment as an argument; passing environ gives the daemon this
// process's environment.
extern char** environ;

namespace quelt::test {
namespace {

// Bounds the wait for the daemon's socket; past it the constructor stops the daemon and throws.
constexpr auto START_DEADLINE = std::chrono::seconds(20);

// A successful connect shows the daemon is listening, not just that the path exists. The zeroed
// address and the size - 1 copy keep sun_path null-terminated even for a long path.
bool socket_accepts(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

PrivateBus::PrivateBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelt-bus-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern names the created directory afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    const std::string socket = directory_ + "/bus";
    const std::string config = directory_ + "/bus.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path=" << socket << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }
    std::string config_arg = "--config-file=" + config;
    // argv must be a null-terminated array of mutable char*; --nofork keeps the daemon as the
    // spawned child, so stop_daemon can signal and reap it by its pid.
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                            const_cast<char*>("--nopidfile"), nullptr};
    if (::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) {
        daemon_ = -1;
        throw std::runtime_error("cannot start dbus-daemon");
    }
    const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
    while (!socket_accepts(socket)) {
        if (std::chrono::steady_clock::now() > deadline) {
            stop_daemon();
            throw std::runtime_error("dbus-daemon did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    address_ = "unix:path=" + socket;
    // The earlier value is kept so the destructor can put it back, or unset the variable if there
    // was none.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        had_system_address_ = true;
        old_system_address_ = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    if (had_system_address_) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_system_address_.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    stop_daemon();
}

// The first call starts the daemon and later calls return the same one; if the constructor throws,
// the static stays uninitialized and the next call tries again.
PrivateBus& shared_private_bus() {
    // Destroyed at exit, which stops the daemon and removes its directory.
    static PrivateBus bus;
    return bus;
}

// SIGTERM then waitpid, so the daemon is reaped rather than left a zombie; daemon_ > 0 skips both
// when no process is running. The error_code form of remove_all reports failure rather than
// throwing.
void PrivateBus::stop_daemon() noexcept {
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        int status = 0;
        ::waitpid(daemon_, &status, 0);
        daemon_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace quelt::test
