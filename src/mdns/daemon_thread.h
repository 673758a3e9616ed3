#pragma once
// The browser daemon's thread: one per process, with an epoll loop over the two
// mDNS sockets, an eventfd that wakes it for commands, and the browser core's
// next deadline as the timeout. Commands (browse, stop, shut down) are queued
// under a mutex by any thread; the thread alone owns the sockets, the core and
// the senders of every browse's queue. Those queues never fill (what they keep
// of each instance is bounded instead: mdns/browse_queue.h), so it never waits
// for a browsing task, and it never logs
// (a log sink may wait for the Python interpreter lock): malformed packets are
// only counted, for the browse side to report.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "dns/name.h"
#include "mdns/browse_queue.h"
#include "mdns/browser_core.h"
#include "mdns/interfaces.h"
#include "mdns/service_browser.h"
#include "mdns/sockets.h"

namespace quelt::mdns {

class DaemonThread {
public:
    // Interfaces, sockets, the loop's descriptors and the thread. Error: a text.
    static base::Expected<std::unique_ptr<DaemonThread>, std::string> start();
    // Stops the thread and waits for it; every browse's queue ends.
    ~DaemonThread();
    DaemonThread(const DaemonThread&) = delete;
    DaemonThread& operator=(const DaemonThread&) = delete;

    base::Expected<BrowseReceiver, std::string> browse(std::string_view service_type);
    base::Expected<void, std::string> stop_browse(std::string_view service_type);
    std::uint64_t malformed_packets() const noexcept { return tally_->dropped(); }

private:
    struct Command {
        enum class Kind { Browse, Stop, Shutdown } kind;
        dns::Name type;
        BrowseId id = 0;
        std::optional<BrowseSender> sender;
    };
    struct Membership {
        NetworkInterface interface;
        bool v4 = false;
        bool v6 = false;
    };

    DaemonThread() = default;
    base::Expected<void, std::string> enqueue(Command command);
    void run();
    void loop();
    // False when the thread is to end.
    bool run_commands();
    void receive_all(MulticastSocket& socket);
    void deliver();
    void send_query();
    // Re-reads the interfaces: joins the group on new ones, forgets vanished ones.
    void refresh_interfaces();

    // Shared with every thread (under mutex_).
    mutable std::mutex mutex_;
    std::deque<Command> commands_;
    bool ended_ = false;
    std::string fault_;  // why the thread ended early, when it did
    BrowseId next_id_ = 1;

    std::shared_ptr<MalformedPacketTally> tally_ = std::make_shared<MalformedPacketTally>();
    int epoll_fd_ = -1;
    int wake_fd_ = -1;

    // The daemon thread's own (set up by start() before the thread exists).
    std::optional<MulticastSocket> v4_;
    std::optional<MulticastSocket> v6_;
    std::map<unsigned, Membership> joined_;
    BrowserCore core_;
    std::map<BrowseId, BrowseSender> senders_;
    std::vector<std::uint8_t> receive_buffer_;

    std::thread thread_;
};

}  // namespace quelt::mdns
