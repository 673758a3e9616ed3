/*
 * ServiceDaemon is a thin front for DaemonThread: start sets up the thread, and browse,
 * stop_browse and malformed_packets forward to it unchanged.
 */
#include <exception>

#include "mdns/daemon_thread.h"
#include "mdns/service_browser.h"

namespace quelt::mdns {

ServiceDaemon::ServiceDaemon(std::unique_ptr<DaemonThread> thread) : thread_(std::move(thread)) {}
ServiceDaemon::~ServiceDaemon() = default;

base::Expected<std::unique_ptr<ServiceDaemon>, std::string> ServiceDaemon::start() {
    try {
        auto thread = DaemonThread::start();
        // The thread's own error text is passed on as is; only exceptions get the prefix below.
        if (!thread) return base::unexpected(std::move(thread).error());
        // The constructor is private, so the object is built with new here; std::make_unique could
        // not reach it.
        return std::unique_ptr<ServiceDaemon>(new ServiceDaemon(std::move(thread).value()));
    } catch (const std::exception& error) {
        // Out of memory while setting up: a failed start, never a failed process.
        return base::unexpected(std::string("cannot start the mDNS daemon: ") + error.what());
    }
}

base::Expected<BrowseReceiver, std::string> ServiceDaemon::browse(std::string_view service_type) {
    return thread_->browse(service_type);
}

base::Expected<void, std::string> ServiceDaemon::stop_browse(std::string_view service_type) {
    return thread_->stop_browse(service_type);
}

std::uint64_t ServiceDaemon::malformed_packets() const noexcept { return thread_->malformed_packets(); }

}  // namespace quelt::mdns
