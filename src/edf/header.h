#pragma once
// The EDF+ header: main header (256 bytes) and signal headers (256 bytes per
// signal), built once per file in memory.
//
// Pure functions over their arguments, any thread. Log records of the checks
// are gathered in the caller's DeferredLog (the writer builds the header while
// holding EDF_WRITER).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "edf/deferred_log.h"
#include "edf/error.h"

namespace quelt::edf {

inline constexpr std::size_t EDF_HEADER_BASE_BYTES = 256;
inline constexpr std::size_t EDF_RECORDING_FIELD_BYTES = 80;
// One data record lasts one second, in units of 100 ns.
inline constexpr std::int64_t EDF_RECORD_DURATION = 10'000'000;

// One ordinary signal of the file.
struct EdfSignalParam {
    std::string label;               // 16-byte header field
    std::string physical_dimension;  // 8 bytes
    std::string prefilter;           // 80 bytes
    std::string transducer;          // 80 bytes
    double physical_max = 0.0;
    double physical_min = 0.0;
    std::int32_t digital_max = 0;
    std::int32_t digital_min = 0;
    std::int32_t samples_per_record = 0;
};

// Everything the main header shows besides the signals.
struct EdfHeaderFields {
    // The five patient subfields, normalised when written (header_text.h).
    std::string patient_code = "X";
    std::string patient_sex = "X";
    std::string patient_birthdate = "X";
    std::string patient_name = "X";
    std::string patient_additional = "X";
    // The recording field after the start date.
    std::string admin = "X";
    std::string technician = "X";
    std::string device = "X";
    int start_day = 1;
    int start_month = 1;
    int start_year = 1985;
    int start_hour = 0;
    int start_minute = 0;
    int start_second = 0;
    std::int64_t record_duration = EDF_RECORD_DURATION;  // 100-ns units
};

// Refuses a signal whose header fields could not be written as valid EDF+
// (InvalidFormat): text outside printable ASCII, a number wider than its 8-byte
// field or not finite, a digital range that is not -32768 <= min < max <= 32767
// (samples are stored in 2 bytes), fewer than one sample per record. Equal
// limits are the caller's earlier checks (PhysicalMinEqualsMax, DigitalMinEqualsMax).
EdfResult<void> check_signal_fits_header(const EdfSignalParam& signal);

// Checks the 80-byte recording identification field against the EDF+ rules
// for "Startdate ..." and at least two further subfields. Warnings go to `log`.
// Fails with InvalidFormat.
EdfResult<void> check_recording_field(std::string_view field, DeferredLog& log);

// The 80-byte recording identification field of `fields`.
std::string recording_field(const EdfHeaderFields& fields);

// The whole header (256 * (ns + 1) bytes, ns = signals + nr_annot_chns) appended
// to `out`. On failure nothing is appended.
EdfResult<void> build_header(const EdfHeaderFields& fields, std::span<const EdfSignalParam> signals,
                             std::uint64_t nr_annot_chns, std::string& out, DeferredLog& log);

// Where the number of data records sits in the main header, and its width.
inline constexpr std::size_t EDF_RECORD_COUNT_OFFSET = 236;
inline constexpr std::size_t EDF_NUMBER_FIELD_BYTES = 8;
// Largest record count its field can show.
inline constexpr std::uint64_t EDF_MAX_RECORD_COUNT = 99'999'999;

// "{:<8}" of the number of data records.
std::string record_count_field(std::uint64_t records);

}  // namespace quelt::edf
