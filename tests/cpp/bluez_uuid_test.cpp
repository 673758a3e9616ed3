/*
 * Tests Uuid::parse against the text forms it accepts and the ones it refuses. Hyphenated,
 * upper-case, bare 32-digit, braced and urn:uuid forms are accepted, with the prefix matched
 * without regard to case. Every accepted form must print through to_string as the same lower-case
 * hyphenated text.
 */
#include "bluez/uuid.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using quelt::bluez::Uuid;

// BlueZ compares filter UUIDs as texts: every accepted form must come out lower-case hyphenated.
TEST(BluezUuid, AcceptedFormsGiveTheLowerCaseHyphenatedText) {
    const std::string want = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";
    for (const char* text : {
             "0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
             "0D740001-D26F-4DBB-95E8-A4F5C55C57A9",
             "0d740001d26f4dbb95e8a4f5c55c57a9",
             "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}",
             "urn:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
             "URN:UUID:0D740001-D26F-4DBB-95E8-A4F5C55C57A9",
         }) {
        std::optional<Uuid> uuid = Uuid::parse(text);
        ASSERT_TRUE(uuid.has_value()) << text;
        EXPECT_EQ(uuid->to_string(), want) << text;
    }
}

TEST(BluezUuid, RefusesTextsThatAreNoUuid) {
    // The urn prefix is only taken with the hyphenated form, and a short form such as 0x180f is
    // refused rather than expanded.
    for (const char* text : {
             "",
             "not-a-uuid",
             "0d740001-d26f-4dbb-95e8-a4f5c55c57a",     // one digit short
             "0d740001-d26f-4dbb-95e8-a4f5c55c57a9a",   // one digit long
             "0d740001-d26f-4dbb-95e8a-4f5c55c57a9",    // hyphen misplaced
             "0d740001-d26f-4dbb-95e8-a4f5c55c57ag",    // not hex
             "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9",   // unbalanced brace
             "urn:uuid:0d740001d26f4dbb95e8a4f5c55c57a9",
             "0x180f",
         }) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

}  // namespace
