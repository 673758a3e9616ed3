#pragma once
// The network interfaces the browser listens on: those that are up and can do
// multicast, with their index (the scope of link-local addresses, the interface
// a multicast is sent on), name and addresses. Read afresh at each browse, since
// interfaces come and go. Any thread.

#include <string>
#include <vector>

#include <asio.hpp>

#include "base/expected.h"

namespace quelt::mdns {

struct NetworkInterface {
    unsigned index = 0;
    std::string name;
    std::vector<asio::ip::address_v4> ipv4;
    std::vector<asio::ip::address_v6> ipv6;
};

// The interfaces in index order. Error: a text (the system's list could not be read).
base::Expected<std::vector<NetworkInterface>, std::string> multicast_interfaces();

}  // namespace quelt::mdns
