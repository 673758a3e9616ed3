#pragma once
// EdfError: what the EDF+ writer and the recording file creation report.
//
// A small value type: a variant tag and its payload. Callers outside the writer
// only show it as text (`to_string`, the display text), so the payload is kept
// in the form the display text needs. Freely copyable; no shared state.

#include <cstdint>
#include <string>
#include <system_error>

#include "base/expected.h"

namespace quelt::edf {

class EdfError {
public:
    // Declaration order is part of the contract (the variant number).
    enum class Kind : std::uint8_t {
        FileNotFound = 0,
        Io = 1,
        InvalidFormat = 2,
        FormatError = 3,
        InvalidSignalIndex = 4,
        UnsupportedFileType = 5,
        DiscontinuousFile = 6,
        MemoryError = 7,
        InvalidHeader = 8,
        InvalidSignalCount = 9,
        PhysicalMinEqualsMax = 10,
        DigitalMinEqualsMax = 11,
    };

    static EdfError file_not_found(std::string what);
    // An operating-system error; its text is the system's message for `code`.
    static EdfError io(std::error_code code);
    // An I/O failure that has no errno of its own (a write that wrote nothing).
    static EdfError io(std::error_code code, std::string text);
    static EdfError invalid_format(std::string message);
    static EdfError format_error();
    static EdfError invalid_signal_index(std::uint64_t index);
    static EdfError unsupported_file_type(std::string what);
    static EdfError discontinuous_file();
    static EdfError memory_error();
    static EdfError invalid_header();
    static EdfError invalid_signal_count(std::int32_t count);
    static EdfError physical_min_equals_max();
    static EdfError digital_min_equals_max();

    Kind kind() const noexcept { return kind_; }
    // The string payload (FileNotFound, InvalidFormat, UnsupportedFileType) or
    // the I/O error's text (Io); empty for the other variants.
    const std::string& text() const noexcept { return text_; }
    // The wrapped operating-system error of Io; empty for every other variant.
    std::error_code source() const noexcept { return code_; }
    // The numeric payload of InvalidSignalIndex and InvalidSignalCount.
    std::int64_t number() const noexcept { return number_; }
    // An Io error that freeing space cures: a full disk (ENOSPC) or a full
    // quota (EDQUOT). A write that failed so may succeed later, unlike one
    // that failed for a broken device, a file size limit or a closed file.
    bool is_out_of_space() const noexcept;

    // Display text, e.g. "Invalid file format: Sample count must match signal count".
    std::string to_string() const;
    // Debug form: the variant name, then the payload in parentheses where it has one.
    std::string debug_string() const;

    friend bool operator==(const EdfError&, const EdfError&) = default;

private:
    EdfError(Kind kind, std::string text, std::int64_t number = 0, std::error_code code = {})
        : kind_(kind), text_(std::move(text)), number_(number), code_(code) {}

    Kind kind_;
    std::string text_;
    std::int64_t number_;
    std::error_code code_;
};

template <class T>
using EdfResult = base::Expected<T, EdfError>;

inline base::Unexpected<EdfError> fail(EdfError error) { return {std::move(error)}; }

}  // namespace quelt::edf
