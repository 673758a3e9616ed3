#pragma once
// How one frame is cut into the writes that carry it: consecutive pieces of
// `chunk_size` bytes, the last one shorter, none for an empty frame.
// Pure function; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ble/uuids.h"

namespace quelt::ble {

std::vector<std::span<const std::uint8_t>> write_chunks(std::span<const std::uint8_t> frame,
                                                        std::size_t chunk_size = WRITE_CHUNK_SIZE);

}  // namespace quelt::ble
