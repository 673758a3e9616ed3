// The BLE link's pure rules: advertised status of both headset families,
// display names, peripheral id texts, write chunks and the record text forms.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ble/advertisement.h"
#include "ble/connection.h"
#include "ble/peripheral_id.h"
#include "ble/records.h"
#include "ble/uuids.h"
#include "ble/write_chunks.h"

namespace quelt::ble {
// Readable failures.
void PrintTo(const AdvertisedStatus& s, std::ostream* os) {
    *os << "{battery " << int(s.battery_level) << ", pairing " << s.is_in_pairing_mode << ", none "
        << s.no_manufacturer_data << "}";
}
}  // namespace quelt::ble

namespace {

using namespace quelt::ble;
using quelt::bluez::ManufacturerData;
using quelt::bluez::Uuid;

// The two company identifiers looked up in the manufacturer data. When both are present, the
// PRIMARY entry is used, as the "primary company wins" case shows.
constexpr std::uint16_t PRIMARY = 0x4C48;
constexpr std::uint16_t SECONDARY = 0x484C;

// The krvn layout needs at least two bytes: byte 0 is the battery level, and byte 1 equal to 1
// means pairing mode. The yelmo layout needs eight bytes: byte 6 is the battery, and byte 7 equal
// to 1 means pairing. With both marks, krvn is tried first. With a family mark but no known
// company, no_manufacturer_data is set. Without any mark, everything stays zero.
TEST(BleAdvertisement, ManufacturerDataLayouts) {
    struct Case {
        const char* name;
        FamilyMarks marks;
        ManufacturerData data;
        AdvertisedStatus want;
    };
    const FamilyMarks krvn{true, false};
    const FamilyMarks yelmo{false, true};
    const FamilyMarks both{true, true};
    const FamilyMarks none{false, false};
    const std::vector<Case> cases = {
        {"krvn, secondary company", krvn, {{SECONDARY, {0x57, 1}}}, {87, true, false}},
        {"krvn, primary company", krvn, {{PRIMARY, {0x50, 0}}}, {80, false, false}},
        {"primary company wins", krvn, {{PRIMARY, {10, 0}}, {SECONDARY, {20, 1}}}, {10, false, false}},
        {"krvn, one byte", krvn, {{PRIMARY, {57}}}, {0, false, false}},
        {"krvn, pairing byte 2", krvn, {{PRIMARY, {0x57, 2}}}, {87, false, false}},
        {"yelmo, 7 bytes", yelmo, {{PRIMARY, {0, 0, 0, 0, 0, 0, 60}}}, {0, false, false}},
        {"yelmo, 8 bytes", yelmo, {{SECONDARY, {0, 0, 0, 0, 0, 0, 60, 1}}}, {60, true, false}},
        {"yelmo, pairing byte 2", yelmo, {{PRIMARY, {0, 0, 0, 0, 0, 0, 60, 2}}}, {60, false, false}},
        {"yelmo layout ignored for krvn bytes", yelmo, {{PRIMARY, {57, 1}}}, {0, false, false}},
        {"both marks, short data: krvn layout", both, {{PRIMARY, {57, 1}}}, {57, true, false}},
        {"both marks, 8 bytes: krvn layout first", both, {{PRIMARY, {9, 1, 0, 0, 0, 0, 60, 0}}}, {9, true, false}},
        {"family, empty map", krvn, {}, {0, false, true}},
        {"family, other company only", yelmo, {{0x004C, {1, 2, 3, 4, 5, 6, 7, 1}}}, {0, false, true}},
        {"no family mark", none, {{PRIMARY, {57, 1}}}, {0, false, false}},
    };
    // The case name is streamed so that a failure names its row.
    for (const Case& c : cases) EXPECT_EQ(advertised_status(c.marks, c.data), c.want) << c.name;
}

// Each mark is set by its own UUID's presence in the advertised list, independent of the other
// services and of their order.
TEST(BleAdvertisement, FamilyMarksFromAdvertisedServices) {
    const Uuid battery = *Uuid::parse("0000180f-0000-1000-8000-00805f9b34fb");
    struct Case {
        std::vector<Uuid> services;
        bool krvn;
        bool yelmo;
    };
    for (const Case& c : std::vector<Case>{
             {{}, false, false},
             {{battery}, false, false},
             {{battery, KRVN_FAMILY_MARK()}, true, false},
             {{YELMO_FAMILY_MARK()}, false, true},
             {{YELMO_FAMILY_MARK(), KRVN_FAMILY_MARK()}, true, true},
         }) {
        FamilyMarks marks = family_marks(c.services);
        EXPECT_EQ(marks.is_krvn, c.krvn);
        EXPECT_EQ(marks.is_yelmo, c.yelmo);
    }
}

// With no name, or with "N/A", the fallback uses the last five characters of the id after every
// ':' is removed. For example, "12:34:56" becomes "123456" and then "23456". Fewer than five
// characters left gives "N/A".
TEST(BleAdvertisement, DisplayNameRule) {
    struct Case {
        const char* id;
        std::optional<std::string> local_name;
        const char* want;
    };
    for (const Case& c : std::vector<Case>{
             {"hci0/dev_12_34_56_78_9A_DE", std::nullopt, "Tamrix [EEG-9A_DE]"},
             {"hci0/dev_12_34_56_78_9A_DE", std::string("Headset"), "Headset"},
             {"hci0/dev_12_34_56_78_9A_DE", std::string("N/A"), "Tamrix [EEG-9A_DE]"},
             {"a:b:c:d", std::nullopt, "N/A"},      // four characters without ':'
             {"a:b:c:d:e", std::nullopt, "Tamrix [EEG-abcde]"},
             {"12:34:56", std::nullopt, "Tamrix [EEG-23456]"},
             {"", std::string(""), ""},             // an empty advertised name stays
         }) {
        EXPECT_EQ(display_name(c.id, c.local_name), c.want) << c.id;
    }
}

// The text is appended to "/org/bluez/" and must form a D-Bus object path. Each element must be
// non-empty and hold only ASCII letters, digits and '_', so '-', ' ', ':', '.' and non-ASCII bytes
// are all rejected.
TEST(BlePeripheralId, TextsAreCheckedAgainstTheObjectPathGrammar) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{
             {"hci0/dev_12_34_56_78_9A_BC", true},
             {"hci0", true},
             {"", false},                        // "/org/bluez/" ends with '/'
             {"hci0/", false},
             {"hci0//dev", false},
             {"hci0/dev-12", false},
             {"hci0/dev 12", false},
             {"hci0/dev_12:34", false},
             {"../x", false},
             {"hci0/dev\xc3\xa9", false},
         }) {
        std::optional<quelt::bluez::PeripheralId> id = peripheral_id_from_text(c.text);
        EXPECT_EQ(id.has_value(), c.valid) << c.text;
        if (id) {
            // A valid text must round-trip unchanged through the id.
            EXPECT_EQ(peripheral_id_text(*id), c.text);
        }
    }
    // The debug form shows the full object path in quotes.
    EXPECT_EQ(peripheral_id_debug("hci0/dev_1"), "PeripheralId(\"/org/bluez/hci0/dev_1\")");
    // Quotes and newlines inside the path are escaped in the debug form.
    EXPECT_EQ(peripheral_id_debug("a\"b\n"), "PeripheralId(\"/org/bluez/a\\\"b\\n\")");
}

// A frame is cut into 20-byte chunks in order, with the remainder last. An empty frame yields no
// chunks at all.
TEST(BleWriteChunks, FramesAreCutIntoTwentyByteChunks) {
    EXPECT_EQ(WRITE_CHUNK_SIZE, 20u);
    struct Case {
        std::size_t frame_size;
        std::vector<std::size_t> chunk_sizes;
    };
    for (const Case& c : std::vector<Case>{
             {45, {20, 20, 5}},
             {20, {20}},
             {21, {20, 1}},
             {1, {1}},
             {0, {}},
         }) {
        std::vector<std::uint8_t> frame(c.frame_size);
        // Each byte holds its own index, so rejoining the chunks in a wrong order or with overlap
        // fails the comparison.
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
        std::vector<std::size_t> sizes;
        std::vector<std::uint8_t> joined;
        for (auto chunk : write_chunks(frame)) {
            sizes.push_back(chunk.size());
            joined.insert(joined.end(), chunk.begin(), chunk.end());
        }
        EXPECT_EQ(sizes, c.chunk_sizes) << c.frame_size;
        EXPECT_EQ(joined, frame) << c.frame_size;
    }
}

// debug_string quotes every field and escapes inner quotes. debug_optional prints "None" or "Some"
// around the quoted text. hex_list writes two lowercase digits per byte.
TEST(BleRecords, TextForms) {
    BLEDeviceInfo info{"Maker", "M1", "", "rev \"B\"", "1.2"};
    EXPECT_EQ(debug_string(info),
              "BLEDeviceInfo { manufacturer: \"Maker\", model: \"M1\", serial: \"\", hardware: \"rev \\\"B\\\"\", "
              "firmware: \"1.2\" }");
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::string("Tamrix")), "Some(\"Tamrix\")");
    const std::vector<std::uint8_t> bytes{1, 2, 171, 255};
    EXPECT_EQ(decimal_list(bytes), "[1, 2, 171, 255]");
    EXPECT_EQ(hex_list(bytes), "[01, 02, ab, ff]");
    EXPECT_EQ(decimal_list({}), "[]");
}

// A truncated but valid prefix becomes one replacement. Each byte that can neither start nor
// continue a sequence at that point becomes its own replacement.
TEST(BleRecords, Utf8LossyReplacesEachIllFormedSequence) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string want;
    };
    // The UTF-8 bytes of the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    for (const Case& c : std::vector<Case>{
             {{'a', 'b'}, "ab"},
             {{0xC3, 0xA9}, "\xC3\xA9"},
             {{'a', 0xFF, 'b'}, "a" + R + "b"},
             {{0xE2, 0x82, 'A'}, R + "A"},          // truncated sequence: one replacement
             {{0xE2, 0x82}, R},                     // truncated at the end
             {{0xC0, 0x80}, R + R},                 // overlong: two bytes that start nothing
             {{0xED, 0xA0, 0x80}, R + R + R},       // surrogate
             {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
             {{0x80}, R},
         }) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.want);
    }
}

}  // namespace
