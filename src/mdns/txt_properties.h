#pragma once
// TXT record data as DNS-SD key/value pairs: each character-string is "key",
// "key=" or "key=value" with the value's bytes raw. Pure function, any thread.

#include <string>
#include <vector>

#include "mdns/browse_event.h"

namespace quelt::mdns {

// Properties in announcement order. Empty strings and strings without a key ("=x") are
// skipped; of keys equal without regard to ASCII case the first is kept (later ones would
// be ambiguous). Keys are decoded lossily to UTF-8; values stay raw.
TxtProperties parse_txt(const std::vector<std::string>& strings);

}  // namespace quelt::mdns
