/*
 * Creates the file of a new recording. It first makes the output directory with its parents, then
 * exclusively creates a file named from the local start time. When a name is taken, it tries the
 * numbered suffixes in turn. The result is the path with its owned descriptor, or an error text.
 */
#include "edf/recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "edf/error.h"

namespace quelt::edf {
namespace {

constexpr std::string_view kFilePrefix = "streaming_EEG_";
constexpr std::string_view kFileExtension = ".edf";
// The process umask is removed from this mode.
constexpr mode_t kFileMode = 0666;
// O_CREAT with O_EXCL fails with EEXIST on any existing name, links included, so nothing is
// replaced. O_CLOEXEC keeps the descriptor out of programs started by exec.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string local_time_stamp(std::time_t time) {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, hence the additions below.
    localtime_r(&time, &local);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

base::Expected<RecordingFile, std::string> create_recording_file(std::optional<std::string_view> output_dir,
                                                                  std::time_t start_time) {
    const std::string_view dir = output_dir.value_or(EDF_DEFAULT_OUTPUT_DIR);
    // A NUL byte would cut the path short at c_str().
    if (dir.find('\0') != std::string_view::npos) {
        return base::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    // An empty dir means the current directory: nothing is created and no slash is added.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(dir), ec);
        if (ec) return base::unexpected(ec.message());
    }

    const std::string base = fmt::format("{}{}{}{}", dir, dir.empty() ? "" : "/", kFilePrefix,
                                         local_time_stamp(start_time));
    std::string path;
    int error = 0;
    for (int suffix = 0; suffix <= EDF_MAX_NAME_SUFFIX; ++suffix) {
        path = suffix == 0 ? fmt::format("{}{}", base, kFileExtension)
                           : fmt::format("{}_{}{}", base, suffix, kFileExtension);
        int fd;
        do {
            fd = ::open(path.c_str(), kCreateFlags, kFileMode);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return RecordingFile{std::move(path), OwnedFd(fd)};
        error = errno;
        // Any error other than EEXIST stops the search. When all 100 names are taken, the error is
        // EEXIST and the path is the "_99" name.
        if (error != EEXIST) break;
    }
    const std::string os_text = std::error_code(error, std::system_category()).message();
    return base::unexpected(EdfError::file_not_found(fmt::format("{}: {}", path, os_text)).to_string());
}

}  // namespace quelt::edf
