#pragma once
// What a browse reports: the events of one service type's browse, in the order
// the daemon emits them, and the resolved instance they carry. Plain values,
// built on the daemon thread and consumed on the browsing task's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio.hpp>

namespace quelt::mdns {

// One TXT property: key as announced (compared without regard to case), raw value; no value
// ("key" without "=") is nullopt, "key=" an empty value.
struct TxtProperty {
    std::string key;
    std::optional<std::vector<std::uint8_t>> value;

    bool operator==(const TxtProperty&) const = default;
};

struct TxtProperties {
    std::vector<TxtProperty> items;  // announcement order; the first of duplicate keys wins
    // The property with this key (ASCII case-insensitive), or null.
    const TxtProperty* find(std::string_view key) const;

    bool operator==(const TxtProperties&) const = default;
};

// A resolved instance. `addresses`: IPv4 first, then IPv6, each in arrival order; a link-local
// IPv6 address carries the scope id (interface index) of the interface it was received on.
struct ResolvedService {
    std::string fullname;  // "<instance>._halvern-eeg._tcp.local."
    std::string hostname;  // SRV target, e.g. "headset-1.local."
    std::uint16_t port = 0;
    std::vector<asio::ip::address> addresses;
    TxtProperties txt;

    bool operator==(const ResolvedService&) const = default;
};

struct SearchStarted {
    std::string service_type;
};
struct ServiceFound {
    std::string service_type;
    std::string fullname;
};
struct ServiceResolved {
    ResolvedService service;
};
struct ServiceRemoved {
    std::string service_type;
    std::string fullname;
};
struct SearchStopped {
    std::string service_type;
};

using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// "SearchStarted", "ServiceFound", "ServiceResolved", "ServiceRemoved", "SearchStopped".
std::string_view kind_name(const BrowseEvent& event);
// A one-line diagnostic text of the event (kind and its fields), for debug records.
std::string describe(const BrowseEvent& event);

}  // namespace quelt::mdns
