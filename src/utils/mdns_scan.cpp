// The three operations of mDNS discovery: single scan, continuous scan, stop.

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "hv_ble_core/runtime.h"
#include "log/log.h"
#include "utils/duration_text.h"
#include "utils/mdns.h"
#include "utils/mdns_service_text.h"

namespace quelt::utils {
namespace {

constexpr std::string_view kMdnsScanLogTarget = "quelt_sdk::utils::mdns";
constexpr const char* kNoServiceFound = "No service found";

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// The end of an event queue. After the browse's SearchStopped the queue is
// expected to close: it was found closed. A queue that closes without one was
// lost while the scan waited on it (the browser ended it, or its receiver was
// dropped): a failed receive.
void log_queue_end(bool search_stopped) {
    if (search_stopped) {
        QLOG_INFO(kMdnsScanLogTarget, "Receiver disconnected");
    } else {
        QLOG_WARN(kMdnsScanLogTarget, "Error receiving event: {}", "Disconnected");
    }
}

// The records both scans make of a resolved service; false when it has no
// address (it is then skipped).
bool log_resolved(const mdns::ResolvedService& service, Clock::time_point start, bool scoped_addresses) {
    QLOG_DEBUG(kMdnsScanLogTarget, "At {}: Resolved a new service: \n{}\n host: {}\n port: {}",
               duration_text(since(start)),
               service.fullname, service.hostname, service.port);
    if (service.addresses.empty()) {
        QLOG_WARN(kMdnsScanLogTarget, "No address found for service: {}", service.fullname);
        return false;
    }
    for (const asio::ip::address& address : service.addresses) {
        QLOG_INFO(kMdnsScanLogTarget, "Resolved Address: {}", mdns_address_text(address, scoped_addresses));
    }
    return true;
}

// "Model: {}" and "SN: {}" for the properties present.
void log_model_and_sn(const mdns::TxtProperties& txt) {
    if (const mdns::TxtProperty* model = txt.find("model")) QLOG_INFO(kMdnsScanLogTarget, "Model: {}",
                                                                      txt_value_text(model));
    if (const mdns::TxtProperty* sn = txt.find("sn")) QLOG_INFO(kMdnsScanLogTarget, "SN: {}", txt_value_text(sn));
}

// A service matches when it has no "sn", or when its "sn" text is `with_sn`
// byte for byte.
bool matches_sn(const mdns::TxtProperties& txt, const std::string& with_sn) {
    const mdns::TxtProperty* sn = txt.find("sn");
    return sn == nullptr || txt_value_text(sn) == with_sn;
}

std::string_view continuous_kind_name(const mdns::BrowseEvent& event) {
    if (std::holds_alternative<mdns::SearchStarted>(event)) return "SearchStarted";
    if (std::holds_alternative<mdns::ServiceFound>(event)) return "ServiceFound";
    if (std::holds_alternative<mdns::ServiceRemoved>(event)) return "ServiceRemoved";
    return "Unknown";
}

MdnsScanResult scan_result(const mdns::ResolvedService& service) {
    return MdnsScanResult{service.fullname,
                          service.hostname,
                          mdns_address_text(service.addresses.front(), true),
                          service.port,
                          txt_value_text(service.txt.find("sn")),
                          txt_value_text(service.txt.find("model"))};
}

// Calls the callback on the blocking pool and waits for it there. The scan's
// frame keeps no reference: the last one goes with the pool's copy or with the
// slot, wherever that is (the callback's own destructor takes care of what it holds).
asio::awaitable<void> deliver(MdnsScanCallbackRef callback, MdnsScanResult result) {
    auto call = [callback = std::move(callback), result = std::move(result)] { (*callback)(result); };
    try {
        // g++ 12: the closure is built as a named local first (see hv_ble_core/runtime.h).
        co_await hv_ble_core::runtime::spawn_blocking(std::move(call));
    } catch (const std::system_error&) {
        throw;  // the task's abort, or a fault of its own: not the callback's
    } catch (const std::exception& error) {
        QLOG_ERROR(kMdnsScanLogTarget, "mdns scan callback failed: {}", error.what());
    }
}

// Marks the continuous scan `id` as ended however its task ends.
struct ContinuousScanEnd {
    MdnsContinuousScan& continuous;
    std::uint64_t id;
    ~ContinuousScanEnd() { continuous.end(id); }
};

}  // namespace

asio::awaitable<base::Expected<MdnsFound, std::string>> mdns_start_scan_body(std::optional<std::string> with_sn,
                                                                            MdnsScanContext context) {
    QLOG_INFO(kMdnsScanLogTarget, "Starting mdns scan");
    const Clock::time_point start = Clock::now();
    auto browsed = context.daemon.browse(MDNS_SERVICE_TYPE);
    if (!browsed) co_return base::unexpected(std::move(browsed).error());
    mdns::BrowseReceiver receiver = std::move(browsed).value();
    bool search_stopped = false;
    for (;;) {
        std::optional<mdns::BrowseEvent> event = co_await receiver.recv();
        if (!event) {
            log_queue_end(search_stopped);
            co_return base::unexpected(std::string(kNoServiceFound));
        }
        if (const auto* resolved = std::get_if<mdns::ServiceResolved>(&*event)) {
            const mdns::ResolvedService& service = resolved->service;
            if (!log_resolved(service, start, false)) continue;
            if (with_sn) {
                log_model_and_sn(service.txt);
                if (!matches_sn(service.txt, *with_sn)) continue;
            }
            co_return MdnsFound{mdns_address_text(service.addresses.front(), false), service.port};
        }
        if (std::holds_alternative<mdns::SearchStopped>(*event)) {
            search_stopped = true;
            QLOG_INFO(kMdnsScanLogTarget, "SearchStopped");
            continue;
        }
        QLOG_DEBUG(kMdnsScanLogTarget, "At {}: {}", duration_text(since(start)), mdns::describe(*event));
    }
}

asio::awaitable<void> mdns_scan_with_callback(MdnsScanContext context, std::uint64_t id) {
    ContinuousScanEnd end{context.continuous, id};
    QLOG_DEBUG(kMdnsScanLogTarget, "Starting mdns scan with callback");
    const Clock::time_point start = Clock::now();
    auto browsed = context.daemon.browse(MDNS_SERVICE_TYPE);
    if (!browsed) {
        QLOG_WARN(kMdnsScanLogTarget, "Failed to browse: {}", browsed.error());
        QLOG_INFO(kMdnsScanLogTarget, "mdns scan stopped");
        co_return;
    }
    mdns::BrowseReceiver receiver = std::move(browsed).value();
    bool search_stopped = false;
    for (;;) {
        std::optional<mdns::BrowseEvent> event = co_await receiver.recv();
        if (!event) {
            log_queue_end(search_stopped);
            break;
        }
        if (const auto* resolved = std::get_if<mdns::ServiceResolved>(&*event)) {
            const mdns::ResolvedService& service = resolved->service;
            if (!log_resolved(service, start, true)) continue;
            log_model_and_sn(service.txt);
            // A scan that a stop has let go delivers nothing more, not even to
            // a callback stored after the stop (the next scan reports it).
            MdnsScanCallbackRef callback = context.continuous.is_running(id) ? context.callback.load() : nullptr;
            if (callback) co_await deliver(std::move(callback), scan_result(service));
            continue;
        }
        if (std::holds_alternative<mdns::SearchStopped>(*event)) {
            search_stopped = true;
            QLOG_INFO(kMdnsScanLogTarget, "SearchStopped");
            continue;
        }
        const double seconds = std::chrono::duration<double>(since(start)).count();
        QLOG_DEBUG(kMdnsScanLogTarget, "At {:.3f}s: {}", seconds, continuous_kind_name(*event));
    }
    QLOG_INFO(kMdnsScanLogTarget, "mdns scan stopped");
}

void mdns_start_scan_multi_body(MdnsScanContext context) {
    QLOG_INFO(kMdnsScanLogTarget, "Starting mdns scan");
    const std::optional<std::uint64_t> id = context.continuous.begin();
    if (!id) return;  // the running scan goes on, with the callback now in the slot
    try {
        hv_ble_core::runtime::spawn([context, id = *id] { return mdns_scan_with_callback(context, id); });
    } catch (const std::exception& error) {
        context.continuous.end(*id);
        QLOG_ERROR(kMdnsScanLogTarget, "Failed to start mdns scan: {}", error.what());
    }
}

void mdns_stop_scan_body(MdnsScanContext context) {
    QLOG_INFO(kMdnsScanLogTarget, "Stopping mdns scan");
    QLOG_DEBUG(kMdnsScanLogTarget, "Clearing mdns scan result callback");
    MdnsScanCallbackRef previous = context.callback.exchange(nullptr);
    previous.reset();  // destroyed here, with no lock held
    context.continuous.forget();
    auto stopped = context.daemon.stop_browse(MDNS_SERVICE_TYPE);
    if (!stopped) QLOG_WARN(kMdnsScanLogTarget, "Failed to stop browsing: {}", stopped.error());
}

asio::awaitable<base::Expected<MdnsFound, std::string>> mdns_start_scan_body(std::optional<std::string> with_sn) {
    return mdns_start_scan_body(std::move(with_sn), process_mdns_context());
}

void mdns_start_scan_multi_body() { mdns_start_scan_multi_body(process_mdns_context()); }

void mdns_stop_scan_body() { mdns_stop_scan_body(process_mdns_context()); }

}  // namespace quelt::utils
