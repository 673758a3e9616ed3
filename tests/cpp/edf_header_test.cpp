/*
 * Tests the EDF header text helpers, number rendering, the fixed-width header layout and the
 * recording-field check. Sanitizing turns each non-ASCII character into one underscore.
 * patient_identification assembles and shortens the five patient subfields. The number renderers
 * must give positional decimals whatever the global locale is. The EdfHeaderLayout fixture builds
 * a header for 32 EEG signals and slices it at fixed offsets. check_recording_field reports
 * through a returned error plus warnings held in a DeferredLog until emit() hands them to
 * LogCapture.
 */
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edf/header.h"
#include "edf/header_text.h"
#include "edf/number_text.h"
#include "edf_test_support.h"
#include "log_capture.h"

namespace {

using namespace quelt::edf;
using quelt::test::LogCapture;

// resize pads with spaces, or cuts text longer than width, so the result always has the fixed
// field width the header uses.
std::string padded(std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
}

TEST(EdfHeaderText, SanitizeKeepsAsciiAndReplacesEachOtherCharacter) {
    struct Case {
        std::string in, out;
    };
    // A whole multi-byte UTF-8 sequence becomes one underscore, e.g. Zo plus the two bytes of ë
    // gives "Zo_", while bytes that start no valid sequence (0xFF, a lone 0x80) each give their
    // own underscore.
    const std::vector<Case> cases = {
        {"TestPatient", "TestPatient"},
        {"Zo\xC3\xAB", "Zo_"},                   // Zoë
        {"\xE7\x8E\x8B\xE4\xBC\x9F", "__"},      // two Chinese characters
        {"Anna Maria", "Anna Maria"},            // a space stays a space here
        {"a\x01z", "a\x01z"},                    // controls are ASCII
        {"\xF0\x9F\x98\x80!", "_!"},             // one 4-byte character
        {"a\xFF" "b\x80", "a_b_"},               // stray bytes count one each
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_header_text(c.in), c.out) << c.in;
}

// The last argument fills the fifth subfield. Spaces, tabs and DEL inside code and name become
// underscores, and an empty subfield becomes X. Sex is kept only as one letter, upper-cased.
// Birthdate is kept only as dd-MMM-yyyy with a valid day and month, and the month is upper-cased.
// Anything else, such as "male", "M ", day 32 or 00, a two-digit year, or a trailing space,
// becomes X.
TEST(EdfHeaderText, PatientFieldIsValidForAnyInputAndExactForValidInput) {
    struct Case {
        std::string code, sex, birthdate, name, expected;
    };
    const std::vector<Case> cases = {
        {"P001", "M", "01-JAN-1990", "TestPatient", "P001 M 01-JAN-1990 TestPatient X"},
        {"P001", "F", "31-dec-2001", "Zo\xC3\xAB", "P001 F 31-DEC-2001 Zo_ X"},
        {"P 1", "x", "01-Jan-1990", "Anna Maria", "P_1 X 01-JAN-1990 Anna_Maria X"},
        {"", "", "", "", "X X X X X"},
        {"a\tb", "m", "1990-01-01", "c\x7f" "d", "a_b M X c_d X"},
        {"c", "male", "32-JAN-1990", "n", "c X X n X"},
        {"c", "M ", "00-FEB-2000", "n", "c X X n X"},
        {"c", "F", "01-JAN-90", "n", "c F X n X"},
        {"c", "F", "01-JUX-1990", "n", "c F X n X"},
        {"c", "F", "01-JAN-19x0", "n", "c F X n X"},
        {"c", "F", "1-JAN-1990 ", "n", "c F X n X"},
        {"\xE7\x8E\x8B", "F", "15-Mar-1985", "\xE7\x8E\x8B\xE4\xBC\x9F", "_ F 15-MAR-1985 __ X"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(patient_identification(c.code, c.sex, c.birthdate, c.name, "X"), c.expected) << c.expected;
    }
}

TEST(EdfHeaderText, LongCodeAndNameAreShortenedToFitAllFiveSubfields) {
    // Room for code and name: 80 - "M" - "01-JAN-1990" - "X" - 4 spaces = 63 bytes.
    const std::string long_code(100, 'c'), long_name(100, 'n');
    struct Case {
        std::string code, name;
        std::size_t code_kept, name_kept;
    };
    // With 63 bytes to share, a code and a name that are both too long are cut to 31 and 32. When
    // one part is short, the other takes the rest: 60 + 3 and 2 + 61.
    const std::vector<Case> cases = {
        {long_code, long_name, 31, 32},
        {long_code, "Bob", 60, 3},
        {"P1", long_name, 2, 61},
        {std::string(30, 'c'), std::string(33, 'n'), 30, 33},  // exactly fits: unchanged
    };
    for (const auto& c : cases) {
        const std::string field = patient_identification(c.code, "M", "01-JAN-1990", c.name, "X");
        const std::string expected =
            c.code.substr(0, c.code_kept) + " M 01-JAN-1990 " + c.name.substr(0, c.name_kept) + " X";
        EXPECT_EQ(field, expected);
        // Every case must still fit the 80-byte patient field.
        EXPECT_LE(field.size(), 80u);
    }
}

// Values are rendered with no exponent and no trailing zeros, so 1e21 is written with all 22
// digits.
TEST(EdfNumberText, RenderingsAreShortestPositionalAndTrimmed) {
    EXPECT_EQ(shortest_decimal(5000.0), "5000");
    EXPECT_EQ(shortest_decimal(-5000.0), "-5000");
    EXPECT_EQ(shortest_decimal(-1.0), "-1");
    EXPECT_EQ(shortest_decimal(0.16), "0.16");
    EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
    EXPECT_EQ(shortest_decimal(1e21), "1000000000000000000000");
    EXPECT_EQ(shortest_decimal(std::int64_t{-32768}), "-32768");

    // tal_seconds counts units of 1e-7 s, so 15'000'000 is 1.5 s and 1 unit is 0.0000001.
    EXPECT_EQ(tal_seconds(15'000'000), "1.5");
    EXPECT_EQ(tal_seconds(20'000'000), "2");
    EXPECT_EQ(tal_seconds(0), "0");
    EXPECT_EQ(tal_seconds(120'480'000), "12.048");
    EXPECT_EQ(tal_seconds(1), "0.0000001");
    EXPECT_EQ(tal_seconds(std::numeric_limits<std::int64_t>::max()).find('e'), std::string::npos);

    EXPECT_EQ(record_start_seconds(0.0), "0");
    EXPECT_EQ(record_start_seconds(3600.0), "3600");
    EXPECT_EQ(record_start_seconds(0.5), "0.5");

    // seconds_to_units is the inverse, 5.5 s giving 55'000'000 units. NaN maps to 0, and values
    // too large for int64, including infinity, saturate at its maximum.
    EXPECT_EQ(seconds_to_units(5.5), 55'000'000);
    EXPECT_EQ(seconds_to_units(12.048), 120'480'000);
    EXPECT_EQ(seconds_to_units(std::nan("")), 0);
    EXPECT_EQ(seconds_to_units(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(seconds_to_units(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
}

// Grouping and a decimal comma in the global C++ locale must not reach any field.
struct CommaNumpunct : std::numpunct<char> {
    // Any rendering that followed this facet would give "0,16" or "1.234.567", so each expected
    // string below proves the global locale was ignored.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(EdfNumberText, RenderingsIgnoreTheGlobalLocale) {
    // The locale takes ownership of the new facet. All results are captured first and the previous
    // locale is restored before any check, so later tests run under it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
    const std::string decimal = shortest_decimal(0.16);
    const std::string big = shortest_decimal(std::int64_t{1234567});
    const std::string seconds = tal_seconds(120'480'000);
    const std::string count = record_count_field(1234567);
    std::locale::global(previous);
    EXPECT_EQ(decimal, "0.16");
    EXPECT_EQ(big, "1234567");
    EXPECT_EQ(seconds, "12.048");
    // The count field is 8 bytes wide, hence the trailing space.
    EXPECT_EQ(count, "1234567 ");
}

class EdfHeaderLayout : public ::testing::Test {
protected:
    // Builds the header for 32 EEG signals at the given rate. build_header appends an annotation
    // signal, which makes 33 signals.
    std::string build(int sample_rate) {
        std::vector<EdfSignalParam> signals;
        for (int i = 0; i < 32; ++i) signals.push_back(quelt::test::eeg_signal(i, sample_rate));
        EdfHeaderFields fields;
        fields.patient_code = "P001";
        fields.patient_sex = "M";
        fields.patient_birthdate = "01-JAN-1990";
        fields.patient_name = "TestPatient";
        DeferredLog log("quelt_sdk::edf::writer");
        std::string out;
        EXPECT_TRUE(build_header(fields, signals, 1, out, log));
        return out;
    }
    // Field `index` of signal `signal` of a signal-header field that starts
    // `field_start` bytes after the main header, each `width` bytes.
    static std::string signal_field(const std::string& header, std::size_t field_start, std::size_t width,
                                    std::size_t signal) {
        // Signal headers are stored field by field: all 33 labels, then all 33 transducers, and so
        // on. The value for a given signal therefore sits at signal * width inside its field
        // block.
        return header.substr(256 + field_start + signal * width, width);
    }
};

TEST_F(EdfHeaderLayout, MainHeaderFieldsOfThe32EegSignals) {
    const std::string h = build(250);
    // 8704 = 256 * (1 + 33), one main header block plus one 256-byte block per signal, including
    // the annotation signal.
    ASSERT_EQ(h.size(), 8704u);
    EXPECT_EQ(h.substr(0, 8), "0       ");
    EXPECT_EQ(h.substr(8, 80), padded("P001 M 01-JAN-1990 TestPatient X", 80));
    EXPECT_EQ(h.substr(88, 80), padded("Startdate X -MMM-yyyy Admin:X Tech:X Device:X", 80));
    EXPECT_EQ(h.substr(168, 8), "01.01.85");
    EXPECT_EQ(h.substr(176, 8), "00.00.00");
    EXPECT_EQ(h.substr(184, 8), "8704    ");
    // The reserved field starts with EDF+C, marking a continuous EDF+ file.
    EXPECT_EQ(h.substr(192, 44), padded("EDF+C", 44));
    EXPECT_EQ(h.substr(236, 8), "1       ");
    EXPECT_EQ(h.substr(244, 8), "1       ");
    EXPECT_EQ(h.substr(252, 4), "33  ");
    // Every header byte must be printable ASCII.
    for (unsigned char c : h) ASSERT_TRUE(c >= 0x20 && c <= 0x7E);
}

// At rate 1000, the annotation signal reports 60 samples per record.
TEST_F(EdfHeaderLayout, SignalFieldsRunFieldByFieldOverAllSignals) {
    const std::string h = build(1000);
    constexpr std::size_t ns = 33;
    struct Field {
        std::size_t width;
        std::string eeg0, eeg31, annotation;
    };
    // In file order: label, transducer, dimension, phys min, phys max, dig min,
    // dig max, prefilter, samples per record, reserved.
    const std::vector<Field> fields = {
        {16, "EEG P8", "EEG Fz", "EDF Annotations "},
        {80, "Active dry electrode", "Active dry electrode", ""},
        {8, "uV", "uV", ""},
        {8, "-5000", "-5000", "-1"},
        {8, "5000", "5000", "1"},
        {8, "-32768", "-32768", "-32768"},
        {8, "32767", "32767", "32767"},
        {80, "HP:0.16Hz", "HP:0.16Hz", ""},
        {8, "1000", "1000", "60"},
        {32, "", "", ""},
    };
    // The widths add up to 256 per signal, so the ten blocks span 256 * 33 bytes. That makes the
    // header end exactly at 256 + start.
    std::size_t start = 0;
    for (const auto& f : fields) {
        EXPECT_EQ(signal_field(h, start, f.width, 0), padded(f.eeg0, f.width));
        EXPECT_EQ(signal_field(h, start, f.width, 31), padded(f.eeg31, f.width));
        EXPECT_EQ(signal_field(h, start, f.width, 32), padded(f.annotation, f.width));
        start += f.width * ns;
    }
    EXPECT_EQ(256 + start, h.size());
}

// Only a missing "Startdate " prefix and invalid UTF-8 have their own messages. Every other fault
// gives the generic message, which quotes the 80-byte padded field, and leaves its details as
// logged warnings. The index in a space warning points into the field: "Startdate X a b" has 15
// bytes, so i 15 is the first padding space where a subfield is missing.
TEST(EdfRecordingField, ChecksStartdateAndSubfields) {
    LogCapture capture;
    struct Case {
        std::string field;
        std::string error;  // empty: passes
        std::vector<std::string> warnings;
    };
    const std::string fail_prefix =
        "Invalid file format: Error, file is marked as EDF+ but recording field does not comply to the EDF+ "
        "standard:\n\"";
    const std::vector<Case> cases = {
        {"Startdate X -MMM-yyyy Admin:X Tech:X Device:X", "", {}},
        {"Startdate 02-MAR-2002 EMG561 BK/JOP Sony", "", {}},
        {"Recording X a b", "Invalid file format: Recording field must start with 'Startdate '", {}},
        {"Startdate X a\xFF b c", "Invalid file format: Recording field is not valid UTF-8", {}},
        {"Startdate X a  b", "fail", {"Error: Invalid space in Startdate field, i: 13"}},
        {"Startdate X a b", "fail", {"Error: Invalid space in Startdate field, i: 15"}},
        {"Startdate X", "fail",
         {"Error: Expected space after 'X' in Startdate field, plus_startdate_offset + 2",
          "Error: Invalid space in Startdate field, i: 12"}},
        {"Startdate 41-MAR-2002 a b c", "fail", {"Error: Invalid day in Startdate field"}},
        {"Startdate 02-MAR-2002  b c", "fail", {"32 32 32", "Error: Invalid date format in Startdate field, 21"}},
        {"Startdate 02-Mar-2002 a b c", "fail", {"Error: Invalid month in Startdate field"}},
        {"Startdate 02/MAR/2002 a b c", "fail", {"Error: Invalid date format in Startdate field, 2 or 6"}},
    };
    for (const auto& c : cases) {
        // Warnings are compared per case, so the capture is cleared before each one.
        capture.clear();
        DeferredLog log("quelt_sdk::edf::writer");
        const auto result = check_recording_field(padded(c.field, 80), log);
        // The DeferredLog holds its messages until emit, so they reach the capture only here.
        log.emit();
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.field;
        } else {
            ASSERT_FALSE(result) << c.field;
            // The sentinel "fail" expands to the generic message around the padded field.
            const std::string expected = c.error == "fail" ? fail_prefix + padded(c.field, 80) + "\"" : c.error;
            EXPECT_EQ(result.error().to_string(), expected);
        }
        EXPECT_EQ(capture.messages("quelt_sdk::edf::writer"), c.warnings) << c.field;
    }
}

}  // namespace
