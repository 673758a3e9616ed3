/*
 * Tests create_recording_file and local_time_stamp against a fixed local start time built with
 * mktime. A new recording file is named from the directory, "streaming_EEG_", the stamp and
 * ".edf", and names already taken, links included, get "_1", "_2" and so on up to "_99", after
 * which the call fails. Existing files are left as they were. Directory failures come back as the
 * system's error text. InDirectory moves the working directory for one scope so that the default
 * and empty directories resolve inside a scratch directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "edf/recording_file.h"
#include "edf_test_support.h"

namespace {

using namespace quelt::edf;
using quelt::test::read_bytes;
using quelt::test::ScratchDir;
namespace fs = std::filesystem;

// 2025-03-14 15:30:12 local time.
std::time_t start_time() {
    // Value-initialised so the fields not set below are zero; tm_year counts from 1900 and tm_mon
    // from 0.
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 14;
    local.tm_hour = 15;
    local.tm_min = 30;
    local.tm_sec = 12;
    // -1 lets mktime decide whether daylight saving applies, so the result is this wall-clock time
    // in any zone.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// The stamp local_time_stamp must give for start_time(): digits of the date, an underscore, then
// digits of the time.
constexpr const char* kStamp = "20250314_153012";

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next call reads or checks it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs the calls of one test from inside `dir`.
class InDirectory {
public:
    // The old working directory is saved before the change, and the destructor restores it even
    // when an assertion ends the test early.
    explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST(EdfRecordingFile, NameCarriesTheLocalStartTime) {
    EXPECT_EQ(local_time_stamp(start_time()), kStamp);
    ScratchDir scratch;
    const std::string dir = scratch.file("a/b/c");  // made with its parents
    // With umask 022 the expected 0644 does not depend on the umask the test runner has; the old
    // mask comes back before any assertion can return.
    const mode_t previous_mask = ::umask(022);
    auto created = create_recording_file(dir, start_time());
    ::umask(previous_mask);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->path, dir + "/streaming_EEG_" + kStamp + ".edf");
    EXPECT_TRUE(created->file.valid());
    // Creation writes nothing; the file stays empty until a writer fills it.
    EXPECT_EQ(fs::file_size(created->path), 0u);
    EXPECT_EQ(fs::status(created->path).permissions(), fs::perms(0644));
}

TEST(EdfRecordingFile, ClashingNamesGetSuffixesAndNothingIsReplaced) {
    ScratchDir scratch;
    const std::string dir = scratch.path().string();
    const std::string base = dir + "/streaming_EEG_" + kStamp;

    auto first = create_recording_file(dir, start_time());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, base + ".edf");
    // Gives the first file content, so the end of the test can show that no later call truncated
    // or replaced it.
    write_text(first->path, "earlier recording");

    auto second = create_recording_file(dir, start_time());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, base + "_1.edf");

    // A link under the next name is neither followed nor replaced.
    fs::create_symlink(scratch.file("elsewhere.edf"), base + "_2.edf");
    // _2 is taken by the link, so the next free name is _3.
    auto third = create_recording_file(dir, start_time());
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path, base + "_3.edf");
    // The link's target was never created, so opening the name did not go through the link.
    EXPECT_FALSE(fs::exists(scratch.file("elsewhere.edf")));

    // Fills _4 to _99, leaving no free suffix.
    for (int n = 4; n <= 99; ++n) write_text(base + "_" + std::to_string(n) + ".edf", "x");
    auto refused = create_recording_file(dir, start_time());
    ASSERT_FALSE(refused);
    // The refusal uses the file-not-found text with the last candidate name and the system's text
    // for the existing file.
    EXPECT_EQ(refused.error(), "File not found: " + base + "_99.edf: File exists");
    EXPECT_EQ(read_bytes(base + ".edf"), "earlier recording");
    EXPECT_EQ(read_bytes(base + "_99.edf"), "x");
}

TEST(EdfRecordingFile, DirectoryFailuresReportTheSystemsText) {
    ScratchDir scratch;
    // Appends a NUL byte and an 'x', so the path holds an embedded NUL that no system call can
    // take.
    const std::string nul_dir = scratch.file("sub") + std::string("\0x", 2);
    auto nul = create_recording_file(std::string_view(nul_dir), start_time());
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
    // The NUL path is refused before any directory is made.
    EXPECT_FALSE(fs::exists(scratch.file("sub")));

    write_text(scratch.file("plain"), "a file");
    auto on_file = create_recording_file(scratch.file("plain"), start_time());
    ASSERT_FALSE(on_file);
    EXPECT_FALSE(on_file.error().empty());
    // rfind at position 0 tests for the prefix only, so this checks that a regular file in the
    // directory's place reports the system's error rather than the file-not-found text.
    EXPECT_EQ(on_file.error().rfind("File not found", 0), std::string::npos) << on_file.error();
    EXPECT_EQ(read_bytes(scratch.file("plain")), "a file");

    // A 300-character component is longer than the name limit of the usual filesystems, so making
    // the directory fails with ENAMETOOLONG's text.
    auto too_long = create_recording_file(scratch.file(std::string(300, 'd')), start_time());
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "File name too long");
}

TEST(EdfRecordingFile, DefaultAndEmptyDirectories) {
    ScratchDir scratch;
    InDirectory inside(scratch.path());

    // Without a directory the file goes into "edf_recording" relative to the working directory,
    // made if missing.
    auto by_default = create_recording_file(std::nullopt, start_time());
    ASSERT_TRUE(by_default);
    EXPECT_EQ(by_default->path, std::string("edf_recording/streaming_EEG_") + kStamp + ".edf");
    // The returned path is relative, so it is checked by joining it to the scratch directory.
    EXPECT_TRUE(fs::is_regular_file(scratch.file(by_default->path)));

    // An empty directory means the working directory itself, and the returned path has no
    // directory part.
    auto here = create_recording_file("", start_time());
    ASSERT_TRUE(here);
    EXPECT_EQ(here->path, std::string("streaming_EEG_") + kStamp + ".edf");
    EXPECT_TRUE(fs::is_regular_file(scratch.file(here->path)));
}

}  // namespace
