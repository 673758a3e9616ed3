/*
 * Creates ObjectPath values only through the grammar check in parse; checked wraps parse and
 * throws on failure. join and is_within then work directly on text that is already known to be
 * valid.
 */
#include "dbus/object_path.h"

#include <stdexcept>

#include "dbus/names.h"

namespace quelt::dbus {

std::optional<ObjectPath> ObjectPath::parse(std::string_view text) {
    if (!is_valid_object_path(text)) return std::nullopt;
    return ObjectPath(std::string(text));
}

ObjectPath ObjectPath::checked(std::string_view text) {
    std::optional<ObjectPath> path = parse(text);
    if (!path) throw std::invalid_argument("invalid D-Bus object path: '" + std::string(text) + "'");
    return std::move(*path);
}

std::optional<ObjectPath> ObjectPath::join(std::string_view child) const {
    // The root needs no extra separator: "/" joined with "dev" gives "/dev", and "/org" joined
    // with "dev" gives "/org/dev".
    std::string joined = text_ == "/" ? "/" : text_ + "/";
    joined.append(child);
    // A valid result with exactly one more element means `child` was one valid element.
    if (child.empty() || child.find('/') != std::string_view::npos) return std::nullopt;
    return parse(joined);
}

bool ObjectPath::is_within(const ObjectPath& ancestor) const noexcept {
    if (ancestor.text_ == "/") return true;
    // The ancestor must be a prefix of this path's text.
    if (text_.size() < ancestor.text_.size() || text_.compare(0, ancestor.text_.size(), ancestor.text_) != 0) {
        return false;
    }
    // The boundary check keeps "/org/devx" from counting as lying within "/org/dev", while
    // "/org/dev" and "/org/dev/1" both do.
    return text_.size() == ancestor.text_.size() || text_[ancestor.text_.size()] == '/';
}

}  // namespace quelt::dbus
