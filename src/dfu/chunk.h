#pragma once
// The pieces an image is sent in. The headset pulls the image by asking for
// an offset; the answer is the piece that begins there, at most one chunk
// size long (the link's limit: 512 bytes to the MCU over TCP, 180 to the BLE
// module). A piece is a view into the shared image, so answering a request
// copies nothing until the frame is built. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dfu/model.h"

namespace quelt::dfu {

inline constexpr std::size_t MCU_DFU_CHUNK_SIZE = 512;
inline constexpr std::size_t BLE_DFU_CHUNK_SIZE = 180;
// The leading bytes of the image (its descriptor) that the MCU-mode start
// request carries.
inline constexpr std::size_t OTA_DESC_LEN = 40;

inline constexpr std::size_t dfu_chunk_size(bool mcu_mode) noexcept {
    return mcu_mode ? MCU_DFU_CHUNK_SIZE : BLE_DFU_CHUNK_SIZE;
}

struct ImageChunk {
    std::uint32_t offset = 0;
    std::span<const std::uint8_t> data;  // valid while the image lives
    bool finished = false;               // this piece reaches the end of the image
};

// The piece of `image` at `offset`: min(size - offset, chunk_size) bytes,
// finished exactly when it reaches the end. An offset at or past the end gives
// an empty, finished piece (the headset holds everything; nothing is sent).
ImageChunk image_chunk_at(const FirmwareImage& image, std::uint32_t offset, std::size_t chunk_size) noexcept;

// The descriptor bytes of the MCU-mode start request (fewer for a shorter image).
std::span<const std::uint8_t> image_descriptor(const FirmwareImage& image) noexcept;

}  // namespace quelt::dfu
