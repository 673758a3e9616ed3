#pragma once
// The texts a scan makes of a resolved service: its addresses and the value
// of a TXT property. Pure functions, any thread.

#include <string>

#include <asio.hpp>

#include "mdns/browse_event.h"

namespace quelt::utils {

// Dotted decimal for IPv4, the standard compressed form for IPv6. With
// `with_scope`, an IPv6 address with a non-zero scope id is followed by "%" and
// the name of that interface (its decimal index when the interface is gone),
// the form the TCP client's address parser takes back.
std::string mdns_address_text(const asio::ip::address& address, bool with_scope);

// A property's value when it is valid UTF-8; the empty text when the value is
// not, when the property has no value, or when there is no property (null).
std::string txt_value_text(const mdns::TxtProperty* property);

}  // namespace quelt::utils
