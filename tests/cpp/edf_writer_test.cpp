/*
 * Tests the EDF writer and its helpers: the texts of EdfError, DigitalScaling's map from physical
 * values to 16-bit samples, and the bytes EdfWriter puts in a file. An EdfWriter gets an OwnedFd
 * and takes signals through add_signal. Its first write_record writes the header, and each later
 * one rewrites the header's record count. Each record's annotation block holds a time-keeping TAL
 * and the annotations pending when it is written, and finalize places leftover annotations into
 * records already written. A write failure is kept: the file is cut back to whole records, and
 * every later write and finalize return that error.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edf/digital_scaling.h"
#include "edf/writer.h"
#include "edf_test_support.h"
#include "log_capture.h"

namespace {

using namespace quelt::edf;
using namespace std::string_literals;
using quelt::test::constant_record;
using quelt::test::create_file;
using quelt::test::eeg_signal;
using quelt::test::LogCapture;
using quelt::test::read_bytes;
using quelt::test::FileSizeLimit;
using quelt::test::ScratchDir;

constexpr double kWriterNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 32 signals plus the annotation signal make 33, so the header is 256 + 33 × 256 = 8704 bytes; at
// 250 Hz a record is 32 × 250 × 2 + 120 = 16120 bytes.
EdfWriter eeg_writer(const std::string& path, int sample_rate) {
    EdfWriter writer(create_file(path));
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(writer.add_signal(eeg_signal(i, sample_rate)));
    return writer;
}

// Two signals of 4 samples: records of 2 * 2 * 4 + 120 = 136 bytes after a
// header of 256 * 4 = 1024 bytes.
EdfWriter small_writer(quelt::edf::OwnedFd file) {
    EdfWriter writer(std::move(file));
    EXPECT_TRUE(writer.add_signal(eeg_signal(0, 4)));
    EXPECT_TRUE(writer.add_signal(eeg_signal(1, 4)));
    return writer;
}
constexpr std::size_t kSmallHeader = 1024;
constexpr std::size_t kSmallRecord = 136;

// write_record puts its log lines into the DeferredLog, and emit sends them after the call, so
// LogCapture sees them only once the record is done.
EdfResult<RecordOutcome> write(EdfWriter& writer, const std::vector<std::vector<double>>& record) {
    DeferredLog log(kEdfWriterLogTarget);
    auto result = writer.write_record(record, log);
    log.emit();
    return result;
}

// Reads a little-endian 16-bit sample. Each byte is cast to uint8_t first so a char with the top
// bit set is not sign-extended before the shift and OR.
std::int16_t sample_at(const std::string& bytes, std::size_t offset) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                     (static_cast<std::uint8_t>(bytes[offset + 1]) << 8));
}

// number is the position of the kind in EdfError::Kind; display is to_string() and debug is
// debug_string().
TEST(EdfError, DisplayAndDebugTextsOfEveryVariant) {
    struct Case {
        EdfError error;
        int number;
        std::string display, debug;
    };
    const std::vector<Case> cases = {
        {EdfError::file_not_found("a.edf: No such file or directory"), 0,
         "File not found: a.edf: No such file or directory", "FileNotFound(a.edf: No such file or directory)"},
        {EdfError::io(std::make_error_code(std::errc::no_space_on_device)), 1, "IO error: No space left on device",
         "Io(No space left on device)"},
        {EdfError::invalid_format("Sample count must match signal count"), 2,
         "Invalid file format: Sample count must match signal count",
         "InvalidFormat(Sample count must match signal count)"},
        {EdfError::format_error(), 3, "File contains format errors", "FormatError"},
        {EdfError::invalid_signal_index(7), 4, "Signal index 7 out of range", "InvalidSignalIndex(7)"},
        {EdfError::unsupported_file_type("BDF"), 5, "Unsupported file type: BDF", "UnsupportedFileType(BDF)"},
        {EdfError::discontinuous_file(), 6, "File is discontinuous", "DiscontinuousFile"},
        {EdfError::memory_error(), 7, "Memory allocation error", "MemoryError"},
        {EdfError::invalid_header(), 8, "Invalid header size", "InvalidHeader"},
        {EdfError::invalid_signal_count(-3), 9, "Invalid number of signals: -3", "InvalidSignalCount(-3)"},
        {EdfError::physical_min_equals_max(), 10, "Physical min equals physical max", "PhysicalMinEqualsMax"},
        {EdfError::digital_min_equals_max(), 11, "Digital min equals digital max", "DigitalMinEqualsMax"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.error.kind()), c.number);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
    // Only the io variant carries the system error as its source; the invalid_format one has an
    // empty error_code.
    EXPECT_EQ(cases[1].error.source(), std::make_error_code(std::errc::no_space_on_device));
    EXPECT_FALSE(cases[2].error.source());
}

TEST(EdfDigitalScaling, EegValuesMapToTheirSamples) {
    const DigitalScaling scaling(eeg_signal(0, 250));
    // bitvalue is the physical span over the digital span: 10000 / 65535 = 0.15259...
    EXPECT_DOUBLE_EQ(scaling.bitvalue(), 0.15259021896696423);
    EXPECT_NEAR(scaling.offset(), 0.499999999996362, 1e-15);
    // The offset is close to 0.5 but not exactly 0.5, and the exact value is pinned so a change in
    // how it is computed shows here.
    EXPECT_NE(scaling.offset(), 0.5);
    // Values past ±5000 and the infinities clamp to the digital limits, and NaN gives 0.
    const std::vector<std::pair<double, std::int32_t>> cases = {
        {0.0, 0},        {0.1, 0},         {1.0, 6},         {-1.0, -7},      {100.0, 655},
        {4999.9, 32766}, {5000.0, 32767},  {-5000.0, -32768}, {7000.0, 32767}, {-6981.82, -32768},
        {kWriterNaN, 0},       {kInf, 32767},    {-kInf, -32768},  {1e300, 32767},
    };
    for (const auto& [physical, digital] : cases) EXPECT_EQ(scaling.digital(physical), digital) << physical;

    char bytes[4];
    const double values[] = {5000.0, -5000.0};
    // encode writes two bytes per value, low byte first, the order sample_at reads.
    scaling.encode(values, bytes);
    EXPECT_EQ(std::string(bytes, 4), std::string("\xFF\x7F\x00\x80", 4));
}

// NaN is mapped to the physical value 0, and 0 is then scaled and clamped like any other value.
TEST(EdfDigitalScaling, NanBecomesZeroBeforeTheDigitalRangeApplies) {
    EdfSignalParam signal = eeg_signal(0, 1);
    signal.physical_min = 0.0;
    signal.physical_max = 1.0;
    signal.digital_min = 100;
    signal.digital_max = 200;
    // Physical 0 is the minimum of the range 0 to 1 here, so NaN becomes the digital minimum 100,
    // not the sample 0.
    EXPECT_EQ(DigitalScaling(signal).digital(kWriterNaN), 100);
}

TEST(EdfWriter, RecordLayoutOf32EegSignalsAt250Hz) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter writer = eeg_writer(path, 250);
    writer.set_patient("P001", "M", "01-JAN-1990", "TestPatient");
    EXPECT_EQ(read_bytes(path).size(), 0u);  // nothing before the first record

    // Channel c holds c microvolts, except the last sample of each channel.
    std::vector<std::vector<double>> record(32);
    for (int c = 0; c < 32; ++c) {
        record[c].assign(250, static_cast<double>(c));
        // The last sample is the physical minimum, so it must be the digital minimum -32768 at
        // byte 498 of each channel (sample 249 × 2 bytes).
        record[c][249] = -5000.0;
    }
    ASSERT_TRUE(writer.add_annotation(0.5, std::nullopt, "trigger_on:0x5"));
    ASSERT_TRUE(write(writer, record));

    const std::string bytes = read_bytes(path);
    // Header of 8704 bytes plus one record of 16120.
    ASSERT_EQ(bytes.size(), 8704u + 16120u);
    // set_patient joins its four parts with spaces into the patient field that starts at offset 8.
    EXPECT_EQ(bytes.substr(8, 32), "P001 M 01-JAN-1990 TestPatient X");
    EXPECT_EQ(bytes.substr(256, 16), "EEG P8          ");
    // The label slot after the 32 EEG labels belongs to the annotation signal the writer adds.
    EXPECT_EQ(bytes.substr(256 + 32 * 16, 16), "EDF Annotations ");
    // Offset 236 is the 8-byte number-of-records field, left-aligned and padded with spaces.
    EXPECT_EQ(bytes.substr(236, 8), "1       ");
    const DigitalScaling scaling(eeg_signal(0, 250));
    for (int c = 0; c < 32; ++c) {
        // Channel c's samples start 500 bytes (250 samples × 2 bytes) after channel c − 1's.
        const std::size_t first = 8704 + 500 * static_cast<std::size_t>(c);
        EXPECT_EQ(sample_at(bytes, first), scaling.digital(c)) << c;
        EXPECT_EQ(sample_at(bytes, first + 498), -32768) << c;
    }
    const std::string block = bytes.substr(8704 + 16000, 120);
    // The time-keeping TAL of record 0 ("+0", two 0x14 separators, NUL), then the annotation's
    // TAL: onset, 0x14, text, 0x14, NUL. That makes 26 bytes, and the rest of the 120 is zero.
    const std::string tals = std::string("+0\x14\x14\0+0.5\x14trigger_on:0x5\x14\0", 26);
    EXPECT_EQ(block, tals + std::string(120 - tals.size(), '\0'));
    // The annotation was taken into the record, so finalize has none left to place.
    EXPECT_EQ(writer.annotations().pending_count(), 0u);
    EXPECT_TRUE(std::move(writer).finalize());
    // With no annotations pending, finalize adds no bytes.
    EXPECT_EQ(read_bytes(path).size(), 8704u + 16120u);
}

TEST(EdfWriter, RecordCountInTheHeaderFollowsEveryRecord) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter writer = small_writer(create_file(path));
    const auto record = constant_record(2, 4, 1.0);
    // 3600 one-second records make an hour of data.
    for (int n = 1; n <= 3600; ++n) {
        ASSERT_TRUE(write(writer, record));
        // Checked after the first three records and the last, where a wrong count field or record
        // size would show.
        if (n <= 3 || n == 3600) {
            // What a reader sees if the process ended here, without finalize.
            const std::string bytes = read_bytes(path);
            EXPECT_EQ(bytes.size(), kSmallHeader + kSmallRecord * static_cast<std::size_t>(n));
            // The count field is rewritten after every record: 1 becomes "1" and seven spaces.
            EXPECT_EQ(bytes.substr(236, 8), fmt::format("{:<8}", n));
        }
    }
    // Every record's block starts with its time-keeping TAL.
    EXPECT_EQ(read_bytes(path).substr(kSmallHeader + kSmallRecord * 3599 + 16, 8), std::string("+3599\x14\x14\0", 8));
    EXPECT_TRUE(std::move(writer).finalize());
    EXPECT_EQ(read_bytes(path).substr(236, 8), "3600    ");
}

// With no record written, finalize writes no header either, and the pending annotation has nowhere
// to go, so it is counted in the warning.
TEST(EdfWriter, FinalizeWithoutRecordsLeavesAnEmptyFile) {
    LogCapture capture;
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter writer = eeg_writer(path, 250);
    ASSERT_TRUE(writer.add_annotation(0.0, std::nullopt, "never written"));
    EXPECT_TRUE(std::move(writer).finalize());
    EXPECT_EQ(read_bytes(path).size(), 0u);
    EXPECT_EQ(capture.messages(kEdfWriterLogTarget),
              std::vector<std::string>{"1 EDF annotations left out: no room for them in the file's records"});
}

TEST(EdfWriter, AnnotationsPendingAtFinalizeGoIntoTheWrittenRecordsInTheOrderAdded) {
    // Every annotation at 1.5 s without a duration: a TAL of 7 bytes plus its
    // text. Each block of the two records holds its time-keeping TAL (5 bytes)
    // first; 115 bytes are free. Two TALs of 47 bytes fill a block to 99,
    // leaving room for 14 bytes of text.
    const auto tal = [](const std::string& text) { return "+1.5\x14" + text + "\x14"s + '\0'; };
    const auto text = [](char c, std::size_t length) { return std::string(length, c); };
    struct Case {
        const char* name;
        // Annotations added after the first record and before the second go into the second
        // record's block.
        std::vector<std::string> in_file;  // added before the second record, which takes them
        std::vector<std::string> texts;    // added after the second record, in this order
        std::string first_tals, last_tals;
        // How many annotations finalize reports as left out; 0 means no warning is expected.
        std::size_t left_out;
    };
    const std::vector<Case> cases = {
        // c goes whole into the second record rather than cut into the first,
        // and d after it; e fits whole nowhere from there and is cut to the
        // room left. Only f, for which no record from there has room, goes
        // before them, cut; g and h fit nowhere.
        {"whole before cut, the cut, what fits nowhere",
         {},
         {text('a', 40), text('b', 40), text('c', 40), text('d', 40), text('e', 40), text('f', 40), text('g', 40),
          text('h', 40)},
         tal(text('a', 40)) + tal(text('b', 40)) + tal(text('f', 14)),
         tal(text('c', 40)) + tal(text('d', 40)) + tal(text('e', 14)),
         2},
        // x would fit whole into the first record, but goes after c.
        {"a short text follows the one added before it",
         {},
         {text('a', 40), text('b', 40), text('c', 40), "x"},
         tal(text('a', 40)) + tal(text('b', 40)),
         tal(text('c', 40)) + tal("x"),
         0},
        // The file's last annotation, a, is in the second record: b follows
        // it there, and c is cut there rather than put whole before them;
        // only d, for which no record from there has room, goes before, whole.
        {"after the file's last annotation",
         {text('a', 40)},
         {text('b', 40), text('c', 40), text('d', 40)},
         tal(text('d', 40)),
         tal(text('a', 40)) + tal(text('b', 40)) + tal(text('c', 14)),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        ScratchDir dir;
        const std::string path = dir.file("a.edf");
        EdfWriter writer = small_writer(create_file(path));
        // Nothing is pending yet, so the first record's block holds only its time-keeping TAL,
        // leaving room that finalize can fill.
        ASSERT_TRUE(write(writer, constant_record(2, 4, 1.0)));
        for (const std::string& description : c.in_file) {
            ASSERT_TRUE(writer.add_annotation(1.5, std::nullopt, description));
        }
        ASSERT_TRUE(write(writer, constant_record(2, 4, 1.0)));
        for (const std::string& description : c.texts) {
            ASSERT_TRUE(writer.add_annotation(1.5, std::nullopt, description));
        }
        // Only finalize's log lines are compared below.
        capture.clear();
        EXPECT_TRUE(std::move(writer).finalize());

        const auto block = [](std::string tals) { return tals + std::string(120 - tals.size(), '\0'); };
        const std::string bytes = read_bytes(path);
        // finalize places annotations into existing records and adds no record of its own.
        ASSERT_EQ(bytes.size(), kSmallHeader + 2 * kSmallRecord);
        EXPECT_EQ(bytes.substr(236, 8), "2       ");
        // The annotation block of each small record starts after 2 signals × 4 samples × 2 bytes =
        // 16 bytes of samples.
        EXPECT_EQ(bytes.substr(kSmallHeader + 16, 120), block("+0\x14\x14"s + '\0' + c.first_tals));
        EXPECT_EQ(bytes.substr(kSmallHeader + kSmallRecord + 16, 120), block("+1\x14\x14"s + '\0' + c.last_tals));
        std::vector<std::string> warnings;
        if (c.left_out > 0) {
            warnings.push_back(fmt::format("{} EDF annotations left out: no room for them in the file's records",
                                           c.left_out));
        }
        EXPECT_EQ(capture.messages(kEdfWriterLogTarget), warnings);
    }
}

TEST(EdfWriter, MalformedRecordsAreRefusedAndWriteNothing) {
    LogCapture capture;
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    EdfWriter writer = eeg_writer(path, 250);

    capture.clear();
    // The debug line is logged before the count is checked, so a refused record still logs it.
    auto result = write(writer, constant_record(31, 250, 0.0));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Invalid file format: Sample count must match signal count");
    EXPECT_EQ(capture.messages(kEdfWriterLogTarget),
              std::vector<std::string>{"Writing samples: 32 signals, 31 samples per signal"});

    auto record = constant_record(32, 250, 0.0);
    // One channel short by a sample is refused, naming the signal and both counts.
    record[3].resize(249);
    result = write(writer, record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Invalid file format: Signal 3 expected 250 samples per record, got 249");
    // Signal 3 has too many samples and signal 5 too few, but only signal 3 is named: the signals
    // are checked in index order and the first mismatch is reported.
    record[3].resize(251);
    record[5].resize(1);
    EXPECT_EQ(write(writer, record).error().to_string(),
              "Invalid file format: Signal 3 expected 250 samples per record, got 251");

    // No refused record reached the file, not even as a header.
    EXPECT_FALSE(writer.header_written());
    EXPECT_EQ(writer.records_written(), 0u);
    EXPECT_EQ(read_bytes(path).size(), 0u);
    // A refused record leaves the writer as it was, so a correct one after it is written.
    EXPECT_TRUE(write(writer, constant_record(32, 250, 0.0)));  // still usable
    EXPECT_EQ(writer.records_written(), 1u);
}

TEST(EdfWriter, AddSignalRefusesWhatCannotBeWritten) {
    ScratchDir dir;
    struct Case {
        std::string name;
        void (*change)(EdfSignalParam&);
        std::string error;
    };
    const std::vector<Case> cases = {
        {"equal physical", [](EdfSignalParam& s) { s.physical_min = s.physical_max; },
         "Physical min equals physical max"},
        {"equal digital", [](EdfSignalParam& s) { s.digital_min = s.digital_max; },
         "Digital min equals digital max"},
        {"both equal", [](EdfSignalParam& s) { s.digital_min = s.digital_max; s.physical_min = s.physical_max; },
         "Physical min equals physical max"},
        {"wide physical", [](EdfSignalParam& s) { s.physical_max = 123456.789; },
         "Invalid file format: Physical limit does not fit its header field: 123456.789"},
        {"NaN physical", [](EdfSignalParam& s) { s.physical_min = kWriterNaN; },
         "Invalid file format: Physical limit does not fit its header field: NaN"},
        {"digital beyond 16 bits", [](EdfSignalParam& s) { s.digital_max = 40000; },
         "Invalid file format: Digital range must satisfy -32768 <= min < max <= 32767, got -32768 .. 40000"},
        {"digital reversed", [](EdfSignalParam& s) { std::swap(s.digital_min, s.digital_max); },
         "Invalid file format: Digital range must satisfy -32768 <= min < max <= 32767, got 32767 .. -32768"},
        {"no samples", [](EdfSignalParam& s) { s.samples_per_record = 0; },
         "Invalid file format: Samples per record must be 1 to 99999999, got 0"},
        {"control in label", [](EdfSignalParam& s) { s.label = "EEG\tP8"; },
         "Invalid file format: Signal text is not printable ASCII: EEG\tP8"},
        {"non-ASCII unit", [](EdfSignalParam& s) { s.physical_dimension = "\xC2\xB5V"; },
         "Invalid file format: Signal text is not printable ASCII: _V"},
    };
    for (const auto& c : cases) {
        EdfWriter writer(create_file(dir.file(c.name)));
        EdfSignalParam signal = eeg_signal(0, 250);
        c.change(signal);
        const auto result = writer.add_signal(signal);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().to_string(), c.error);
        // A refused signal is not added.
        EXPECT_TRUE(writer.signals().empty());
    }
    // Text beyond the field's width is not written, so it is not checked.
    EdfWriter writer(create_file(dir.file("long")));
    EdfSignalParam signal = eeg_signal(0, 250);
    // The first 16 characters fill the 16-byte label field exactly; the non-ASCII bytes after them
    // would not be written, so they are not checked.
    signal.label = "EEG P8 and more!\xC2\xB5";
    EXPECT_TRUE(writer.add_signal(signal));

    ASSERT_TRUE(write(writer, constant_record(1, 250, 0.0)));
    // The header is written with the first record, so the signal list is fixed from then on.
    const auto late = writer.add_signal(eeg_signal(1, 250));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "Invalid file format: Cannot add signal after writing header");
}

TEST(EdfWriter, UnwritableFileFailsTheFirstRecordAndRefusesTheRest) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    // Only makes the empty file; the writable descriptor is dropped, and the writer gets a
    // read-only one below.
    create_file(path);
    // A read-only descriptor makes the first write fail with EBADF.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EdfWriter writer = small_writer(quelt::edf::OwnedFd(fd));
    ASSERT_TRUE(writer.add_annotation(0.0, std::nullopt, "kept"));

    const auto first = write(writer, constant_record(2, 4, 0.0));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), EdfError::Kind::Io);
    EXPECT_EQ(first.error().to_string(), "IO error: Bad file descriptor");
    // A broken file is not waited for: nothing is held, the header is not fixed.
    EXPECT_FALSE(writer.header_written());
    EXPECT_EQ(writer.records_held(), 0u);
    // The second write returns the kept error without trying the file again.
    EXPECT_EQ(write(writer, constant_record(2, 4, 0.0)).error(), first.error());
    EXPECT_EQ(writer.records_written(), 0u);

    const auto finalized = std::move(writer).finalize();
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().to_string(), "IO error: Bad file descriptor");
    // The failed first record left no bytes, header included.
    EXPECT_EQ(read_bytes(path).size(), 0u);
}

TEST(EdfWriter, WriteFailureCutsTheFileBackToTheLastCompleteRecord) {
    ScratchDir dir;
    const std::string path = dir.file("a.edf");
    const std::string reference = dir.file("reference.edf");
    std::vector<std::vector<double>> records[4];
    for (int r = 0; r < 4; ++r) records[r] = constant_record(2, 4, 100.0 * r);
    {
        // A reference file with the same four records and no limit, to compare the cut file
        // against byte for byte.
        EdfWriter full = small_writer(create_file(reference));
        ASSERT_TRUE(full.add_annotation(0.0, std::nullopt, "first"));
        for (const auto& record : records) ASSERT_TRUE(write(full, record));
    }
    EdfWriter writer = small_writer(create_file(path));
    ASSERT_TRUE(writer.add_annotation(0.0, std::nullopt, "first"));
    // Initialised as successes so they can be assigned inside the limited block and checked after
    // the limit is lifted.
    EdfResult<RecordOutcome> first = RecordOutcome{}, second = RecordOutcome{}, third = RecordOutcome{};
    {
        // Room for the header, two records and half of the third. Nothing but
        // the writer runs meanwhile: the limit also holds for the test's output.
        FileSizeLimit limit(kSmallHeader + 2 * kSmallRecord + kSmallRecord / 2);
        first = write(writer, records[0]);
        second = write(writer, records[1]);
        (void)writer.add_annotation(2.0, std::nullopt, "lost with its record");
        third = write(writer, records[2]);
    }
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().to_string(), "IO error: File too large");
    // The failed record is not counted.
    EXPECT_EQ(writer.records_written(), 2u);

    // The file is the first two records of the same recording, whole.
    const std::string bytes = read_bytes(path);
    const std::string expected = read_bytes(reference).substr(0, kSmallHeader + 2 * kSmallRecord);
    ASSERT_EQ(bytes.size(), expected.size());
    // The count field reads 2, where the reference's reads 4; around it the bytes must match the
    // reference's first two records.
    EXPECT_EQ(bytes.substr(236, 8), "2       ");
    EXPECT_EQ(bytes.substr(0, 236), expected.substr(0, 236));
    EXPECT_EQ(bytes.substr(244), expected.substr(244));

    // Later records are refused without touching the file; finalize reports the first failure.
    const auto fourth = write(writer, records[3]);
    ASSERT_FALSE(fourth);
    // The kept failure is returned for later records, and the file length does not change.
    EXPECT_EQ(fourth.error(), third.error());
    EXPECT_EQ(read_bytes(path).size(), expected.size());
    const auto finalized = std::move(writer).finalize();
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().to_string(), "IO error: File too large");
}

TEST(EdfWriter, WriteSamplesWorksOnTheSlotAndLogsAfterReleasingIt) {
    LogCapture capture;
    ScratchDir dir;
    EdfWriterSlot& slot = EDF_WRITER();
    {
        std::lock_guard lock(slot.mutex);
        ASSERT_FALSE(slot.writer.has_value());
    }
    // With the slot empty, write_samples returns success without looking at the data, so 5
    // channels pass.
    EXPECT_TRUE(EdfWriter::write_samples(constant_record(5, 1, 0.0)));  // no writer: nothing checked

    const std::string path = dir.file("slot.edf");
    {
        std::lock_guard lock(slot.mutex);
        // The writer is moved into the global slot under its mutex, as the recorder finds it.
        slot.writer.emplace(small_writer(create_file(path)));
        ASSERT_TRUE(slot.writer->add_annotation(0.25, 1.0, "in slot"));
    }
    capture.clear();
    ASSERT_TRUE(EdfWriter::write_samples(constant_record(2, 4, 0.0)));
    const auto messages = capture.messages(kEdfWriterLogTarget);
    // The first record logs three debug lines: the header size, then the TAL placement of the one
    // pending annotation.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Header size: 1024 bytes, nr_annot_chns: 1, signals.len()=2");
    EXPECT_EQ(messages[1], "TAL generation: record=0, channel=0, annotations=1, written_idx=0, pending=1");
    EXPECT_EQ(messages[2], "TAL written: record=0, contiguous_written=1, skipped=0, new_written_index=1");
    // Refusals from the writer in the slot come back through write_samples unchanged.
    EXPECT_EQ(EdfWriter::write_samples(constant_record(1, 4, 0.0)).error().to_string(),
              "Invalid file format: Sample count must match signal count");

    std::optional<EdfWriter> taken;
    {
        std::lock_guard lock(slot.mutex);
        // The writer is taken out under the lock so the slot is empty again for other tests;
        // finalize runs outside the lock.
        taken.swap(slot.writer);
    }
    EXPECT_TRUE(std::move(*taken).finalize());
    EXPECT_EQ(read_bytes(path).size(), kSmallHeader + kSmallRecord);
}

}  // namespace
