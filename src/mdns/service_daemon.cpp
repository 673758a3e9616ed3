#include "mdns/service_browser.h"

namespace quelt::mdns {

class DaemonThread {};

ServiceDaemon::ServiceDaemon(std::unique_ptr<DaemonThread> thread) : thread_(std::move(thread)) {}
ServiceDaemon::~ServiceDaemon() = default;

base::Expected<std::unique_ptr<ServiceDaemon>, std::string> ServiceDaemon::start() {
    return base::unexpected(std::string("the mDNS daemon is not available yet"));
}

base::Expected<BrowseReceiver, std::string> ServiceDaemon::browse(std::string_view) {
    return base::unexpected(std::string("the mDNS daemon is not available yet"));
}

base::Expected<void, std::string> ServiceDaemon::stop_browse(std::string_view) { return {}; }

std::uint64_t ServiceDaemon::malformed_packets() const noexcept { return 0; }

}  // namespace quelt::mdns
