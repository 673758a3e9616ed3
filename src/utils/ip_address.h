#pragma once
// Parsing the address text of a headset link.
//
// Accepted: an IPv4 literal in dotted-decimal form, or an IPv6 literal in its
// standard text form (no brackets), optionally followed by "%" and a scope: the
// name of a network interface of this host or a decimal interface index (the
// form that mDNS reports for link-local addresses). The whole text must be the
// literal: no host names, no white space, no port. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio.hpp>

namespace quelt::utils {

struct IpAddress {
    // With the interface index as scope id for a scoped IPv6 literal.
    asio::ip::address address;
    // Standard text form of the address, then "%" and the scope as given, if any.
    std::string text;
};

// The parsed address, or nullopt when `text` is no such literal.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Refusal of an address text: "invalid IP address: '{}'" with the text given.
class InvalidIpAddress : public std::invalid_argument {
public:
    explicit InvalidIpAddress(std::string_view text);
    // The whole text; what() stops at a NUL character that the given text may hold.
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace quelt::utils
