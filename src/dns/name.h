#pragma once
// Domain names as the codec hands them out: dotted text with a trailing dot
// ("headset-1.local."), every label decoded lossily to valid UTF-8. DNS compares
// names without regard to ASCII case (RFC 1035 4.1.4 / RFC 6762 16); these
// helpers are that comparison. Pure functions, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::dns {

// Wire limits of a name: the whole encoded name, and one label.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 63;

inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal when they differ at most in the case of ASCII letters (bytes above 0x7F compare as is).
inline bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// `name` with ASCII letters lowered: a key under which names equal by ascii_iequal meet.
inline std::string ascii_lowered(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace quelt::dns
