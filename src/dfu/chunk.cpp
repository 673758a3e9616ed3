/*
 * Cuts a piece of the image at the headset's requested offset and gives the leading descriptor
 * bytes; each result is a view into the image's bytes.
 */
#include "dfu/chunk.h"

#include <algorithm>

namespace quelt::dfu {

ImageChunk image_chunk_at(const FirmwareImage& image, std::uint32_t offset, std::size_t chunk_size) noexcept {
    const std::span<const std::uint8_t> bytes = image.bytes();
    if (offset >= bytes.size()) return ImageChunk{offset, {}, true};
    // Example: 1000 bytes, offset 900, chunk 180 gives 100 bytes, finished.
    const std::size_t length = std::min(bytes.size() - offset, chunk_size);
    return ImageChunk{offset, bytes.subspan(offset, length), offset + length >= bytes.size()};
}

std::span<const std::uint8_t> image_descriptor(const FirmwareImage& image) noexcept {
    const std::span<const std::uint8_t> bytes = image.bytes();
    return bytes.first(std::min(bytes.size(), OTA_DESC_LEN));
}

}  // namespace quelt::dfu
