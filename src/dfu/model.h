#pragma once
// The firmware image of an update and the vocabulary every update shares: its
// states (DfuState) and the progress record handed to the progress callback.
//
// An image is a ".ota" file read whole into memory; the system never looks
// inside it, it only sends it in pieces (see chunk.h) and hashes it (see
// digest.h). The bytes are shared read-only by the tasks of one update, so a
// FirmwareImage is a cheap handle: copies share the same immutable bytes and
// may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/mapped_allocator.h"
#include "base/expected.h"

namespace quelt::dfu {

// A file of this size or less cannot hold a firmware image.
inline constexpr std::uint64_t OTA_MIN_FILE_SIZE = 1024;
// Offsets and the announced file size travel as 32-bit unsigned values, so a
// larger image could never be addressed whole.
inline constexpr std::uint64_t OTA_MAX_FILE_SIZE = std::numeric_limits<std::uint32_t>::max();

// An image's bytes. Images are large and come and go with their update, so
// they are mapped from the system rather than taken from the C heap (see
// mapped_allocator.h).
using ImageBytes = std::vector<std::uint8_t, async::MappedAllocator<std::uint8_t>>;

class FirmwareImage {
public:
    FirmwareImage() : bytes_(std::make_shared<const ImageBytes>()) {}
    explicit FirmwareImage(ImageBytes bytes) : bytes_(std::make_shared<const ImageBytes>(std::move(bytes))) {}
    explicit FirmwareImage(std::span<const std::uint8_t> bytes)
        : bytes_(std::make_shared<const ImageBytes>(bytes.begin(), bytes.end())) {}

    std::span<const std::uint8_t> bytes() const noexcept { return *bytes_; }
    std::size_t size() const noexcept { return bytes_->size(); }
    // The size as the protocol announces it; load_dfu_file guarantees it fits.
    std::uint32_t size32() const noexcept { return static_cast<std::uint32_t>(bytes_->size()); }

private:
    std::shared_ptr<const ImageBytes> bytes_;
};

// Why a size cannot be an image, or an empty view when it can: "File size is
// too small" or "File size is too large". Decided from the size alone, so a
// huge file is refused before a byte of it is read.
std::string_view image_size_refusal(std::uint64_t size) noexcept;

// Reads the ".ota" file at `path` whole. Errors: "Failed to open file: {os
// text}" (also "...: Is a directory" and "...: Not a regular file" for a
// FIFO, device or socket, none of which is read), "File size is too small",
// "File size is too large", the operating system's text when seeking or
// reading fails, or "Read only {read} of {size} bytes" when the file yields
// less than its size. Logs under quelt_sdk::dfu::model. Blocking file I/O:
// call it off the event loops.
base::Expected<FirmwareImage, std::string> load_dfu_file(const std::string& path);

// The refusal load_dfu_file would give for what the file at `path` is (a
// directory, FIFO, device or socket), logged as it logs it; nothing for a
// regular file or a path that cannot be queried (the load reports those).
// Only queries the path, so it never waits on a FIFO: an update asks it
// before it takes the one-update guard.
std::optional<std::string> dfu_file_kind_refusal(const std::string& path);

// The states of one update. Success and Error are terminal; their unsigned
// byte values (254, 255) are the largest, which is how a terminal state is
// recognised. No member has the value 2.
enum class DfuState : std::int8_t {
    Success = -2,
    Error = -1,
    Idle = 0,
    Starting = 1,
    Transferring = 3,
    TransferFinished = 4,
    Rebooting = 5,
};

inline constexpr bool is_terminal(DfuState state) noexcept {
    return static_cast<std::uint8_t>(state) >= 254;
}

// The member name, as written into log records ("Success", "TransferFinished", ...).
std::string_view dfu_state_name(DfuState state) noexcept;
// The text a Python state callback receives: the member name, except
// "Completed" for Success.
std::string_view dfu_state_text(DfuState state) noexcept;

// What the progress callback receives: `uploaded` is the offset the headset
// last asked for (the bytes it reports holding), `pct` that offset as a
// percentage of `total` (above 100 when the headset asks past the end).
struct DfuProgress {
    std::uint64_t total = 0;
    std::uint64_t uploaded = 0;
    float pct = 0.0F;
};

// The record for `uploaded` of `total`; pct is 0 for an empty total and is
// computed in 32-bit float, division first, so that every caller reports the
// same figure for the same pair.
DfuProgress make_dfu_progress(std::uint64_t uploaded, std::uint64_t total) noexcept;

}  // namespace quelt::dfu
