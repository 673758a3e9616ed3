/*
 * Builds EdfError values through static factories and turns them into text through a table indexed
 * by the kind's numeric value. Each factory stores the text payload its display needs. The numeric
 * kinds also keep their decimal form as text, so to_string and debug_string only ever substitute
 * text_. Io errors keep their error_code, which is_out_of_space inspects.
 */
#include "edf/error.h"

#include <cerrno>

#include <fmt/format.h>

namespace quelt::edf {

EdfError EdfError::file_not_found(std::string what) { return {Kind::FileNotFound, std::move(what)}; }

EdfError EdfError::io(std::error_code code) { return {Kind::Io, code.message(), 0, code}; }

EdfError EdfError::io(std::error_code code, std::string text) { return {Kind::Io, std::move(text), 0, code}; }

EdfError EdfError::invalid_format(std::string message) { return {Kind::InvalidFormat, std::move(message)}; }

EdfError EdfError::format_error() { return {Kind::FormatError, {}}; }

EdfError EdfError::invalid_signal_index(std::uint64_t index) {
    // The index is kept both as decimal text for display and as a signed number, so index 5 shows
    // as "Signal index 5 out of range".
    return {Kind::InvalidSignalIndex, std::to_string(index), static_cast<std::int64_t>(index)};
}

EdfError EdfError::unsupported_file_type(std::string what) {
    return {Kind::UnsupportedFileType, std::move(what)};
}

EdfError EdfError::discontinuous_file() { return {Kind::DiscontinuousFile, {}}; }

EdfError EdfError::memory_error() { return {Kind::MemoryError, {}}; }

EdfError EdfError::invalid_header() { return {Kind::InvalidHeader, {}}; }

EdfError EdfError::invalid_signal_count(std::int32_t count) {
    return {Kind::InvalidSignalCount, std::to_string(count), count};
}

EdfError EdfError::physical_min_equals_max() { return {Kind::PhysicalMinEqualsMax, {}}; }

EdfError EdfError::digital_min_equals_max() { return {Kind::DigitalMinEqualsMax, {}}; }

bool EdfError::is_out_of_space() const noexcept {
    if (kind_ != Kind::Io) return false;
    // ENOSPC matches through the generic condition in any category; EDQUOT has no std::errc name,
    // so it counts only as a system-category value.
    return code_ == std::errc::no_space_on_device ||
           (code_.category() == std::system_category() && code_.value() == EDQUOT);
}

namespace {

struct KindInfo {
    const char* name;
    const char* display;  // "{}" stands for the payload
    bool has_payload;
};

// Rows follow Kind's declaration order, because info indexes this array by the enum's value; a new
// kind needs its row at the matching place.
constexpr KindInfo kKinds[] = {
    {"FileNotFound", "File not found: {}", true},
    {"Io", "IO error: {}", true},
    {"InvalidFormat", "Invalid file format: {}", true},
    {"FormatError", "File contains format errors", false},
    {"InvalidSignalIndex", "Signal index {} out of range", true},
    {"UnsupportedFileType", "Unsupported file type: {}", true},
    {"DiscontinuousFile", "File is discontinuous", false},
    {"MemoryError", "Memory allocation error", false},
    {"InvalidHeader", "Invalid header size", false},
    {"InvalidSignalCount", "Invalid number of signals: {}", true},
    {"PhysicalMinEqualsMax", "Physical min equals physical max", false},
    {"DigitalMinEqualsMax", "Digital min equals digital max", false},
};

const KindInfo& info(EdfError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string EdfError::to_string() const {
    const KindInfo& k = info(kind_);
    // Kinds without a payload return their display text as it stands, with no formatting.
    if (!k.has_payload) return k.display;
    // The format string is chosen at run time, hence fmt::runtime; invalid_signal_count(10000)
    // gives "Invalid number of signals: 10000", and debug_string gives
    // "InvalidSignalCount(10000)".
    return fmt::format(fmt::runtime(k.display), text_);
}

std::string EdfError::debug_string() const {
    const KindInfo& k = info(kind_);
    if (!k.has_payload) return k.name;
    return fmt::format("{}({})", k.name, text_);
}

}  // namespace quelt::edf
