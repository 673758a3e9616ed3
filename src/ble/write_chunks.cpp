/*
 * Splits a frame into spans that view its bytes, so the frame must outlive the result; for
 * example, 45 bytes at size 20 give 20, 20 and 5.
 */
#include "ble/write_chunks.h"

#include <algorithm>

namespace quelt::ble {

std::vector<std::span<const std::uint8_t>> write_chunks(std::span<const std::uint8_t> frame, std::size_t chunk_size) {
    std::vector<std::span<const std::uint8_t>> chunks;
    // A size of zero yields no chunks, because the offset would never advance.
    if (chunk_size == 0) return chunks;
    for (std::size_t offset = 0; offset < frame.size(); offset += chunk_size) {
        chunks.push_back(frame.subspan(offset, std::min(chunk_size, frame.size() - offset)));
    }
    return chunks;
}

}  // namespace quelt::ble
