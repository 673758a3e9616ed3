/*
 * Computes MD5 and SHA-256 of an image as lower-case hexadecimal text through libcrypto's EVP
 * digest calls. Each digest uses its own context, which the unique_ptr deleter frees on every
 * return path. Any failed step stops that digest and reports libcrypto's queued error text.
 */
#include "dfu/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace quelt::dfu {

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// The text of the failure libcrypto queued, or `what` when it queued none.
std::string crypto_failure(std::string_view what) {
    // Takes the oldest queued code, then clears the rest so that stale errors are not reported by
    // a later call on this thread.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what) + " failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + " failed: " + text;
}

base::Expected<std::string, std::string> hex_digest(const EVP_MD* algorithm, std::string_view what,
                                                    std::span<const std::uint8_t> bytes) {
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A null context or a null algorithm is reported the same way as a failed digest step.
    if (!context || algorithm == nullptr || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return base::unexpected(crypto_failure(what));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    // Each byte becomes two digits, high nibble first: 0xA7 gives "a7". A length of 16 (MD5)
    // yields 32 digits and a length of 32 (SHA-256) yields 64.
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kDigits[digest[i] >> 4]);
        text.push_back(kDigits[digest[i] & 0x0F]);
    }
    return text;
}

}  // namespace

base::Expected<ImageDigests, std::string> compute_image_digests(std::span<const std::uint8_t> bytes) {
    // MD5 comes first; if it fails, SHA-256 is not computed.
    auto md5 = hex_digest(EVP_md5(), "MD5", bytes);
    if (!md5) return base::unexpected(std::move(md5).error());
    auto sha256 = hex_digest(EVP_sha256(), "SHA-256", bytes);
    if (!sha256) return base::unexpected(std::move(sha256).error());
    return ImageDigests{std::move(*md5), std::move(*sha256)};
}

}  // namespace quelt::dfu
