#include "dfu/model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace quelt::dfu {

namespace {

constexpr std::string_view kModelLogTarget = "quelt_sdk::dfu::model";

std::string os_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Closes the descriptor on every path out of load_dfu_file.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Only a regular file holds an image: opening a FIFO waits for a writer, a
// device may never end, and a directory has no bytes to read.
std::optional<std::string> file_kind_refusal(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return std::nullopt;
    if (S_ISDIR(info.st_mode)) return os_text(EISDIR);
    return std::string("Not a regular file");
}

// Logs why the file cannot be opened and gives the load's error text.
std::string open_failure(std::string_view text) {
    QLOG_ERROR(kModelLogTarget, "Error opening ota file: {}", text);
    return fmt::format("Failed to open file: {}", text);
}

}  // namespace

std::optional<std::string> dfu_file_kind_refusal(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    auto refusal = file_kind_refusal(info);
    if (!refusal) return std::nullopt;
    return open_failure(*refusal);
}

std::string_view image_size_refusal(std::uint64_t size) noexcept {
    if (size <= OTA_MIN_FILE_SIZE) return "File size is too small";
    if (size > OTA_MAX_FILE_SIZE) return "File size is too large";
    return {};
}

base::Expected<FirmwareImage, std::string> load_dfu_file(const std::string& path) {
    QLOG_INFO(kModelLogTarget, "load_dfu_file, file_path: {}", path);

    // Non-blocking, so that a FIFO put in the path's place is refused below
    // instead of waiting for a writer; a regular file reads the same either way.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return base::unexpected(open_failure(os_text(errno)));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return base::unexpected(open_failure(os_text(errno)));
    if (auto refusal = file_kind_refusal(info)) return base::unexpected(open_failure(*refusal));

    const off_t end = ::lseek(file.get(), 0, SEEK_END);
    if (end < 0) return base::unexpected(os_text(errno));
    const auto size = static_cast<std::uint64_t>(end);
    QLOG_INFO(kModelLogTarget, "load_dfu_file, file_size: {}", size);

    if (const std::string_view refusal = image_size_refusal(size); !refusal.empty()) {
        QLOG_ERROR(kModelLogTarget, "Error reading ota file, file_size: {}", size);
        return base::unexpected(std::string(refusal));
    }

    if (::lseek(file.get(), 0, SEEK_SET) < 0) return base::unexpected(os_text(errno));
    ImageBytes bytes(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return base::unexpected(os_text(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // A file truncated while it is read, or one whose size does not tell its
    // content (sysfs): what was read is not the image the size announced.
    if (filled != bytes.size()) {
        return base::unexpected(fmt::format("Read only {} of {} bytes", filled, bytes.size()));
    }
    return FirmwareImage(std::move(bytes));
}

std::string_view dfu_state_name(DfuState state) noexcept {
    switch (state) {
        case DfuState::Success: return "Success";
        case DfuState::Error: return "Error";
        case DfuState::Idle: return "Idle";
        case DfuState::Starting: return "Starting";
        case DfuState::Transferring: return "Transferring";
        case DfuState::TransferFinished: return "TransferFinished";
        case DfuState::Rebooting: return "Rebooting";
    }
    return "Unknown";
}

std::string_view dfu_state_text(DfuState state) noexcept {
    return state == DfuState::Success ? std::string_view("Completed") : dfu_state_name(state);
}

DfuProgress make_dfu_progress(std::uint64_t uploaded, std::uint64_t total) noexcept {
    float pct = 0.0F;
    if (total != 0) pct = (static_cast<float>(uploaded) / static_cast<float>(total)) * 100.0F;
    return DfuProgress{total, uploaded, pct};
}

}  // namespace quelt::dfu
