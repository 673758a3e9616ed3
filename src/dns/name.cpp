/*
 * Implements Name's checks and case-insensitive views: from_text checks dotted text against the
 * same wire limits the reader and writer use, text() decodes labels lossily for display, and key()
 * gives a lowered, escaped string for maps and name compression.
 */
#include "dns/name.h"

#include "base/utf8.h"

namespace quelt::dns {

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t length = base::utf8_sequence_length(bytes, pos);
        // A single non-ASCII byte taken alone is replaced; ASCII bytes and longer sequences are
        // copied as they stand.
        if (length == 1 && static_cast<unsigned char>(bytes[pos]) >= 0x80) {
            out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
        } else {
            out.append(bytes, pos, length);
        }
        pos += length;
    }
    return out;
}

base::Expected<Name, std::string> Name::from_text(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    std::vector<std::string> labels;
    // Starts at 1 for the final zero byte: "a.bc" counts 1 + 2 + 3 = 6.
    std::size_t wire = 1;
    while (!text.empty()) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty()) return base::unexpected(std::string("empty label in a domain name"));
        if (label.size() > kMaxLabelBytes) return base::unexpected(std::string("label longer than 63 bytes"));
        wire += 1 + label.size();
        if (wire > kMaxNameBytes) return base::unexpected(std::string("domain name longer than 255 bytes"));
        labels.emplace_back(label);
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
        // A dot with nothing after it, as in "a..", was a second trailing dot, since one was
        // removed above.
        if (dot != std::string_view::npos && text.empty()) {
            return base::unexpected(std::string("empty label in a domain name"));
        }
    }
    return Name(std::move(labels));
}

std::size_t Name::wire_size() const noexcept {
    std::size_t size = 1;
    for (const std::string& label : labels_) size += 1 + label.size();
    return size;
}

std::string Name::text() const {
    if (labels_.empty()) return ".";
    std::string out;
    for (const std::string& label : labels_) {
        out += lossy_utf8(label);
        out += '.';
    }
    return out;
}

std::string Name::key() const {
    std::string out;
    for (const std::string& label : labels_) {
        for (char c : label) {
            // Escaping keeps labels apart: a label "a.b" gives key a\.b. while labels a and b give
            // a.b.
            if (c == '.' || c == '\\') out += '\\';
            out += ascii_lower(c);
        }
        out += '.';
    }
    return out;
}

Name Name::parent() const {
    if (labels_.empty()) return {};
    return Name(std::vector<std::string>(labels_.begin() + 1, labels_.end()));
}

bool Name::is_child_of(const Name& other) const {
    // Only one extra label counts: "x._tcp.local" is a child of "_tcp.local", but "y.x._tcp.local"
    // is not.
    if (labels_.size() != other.labels_.size() + 1) return false;
    for (std::size_t i = 0; i < other.labels_.size(); ++i) {
        if (!ascii_iequal(labels_[i + 1], other.labels_[i])) return false;
    }
    return true;
}

bool operator==(const Name& a, const Name& b) noexcept {
    if (a.labels_.size() != b.labels_.size()) return false;
    for (std::size_t i = 0; i < a.labels_.size(); ++i) {
        if (!ascii_iequal(a.labels_[i], b.labels_[i])) return false;
    }
    return true;
}

}  // namespace quelt::dns
