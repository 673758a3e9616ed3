#pragma once
// An object path that is known to follow the D-Bus grammar.
//
// The only way to get one is through a check, so a message built from an
// ObjectPath can never make libdbus abort. Plain value type; any thread.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::dbus {

class ObjectPath {
public:
    // The root path "/".
    ObjectPath() : text_("/") {}

    // The path, or nullopt when `text` does not follow the grammar.
    static std::optional<ObjectPath> parse(std::string_view text);
    // The path; throws std::invalid_argument when `text` does not follow the
    // grammar (for paths written in code, not for text from outside).
    static ObjectPath checked(std::string_view text);

    const std::string& str() const noexcept { return text_; }

    // `child` appended as one more element; nullopt when `child` is not a valid element.
    std::optional<ObjectPath> join(std::string_view child) const;
    // True when this path is `ancestor` or lies below it.
    bool is_within(const ObjectPath& ancestor) const noexcept;

    friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
    friend std::strong_ordering operator<=>(const ObjectPath& a, const ObjectPath& b) { return a.text_ <=> b.text_; }

private:
    explicit ObjectPath(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace quelt::dbus
