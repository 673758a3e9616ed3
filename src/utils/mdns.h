#pragma once
// mDNS discovery of headsets: the single scan, the continuous scan and the
// stop, over the process's one service browser.
//
// Headsets announce the DNS-SD service "_halvern-eeg._tcp.local." with the TXT
// properties "sn" and "model". All records use the target
// "quelt_sdk::utils::mdns".
//
// Process-wide state, each behind its own mutex (none is held while logging,
// while another of them is taken, or while a callback runs):
//   - MDNS_DAEMON: the browser, started on first use by any operation. A start
//     that fails is the operation's error text and is tried again next time.
//     Its lock is held only while a browse or stop request is handed over,
//     never while a scan waits for events, so a stop always gets through.
//   - MDNS_SCAN_CALLBACK: at most one shared callback taking an
//     MdnsScanResult. A scan takes a reference under the lock and calls it
//     after letting the lock go, so a callback may itself replace or clear it.
//   - the continuous scan: at most one runs. A second start only logs and
//     keeps the running scan (whose callback the caller has just swapped), so
//     no result reaches the callback twice.
//
// No scan blocks a runtime thread: both await their event queue. Cancelling a
// single scan (aborting its task) drops its receiver, which ends its browse
// subscription. The continuous scan runs the callback on its runtime's blocking
// pool and awaits it there, so results reach the callback one at a time, in
// order, and no runtime worker waits on user code.
//
// The operations take an MdnsScanContext so that tests can run them against a
// fake browser; the overloads without one use the process-wide state.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "base/expected.h"
#include "mdns/service_browser.h"

namespace quelt::utils {

// The one service type browsed and stopped.
inline constexpr std::string_view MDNS_SERVICE_TYPE = "_halvern-eeg._tcp.local.";

// One resolved headset, as the continuous scan hands it to the callback.
struct MdnsScanResult {
    std::string fullname;  // the service instance's full name
    std::string hostname;  // the host the service resolved to
    std::string addr;      // first address; a scoped IPv6 address with "%" and the interface name
    std::uint16_t port = 0;
    std::string sn;     // TXT "sn" as text, empty when absent, without value or not UTF-8
    std::string model;  // TXT "model", by the same rule
};

using MdnsScanCallback = std::function<void(const MdnsScanResult&)>;
// Shared so that a scan can call the callback after the slot's lock is gone,
// while a stop empties the slot meanwhile: the last holder destroys it.
using MdnsScanCallbackRef = std::shared_ptr<const MdnsScanCallback>;

// A slot holding at most one callback. Any thread.
class MdnsScanCallbackSlot {
public:
    // Puts `callback` in (null empties) and gives back the previous one, for the
    // caller to destroy once no lock is held.
    MdnsScanCallbackRef exchange(MdnsScanCallbackRef callback);
    // A reference to the stored callback, or null.
    MdnsScanCallbackRef load() const;

private:
    mutable std::mutex mutex_;
    MdnsScanCallbackRef callback_;
};

// The service browser, started on first use. Any thread.
class MdnsDaemon {
public:
    using Start = std::function<base::Expected<std::unique_ptr<mdns::Browser>, std::string>()>;
    explicit MdnsDaemon(Start start) : start_(std::move(start)) {}

    // Hand a request to the browser, starting it first when there is none yet;
    // a failed start gives its error text.
    base::Expected<mdns::BrowseReceiver, std::string> browse(std::string_view service_type);
    base::Expected<void, std::string> stop_browse(std::string_view service_type);

private:
    // With `mutex_` held.
    base::Expected<mdns::Browser*, std::string> started();

    std::mutex mutex_;
    const Start start_;
    std::unique_ptr<mdns::Browser> browser_;  // never destroyed once made
};

// Which continuous scan is the running one. Any thread.
class MdnsContinuousScan {
public:
    // A number for a new scan, or nullopt when one runs already.
    std::optional<std::uint64_t> begin();
    // The scan `id` ended (no effect when it is no longer the running one).
    void end(std::uint64_t id);
    // Whatever runs is no longer the running one: the next begin() starts anew.
    void forget();
    bool is_running(std::uint64_t id) const;

private:
    mutable std::mutex mutex_;
    std::uint64_t running_ = 0;  // 0: none
    std::uint64_t last_ = 0;
};

// The state the operations work on.
struct MdnsScanContext {
    MdnsDaemon& daemon;
    MdnsScanCallbackSlot& callback;
    MdnsContinuousScan& continuous;
};

MdnsDaemon& MDNS_DAEMON();
MdnsScanCallbackSlot& MDNS_SCAN_CALLBACK();
// MDNS_DAEMON, MDNS_SCAN_CALLBACK and the process's continuous scan.
MdnsScanContext process_mdns_context();

// (address text without scope, port) of the first resolved service that has an
// address and matches `with_sn`, or the failure's text: the browser's error, or
// "No service found" once the browse was stopped.
using MdnsFound = std::pair<std::string, std::uint16_t>;
asio::awaitable<base::Expected<MdnsFound, std::string>> mdns_start_scan_body(std::optional<std::string> with_sn,
                                                                            MdnsScanContext context);
asio::awaitable<base::Expected<MdnsFound, std::string>> mdns_start_scan_body(std::optional<std::string> with_sn);

// Logs "Starting mdns scan" and starts the continuous scan as a detached task
// on the calling thread's runtime, unless one runs already. Never fails.
void mdns_start_scan_multi_body(MdnsScanContext context);
void mdns_start_scan_multi_body();

// Empties the callback slot and stops browsing; a failure is logged only.
void mdns_stop_scan_body(MdnsScanContext context);
void mdns_stop_scan_body();

// The continuous scan itself (what the start body spawns): browse, hand every
// resolved service with an address to the callback, until the queue closes.
// `id` is its number from MdnsContinuousScan::begin().
asio::awaitable<void> mdns_scan_with_callback(MdnsScanContext context, std::uint64_t id);

}  // namespace quelt::utils
