#pragma once
// The service browser as the scans of the domain see it: start a browse of a
// service type, receive its events, stop every browse of a type. The one real
// browser is ServiceDaemon, an in-process daemon with its own thread; tests of
// the domain put a fake Browser in its place (BrowseReceiver can be made from
// any browse_queue() for that).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/expected.h"
#include "mdns/browse_event.h"
#include "mdns/browse_queue.h"

namespace quelt::mdns {

// Query back-off: 1 s, 2 s, 4 s ... capped here.
inline constexpr std::chrono::seconds MDNS_QUERY_INTERVAL_CAP{60};

// Packets the daemon dropped as malformed, counted on the daemon thread (which never
// logs: a log sink may wait for the Python interpreter lock) and reported from the
// browse side. Shared by the daemon and every receiver it hands out.
class MalformedPacketTally {
public:
    void count_one() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

    // The number dropped since the last report, when there are any and the last report is at
    // least a second old (then `now` becomes the last report); else 0. Any thread.
    std::uint64_t take_report(std::chrono::steady_clock::time_point now) noexcept;

private:
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> reported_{0};
    std::atomic<std::int64_t> last_report_ns_{std::numeric_limits<std::int64_t>::min()};
};

// The receiving end of one browse: the events of that browse in order (of an instance not read
// yet, only what is still news: see browse_queue.h). recv() yields nullopt once the browse was
// stopped (after its SearchStopped) or the daemon ended it. Destroying the receiver (e.g. a
// cancelled scan) ends that subscription; the daemon forgets it at its next event.
// Also where malformed packets are reported: at most once a second, a debug record (target
// "quelt_sdk::mdns::browser") with the count dropped since the last report, logged on the
// receiving task's thread, never on the daemon thread. Move-only; one task at a time.
class BrowseReceiver {
public:
    // A receiver of `events` with no malformed-packet reports (fake browsers of tests).
    explicit BrowseReceiver(BrowseQueueReceiver events);
    BrowseReceiver(BrowseQueueReceiver events, std::shared_ptr<MalformedPacketTally> malformed);

    BrowseReceiver(BrowseReceiver&&) noexcept = default;
    BrowseReceiver& operator=(BrowseReceiver&&) noexcept = default;

    asio::awaitable<std::optional<BrowseEvent>> recv();

private:
    void report_malformed() noexcept;

    BrowseQueueReceiver events_;
    std::shared_ptr<MalformedPacketTally> malformed_;  // null: nothing to report
};

// What the scans of the domain need of a browser (a fake one in the domain's C++ tests).
class Browser {
public:
    virtual ~Browser() = default;
    // Starts a browse of `service_type` ("_halvern-eeg._tcp.local."): SearchStarted first, then
    // at once a ServiceFound + ServiceResolved for every cached resolved instance of that type,
    // then live events. Error: a text (daemon could not start: no interface, no socket, no thread).
    virtual base::Expected<BrowseReceiver, std::string> browse(std::string_view service_type) = 0;
    // Ends every browse of the type: each gets SearchStopped, then its queue closes. Stopping a
    // type with no browse succeeds. Error: a text.
    virtual base::Expected<void, std::string> stop_browse(std::string_view service_type) = 0;
};

class DaemonThread;

// The in-process mDNS service browser: one daemon thread (epoll + eventfd command queue),
// created by start(); never destroyed while the process runs. Thread-safe.
class ServiceDaemon final : public Browser {
public:
    // Error text when no socket/interface/thread could be had.
    static base::Expected<std::unique_ptr<ServiceDaemon>, std::string> start();
    ~ServiceDaemon() override;

    base::Expected<BrowseReceiver, std::string> browse(std::string_view service_type) override;
    base::Expected<void, std::string> stop_browse(std::string_view service_type) override;

    // Packets dropped as malformed so far (tests and diagnostics).
    std::uint64_t malformed_packets() const noexcept;

private:
    explicit ServiceDaemon(std::unique_ptr<DaemonThread> thread);

    std::unique_ptr<DaemonThread> thread_;
};

}  // namespace quelt::mdns
