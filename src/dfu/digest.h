#pragma once
// The digests that the BLE module checks an image against: MD5 and SHA-256
// of the whole image as lower-case hexadecimal text (32 and 64 digits). They
// are computed through OpenSSL's libcrypto before the update sends anything,
// so a failure refuses the start instead of breaking a transfer half way.
// Pure functions, any thread.

#include <cstdint>
#include <span>
#include <string>

#include "base/expected.h"

namespace quelt::dfu {

struct ImageDigests {
    std::string md5;     // 32 lower-case hexadecimal digits
    std::string sha256;  // 64 lower-case hexadecimal digits
};

// Both digests of `bytes`, or the text of the libcrypto failure.
base::Expected<ImageDigests, std::string> compute_image_digests(std::span<const std::uint8_t> bytes);

}  // namespace quelt::dfu
