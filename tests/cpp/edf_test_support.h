/*
 * Gives the EDF tests a private temporary directory deleted with its contents, whole-file reads,
 * exclusive creation of a file into an OwnedFd, the parameters of the 32 EEG signals, records of
 * constant values and a scoped file size limit. Tests make their files under a ScratchDir through
 * file(), hand create_file's descriptor to an EdfWriter, and use FileSizeLimit to make writes past
 * a byte count fail so the writer's failure paths can be reached.
 */
#pragma once
// Shared pieces of the EDF tests: a scratch directory, file reading, and the
// 32 EEG signals that recordings of this system carry.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edf/header.h"
#include "edf/owned_fd.h"

namespace quelt::test {

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp replaces the trailing X's in place in the string's buffer, so path_ is taken
        // from pattern only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "quelt_edf_XXXXXX").string();
        // Throws instead of leaving path_ empty, so the destructor never removes anything outside
        // the temporary directory.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // Not copyable, so two objects never remove the same directory.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Only joins the name to the directory; it creates nothing.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode returns the bytes unchanged; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline edf::OwnedFd create_file(const std::string& path) {
    // O_EXCL makes the call fail if the path exists, so a test never writes into an older file;
    // the 0644 mode is reduced by the umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    return edf::OwnedFd(fd);
}

// Position in this array is the signal index passed to eeg_signal.
inline constexpr std::array<const char*, 32> kEegLabels = {
    "EEG P8",  "EEG P7",  "EEG T8",   "EEG T7",  "EEG F8",   "EEG F7",  "EEG O2",  "EEG O1",
    "EEG P4",  "EEG P3",  "EEG C4",   "EEG C3",  "EEG F4",   "EEG F3",  "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2", "EEG CP1", "EEG FC2",  "EEG FC1", "EOG IO",   "EEG Pz",  "EEG Cz",  "EEG Fz"};

// index must be 0 to 31. The physical range of ±5000 uV spans the whole 16-bit digital range, and
// samples_per_record is the sample rate, so a record holds one second at that rate.
inline edf::EdfSignalParam eeg_signal(int index, int sample_rate) {
    edf::EdfSignalParam signal;
    signal.label = kEegLabels[static_cast<std::size_t>(index)];
    signal.physical_dimension = "uV";
    signal.prefilter = "HP:0.16Hz";
    signal.transducer = "Active dry electrode";
    signal.physical_max = 5000.0;
    signal.physical_min = -5000.0;
    signal.digital_max = 32767;
    signal.digital_min = -32768;
    signal.samples_per_record = sample_rate;
    return signal;
}

// One record of `channels` lists of `samples` copies of `value`.
inline std::vector<std::vector<double>> constant_record(std::size_t channels, std::size_t samples, double value) {
    return std::vector<std::vector<double>>(channels, std::vector<double>(samples, value));
}

// Lowers the file size limit of the process for one scope; writes beyond it
// fail with EFBIG (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // SIGXFSZ is ignored before the limit is lowered, so a write past the limit returns EFBIG
        // instead of ending the process.
        saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        // Only the soft limit changes; the hard limit stays as saved, so the destructor can raise
        // the soft limit back.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        // The limit is restored before the handler, so the default action of SIGXFSZ is never back
        // while the low limit holds.
        setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t saved_handler_;
};

}  // namespace quelt::test
