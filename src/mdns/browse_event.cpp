/*
 * Gives browse events a text form for logging. kind_name indexes a fixed name table by the
 * variant's alternative. describe visits the event and formats its fields, rendering a resolved
 * service's addresses and TXT properties as comma-separated lists. TxtProperties::find is a
 * linear, case-insensitive key lookup that returns the first match, so an earlier duplicate key
 * shadows later ones.
 */
#include "mdns/browse_event.h"

#include <fmt/format.h>

#include "dns/name.h"

namespace quelt::mdns {

const TxtProperty* TxtProperties::find(std::string_view key) const {
    for (const TxtProperty& item : items) {
        if (dns::ascii_iequal(item.key, key)) return &item;
    }
    return nullptr;
}

namespace {

std::string describe_txt(const TxtProperties& txt) {
    std::string out;
    for (const TxtProperty& item : txt.items) {
        if (!out.empty()) out += ", ";
        out += item.key;
        // A key without a value prints bare, while "key=" gets a trailing '=', so the two stay
        // distinguishable in the log.
        if (!item.value) continue;
        out += '=';
        for (std::uint8_t byte : *item.value) {
            // Printable ASCII as is, anything else escaped: the text goes into one log line.
            if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
                out += static_cast<char>(byte);
            } else {
                out += fmt::format("\\x{:02x}", byte);
            }
        }
    }
    return out;
}

std::string describe_addresses(const std::vector<asio::ip::address>& addresses) {
    std::string out;
    for (const asio::ip::address& address : addresses) {
        if (!out.empty()) out += ", ";
        out += address.to_string();
    }
    return out;
}

}  // namespace

std::string_view kind_name(const BrowseEvent& event) {
    static constexpr std::string_view names[] = {"SearchStarted", "ServiceFound", "ServiceResolved",
                                                 "ServiceRemoved", "SearchStopped"};
    // The table's order must match the variant's alternatives, since index() picks the entry.
    return names[event.index()];
}

std::string describe(const BrowseEvent& event) {
    struct Describe {
        std::string operator()(const SearchStarted& e) const {
            return fmt::format("SearchStarted service_type={}", e.service_type);
        }
        std::string operator()(const ServiceFound& e) const {
            return fmt::format("ServiceFound service_type={} fullname={}", e.service_type, e.fullname);
        }
        std::string operator()(const ServiceResolved& e) const {
            const ResolvedService& s = e.service;
            return fmt::format("ServiceResolved fullname={} hostname={} port={} addresses=[{}] txt=[{}]", s.fullname,
                               s.hostname, s.port, describe_addresses(s.addresses), describe_txt(s.txt));
        }
        std::string operator()(const ServiceRemoved& e) const {
            return fmt::format("ServiceRemoved service_type={} fullname={}", e.service_type, e.fullname);
        }
        std::string operator()(const SearchStopped& e) const {
            return fmt::format("SearchStopped service_type={}", e.service_type);
        }
    };
    return std::visit(Describe{}, event);
}

}  // namespace quelt::mdns
