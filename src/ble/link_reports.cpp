#include "ble/link_reports.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/no_destructor.h"
#include "ble/callback_call.h"
#include "hv_ble_core/callbacks.h"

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

asio::awaitable<void> deliver(LinkReport report) {
    if (report.empty()) co_return;
    async::TicketMutex::Guard turn = co_await report.place_->acquire();
    std::function<void()> call = [peripheral_id = report.peripheral_id_, state = report.state_] {
        hv_ble_core::callbacks::run_connection_state_callback(peripheral_id, state);
    };
    co_await call_on_blocking_pool(std::move(call));
}

ConnectionSetup::ConnectionSetup(ConnectionSetup&& other) noexcept
    : peripheral_id_(std::move(other.peripheral_id_)),
      disconnects_before_(other.disconnects_before_),
      open_(std::exchange(other.open_, false)) {}

ConnectionSetup::~ConnectionSetup() {
    // Dropped before its end: the link's end is the listener's to report again.
    (void)end([](LinkRecord&) { return LinkReport(); });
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
    return SetupStart{ConnectionSetup(std::move(peripheral_id), record.disconnects), std::move(connecting)};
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
    if (record.setups_running > 0) return LinkReport();
    return disconnected_once(record, peripheral_id);
}

}  // namespace quelt::ble
