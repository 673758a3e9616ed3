/*
 * Checks how a firmware image is cut into pieces for a headset to pull. image_chunk_at returns a
 * view into the image at a requested offset, up to the chunk size, and sets finished on the last
 * piece or past the end. pull_whole walks an image from offset 0 the way a headset asks for it. It
 * checks each piece's offset, that the piece points into the image, and that the pieces put
 * together equal the image, then returns what it got. The tests cover 512- and 180-byte chunks,
 * exact multiples, arbitrary or repeated offsets, and the descriptor view.
 */
#include "dfu/chunk.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quelt::dfu::FirmwareImage;
using quelt::dfu::ImageChunk;

// Fills byte i with i mod 251, so pieces at different offsets hold different bytes: byte 0 is 0,
// byte 512 is 10.
FirmwareImage numbered_image(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return FirmwareImage(std::move(bytes));
}

struct Piece {
    std::uint32_t offset;
    std::size_t length;
    bool finished;
};

// Walks the image the way a headset pulls it: each request asks for the
// offset right after the piece it received last.
std::vector<Piece> pull_whole(const FirmwareImage& image, std::size_t chunk_size) {
    std::vector<Piece> pieces;
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> assembled;
    while (offset < image.size()) {
        const ImageChunk chunk = quelt::dfu::image_chunk_at(image, offset, chunk_size);
        EXPECT_EQ(chunk.offset, offset);
        EXPECT_EQ(chunk.data.data(), image.bytes().data() + offset);  // a view, not a copy
        assembled.insert(assembled.end(), chunk.data.begin(), chunk.data.end());
        pieces.push_back({offset, chunk.data.size(), chunk.finished});
        // Advancing by the piece length ends the loop, because a short final piece brings offset
        // exactly to image.size(): with 1025 bytes and 512-byte chunks, offset goes 0, 512, 1024,
        // 1025.
        offset += static_cast<std::uint32_t>(chunk.data.size());
    }
    EXPECT_TRUE(std::equal(assembled.begin(), assembled.end(), image.bytes().begin(), image.bytes().end()));
    return pieces;
}

bool operator==(const Piece& a, const Piece& b) {
    return a.offset == b.offset && a.length == b.length && a.finished == b.finished;
}

// EXPECT_EQ on vectors of Piece needs the operator== above, and googletest finds this PrintTo by
// argument lookup to print pieces readably when a test fails.
void PrintTo(const Piece& p, std::ostream* os) { *os << "{" << p.offset << ", " << p.length << ", " << p.finished << "}"; }

TEST(DfuChunks, AnImageThatIsNotAMultipleOfTheChunkSizeEndsWithAShortFinishedPiece) {
    const FirmwareImage image = numbered_image(1025);
    EXPECT_EQ(pull_whole(image, quelt::dfu::dfu_chunk_size(true)),
              (std::vector<Piece>{{0, 512, false}, {512, 512, false}, {1024, 1, true}}));
    EXPECT_EQ(pull_whole(image, quelt::dfu::dfu_chunk_size(false)),
              (std::vector<Piece>{{0, 180, false},
                                  {180, 180, false},
                                  {360, 180, false},
                                  {540, 180, false},
                                  {720, 180, false},
                                  {900, 125, true}}));
}

TEST(DfuChunks, AnExactMultipleFinishesWithAFullPiece) {
    const FirmwareImage image = numbered_image(1536);
    EXPECT_EQ(pull_whole(image, quelt::dfu::MCU_DFU_CHUNK_SIZE),
              (std::vector<Piece>{{0, 512, false}, {512, 512, false}, {1024, 512, true}}));
}

TEST(DfuChunks, OffsetsAnywhereIncludingRepeatsAndPastTheEnd) {
    const FirmwareImage image = numbered_image(1100);
    struct Case {
        std::uint32_t offset;
        std::size_t length;
        bool finished;
    };
    // With 1100 bytes and 512-byte chunks, 588 + 512 lands exactly on the end and is finished,
    // while 100 + 512 is not; 1100 and 5000 both give an empty finished piece.
    const Case cases[] = {
        {0, 512, false}, {0, 512, false},  // a repeated request gets the same piece
        {100, 512, false}, {588, 512, true}, {1099, 1, true}, {1100, 0, true}, {5000, 0, true},
    };
    for (const Case& c : cases) {
        const ImageChunk chunk = quelt::dfu::image_chunk_at(image, c.offset, quelt::dfu::MCU_DFU_CHUNK_SIZE);
        EXPECT_EQ(chunk.data.size(), c.length) << c.offset;
        EXPECT_EQ(chunk.finished, c.finished) << c.offset;
        if (c.length != 0) {
            EXPECT_EQ(chunk.data.front(), image.bytes()[c.offset]);
        }
    }
}

TEST(DfuChunks, TheDescriptorIsTheFirstFortyBytes) {
    const FirmwareImage image = numbered_image(1025);
    const auto descriptor = quelt::dfu::image_descriptor(image);
    ASSERT_EQ(descriptor.size(), quelt::dfu::OTA_DESC_LEN);
    EXPECT_EQ(descriptor.data(), image.bytes().data());
}

}  // namespace
