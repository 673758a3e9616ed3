#include "utils/ip_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace quelt::utils {

namespace {

// inet_pton reads a NUL-terminated string: a text with an embedded NUL would
// be judged by its first part only, so it is refused before.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<asio::ip::address_v4> parse_v4(const std::string& text) {
    asio::ip::address_v4::bytes_type bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6::bytes_type> parse_v6_bytes(const std::string& text) {
    asio::ip::address_v6::bytes_type bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// Interface index of a scope text: a decimal index, or an interface name.
std::optional<std::uint32_t> parse_scope(const std::string& scope) {
    if (scope.empty()) return std::nullopt;
    if (std::all_of(scope.begin(), scope.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        std::uint32_t index = 0;
        auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), index);
        if (ec != std::errc() || end != scope.data() + scope.size()) return std::nullopt;
        return index;
    }
    if (scope.size() >= IF_NAMESIZE) return std::nullopt;
    const unsigned index = ::if_nametoindex(scope.c_str());
    if (index == 0) return std::nullopt;
    return index;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (text.empty() || has_nul(text)) return std::nullopt;
    const std::string owned(text);
    if (auto v4 = parse_v4(owned)) return IpAddress{asio::ip::address(*v4), v4->to_string()};

    const std::size_t percent = owned.find('%');
    const std::string literal = owned.substr(0, percent);
    auto bytes = parse_v6_bytes(literal);
    if (!bytes) return std::nullopt;
    if (percent == std::string::npos) {
        asio::ip::address_v6 v6(*bytes);
        return IpAddress{asio::ip::address(v6), v6.to_string()};
    }
    const std::string scope = owned.substr(percent + 1);
    auto index = parse_scope(scope);
    if (!index) return std::nullopt;
    asio::ip::address_v6 v6(*bytes, *index);
    // The scope is shown as given: asio would print a number for a global address.
    return IpAddress{asio::ip::address(v6), asio::ip::address_v6(*bytes).to_string() + "%" + scope};
}

InvalidIpAddress::InvalidIpAddress(std::string_view text)
    : std::invalid_argument(fmt::format("invalid IP address: '{}'", text)),
      message_(fmt::format("invalid IP address: '{}'", text)) {}

}  // namespace quelt::utils
