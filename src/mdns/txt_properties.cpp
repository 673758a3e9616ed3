/*
 * Splits each TXT string at its first '=' into a key and an optional raw value, skipping empty
 * keys and keys that properties.find already holds.
 */
#include "mdns/txt_properties.h"

#include "dns/name.h"

namespace quelt::mdns {

TxtProperties parse_txt(const std::vector<std::string>& strings) {
    TxtProperties properties;
    for (const std::string& text : strings) {
        const std::size_t equals = text.find('=');
        const std::string key = dns::lossy_utf8(std::string_view(text).substr(0, equals));
        if (key.empty() || properties.find(key) != nullptr) continue;
        TxtProperty property{key, std::nullopt};
        // Only the first '=' splits: "a=b=c" gives value "b=c", "a=" an empty value, "a" none.
        if (equals != std::string::npos) property.value.emplace(text.begin() + equals + 1, text.end());
        properties.items.push_back(std::move(property));
    }
    return properties;
}

}  // namespace quelt::mdns
