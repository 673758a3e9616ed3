#pragma once
// Creation of the file of a new EDF+ recording: the output directory (with its
// parents) and a file named after the local start time that never replaces or
// follows anything already there.
//
// Stateless; any thread. Blocks on file-system calls.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "edf/owned_fd.h"

namespace quelt::edf {

inline constexpr std::string_view EDF_DEFAULT_OUTPUT_DIR = "edf_recording";
// Suffixes "_1" .. "_99" tried after the plain name when files of the same
// second already exist.
inline constexpr int EDF_MAX_NAME_SUFFIX = 99;

struct RecordingFile {
    std::string path;  // as created: "{dir}/streaming_EEG_{stamp}[_{n}].edf"
    OwnedFd file;      // open for writing, empty
};

// "%Y%m%d_%H%M%S" of `time` in the local time zone, independent of the locale.
std::string local_time_stamp(std::time_t time);

// Creates the directory `output_dir` (EDF_DEFAULT_OUTPUT_DIR when not given;
// the current directory when empty) with its parents, then a new file
// "streaming_EEG_{local_time_stamp(start_time)}.edf" in it with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0666 (less the umask). When that name is
// taken (a file, a directory or any link), "_1" .. "_99" are tried in turn
// before ".edf".
//
// The error is the text to report:
//   a NUL byte in output_dir:     "file name contained an unexpected NUL byte"
//                                 (before any file-system call);
//   the directory cannot be made: the operating-system error's text;
//   the file cannot be created:   EdfError FileNotFound's display text,
//                                 "File not found: {path}: {os error text}"
//                                 (the last name tried when all are taken).
base::Expected<RecordingFile, std::string> create_recording_file(std::optional<std::string_view> output_dir,
                                                                  std::time_t start_time);

}  // namespace quelt::edf
