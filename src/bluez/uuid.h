#pragma once
// A 128-bit Bluetooth UUID and its text forms.
//
// BlueZ names services and characteristics by the lower-case hyphenated form
// ("0000180f-0000-1000-8000-00805f9b34fb"), and its discovery filter compares
// texts, so every UUID this library sends is written in that form whatever
// form the caller gave. Plain value type; any thread.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quelt::bluez {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID.
    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Accepts, in upper or lower case: the hyphenated form
    // (8-4-4-4-12 hex digits), the simple form (32 hex digits), the hyphenated
    // form in braces, and "urn:uuid:" followed by the hyphenated form.
    // Nullopt for anything else.
    static std::optional<Uuid> parse(std::string_view text);

    const Bytes& bytes() const noexcept { return bytes_; }
    // Lower-case hyphenated form.
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

}  // namespace quelt::bluez

// "{}" prints the lower-case hyphenated form.
template <>
struct fmt::formatter<quelt::bluez::Uuid> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const quelt::bluez::Uuid& uuid, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(uuid.to_string(), ctx);
    }
};
