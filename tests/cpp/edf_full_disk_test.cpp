// A disk that fills while recording. The writer holds the records it cannot
// write and writes them, oldest first, once space returns, so the file is the
// one an undisturbed recording makes; a broken device, a full disk that
// outlasts the retry queue, or a stop while the disk is still full end the
// file at its last complete record. The recorder reports the spell and ends
// the recording visibly. File calls fail on demand (FaultyDisk).

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "edf/batch_queue.h"
#include "edf/mod.h"
#include "edf/recorder.h"
#include "edf/writer.h"
#include "edf_test_support.h"
#include "log_capture.h"

namespace {

using namespace quelt::edf;
using quelt::log::Level;
using quelt::test::create_file;
using quelt::test::eeg_signal;
using quelt::test::LogCapture;
using quelt::test::read_bytes;
using quelt::test::ScratchDir;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The writer's file calls over a real file, failing on demand. While `error`
// is set the next `room` bytes are still written (a full disk takes part of a
// write), then every write fails with `error`. Cutting the file back always
// works, as it does on a full disk.
struct FaultyDisk {
    int error = 0;
    std::size_t room = 0;
    int failed_writes = 0;

    EdfFileCalls calls() {
        return {[this](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
                    if (error != 0) {
                        if (room == 0) {
                            ++failed_writes;
                            errno = error;
                            return -1;
                        }
                        size = std::min(size, room);
                        room -= size;
                    }
                    return ::pwrite(fd, data, size, offset);
                },
                [](int fd, off_t length) { return ::ftruncate(fd, length); }};
    }

    // The disk's state while one record is written, by its letter in a
    // schedule: '.' takes everything; 'S' full (ENOSPC) and 'Q' over quota
    // (EDQUOT) after half a record; 'P' full right after a whole record, so
    // that the count in the header cannot be patched; 'E' broken (EIO).
    void set(char state, std::size_t record_bytes) {
        error = state == '.' ? 0 : state == 'Q' ? EDQUOT : state == 'E' ? EIO : ENOSPC;
        room = state == 'P' ? record_bytes : record_bytes / 2;
    }
};

// Two signals of 4 samples: records of 136 bytes after a header of 1024.
constexpr std::size_t kHeader = 1024;
constexpr std::size_t kRecord = 136;

EdfWriter two_signal_writer(const std::string& path, EdfFileCalls calls) {
    EdfWriter writer(create_file(path), std::move(calls));
    EXPECT_TRUE(writer.add_signal(eeg_signal(0, 4)));
    EXPECT_TRUE(writer.add_signal(eeg_signal(1, 4)));
    return writer;
}

// Record r: every sample 10 * r microvolts, so that each second is told apart.
std::vector<std::vector<double>> record_of(std::size_t r) {
    return quelt::test::constant_record(2, 4, 10.0 * static_cast<double>(r));
}

EdfResult<RecordOutcome> write(EdfWriter& writer, std::size_t r) {
    DeferredLog log(kEdfWriterLogTarget);
    auto result = writer.write_record(record_of(r), log);
    log.emit();
    return result;
}

// Before record r an annotation "mark r" at r + 0.5 s: every record carries
// one, also those written late.
void annotate(EdfWriter& writer, std::size_t r) {
    ASSERT_TRUE(writer.add_annotation(static_cast<double>(r) + 0.5, std::nullopt, fmt::format("mark {}", r)));
}

// The file a recording of `records` records makes on a disk that never fails.
std::string undisturbed(const ScratchDir& dir, std::size_t records) {
    const std::string path = dir.file("undisturbed.edf");
    {
        EdfWriter writer = two_signal_writer(path, EdfFileCalls::system());
        for (std::size_t r = 0; r < records; ++r) {
            annotate(writer, r);
            EXPECT_TRUE(write(writer, r));
        }
        EXPECT_TRUE(std::move(writer).finalize());
    }
    std::string bytes = read_bytes(path);
    std::filesystem::remove(path);
    return bytes;
}

TEST(EdfFullDisk, HeldRecordsReachTheFileInOrderOrTheFileEndsAtItsLastCompleteRecord) {
    struct Case {
        std::string name;
        std::string disk;  // the disk's state (FaultyDisk::set) while each record is written
        char at_stop;      // ... and while the writer is finalised
        std::size_t ends_at;  // the record whose write ends the file, kNone when none does
        std::size_t kept;     // records in the file at the end
        std::string stop_error;
    };
    const std::string nospace = "IO error: No space left on device";
    const std::string broken = "IO error: Input/output error";
    const std::vector<Case> cases = {
        {"full for three records", "..SSS...", '.', kNone, 8, ""},
        {"over quota for three records", "..QQQ...", '.', kNone, 8, ""},
        {"full before the count is patched", "..P..", '.', kNone, 5, ""},
        {"full from the first record, header included", "SS..", '.', kNone, 4, ""},
        {"full until the stop, free at the stop", "...SSS", '.', kNone, 6, ""},
        {"still full at the stop", "...SSS", 'S', kNone, 3, nospace},
        {"broken device", "...E..", '.', 3, 3, broken},
        {"broken device while records are held", "..SSE..", '.', 4, 2, broken},
        {"full for longer than the queue holds", "." + std::string(EDF_RETRY_QUEUE_RECORDS + 3, 'S'), '.',
         1 + EDF_RETRY_QUEUE_RECORDS, 1, nospace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string reference = undisturbed(dir, c.disk.size());
        const std::string path = dir.file("a.edf");
        FaultyDisk disk;
        EdfWriter writer = two_signal_writer(path, disk.calls());
        std::size_t held = 0;
        for (std::size_t r = 0; r < c.disk.size(); ++r) {
            disk.set(c.disk[r], kRecord);
            annotate(writer, r);
            const auto result = write(writer, r);
            if (c.ends_at != kNone && r >= c.ends_at) {
                ASSERT_FALSE(result) << r;
                EXPECT_EQ(result.error().to_string(), c.stop_error) << r;
                EXPECT_EQ(writer.records_held(), 0u) << r;
                continue;
            }
            ASSERT_TRUE(result) << r << ": " << result.error().to_string();
            EXPECT_EQ(result->held_before, held) << r;
            held = c.disk[r] == '.' ? 0 : held + 1;
            EXPECT_EQ(result->held, held) << r;
            EXPECT_EQ(result->failure.has_value(), held > 0) << r;
            // Whatever is held, the file is valid: whole records, counted.
            const std::string bytes = read_bytes(path);
            const std::size_t in_file = writer.records_written();
            EXPECT_EQ(in_file + held, r + 1) << r;
            EXPECT_EQ(bytes.size(), in_file == 0 ? 0 : kHeader + in_file * kRecord) << r;
            if (in_file > 0) {
                EXPECT_EQ(bytes.substr(236, 8), fmt::format("{:<8}", in_file)) << r;
            }
        }
        disk.set(c.at_stop, kRecord);
        const auto finalized = std::move(writer).finalize();
        if (c.stop_error.empty()) {
            EXPECT_TRUE(finalized) << finalized.error().to_string();
        } else {
            ASSERT_FALSE(finalized);
            EXPECT_EQ(finalized.error().to_string(), c.stop_error);
        }
        // The file is the undisturbed recording's first `kept` records: every
        // record at its own time, with its annotation.
        const std::string bytes = read_bytes(path);
        ASSERT_EQ(bytes.size(), kHeader + c.kept * kRecord);
        EXPECT_EQ(bytes.substr(236, 8), fmt::format("{:<8}", c.kept));
        EXPECT_EQ(bytes.substr(0, 236), reference.substr(0, 236));
        EXPECT_EQ(bytes.substr(244), reference.substr(244, bytes.size() - 244));
    }
}

// The recorder over a writer in EDF_WRITER whose disk fails on demand, in a
// running recording.
class RecorderOnAFaultyDisk : public ::testing::Test {
protected:
    static constexpr int kRate = 10;

    // Puts a writer over a new file `name` on the faulty disk into EDF_WRITER
    // and marks the recording running.
    void install(const std::string& name) {
        EdfWriter writer(create_file(dir_.file(name)), disk_.calls());
        for (int i = 0; i < 32; ++i) ASSERT_TRUE(writer.add_signal(eeg_signal(i, kRate)));
        {
            EdfWriterSlot& slot = EDF_WRITER();
            std::lock_guard lock(slot.mutex);
            slot.writer.emplace(std::move(writer));
        }
        EDF_RECORDING().store(true);
    }
    void uninstall() {
        EDF_RECORDING().store(false);
        std::optional<EdfWriter> writer;
        {
            EdfWriterSlot& slot = EDF_WRITER();
            std::lock_guard lock(slot.mutex);
            writer.swap(slot.writer);
        }
        if (writer) (void)std::move(*writer).finalize();
    }
    void TearDown() override { uninstall(); }

    // One second of samples, the status rising to `status` halfway.
    static EdfSampleBatch second(std::uint32_t status) {
        EdfSampleBatch batch;
        batch.channels.assign(32, quelt::edf::EdfChannelSamples(kRate, 1.0));
        batch.stats.assign(kRate, 0);
        std::fill(batch.stats.begin() + kRate / 2, batch.stats.end(), status);
        return batch;
    }
    std::size_t record_bytes() const { return 32 * 2 * kRate + 120; }
    template <class F>
    auto with_writer(F f) {
        EdfWriterSlot& slot = EDF_WRITER();
        std::lock_guard lock(slot.mutex);
        return f(*slot.writer);
    }

    ScratchDir dir_;
    FaultyDisk disk_;
};

TEST_F(RecorderOnAFaultyDisk, AFullDiskIsReportedOnceAndItsEndAfterwardsOrTheRecordingEndsVisibly) {
    struct Case {
        std::string name;
        std::string disk;  // the disk's state while each second is recorded
        std::vector<std::string> warnings, infos, errors;
        bool recording_after;
    };
    const std::string holding =
        "Cannot write EDF records: IO error: No space left on device; holding them in memory and retrying with "
        "each new record (room for 60 records)";
    const std::vector<Case> cases = {
        {"full for three seconds", "..SSS..", {holding}, {"EDF writing resumed: 3 held records written"}, {}, true},
        {"full twice", ".SS.S.", {holding, holding},
         {"EDF writing resumed: 2 held records written", "EDF writing resumed: 1 held records written"}, {}, true},
        {"broken device", "..E...", {}, {},
         {"EDF recording ended: IO error: Input/output error; the file ends at its last complete record"}, false},
        {"full for longer than the queue holds", "." + std::string(EDF_RETRY_QUEUE_RECORDS + 3, 'S'), {holding}, {},
         {"EDF recording ended: writes still fail after holding 60 records (IO error: No space left on device); "
          "the file ends at its last complete record"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uninstall();
        install(c.name + ".edf");
        LogCapture capture;
        EdfRecorder recorder(kRate);
        int failed_writes_at_end = -1;
        for (std::size_t s = 0; s < c.disk.size(); ++s) {
            disk_.set(c.disk[s], record_bytes());
            recorder.handle(second(static_cast<std::uint32_t>(s + 1)));
            if (!EDF_RECORDING().load() && failed_writes_at_end < 0) failed_writes_at_end = disk_.failed_writes;
        }
        auto records = [&](Level level) {
            std::vector<std::string> out;
            for (const auto& m : capture.messages(kEdfLogTarget, level)) {
                if (m.find("EDF stat transition") == std::string::npos) out.push_back(m);
            }
            return out;
        };
        EXPECT_EQ(records(Level::Warn), c.warnings);
        EXPECT_EQ(records(Level::Info), c.infos);
        EXPECT_EQ(records(Level::Error), c.errors);
        EXPECT_EQ(EDF_RECORDING().load(), c.recording_after);
        if (c.recording_after) {
            // Every second is in the file at its own place, its block opening
            // with its own time and holding its trigger annotations at their
            // samples' onsets: off at the second's start, on halfway.
            EXPECT_EQ(with_writer([](EdfWriter& w) { return w.records_written(); }), c.disk.size());
            const std::string bytes = read_bytes(dir_.file(c.name + ".edf"));
            ASSERT_EQ(bytes.size(), 256 * 34 + c.disk.size() * record_bytes());
            for (std::size_t r = 0; r < c.disk.size(); ++r) {
                const std::string block = bytes.substr(256 * 34 + r * record_bytes() + 32 * 2 * kRate, 120);
                std::string tals = fmt::format("+{}\x14\x14", r) + '\0';
                if (r > 0) tals += fmt::format("+{}\x14trigger_off\x14", r) + '\0';
                tals += fmt::format("+{}.5\x14trigger_on:{:#x}\x14", r, r + 1) + '\0';
                EXPECT_EQ(block.substr(0, tals.size()), tals) << r;
            }
            continue;
        }
        // Ended: the writer is not touched again, trigger annotations are no
        // longer added, and a program annotation is refused as without a
        // recording, even while EDF_RECORDING still says otherwise.
        EXPECT_EQ(disk_.failed_writes, failed_writes_at_end);
        EXPECT_EQ(with_writer([](EdfWriter& w) { return w.annotations().pending_count(); }), 0u);
        EXPECT_EQ(add_edf_annotation(1.0, std::nullopt, "late").error(), "EDF recording is not active");
        EDF_RECORDING().store(true);
        EXPECT_EQ(add_edf_annotation(1.0, std::nullopt, "late").error(), "EDF recording is not active");
    }
}

}  // namespace
