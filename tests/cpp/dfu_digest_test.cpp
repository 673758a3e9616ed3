/*
 * Runs compute_image_digests over the standard MD5 and SHA-256 test inputs, including the empty
 * input and a million 'a' bytes, and checks both results as lower-case hex strings.
 */
#include "dfu/digest.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Copies the characters one to one into bytes, so the digest is taken over exactly the text's
// bytes, with no terminator.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The published test vectors of RFC 1321 and FIPS 180-4 (NIST examples).
TEST(DfuDigests, KnownVectorsInLowerCaseHex) {
    struct Case {
        std::string input;
        std::string md5;
        std::string sha256;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // The input size tells the cases apart in a failure message without printing a
        // million-character input.
        SCOPED_TRACE(c.input.size());
        const auto digests = quelt::dfu::compute_image_digests(bytes_of(c.input));
        ASSERT_TRUE(digests.has_value()) << digests.error();
        EXPECT_EQ(digests->md5, c.md5);
        EXPECT_EQ(digests->sha256, c.sha256);
    }
}

}  // namespace
