/*
 * Lays out the fixed-width ASCII header of an EDF+C file: first the general fields, then, field by
 * field, that field for every signal, with the annotation signals placed after the data signals.
 * check_signal_fits_header vets a signal's texts and numbers against their widths.
 * check_recording_field checks the 80-byte recording field and gathers its warnings in the
 * DeferredLog. build_header composes that field, rejects it if it is defective, and appends the
 * header to out. Every field passes through put_field, which cuts or space-pads it to its width,
 * so the header's length depends only on the signal count.
 */
#include "edf/header.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "edf/annotations.h"
#include "edf/header_text.h"
#include "edf/number_text.h"
#include "edf/utf8.h"

namespace quelt::edf {
namespace {

constexpr std::size_t kVersionBytes = 8;
constexpr std::size_t kDateBytes = 8;
constexpr std::size_t kReservedBytes = 44;
constexpr std::size_t kSignalCountBytes = 4;
constexpr std::size_t kLabelBytes = 16;
constexpr std::size_t kTransducerBytes = 80;
constexpr std::size_t kDimensionBytes = 8;
constexpr std::size_t kPrefilterBytes = 80;
constexpr std::size_t kSignalReservedBytes = 32;
constexpr std::size_t kMaxSignalCount = 9999;  // "{:<4}" must fit
constexpr std::size_t kRecordingPrefixBytes = 22;
constexpr std::size_t kRecordingRestBytes = EDF_RECORDING_FIELD_BYTES - kRecordingPrefixBytes;
constexpr std::string_view kRecordingPrefix = "Startdate X -MMM-yyyy ";
constexpr std::string_view kStartdate = "Startdate ";
constexpr std::string_view kEdfPlusContinuous = "EDF+C";
constexpr std::string_view kAnnotationLabel = "EDF Annotations ";
constexpr std::int32_t kDigitalLimitMin = -32768;
constexpr std::int32_t kDigitalLimitMax = 32767;
constexpr double kHeaderUnitsPerSecond = 10'000'000.0;

// Appends `text` cut to `width` bytes and padded with spaces to `width`.
void put_field(std::string& out, std::size_t width, std::string_view text) {
    // For width 8 and text "0", this appends "0" and seven spaces; longer text keeps only its
    // first width bytes.
    const std::size_t used = std::min(width, text.size());
    out.append(text.substr(0, used));
    out.append(width - used, ' ');
}

// Accepts only bytes 0x20 through 0x7E; empty text passes.
bool is_printable_ascii(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    return true;
}

// The annotation signals are made afresh for every header, all alike.
EdfSignalParam annotation_signal() {
    EdfSignalParam signal;
    signal.label = std::string(kAnnotationLabel);
    signal.physical_max = 1.0;
    signal.physical_min = -1.0;
    signal.digital_max = kDigitalLimitMax;
    signal.digital_min = kDigitalLimitMin;
    // 60 two-byte samples span exactly the TAL_BLOCK_BYTES block that build_block fills.
    signal.samples_per_record = static_cast<std::int32_t>(TAL_BLOCK_BYTES / 2);
    return signal;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

EdfResult<void> check_signal_fits_header(const EdfSignalParam& signal) {
    const std::array<std::pair<std::string_view, std::size_t>, 4> texts = {{
        {signal.label, kLabelBytes},
        {signal.transducer, kTransducerBytes},
        {signal.physical_dimension, kDimensionBytes},
        {signal.prefilter, kPrefilterBytes},
    }};
    for (const auto& [text, width] : texts) {
        // Only the bytes that put_field will keep are checked, so text past a field's width is
        // never rejected here.
        if (!is_printable_ascii(text.substr(0, std::min(width, text.size())))) {
            return fail(EdfError::invalid_format(
                fmt::format("Signal text is not printable ASCII: {}", sanitize_header_text(text))));
        }
    }
    for (double limit : {signal.physical_min, signal.physical_max}) {
        // A limit must be finite and its shortest decimal no wider than the number field, because
        // put_field would otherwise cut digits.
        if (!std::isfinite(limit) || shortest_decimal(limit).size() > EDF_NUMBER_FIELD_BYTES) {
            return fail(EdfError::invalid_format(
                fmt::format("Physical limit does not fit its header field: {}", shortest_decimal(limit))));
        }
    }
    // Equal limits are rejected because DigitalScaling divides by digital_max - digital_min; the
    // bounds are those of a 16-bit two's-complement sample.
    if (signal.digital_min < kDigitalLimitMin || signal.digital_max > kDigitalLimitMax ||
        signal.digital_min >= signal.digital_max) {
        return fail(EdfError::invalid_format(
            fmt::format("Digital range must satisfy {} <= min < max <= {}, got {} .. {}", kDigitalLimitMin,
                        kDigitalLimitMax, signal.digital_min, signal.digital_max)));
    }
    // samples_per_record is int32, so values of up to ten digits can reach the width check.
    if (signal.samples_per_record < 1 ||
        shortest_decimal(std::int64_t{signal.samples_per_record}).size() > EDF_NUMBER_FIELD_BYTES) {
        return fail(EdfError::invalid_format(
            fmt::format("Samples per record must be 1 to 99999999, got {}", signal.samples_per_record)));
    }
    return {};
}

// Length, UTF-8 and prefix failures return at once. The date checks only log a warning and set
// defective, and that flag decides the result once the scan finds its second space.
EdfResult<void> check_recording_field(std::string_view field, DeferredLog& log) {
    if (field.size() != EDF_RECORDING_FIELD_BYTES) {
        return fail(EdfError::invalid_format("Recording field must be 80 bytes"));
    }
    if (!is_valid_utf8(field)) {
        return fail(EdfError::invalid_format("Recording field is not valid UTF-8"));
    }
    if (!field.starts_with(kStartdate)) {
        return fail(EdfError::invalid_format("Recording field must start with 'Startdate '"));
    }
    // Bytes are read as unsigned, so comparisons and logged values stay in 0..255.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(field[i]); };
    bool defective = false;
    const auto warn = [&](std::string message) {
        log.add(log::Level::Warn, "{}", message);
        defective = true;
    };

    std::size_t scan_start;
    // An 'X' at byte 10 marks an unknown date: byte 11 must be a space and byte 12 must not be,
    // and the scan starts at byte 12.
    if (at(10) == 'X') {
        if (at(11) != ' ') warn("Error: Expected space after 'X' in Startdate field, plus_startdate_offset + 1");
        if (at(12) == ' ') warn("Error: Expected space after 'X' in Startdate field, plus_startdate_offset + 2");
        scan_start = 12;
    } else {
        // Otherwise the dd-MMM-yyyy layout is expected: digits at 10-11 and 17-20, '-' at 12 and
        // 16, a space at 21 and none at 22.
        if (at(21) != ' ' || at(22) == ' ') {
            warn(fmt::format("{} {} {}", 32, at(21), at(22)));
            warn("Error: Invalid date format in Startdate field, 21");
        }
        if (at(12) != '-' || at(16) != '-') warn("Error: Invalid date format in Startdate field, 2 or 6");
        if (!is_digit(at(10)) || !is_digit(at(11))) warn("Error: Invalid date format in Startdate field, 0 or 1");
        if (!is_digit(at(17)) || !is_digit(at(18)) || !is_digit(at(19)) || !is_digit(at(20))) {
            log.add(log::Level::Debug, "{} {} {} {}", at(17), at(18), at(19), at(20));
            warn("Error: Invalid date format in Startdate field, 7 to 10");
        }
        const bool day_digits = is_digit(at(10)) && is_digit(at(11));
        // A missing digit gives day 0, so such a field also draws the day warning.
        const int day = day_digits ? (at(10) - '0') * 10 + (at(11) - '0') : 0;
        if (day < 1 || day > 31) warn("Error: Invalid day in Startdate field");
        static constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
        // Months match only upper-case names, so "Mar" draws a warning.
        const std::string_view month = field.substr(13, 3);
        if (std::find(kMonths.begin(), kMonths.end(), month) == kMonths.end()) {
            warn("Error: Invalid month in Startdate field");
        }
        scan_start = 22;
    }

    const auto failed = [&] {
        return fail(EdfError::invalid_format(fmt::format(
            "Error, file is marked as EDF+ but recording field does not comply to the EDF+ standard:\n\"{}\"",
            field)));
    };
    // Stopping at byte 78 keeps at(i + 1) inside the field.
    constexpr std::size_t kLastScanned = EDF_RECORDING_FIELD_BYTES - 2;  // byte 78
    std::size_t spaces = 0;
    // A double space fails at once, and the second single space ends the scan; with the X prefix
    // and admin "A", the spaces at bytes 21 and 29 count as one and two.
    for (std::size_t i = scan_start; i <= kLastScanned; ++i) {
        if (at(i) != ' ') continue;
        if (at(i + 1) == ' ') {
            warn(fmt::format("Error: Invalid space in Startdate field, i: {}", i));
            return failed();
        }
        if (++spaces == 2) {
            if (defective) return failed();
            return {};
        }
    }
    // Reaching this point means fewer than two spaces were found before byte 79.
    warn(fmt::format("Error: Invalid space in Startdate field, i: {}", EDF_RECORDING_FIELD_BYTES - 1));
    return failed();
}

std::string recording_field(const EdfHeaderFields& fields) {
    // The admin, technician and device text is cut to the 58 bytes after the 22-byte prefix, so
    // the field is always EDF_RECORDING_FIELD_BYTES long.
    std::string rest = fmt::format("Admin:{} Tech:{} Device:{}", fields.admin, fields.technician, fields.device);
    if (rest.size() > kRecordingRestBytes) rest.resize(kRecordingRestBytes);
    std::string out(kRecordingPrefix);
    put_field(out, kRecordingRestBytes, rest);
    return out;
}

// Left-aligned in eight columns: 123 becomes "123" followed by five spaces, and a count of more
// than eight digits comes out longer.
std::string record_count_field(std::uint64_t records) {
    return fmt::format("{:<8}", records);
}

EdfResult<void> build_header(const EdfHeaderFields& fields, std::span<const EdfSignalParam> signals,
                             std::uint64_t nr_annot_chns, std::string& out, DeferredLog& log) {
    // The count includes every annotation channel; above 9999 it fails before anything is appended
    // to out.
    const std::size_t ns = signals.size() + nr_annot_chns;
    if (ns > kMaxSignalCount) return fail(EdfError::invalid_signal_count(static_cast<std::int32_t>(ns)));
    const std::size_t header_bytes = EDF_HEADER_BASE_BYTES * (ns + 1);
    log.add(log::Level::Debug, "Header size: {} bytes, nr_annot_chns: {}, signals.len()={}", header_bytes,
            nr_annot_chns, signals.size());

    const std::string recording = recording_field(fields);
    // A defective recording field also fails before out grows, so out changes only on success.
    if (auto checked = check_recording_field(recording, log); !checked) return checked;

    const std::size_t start = out.size();
    out.reserve(start + header_bytes);
    put_field(out, kVersionBytes, "0");
    put_field(out, EDF_PATIENT_FIELD_BYTES,
              patient_identification(fields.patient_code, fields.patient_sex, fields.patient_birthdate,
                                     fields.patient_name, fields.patient_additional));
    put_field(out, EDF_RECORDING_FIELD_BYTES, recording);
    put_field(out, kDateBytes,
              fmt::format("{:02}.{:02}.{:02}", fields.start_day, fields.start_month, fields.start_year % 100));
    put_field(out, kDateBytes,
              fmt::format("{:02}.{:02}.{:02}", fields.start_hour, fields.start_minute, fields.start_second));
    put_field(out, EDF_NUMBER_FIELD_BYTES, shortest_decimal(static_cast<std::int64_t>(header_bytes)));
    // The reserved field carries "EDF+C", which marks the file as continuous EDF+.
    put_field(out, kReservedBytes, kEdfPlusContinuous);
    put_field(out, EDF_NUMBER_FIELD_BYTES, record_count_field(1));
    // record_duration is in 100-ns units; dividing it by 10000000 gives seconds.
    put_field(out, EDF_NUMBER_FIELD_BYTES,
              shortest_decimal(static_cast<double>(fields.record_duration) / kHeaderUnitsPerSecond));
    put_field(out, kSignalCountBytes, shortest_decimal(static_cast<std::int64_t>(ns)));

    // Data signals come first, then the one local annotation signal repeated nr_annot_chns times;
    // that signal stays alive until the last field is written.
    std::vector<const EdfSignalParam*> all;
    all.reserve(ns);
    for (const auto& signal : signals) all.push_back(&signal);
    const EdfSignalParam annotation = annotation_signal();
    for (std::uint64_t i = 0; i < nr_annot_chns; ++i) all.push_back(&annotation);

    // Each call writes one field for every signal before the next field starts, which gives the
    // field-by-field layout of the signal header.
    const auto each = [&](std::size_t width, auto&& text_of) {
        for (const EdfSignalParam* signal : all) put_field(out, width, text_of(*signal));
    };
    const auto number = [](auto value) { return shortest_decimal(value); };
    each(kLabelBytes, [](const EdfSignalParam& s) { return std::string_view(s.label); });
    each(kTransducerBytes, [](const EdfSignalParam& s) { return std::string_view(s.transducer); });
    each(kDimensionBytes, [](const EdfSignalParam& s) { return std::string_view(s.physical_dimension); });
    each(EDF_NUMBER_FIELD_BYTES, [&](const EdfSignalParam& s) { return number(s.physical_min); });
    each(EDF_NUMBER_FIELD_BYTES, [&](const EdfSignalParam& s) { return number(s.physical_max); });
    each(EDF_NUMBER_FIELD_BYTES, [&](const EdfSignalParam& s) { return number(std::int64_t{s.digital_min}); });
    each(EDF_NUMBER_FIELD_BYTES, [&](const EdfSignalParam& s) { return number(std::int64_t{s.digital_max}); });
    each(kPrefilterBytes, [](const EdfSignalParam& s) { return std::string_view(s.prefilter); });
    each(EDF_NUMBER_FIELD_BYTES,
         [&](const EdfSignalParam& s) { return number(std::int64_t{s.samples_per_record}); });
    // The reserved field of each signal is all spaces.
    each(kSignalReservedBytes, [](const EdfSignalParam&) { return std::string_view(); });
    return {};
}

}  // namespace quelt::edf
