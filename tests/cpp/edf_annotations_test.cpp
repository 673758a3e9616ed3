/*
 * Checks how AnnotationList turns queued annotations into the fixed-size TAL block of each EDF
 * data record. It covers the time-keeping TAL that opens every block, the onset, duration and text
 * encoding, the argument checks of add, and what happens when annotations exceed the block. The
 * block helper mimics the writer: build_block fills a buffer, its deferred log is emitted, and
 * drop_written removes what was placed. pending_count and written_count then show what remains for
 * the next record, and log records are read back from the writer's target.
 */
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "edf/annotations.h"
#include "log_capture.h"

namespace {

using namespace quelt::edf;
using namespace std::string_literals;
using quelt::test::LogCapture;

constexpr std::string_view kEdfWriterTarget = "quelt_sdk::edf::writer";
constexpr double kAnnotationInf = std::numeric_limits<double>::infinity();

// Builds the block of the record after `records` records, drops what it
// placed (as the writer does once the record is written), and returns the
// block's bytes.
std::string block(AnnotationList& list, std::uint64_t records) {
    // Prefilled with 0x55, so any byte build_block leaves unwritten shows up, since every expected
    // block ends in zero fill.
    std::array<char, TAL_BLOCK_BYTES> bytes{};
    bytes.fill('\x55');  // every byte must be written
    DeferredLog log(kEdfWriterTarget);
    // placed counts the annotations written into this block. Dropping exactly that many keeps
    // deferred ones queued for the next call.
    const std::size_t placed = list.build_block(records, 10'000'000, 0, bytes.data(), log).placed;
    log.emit();
    list.drop_written(placed);
    return std::string(bytes.data(), bytes.size());
}

// An expected block is its TALs followed by zero bytes up to TAL_BLOCK_BYTES.
std::string zero_filled(std::string tals) {
    tals.resize(TAL_BLOCK_BYTES, '\0');
    return tals;
}

// A TAL without duration: "+onset", 0x14, the text, 0x14, then a 0 byte. The s suffix keeps the
// trailing NUL in the string.
std::string tal(const std::string& onset, const std::string& text) { return "+" + onset + "\x14" + text + "\x14\0"s; }

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The empty-text TAL that gives the record's start time, 5 bytes for record 0: "+0", 0x14, 0x14,
// 0.
std::string timekeeping(int record) { return "+" + std::to_string(record) + "\x14\x14\0"s; }

TEST(EdfAnnotations, TimekeepingTalOpensEveryBlock) {
    AnnotationList list;
    EXPECT_EQ(block(list, 0), zero_filled("+0\x14\x14\0"s));
    EXPECT_EQ(block(list, 1), zero_filled("+1\x14\x14\0"s));
    EXPECT_EQ(block(list, 3600), zero_filled("+3600\x14\x14\0"s));
}

TEST(EdfAnnotations, TalsCarryOnsetDurationAndText) {
    struct Case {
        double onset;
        std::optional<double> duration;
        std::string description;
        std::string tal;
    };
    // A duration follows the onset after 0x15. Numbers are written without trailing zeros (0.0 as
    // "0") and 1e-7 in full, not in exponent form.
    const std::vector<Case> cases = {
        {12.048, std::nullopt, "trigger_on:0x3", "+12.048\x14trigger_on:0x3\x14\0"s},
        {10.2, 2.5, "task_block", "+10.2\x15" "2.5\x14task_block\x14\0"s},
        {5.5, 0.0, "x", "+5.5\x15" "0\x14x\x14\0"s},
        {0.0, std::nullopt, "start", "+0\x14start\x14\0"s},
        {0.0000001, std::nullopt, "tick", "+0.0000001\x14tick\x14\0"s},
        // Control bytes would end or split the TAL: they are written as spaces.
        {1.0, std::nullopt, "a\0b\x14" "c\x15" "d\ne"s, "+1\x14" "a b c d e\x14\0"s},
        {1.0, std::nullopt, std::string(100, 'a'), "+1\x14" + std::string(40, 'a') + "\x14\0"s},
        // 20 three-byte characters: 13 whole ones (39 bytes) fit in 40.
        {1.0, std::nullopt, repeat("\xE7\x8E\x8B", 20), "+1\x14" + repeat("\xE7\x8E\x8B", 13) + "\x14\0"s},
    };
    for (const auto& c : cases) {
        AnnotationList list;
        ASSERT_TRUE(list.add(c.onset, c.duration, c.description));
        // The description is kept as given. Control bytes become spaces and the text is cut to 40
        // bytes only in the block.
        EXPECT_EQ(list.pending().front().description, c.description);  // stored unchanged
        EXPECT_EQ(block(list, 12), zero_filled(timekeeping(12) + c.tal)) << c.description;
        // Each case's single annotation fits, so nothing is left pending.
        EXPECT_EQ(list.pending_count(), 0u);
    }
}

TEST(EdfAnnotations, AddRefusesBadArgumentsWithTheirTexts) {
    struct Case {
        double onset;
        std::optional<double> duration;
        std::string description;
        std::string error;  // empty: accepted
    };
    // The onset is checked first, so (-1, -1, "") reports the onset.
    const std::vector<Case> cases = {
        {-0.001, std::nullopt, "x", "Invalid file format: Annotation onset cannot be negative"},
        {1.0, -1.0, "x", "Invalid file format: Annotation duration cannot be negative"},
        {-1.0, -1.0, "", "Invalid file format: Annotation onset cannot be negative"},
        // A NaN or infinite time would be written as 0 or as a saturated number.
        {std::nan(""), std::nullopt, "x", "Invalid file format: Annotation onset must be a finite number"},
        {kAnnotationInf, std::nullopt, "x", "Invalid file format: Annotation onset must be a finite number"},
        {-kAnnotationInf, -1.0, "x", "Invalid file format: Annotation onset must be a finite number"},
        {1.0, std::nan(""), "x", "Invalid file format: Annotation duration must be a finite number"},
        {1.0, kAnnotationInf, "x", "Invalid file format: Annotation duration must be a finite number"},
        {1.0, -kAnnotationInf, "", "Invalid file format: Annotation duration must be a finite number"},
        {1.0, std::nullopt, "", "Invalid file format: Annotation description cannot be empty"},
        {1.0, std::nullopt, std::string(513, 'a'),
         "Invalid file format: Annotation description too long (max 512 characters)"},
        {1.0, std::nullopt, std::string(512, 'a'), ""},
        {0.0, 0.0, "x", ""},
    };
    for (const auto& c : cases) {
        AnnotationList list;
        const auto result = list.add(c.onset, c.duration, c.description);
        if (c.error.empty()) {
            EXPECT_TRUE(result);
            EXPECT_EQ(list.pending_count(), 1u);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.error);
            EXPECT_EQ(list.pending_count(), 0u);
        }
    }
    AnnotationList list;
    ASSERT_TRUE(list.add(5.5, std::nullopt, "s"));
    // 5.5 s is stored as 55'000'000, i.e. 10'000'000 units per second; a missing duration is
    // stored as -1.
    EXPECT_EQ(list.pending().front().onset, 55'000'000);
    EXPECT_EQ(list.pending().front().duration, -1);
}

TEST(EdfAnnotations, AnnotationsThatDoNotFitWaitForTheNextRecordInOrder) {
    LogCapture capture;
    AnnotationList list;
    // Five 30-byte texts at onset 12.048, each making a 40-byte TAL (7 + 1 + 30 + 1 + 1). After
    // the 6-byte time-keeping TAL and two whole TALs, 34 bytes remain. The third TAL's fixed part
    // takes 10 of them and leaves 24 for text.
    for (char c = 'a'; c < 'f'; ++c) ASSERT_TRUE(list.add(12.048, std::nullopt, std::string(30, c)));
    capture.clear();
    // Not zero_filled: the three TALs use all 120 bytes.
    const std::string first = block(list, 12);
    EXPECT_EQ(first, timekeeping(12) + tal("12.048", std::string(30, 'a')) + tal("12.048", std::string(30, 'b')) +
                         tal("12.048", std::string(24, 'c')));
    EXPECT_EQ(capture.messages(kEdfWriterTarget),
              (std::vector<std::string>{
                  "TAL generation: record=12, channel=0, annotations=5, written_idx=0, pending=5",
                  "TAL capacity exceeded at record 12 ch 0: deferring 2 annotations (TAL used 120/120 bytes)",
                  "TAL written: record=12, contiguous_written=3, skipped=2, new_written_index=3",
              }));
    // Written annotations are gone from memory; the deferred two open record 13.
    EXPECT_EQ(list.pending_count(), 2u);
    // written_count keeps counting across blocks: 3 now, 5 after record 13.
    EXPECT_EQ(list.written_count(), 3u);
    EXPECT_EQ(block(list, 13), zero_filled(timekeeping(13) + tal("12.048", std::string(30, 'd')) +
                                           tal("12.048", std::string(30, 'e'))));
    EXPECT_EQ(list.pending_count(), 0u);
    EXPECT_EQ(list.written_count(), 5u);
}

TEST(EdfAnnotations, AnnotationWhoseTextWouldBeEmptyIsDeferredNotWrittenBlank) {
    LogCapture capture;
    AnnotationList list;
    // Time-keeping (5 bytes) + 45 + 45 + 18 = 113 bytes used: the next TAL with
    // onset "1" fits by its fixed part, but leaves 2 bytes for its text.
    ASSERT_TRUE(list.add(1.0, std::nullopt, std::string(40, 'a')));
    ASSERT_TRUE(list.add(1.0, std::nullopt, std::string(40, 'b')));
    ASSERT_TRUE(list.add(1.0, std::nullopt, std::string(13, 'c')));
    // Only 2 bytes remain for text, and this 3-byte character cannot be cut, so the annotation
    // waits instead of being written with empty text.
    ASSERT_TRUE(list.add(1.0, std::nullopt, "\xE7\x8E\x8B"));  // one 3-byte character
    ASSERT_TRUE(list.add(1.0, std::nullopt, "z"));              // would fit, but keeps its place
    // Drops the records of the adds, so index 1 below is this block's capacity record.
    capture.clear();
    const std::string first = block(list, 0);
    EXPECT_EQ(first, zero_filled(timekeeping(0) + tal("1", std::string(40, 'a')) + tal("1", std::string(40, 'b')) +
                                 tal("1", std::string(13, 'c'))));
    EXPECT_EQ(capture.messages(kEdfWriterTarget)[1],
              "TAL capacity exceeded at record 0 ch 0: deferring 2 annotations (TAL used 113/120 bytes)");
    // Both deferred annotations open the next block in their original order.
    EXPECT_EQ(block(list, 1), zero_filled(timekeeping(1) + tal("1", "\xE7\x8E\x8B") + tal("1", "z")));
}

}  // namespace
