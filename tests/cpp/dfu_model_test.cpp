/*
 * Checks the firmware-image loader and its helpers. The main test runs it against files of each
 * kind: regular files on both sides of the size bounds, a sparse file past 32-bit offsets, a
 * missing path, a directory, a FIFO, and a sysfs file that reads short. For each case it compares
 * the returned image or error text, and the error and info records logged under the model's
 * target. Further tests pin down several other behaviours: the size-bound function on its own,
 * that copies of an image share one buffer, that a large image sits in a page-aligned mapping
 * released with its last handle, the state enum's values and texts, and the progress percentage.
 */
#include "dfu/model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edf_test_support.h"
#include "log_capture.h"

namespace {

using quelt::dfu::DfuState;
using quelt::dfu::FirmwareImage;
using quelt::test::LogCapture;
using quelt::test::read_bytes;
using quelt::test::ScratchDir;

// Log target whose records each test picks out of the capture; records under any other target are
// not compared.
constexpr std::string_view kDfuModelTarget = "quelt_sdk::dfu::model";

// Deterministic, non-constant bytes, so that a misplaced or dropped byte shows in the comparison.
// For example, i = 1 gives 7 and i = 251 gives (1757 + 1) & 0xFF = 222. The i / 251 term shifts
// the 7 * i cycle so the pattern does not repeat every 256 bytes.
std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Binary mode keeps every byte as given; the stream is flushed and closed when `out` leaves scope,
// before the caller loads the file.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that reports `size` bytes without occupying them: the loader must
// refuse it from its size alone, without reading (or allocating) it.
void write_sparse_file(const std::string& path, std::uint64_t size) {
    // An ASSERT in a void helper returns from this helper only, so the test goes on and the load
    // afterwards shows the failure. ftruncate extends the file with a hole, so no data blocks are
    // written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// A sysfs file: its size says 4096 bytes, reading it yields a few.
constexpr const char* kShortReadFile = "/sys/devices/system/cpu/online";

// Loads `path` on a thread of its own. A load still waiting after a while (on
// a FIFO without writer) fails the test and is let go by a writer, so that the
// test ends instead of hanging.
auto load_bounded(const std::string& path) {
    // The path is copied into the lambda so the thread that runs the load owns its own string.
    auto pending = std::async(std::launch::async, [path] { return quelt::dfu::load_dfu_file(path); });
    // Five seconds is the bound. A load that is still pending then is reported as a failure, but
    // it is still waited for below.
    if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << "load_dfu_file waits on " << path;
        // A non-blocking open for writing succeeds only once a reader is waiting on the FIFO, and
        // it lets that reader's blocked open return. With no reader it fails and there is nothing
        // to close.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    // Waits for the load to finish, whether it finished in time or was released above.
    return pending.get();
}

TEST(DfuImageLoad, EachFileGivesItsImageOrItsErrorAndRecords) {
    // How each case's path is made before the load.
    enum class Make { Regular, Sparse, Missing, Directory, Fifo, ShortRead };
    struct Case {
        const char* name;
        Make make;
        // Bytes written for Regular, the file length for Sparse, and the size expected in the info
        // record.
        std::uint64_t size;
        std::optional<std::string> error;          // none: loaded whole
        std::vector<std::string> error_records;    // error-level records of the model
    };
    const std::string missing_text = "No such file or directory";
    // Built from what the sysfs file yields on this host, since its content differs between
    // machines. For example, 4 bytes read gives "Read only 4 of 4096 bytes".
    const std::string short_read = "Read only " + std::to_string(read_bytes(kShortReadFile).size()) + " of 4096 bytes";
    const std::vector<Case> cases = {
        {"empty", Make::Regular, 0, "File size is too small", {"Error reading ota file, file_size: 0"}},
        {"at_minimum", Make::Regular, 1024, "File size is too small", {"Error reading ota file, file_size: 1024"}},
        {"just_above_minimum", Make::Regular, 1025, std::nullopt, {}},
        {"odd_size", Make::Regular, 5000, std::nullopt, {}},
        {"beyond_32bit_offsets", Make::Sparse, (std::uint64_t{1} << 32), "File size is too large",
         {"Error reading ota file, file_size: 4294967296"}},
        {"missing", Make::Missing, 0, "Failed to open file: " + missing_text,
         {"Error opening ota file: " + missing_text}},
        // Neither is read: a directory has no bytes, a FIFO's open would wait for a writer.
        {"directory", Make::Directory, 0, "Failed to open file: Is a directory", {"Error opening ota file: Is a directory"}},
        {"fifo", Make::Fifo, 0, "Failed to open file: Not a regular file", {"Error opening ota file: Not a regular file"}},
        {"short_read", Make::ShortRead, 4096, short_read, {}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not const: the ShortRead case replaces it with the sysfs path.
        std::string path = dir.file(std::string(c.name) + ".ota");
        // Only Regular cases get pattern bytes. The other kinds compare against an empty vector,
        // which matters only for loads expected to succeed.
        const std::vector<std::uint8_t> bytes = pattern_bytes(c.make == Make::Regular ? c.size : 0);
        if (c.make == Make::Regular) write_file(path, bytes);
        if (c.make == Make::Sparse) write_sparse_file(path, c.size);
        if (c.make == Make::Directory) std::filesystem::create_directory(path);
        if (c.make == Make::Fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (c.make == Make::ShortRead) {
            struct stat info {};
            // Skipped where the sysfs file is absent or does not report 4096 bytes, because the
            // case's size and error text assume 4096.
            if (::stat(kShortReadFile, &info) != 0 || info.st_size != 4096) continue;  // no such sysfs file here
            path = kShortReadFile;
        }

        // A new capture for each case, made right before the load it observes.
        LogCapture capture;
        auto loaded = load_bounded(path);
        EXPECT_EQ(capture.messages(kDfuModelTarget, quelt::log::Level::Error), c.error_records);
        // The size is logged once the file is open and known to be a regular file.
        std::vector<std::string> info = {"load_dfu_file, file_path: " + path};
        // Missing, directory and FIFO fail before the size is known, so they expect only the path
        // record. Sparse and ShortRead log their reported size (4294967296, 4096) even though they
        // are refused.
        if (c.make != Make::Missing && c.make != Make::Directory && c.make != Make::Fifo) {
            info.push_back("load_dfu_file, file_size: " + std::to_string(c.size));
        }
        EXPECT_EQ(capture.messages(kDfuModelTarget, quelt::log::Level::Info), info);
        if (c.error) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), *c.error);
        } else {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            // Copies the image's byte view into a vector so it can be compared whole with what was
            // written.
            EXPECT_EQ(std::vector<std::uint8_t>(loaded->bytes().begin(), loaded->bytes().end()), bytes);
            // Every case that loads is at most 5000 bytes, so size32 must return exactly the count
            // written.
            EXPECT_EQ(loaded->size32(), c.size);
        }
    }
}

TEST(DfuImageLoad, SizeLimitsFollowThe32BitOffsets) {
    struct Case {
        std::uint64_t size;
        std::string_view refusal;
    };
    // 1024 is refused and 1025 accepted, so the lower bound is exclusive. 0xFFFFFFFF is the
    // largest size accepted and 2^32 the first refused. An empty refusal means accepted.
    const Case cases[] = {
        {0, "File size is too small"},
        {1024, "File size is too small"},
        {1025, ""},
        {0xFFFFFFFFULL, ""},
        {0x100000000ULL, "File size is too large"},
        {~std::uint64_t{0}, "File size is too large"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quelt::dfu::image_size_refusal(c.size), c.refusal) << c.size;
    }
}

TEST(DfuImage, CopiesShareTheSameBytes) {
    // Equal data pointers show the copy shares storage with the original instead of holding its
    // own 2000 bytes.
    const FirmwareImage image(pattern_bytes(2000));
    const FirmwareImage copy = image;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.bytes().data(), image.bytes().data());
    EXPECT_EQ(copy.size(), 2000U);
}

// An image of mapping size is a mapping of its own, given back when its last
// handle goes, so that an update leaves nothing in the C heap (nor raises its
// thresholds for every thread's heap).
TEST(DfuImage, ALargeImageIsMappedOnItsOwnAndGoesBackWithItsLastHandle) {
    ScratchDir dir;
    const std::string path = dir.file("large.ota");
    // 131149 bytes, which is not a whole number of pages, so the last page of the mapping is only
    // partly used.
    const std::vector<std::uint8_t> bytes = pattern_bytes(128 * 1024 + 77);
    write_file(path, bytes);

    auto loaded = quelt::dfu::load_dfu_file(path);
    ASSERT_TRUE(loaded);
    std::optional<FirmwareImage> image = std::move(loaded).value();
    const std::uint8_t* data = image->bytes().data();
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // A start on a page boundary is what an image placed in its own mapping gives.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % page, 0U);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image->bytes().begin(), image->bytes().end()));

    // mincore wants one byte per page of the range. With 4096-byte pages, 131149 / 4096 + 2 = 34
    // entries cover the 33 pages the range spans.
    std::vector<unsigned char> residency(bytes.size() / page + 2);
    // mincore succeeds only when the whole range is mapped, so 0 here shows the image's bytes are
    // mapped.
    EXPECT_EQ(::mincore(const_cast<std::uint8_t*>(data), bytes.size(), residency.data()), 0);
    image.reset();
    // Cleared so that a stale ENOMEM cannot satisfy the check below.
    errno = 0;
    // Once the last handle is reset, mincore on the same range fails with ENOMEM, the error it
    // gives for unmapped addresses, so the mapping was given back.
    EXPECT_NE(::mincore(const_cast<std::uint8_t*>(data), bytes.size(), residency.data()), 0);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(DfuStateTexts, EachMemberHasItsValueNameAndCallbackText) {
    struct Case {
        DfuState state;
        int value;
        std::string_view name;
        std::string_view text;
        bool terminal;
    };
    // Success and Error have negative values and are the only terminal states; Success's callback
    // text differs from its name.
    const Case cases[] = {
        {DfuState::Success, -2, "Success", "Completed", true},
        {DfuState::Error, -1, "Error", "Error", true},
        {DfuState::Idle, 0, "Idle", "Idle", false},
        {DfuState::Starting, 1, "Starting", "Starting", false},
        {DfuState::Transferring, 3, "Transferring", "Transferring", false},
        {DfuState::TransferFinished, 4, "TransferFinished", "TransferFinished", false},
        {DfuState::Rebooting, 5, "Rebooting", "Rebooting", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(c.state), c.value);
        EXPECT_EQ(quelt::dfu::dfu_state_name(c.state), c.name);
        EXPECT_EQ(quelt::dfu::dfu_state_text(c.state), c.text);
        EXPECT_EQ(quelt::dfu::is_terminal(c.state), c.terminal);
    }
}

// The percent is compared with exact float equality against (uploaded / total) * 100 done in
// float. A total of 0 gives 0 instead of dividing. Uploaded above total gives more than 100, e.g.
// 2200 / 1100 gives 200.
TEST(DfuProgressRecord, PercentIsThe32BitQuotientTimesHundred) {
    struct Case {
        std::uint64_t uploaded;
        std::uint64_t total;
        float pct;
    };
    const Case cases[] = {
        {0, 0, 0.0F},
        {5, 0, 0.0F},
        {0, 1100, 0.0F},
        {512, 1100, (512.0F / 1100.0F) * 100.0F},
        {1024, 1100, (1024.0F / 1100.0F) * 100.0F},
        {1100, 1100, 100.0F},
        {2200, 1100, 200.0F},
    };
    for (const Case& c : cases) {
        const quelt::dfu::DfuProgress progress = quelt::dfu::make_dfu_progress(c.uploaded, c.total);
        EXPECT_EQ(progress.uploaded, c.uploaded);
        EXPECT_EQ(progress.total, c.total);
        EXPECT_EQ(progress.pct, c.pct) << c.uploaded << "/" << c.total;
    }
    // Worked value: 512 / 1100 = 0.46545..., times 100 = 46.545.
    EXPECT_NEAR(quelt::dfu::make_dfu_progress(512, 1100).pct, 46.545F, 0.001F);
}

}  // namespace
