/*
 * Formats a resolved service's address, with an optional interface scope, and a TXT property's
 * value as text.
 */
#include "utils/mdns_service_text.h"

#include <net/if.h>

#include <string_view>

#include "base/utf8.h"

namespace quelt::utils {

std::string mdns_address_text(const asio::ip::address& address, bool with_scope) {
    if (address.is_v4()) return address.to_v4().to_string();
    asio::ip::address_v6 v6 = address.to_v6();
    // The scope is read before it is cleared, since clearing it keeps Asio from writing its own
    // suffix.
    const unsigned long scope = v6.scope_id();
    v6.scope_id(0);  // Asio would append its own scope form
    std::string text = v6.to_string();
    if (!with_scope || scope == 0) return text;
    char name[IF_NAMESIZE] = {};
    // if_indextoname returns null when no interface has that index; then the number is used, e.g.
    // fe80::1 with scope 3 gives "fe80::1%3".
    if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) return text + "%" + name;
    return text + "%" + std::to_string(scope);
}

std::string txt_value_text(const mdns::TxtProperty* property) {
    if (property == nullptr || !property->value) return {};
    const std::string_view bytes(reinterpret_cast<const char*>(property->value->data()), property->value->size());
    // Invalid UTF-8 gives the same empty text as a missing value.
    if (!base::is_valid_utf8(bytes)) return {};
    return std::string(bytes);
}

}  // namespace quelt::utils
