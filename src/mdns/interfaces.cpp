/*
 * Lists the interfaces that are up and can multicast, using getifaddrs. The system gives one entry
 * per address, and also entries with no IP address, so entries are merged per interface index in a
 * map, which also puts the result in index order.
 */
#include "mdns/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

namespace quelt::mdns {

base::Expected<std::vector<NetworkInterface>, std::string> multicast_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return base::unexpected(std::string("cannot list the network interfaces: ") + std::strerror(errno));
    }
    std::map<unsigned, NetworkInterface> found;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if ((item->ifa_flags & IFF_UP) == 0 || (item->ifa_flags & IFF_MULTICAST) == 0) continue;
        const unsigned index = if_nametoindex(item->ifa_name);
        if (index == 0) continue;  // gone meanwhile
        // The entry is created before the address check below, so an interface whose entries carry
        // no IPv4 or IPv6 address is still listed, with empty address lists.
        NetworkInterface& interface = found[index];
        interface.index = index;
        interface.name = item->ifa_name;
        if (item->ifa_addr == nullptr) continue;
        if (item->ifa_addr->sa_family == AF_INET) {
            sockaddr_in address;
            std::memcpy(&address, item->ifa_addr, sizeof address);
            // ntohl turns the network-order address into the host-order number that the asio
            // address_v4 constructor takes.
            interface.ipv4.emplace_back(ntohl(address.sin_addr.s_addr));
        } else if (item->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 address;
            std::memcpy(&address, item->ifa_addr, sizeof address);
            std::array<unsigned char, 16> bytes;
            std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
            interface.ipv6.emplace_back(bytes, address.sin6_scope_id);
        }
    }
    freeifaddrs(list);
    std::vector<NetworkInterface> out;
    for (auto& [index, interface] : found) out.push_back(std::move(interface));
    return out;
}

}  // namespace quelt::mdns
