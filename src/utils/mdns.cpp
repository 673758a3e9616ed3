// The process-wide state of mDNS discovery: the browser, the callback slot and
// the running continuous scan (see mdns.h).

#include "utils/mdns.h"

#include "base/no_destructor.h"

namespace quelt::utils {

// After the swap, the local holds the old callback. It is returned after the lock guard is gone,
// so its destructor runs in the caller without the mutex held.
MdnsScanCallbackRef MdnsScanCallbackSlot::exchange(MdnsScanCallbackRef callback) {
    std::lock_guard lock(mutex_);
    callback_.swap(callback);
    return callback;
}

// The copied reference keeps the callback alive for its holder even if exchange() empties the slot
// meanwhile.
MdnsScanCallbackRef MdnsScanCallbackSlot::load() const {
    std::lock_guard lock(mutex_);
    return callback_;
}

// A failed start leaves browser_ null, so the next browse or stop tries start_ again. A successful
// start is kept and never repeated.
base::Expected<mdns::Browser*, std::string> MdnsDaemon::started() {
    if (!browser_) {
        auto made = start_();
        if (!made) return base::unexpected(std::move(made).error());
        browser_ = std::move(made).value();
    }
    return browser_.get();
}

base::Expected<mdns::BrowseReceiver, std::string> MdnsDaemon::browse(std::string_view service_type) {
    std::lock_guard lock(mutex_);
    auto browser = started();
    if (!browser) return base::unexpected(std::move(browser).error());
    return browser.value()->browse(service_type);
}

base::Expected<void, std::string> MdnsDaemon::stop_browse(std::string_view service_type) {
    std::lock_guard lock(mutex_);
    auto browser = started();
    if (!browser) return base::unexpected(std::move(browser).error());
    return browser.value()->stop_browse(service_type);
}

// Numbers come from ++last_ and so start at 1, keeping 0 free to mean none. For example, the first
// begin gives 1, and after end(1) the next gives 2.
std::optional<std::uint64_t> MdnsContinuousScan::begin() {
    std::lock_guard lock(mutex_);
    if (running_ != 0) return std::nullopt;
    running_ = ++last_;
    return running_;
}

// Comparing ids keeps a stale scan from clearing a newer one. After forget() and a begin that
// gives 3, end(2) leaves 3 running.
void MdnsContinuousScan::end(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (running_ == id) running_ = 0;
}

void MdnsContinuousScan::forget() {
    std::lock_guard lock(mutex_);
    running_ = 0;
}

bool MdnsContinuousScan::is_running(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return running_ == id;
}

MdnsDaemon& MDNS_DAEMON() {
    // The start lambda is stored here, but it runs only on the first browse or stop_browse, not
    // when the static is first initialised.
    static auto& daemon = base::no_destructor<MdnsDaemon>(
        []() -> base::Expected<std::unique_ptr<mdns::Browser>, std::string> {
            auto started = mdns::ServiceDaemon::start();
            if (!started) return base::unexpected(std::move(started).error());
            return std::unique_ptr<mdns::Browser>(std::move(started).value());
        });
    return daemon;
}

MdnsScanCallbackSlot& MDNS_SCAN_CALLBACK() {
    static auto& slot = base::no_destructor<MdnsScanCallbackSlot>();
    return slot;
}

MdnsScanContext process_mdns_context() {
    static auto& continuous = base::no_destructor<MdnsContinuousScan>();
    return MdnsScanContext{MDNS_DAEMON(), MDNS_SCAN_CALLBACK(), continuous};
}

}  // namespace quelt::utils
