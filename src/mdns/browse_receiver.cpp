/*
 * Wraps a browse queue receiver and, around each receive, logs how many malformed packets were
 * dropped since the last report. Reports come at most once per second across all receivers sharing
 * one tally.
 */
#include <utility>

#include "log/log.h"
#include "mdns/service_browser.h"

namespace quelt::mdns {

namespace {
constexpr std::string_view kLogTarget = "quelt_sdk::mdns::browser";
constexpr std::chrono::seconds kReportInterval{1};
}  // namespace

std::uint64_t MalformedPacketTally::take_report(std::chrono::steady_clock::time_point now) noexcept {
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // last is read first so that the compare-exchange below fails if another receiver reports in
    // between.
    std::int64_t last = last_report_ns_.load(std::memory_order_relaxed);
    if (dropped() == reported_.load(std::memory_order_relaxed)) return 0;
    const std::int64_t interval_ns = std::chrono::nanoseconds(kReportInterval).count();
    // min() means never reported, so the first report is not held back; e.g. last at 10.2 s and
    // now at 10.9 s returns 0.
    if (last != std::numeric_limits<std::int64_t>::min() && now_ns - last < interval_ns) return 0;
    // Receivers of several browses may look at once: one wins the report of this second.
    if (!last_report_ns_.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) return 0;
    const std::uint64_t total = dropped();
    const std::uint64_t before = reported_.exchange(total, std::memory_order_relaxed);
    // Returns 0 rather than wrapping when reported_ is not below total.
    return total > before ? total - before : 0;
}

BrowseReceiver::BrowseReceiver(BrowseQueueReceiver events) : events_(std::move(events)) {}

BrowseReceiver::BrowseReceiver(BrowseQueueReceiver events,
                               std::shared_ptr<MalformedPacketTally> malformed)
    : events_(std::move(events)), malformed_(std::move(malformed)) {}

void BrowseReceiver::report_malformed() noexcept {
    if (!malformed_) return;
    const std::uint64_t dropped = malformed_->take_report(std::chrono::steady_clock::now());
    if (dropped != 0) QLOG_DEBUG(kLogTarget, "dropped {} malformed mDNS packets", dropped);
}

asio::awaitable<std::optional<BrowseEvent>> BrowseReceiver::recv() {
    // Checked both before and after waiting, so drops seen during a long wait are logged when it
    // ends.
    report_malformed();
    std::optional<BrowseEvent> event = co_await events_.recv();
    report_malformed();
    co_return event;
}

}  // namespace quelt::mdns
