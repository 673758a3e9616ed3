#pragma once
// Domain names as the codec holds them: the raw bytes of each label, exactly as
// they came off the wire (so a name read from a packet can be written back
// byte for byte, in a known answer for instance). text() is the readable form:
// dotted, with a trailing dot ("headset-1.local."), every label decoded lossily
// to valid UTF-8. DNS compares names without regard to ASCII case; equality,
// ordering keys and the helpers below all follow that rule. Plain values; the
// functions are pure and safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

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

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

class Name {
public:
    Name() = default;  // the root
    explicit Name(std::vector<std::string> labels) : labels_(std::move(labels)) {}

    // A dotted name ("_halvern-eeg._tcp.local", the trailing dot optional) checked against the
    // wire limits; no escapes (a label cannot hold a dot this way). Error: a text.
    static base::Expected<Name, std::string> from_text(std::string_view text);

    const std::vector<std::string>& labels() const noexcept { return labels_; }
    bool is_root() const noexcept { return labels_.empty(); }
    // Bytes of the uncompressed wire form (length bytes, labels and the final zero).
    std::size_t wire_size() const noexcept;

    // Dotted, trailing dot, labels decoded lossily to UTF-8; "." for the root.
    std::string text() const;
    // A map key under which names equal by operator== meet: labels lowered, with the
    // separator and escape bytes escaped so that label boundaries stay distinct.
    std::string key() const;

    // The name without its first label (the root stays the root).
    Name parent() const;
    // True when this name is `other` with exactly one label in front (an instance of a service type).
    bool is_child_of(const Name& other) const;

    friend bool operator==(const Name& a, const Name& b) noexcept;

private:
    std::vector<std::string> labels_;
};

bool operator==(const Name& a, const Name& b) noexcept;

}  // namespace quelt::dns
