/*
 * Starts a dbus-daemon of its own and runs a test peer on it. PrivateBus::start writes an
 * allow-all configuration into a fresh temporary directory, spawns the daemon with it, reads the
 * bus address the daemon prints on a pipe, and points DBUS_SYSTEM_BUS_ADDRESS at it until the
 * destructor puts the earlier value back, stops the daemon and removes the directory. BusPeer owns
 * a private libdbus connection driven by its own thread: loop runs queued work, sends delayed
 * replies that are due and dispatches incoming messages, so on_message and handle_call run on that
 * thread. Callers reach the connection through on_peer_thread, which queues a function under
 * mutex_ and waits for it, while call counts are shared under the same mutex and announced through
 * changed_.
 */
#include "dbus_test_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "dbus/codec.h"

// Passed to posix_spawn so the daemon inherits this process's environment.
extern char** environ;

// libdbus takes its process-wide lock and a connection's lock in one order
// while connecting and in the other while closing the same connection (both
// inside libdbus, never at the same time for one connection), which the
// thread sanitizer reports as a possible deadlock. Only reports whose locks
// are taken inside libdbus are silenced; our own locks are still checked.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}

namespace quelt::test {

namespace {

using namespace std::chrono_literals;

// How long the daemon may take to print its address on a loaded machine.
constexpr auto DAEMON_START_LIMIT = 10s;

// Returns the first executable dbus-daemon found in a fixed list of directories, checked in order;
// nullopt makes start() return null.
std::optional<std::string> find_daemon() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/dbus-daemon";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Builds a session-type bus configuration that listens only on the given unix socket, uses
// EXTERNAL authentication and lets any connection send to, eavesdrop on and own any name. The path
// is pasted into the XML as it is.
std::string config_for(const std::string& socket_path) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" + socket_path + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace

// After the object exists, every early return hands a partly set-up bus to its destructor, which
// undoes only what was done: the directory is removed once set, the daemon is stopped once pid_ is
// positive, and the environment is touched only once address_ is set.
std::unique_ptr<PrivateBus> PrivateBus::start() {
    std::optional<std::string> daemon = find_daemon();
    if (!daemon) return nullptr;
    // new rather than make_unique, because the constructor is private.
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/quelt-dbus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return nullptr;
    bus->directory_ = pattern;
    const std::string config_path = bus->directory_ + "/bus.conf";
    // The temporary stream is flushed and closed at the end of this statement, before the daemon
    // can read the file.
    std::ofstream(config_path) << config_for(bus->directory_ + "/socket");

    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon except the copy made on fd 3, since dup2
    // clears the close-on-exec flag on the new descriptor.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon prints its address on fd 3.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    const std::string config_arg = "--config-file=" + config_path;
    // --nofork keeps the daemon as the spawned child, so pid_ is the process to signal and reap;
    // the address it prints on fd 3 ends with a newline, which the read loop below waits for.
    std::vector<std::string> args = {*daemon, config_arg, "--print-address=3", "--nofork", "--nopidfile"};
    std::vector<char*> argv;
    // argv points into args, so args must outlive the spawn call; data() gives the non-const char*
    // that posix_spawn takes.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno; zero means the child was
    // created.
    const int spawned = ::posix_spawn(&bus->pid_, daemon->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        // Reset so the destructor neither signals nor waits for a process that never started.
        bus->pid_ = -1;
        return nullptr;
    }
    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + DAEMON_START_LIMIT;
    // Reads until a newline arrives, the pipe reaches end of file or fails, or the limit passes;
    // poll wakes every 100 ms so the deadline is checked even while nothing is written.
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd request{pipe_fds[0], POLLIN, 0};
        if (::poll(&request, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (got <= 0) break;
        printed.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    const std::size_t end = printed.find('\n');
    if (end == std::string::npos) return nullptr;  // the destructor stops the daemon
    // The address is the text before the first newline; anything after it is dropped.
    bus->address_ = printed.substr(0, end);
    // The earlier value is kept only when one was set, so the destructor can tell restoring it
    // apart from unsetting the variable.
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) bus->previous_address_ = previous;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address_.c_str(), 1);
    return bus;
}

PrivateBus::~PrivateBus() {
    // address_ is set only when start() succeeds in full, so a failed start leaves the environment
    // alone.
    if (!address_.empty()) {
        if (previous_address_) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        // The error_code overload keeps remove_all from throwing inside a destructor; the socket
        // and the config file go with the directory.
        std::filesystem::remove_all(directory_, ignored);
    }
}

// ---- BusPeer

BusPeer::BusPeer(const std::string& address, std::optional<std::string> well_known_name) {
    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared with other libdbus users in the process and is closed
    // before its last unref, both on the failure path here and in the destructor.
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    // dbus_bus_register sends Hello, which gives the connection its unique name; until then the
    // daemon routes nothing to it.
    if (connection_ == nullptr || !dbus_bus_register(connection_, &error)) {
        // The message is copied before dbus_error_free releases it.
        std::string what = error.message != nullptr ? error.message : "unknown error";
        dbus_error_free(&error);
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
        throw std::runtime_error("test peer cannot connect: " + what);
    }
    // Keeps libdbus from exiting the process when the daemon goes away.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // The unique name is copied into the string; libdbus keeps owning the returned pointer.
    unique_name_ = dbus_bus_get_unique_name(connection_);
    if (well_known_name) {
        // With DO_NOT_QUEUE a name already owned is refused instead of queued; the result and any
        // error are discarded, so a lost name is not reported here.
        dbus_bus_request_name(connection_, well_known_name->c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        dbus_error_free(&error);
    }
    // The filter receives this as user data and is added before the thread starts, so no message
    // is dispatched without it; the thread lambda captures this too, so the peer must stay where
    // it is.
    dbus_connection_add_filter(connection_, &BusPeer::on_message, this, nullptr);
    thread_ = std::thread([this] { loop(); });
}

// loop checks stop_ only between rounds, so the join can take up to one dispatch timeout plus any
// work then running. After the join no other thread touches delayed_, so replies still waiting are
// released unsent, and the connection is closed before its last unref.
BusPeer::~BusPeer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    thread_.join();
    for (DelayedReply& delayed : delayed_) dbus_message_unref(delayed.reply);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

// Each round takes all queued work at once under the lock and runs it unlocked, then sends the due
// delayed replies, then reads, writes and dispatches for at most 5 ms, which is where on_message
// runs.
void BusPeer::loop() {
    for (;;) {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            work.swap(work_);
        }
        for (auto& fn : work) fn();
        // The time is read once per round, so a reply falling due during this round's dispatch
        // goes out next round, up to about 5 ms late plus the time the queued work took.
        const auto now = std::chrono::steady_clock::now();
        for (auto it = delayed_.begin(); it != delayed_.end();) {
            // Example: Sleep(20) handled at time t gives due = t + 20 ms; the first round whose
            // now is at or past that sends the reply, frees it and erases the entry.
            if (it->due <= now) {
                dbus_connection_send(connection_, it->reply, nullptr);
                dbus_message_unref(it->reply);
                it = delayed_.erase(it);
            } else {
                ++it;
            }
        }
        dbus_connection_read_write_dispatch(connection_, 5);
    }
}

// The queued lambda refers to fn and to the done flag in this frame; the caller blocks until the
// peer thread has run fn, flushed the connection and set done, so whatever fn sent has been
// written to the socket when this returns.
void BusPeer::on_peer_thread(std::function<void(DBusConnection*)> fn) {
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        work_.push_back([&] {
            fn(connection_);
            dbus_connection_flush(connection_);
            std::lock_guard done_lock(done_mutex);
            done = true;
            done_cv.notify_all();
        });
    }
    std::unique_lock done_lock(done_mutex);
    // The predicate covers spurious wake-ups and a notify that came before the wait started.
    if (!done_cv.wait_for(done_lock, 10s, [&] { return done; })) {
        throw std::runtime_error("test peer did not run its work within 10 s");
    }
}

void BusPeer::emit(const dbus::ObjectPath& path, const std::string& member, const std::vector<dbus::Value>& args,
                   const std::string& destination) {
    on_peer_thread([&](DBusConnection* connection) {
        // Runs on the peer thread; the captures by reference stay valid because on_peer_thread
        // waits for the lambda.
        auto signal = dbus::detail::build_signal(path, PEER_INTERFACE, member, args);
        if (!signal) throw std::runtime_error("test peer cannot build its signal");
        if (!destination.empty()) dbus_message_set_destination(signal->get(), destination.c_str());
        dbus_connection_send(connection, signal->get(), nullptr);
        // A round trip to the daemon: it has routed the signal by the time this returns.
        dbus_bus_name_has_owner(connection, "org.freedesktop.DBus", nullptr);
    });
}

void BusPeer::emit_burst(const dbus::ObjectPath& path, std::uint32_t count) {
    on_peer_thread([&](DBusConnection* connection) {
        // No round trip follows the loop, so on return the signals have been written to the socket
        // but the daemon may still be routing some of them.
        for (std::uint32_t i = 0; i < count; ++i) {
            auto signal = dbus::detail::build_signal(path, PEER_INTERFACE, "Tick", {dbus::Value::uint32(i)});
            if (!signal) throw std::runtime_error("test peer cannot build its signal");
            dbus_connection_send(connection, signal->get(), nullptr);
        }
    });
}

void BusPeer::request_name(const std::string& name) {
    on_peer_thread([&](DBusConnection* connection) {
        DBusError error;
        dbus_error_init(&error);
        // dbus_bus_request_name blocks for the daemon's reply, so ownership has already changed on
        // return when the name was free; the result itself is discarded.
        dbus_bus_request_name(connection, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        dbus_error_free(&error);
    });
}

void BusPeer::release_name(const std::string& name) {
    on_peer_thread([&](DBusConnection* connection) {
        DBusError error;
        dbus_error_init(&error);
        dbus_bus_release_name(connection, name.c_str(), &error);
        dbus_error_free(&error);
    });
}

// A member never called gives 0 and adds no entry to the map.
int BusPeer::calls_of(const std::string& member) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(member);
    return it == calls_.end() ? 0 : it->second;
}

// handle_call increments the count and notifies changed_ under mutex_, and the predicate is tested
// before the first wait, so calls that arrived earlier satisfy it at once.
bool BusPeer::wait_calls(const std::string& member, int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        auto it = calls_.find(member);
        return it != calls_.end() && it->second >= count;
    });
}

// Runs on the peer thread during dispatch; only method calls on PEER_INTERFACE are taken, and
// anything else is left NOT_YET_HANDLED for libdbus's other handlers.
DBusHandlerResult BusPeer::on_message(DBusConnection*, DBusMessage* message, void* data) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
        !dbus_message_has_interface(message, PEER_INTERFACE)) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    static_cast<BusPeer*>(data)->handle_call(message);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// The call is counted before any reply goes out, so a client that has its reply also sees the
// count, Sleep included.
void BusPeer::handle_call(DBusMessage* call) {
    const std::string member = dbus_message_get_member(call);
    {
        std::lock_guard lock(mutex_);
        ++calls_[member];
        changed_.notify_all();
    }
    dbus::detail::MessagePtr reply;
    if (member == "Echo") {
        reply.reset(dbus_message_new_method_return(call));
        // Echo decodes the call with the layer's own codec and appends each decoded value back, in
        // order, to the reply.
        const dbus::Message decoded = dbus::detail::decode_message(call);
        DBusMessageIter iter;
        dbus_message_iter_init_append(reply.get(), &iter);
        for (const dbus::Value& arg : decoded.args) dbus::detail::append_value(&iter, arg);
    } else if (member == "Signature") {
        reply.reset(dbus_message_new_method_return(call));
        // Signature replies with the signature as libdbus parsed it; a call without arguments
        // gives an empty string.
        const char* signature = dbus_message_get_signature(call);
        dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &signature, DBUS_TYPE_INVALID);
    } else if (member == "Sample") {
        // Built with libdbus alone, so the layer's reader is checked against an independent writer.
        reply.reset(dbus_message_new_method_return(call));
        DBusMessageIter iter, dict, entry, variant, bytes;
        dbus_message_iter_init_append(reply.get(), &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict);
        // Each entry opens a dict entry, writes the key, wraps the text in a variant of type s and
        // closes the two containers in reverse order, innermost first.
        auto string_entry = [&](const char* key, const char* text) {
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&dict, &entry);
        };
        string_entry("Name", "Quelt-1");
        string_entry("RSSI", "-40");
        const char* powered_key = "Powered";
        const dbus_bool_t powered = TRUE;
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &powered_key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &powered);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&dict, &entry);
        const char* power_key = "TxPower";
        const dbus_int16_t power = -8;
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &power_key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "n", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT16, &power);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&dict, &entry);
        dbus_message_iter_close_container(&iter, &dict);

        // The second reply argument is a{qv} with one entry, whose variant holds a byte array
        // appended in one call as a fixed array of three bytes.
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{qv}", &dict);
        const dbus_uint16_t company = 0x0102;
        const unsigned char data[] = {1, 2, 3};
        // append_fixed_array takes the address of a pointer to the elements, hence data_ptr.
        const unsigned char* data_ptr = data;
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &company);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "ay", &variant);
        dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "y", &bytes);
        dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data_ptr, 3);
        dbus_message_iter_close_container(&variant, &bytes);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&dict, &entry);
        dbus_message_iter_close_container(&iter, &dict);
    } else if (member == "Sleep") {
        dbus_uint32_t ms = 0;
        // A call without a u argument leaves ms at 0, so the reply goes out on the next round; a
        // parsing error is not reported.
        dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT32, &ms, DBUS_TYPE_INVALID);
        // The reply is made now, but delayed_ holds it until loop sends and unrefs it; the return
        // skips the immediate send at the end.
        delayed_.push_back(DelayedReply{std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                                        dbus_message_new_method_return(call)});
        return;
    } else if (member == "Fail") {
        const char* name = nullptr;
        const char* text = nullptr;
        // name and text point into the call's own data, which outlives the error reply built from
        // them.
        dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        reply.reset(dbus_message_new_error(call, name, text));
    } else {
        // Any other member gets an UnknownMethod error whose text is the member's name.
        reply.reset(dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, member.c_str()));
    }
    // reply is empty only when libdbus could not create one.
    if (reply) dbus_connection_send(connection_, reply.get(), nullptr);
}

}  // namespace quelt::test
