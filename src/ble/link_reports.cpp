#include "ble/link_reports.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "async/fault_boundary.h"
#include "base/no_destructor.h"
#include "ble/callback_call.h"
#include "ble/lib_log_target.h"
#include "hv_ble_core/callbacks.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"

namespace quelt::ble {
namespace {

using hv_ble_core::ConnectionState;

struct LinkRecord {
    // Setups begun and not yet ended: while one runs, it reports the link's end.
    std::uint32_t setups_running = 0;
    // Whether the current connection (since the last Connecting) was reported Disconnected.
    bool disconnected = false;
    // Disconnected reports so far, to tell whether one came since a Connecting.
    std::uint64_t disconnects = 0;
    // The listener's Disconnecteds left to running setups so far, to tell a
    // setup whether the link's end was left to it.
    std::uint64_t downs_left = 0;
    std::shared_ptr<async::TicketMutex> line = std::make_shared<async::TicketMutex>();
};

struct LinkRecords {
    std::mutex mutex;
    std::map<std::string, LinkRecord, std::less<>> by_peripheral;
};

LinkRecords& LINK_RECORDS() {
    static auto& records = base::no_destructor<LinkRecords>();
    return records;
}

// Call with the records' lock held.
LinkReport place_report(LinkRecord& record, const std::string& peripheral_id, ConnectionState state) {
    return LinkReport(peripheral_id, state, record.line->take_ticket());
}

LinkReport disconnected_once(LinkRecord& record, const std::string& peripheral_id) {
    if (record.disconnected) return LinkReport();
    record.disconnected = true;
    ++record.disconnects;
    return place_report(record, peripheral_id, ConnectionState::Disconnected);
}

}  // namespace

asio::awaitable<void> deliver_in_turn(LinkReport report) {
    if (report.empty()) co_return;
    async::TicketMutex::Guard turn = co_await report.place_->acquire();
    std::function<void()> call = [peripheral_id = report.peripheral_id_, state = report.state_] {
        hv_ble_core::callbacks::run_connection_state_callback(peripheral_id, state);
    };
    co_await call_on_blocking_pool(std::move(call));
}

namespace {

// The end of a setup dropped while the link's end was left to it, from a task
// of its own: the setup's frame is unwinding, where nothing may log.
asio::awaitable<void> report_link_lost(LinkReport lost) {
    QLOG_ERROR(kBleLibLogTarget, "Failed to connect to peripheral: {}", LINK_LOST_DURING_SETUP);
    co_await deliver_in_turn(std::move(lost));
}

// Starts a detached task that runs `delivery(report)`. When none can be
// started, the report is dropped here and its place given up.
void start_delivery(LinkReport report, asio::awaitable<void> (*delivery)(LinkReport)) noexcept {
    if (report.empty()) return;
    async::run_at_fault_boundary(
        [&] {
            // A named closure, kept alive by the task: g++ 12 miscompiles closure temporaries inside co_await.
            auto body = [report = std::make_shared<LinkReport>(std::move(report)), delivery] {
                return delivery(std::move(*report));
            };
            hv_ble_core::runtime::spawn(std::move(body));
        },
        [](const std::exception*) {});
}

}  // namespace

asio::awaitable<void> deliver(LinkReport report) {
    if (report.empty()) co_return;
    if (report.place_->ready()) {
        co_await deliver_in_turn(std::move(report));
    } else {
        // An earlier report's callback still runs, and may be waiting for this very call.
        hand_off(std::move(report));
    }
}

void hand_off(LinkReport report) noexcept { start_delivery(std::move(report), &deliver_in_turn); }

ConnectionSetup::ConnectionSetup(ConnectionSetup&& other) noexcept
    : peripheral_id_(std::move(other.peripheral_id_)),
      disconnects_before_(other.disconnects_before_),
      downs_left_before_(other.downs_left_before_),
      open_(std::exchange(other.open_, false)) {}

ConnectionSetup::~ConnectionSetup() {
    // Dropped before its end (its task cancelled): a link whose end the listener
    // left to this setup is reported lost; any other end is the listener's.
    LinkReport lost = end([&](LinkRecord& record) {
        if (record.downs_left == downs_left_before_) return LinkReport();
        return disconnected_once(record, peripheral_id_);
    });
    start_delivery(std::move(lost), &report_link_lost);
}

template <class Decide>
LinkReport ConnectionSetup::end(Decide decide) {
    if (!open_) return LinkReport();
    open_ = false;
    LinkRecords& records = LINK_RECORDS();
    std::lock_guard lock(records.mutex);
    // begin_setup made the record; a lookup allocates nothing (this also runs in the destructor).
    auto it = records.by_peripheral.find(peripheral_id_);
    if (it == records.by_peripheral.end()) return LinkReport();
    --it->second.setups_running;
    return decide(it->second);
}

LinkReport ConnectionSetup::succeeded(const std::function<bool()>& link_up) {
    return end([&](LinkRecord& record) {
        if (record.disconnects == disconnects_before_ && link_up()) {
            return place_report(record, peripheral_id_, ConnectionState::Connected);
        }
        return disconnected_once(record, peripheral_id_);
    });
}

LinkReport ConnectionSetup::failed() {
    return end([&](LinkRecord& record) { return disconnected_once(record, peripheral_id_); });
}

SetupStart begin_setup(std::string peripheral_id) {
    LinkRecords& records = LINK_RECORDS();
    std::lock_guard lock(records.mutex);
    LinkRecord& record = records.by_peripheral[peripheral_id];
    ++record.setups_running;
    record.disconnected = false;
    LinkReport connecting = place_report(record, peripheral_id, ConnectionState::Connecting);
    ConnectionSetup setup(std::move(peripheral_id), record.disconnects, record.downs_left);
    return SetupStart{std::move(setup), std::move(connecting)};
}

LinkReport disconnecting_report(std::string peripheral_id) {
    LinkRecords& records = LINK_RECORDS();
    std::lock_guard lock(records.mutex);
    return place_report(records.by_peripheral[peripheral_id], peripheral_id, ConnectionState::Disconnecting);
}

LinkReport link_down_report(std::string peripheral_id) {
    LinkRecords& records = LINK_RECORDS();
    std::lock_guard lock(records.mutex);
    LinkRecord& record = records.by_peripheral[peripheral_id];
    if (record.setups_running > 0) {
        ++record.downs_left;
        return LinkReport();
    }
    return disconnected_once(record, peripheral_id);
}

}  // namespace quelt::ble
