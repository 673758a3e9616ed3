// The D-Bus layer's checks that stand between outside text and libdbus (which
// aborts the process on an invalid name), and the type checks of its values.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbus/connection.h"
#include "dbus/message.h"
#include "dbus/names.h"
#include "dbus/object_path.h"
#include "dbus/value.h"

namespace {

using namespace quelt::dbus;

TEST(DbusNames, GrammarOfPathsAndNames) {
    // Each case pairs a check function with a text and the verdict expected for it.
    struct Case {
        bool (*check)(std::string_view);
        std::string text;
        bool valid;
    };
    // The table covers edge cases for each rule. For paths: a trailing or doubled slash, a colon,
    // non-ASCII bytes, and an embedded NUL kept by the explicit-length constructor. For names: an
    // element starting with a digit, a hyphen (allowed in bus names but not in interfaces), a
    // 256-character interface over the 255 limit, and a unique name needing two elements. For
    // signatures: a variant as dict key, a bare dict entry, an empty struct, and 33 nested arrays
    // over the limit of 32.
    const std::vector<Case> cases = {
        {is_valid_object_path, "/", true},
        {is_valid_object_path, "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", true},
        {is_valid_object_path, "", false},
        {is_valid_object_path, "org/bluez", false},
        {is_valid_object_path, "/org/bluez/", false},
        {is_valid_object_path, "/org//bluez", false},
        {is_valid_object_path, "/org/bluez/hci0/dev_AA:BB:CC:DD:EE:FF", false},
        {is_valid_object_path, "/org/bl\xc3\xa9z", false},
        {is_valid_object_path, std::string("/org/b\0z", 8), false},
        {is_valid_interface_name, "org.bluez.Device1", true},
        {is_valid_interface_name, "_a._b", true},
        {is_valid_interface_name, "bluez", false},
        {is_valid_interface_name, "org..bluez", false},
        {is_valid_interface_name, "org.1bluez", false},
        {is_valid_interface_name, "org.bluez.", false},
        {is_valid_interface_name, "org.blu-ez", false},
        {is_valid_interface_name, "a." + std::string(254, 'b'), false},
        {is_valid_member_name, "Connect", true},
        {is_valid_member_name, "Get_2", true},
        {is_valid_member_name, "", false},
        {is_valid_member_name, "2Get", false},
        {is_valid_member_name, "Bad-Member", false},
        {is_valid_member_name, "org.Get", false},
        {is_valid_bus_name, "org.bluez", true},
        {is_valid_bus_name, "org.blu-ez", true},
        {is_valid_bus_name, ":1.42", true},
        {is_valid_bus_name, ":1.2-3", true},
        {is_valid_bus_name, "org", false},
        {is_valid_bus_name, "org.1bluez", false},
        {is_valid_bus_name, ":1", false},
        {is_valid_bus_name, "not a name", false},
        {is_unique_bus_name, ":1.42", true},
        {is_unique_bus_name, "org.bluez", false},
        {is_valid_string, "caf\xc3\xa9", true},
        {is_valid_string, "caf\xc3", false},
        {is_valid_string, "\xed\xa0\x80", false},  // a surrogate
        {is_valid_string, std::string("a\0b", 3), false},
        {is_single_complete_signature, "a{oa{sa{sv}}}", true},
        {is_single_complete_signature, "a{qv}", true},
        {is_single_complete_signature, "(ay)", true},
        {is_single_complete_signature, "ss", false},
        {is_single_complete_signature, "a", false},
        {is_single_complete_signature, "a{vs}", false},
        {is_single_complete_signature, "{sv}", false},
        {is_single_complete_signature, "()", false},
        {is_single_complete_signature, std::string(33, 'a') + "y", false},
    };
    // The text is printed in quotes so an empty or odd case stays visible when it fails.
    for (const Case& c : cases) EXPECT_EQ(c.check(c.text), c.valid) << "'" << c.text << "'";
}

TEST(DbusNames, ObjectPathsAreOnlyMadeFromValidText) {
    // parse gives an empty result on invalid text, while checked throws std::invalid_argument.
    EXPECT_FALSE(ObjectPath::parse("/org/bluez/hci0/dev_AA:BB"));
    EXPECT_THROW(ObjectPath::checked("no/slash"), std::invalid_argument);
    const ObjectPath adapter = ObjectPath::checked("/org/bluez/hci0");
    // join appends exactly one element. It refuses text that is not one valid element: a slash, a
    // colon or empty text.
    EXPECT_EQ(adapter.join("dev_AA_BB")->str(), "/org/bluez/hci0/dev_AA_BB");
    EXPECT_FALSE(adapter.join("dev/AA"));
    EXPECT_FALSE(adapter.join("dev:AA"));
    EXPECT_FALSE(adapter.join(""));
    // A default ObjectPath acts as the root, so joining gives /org and every path counts as within
    // it.
    EXPECT_EQ(ObjectPath().join("org")->str(), "/org");
    EXPECT_TRUE(ObjectPath::checked("/org/bluez/hci0/dev_1").is_within(adapter));
    EXPECT_TRUE(adapter.is_within(adapter));
    // is_within compares whole elements, so hci01 is not under hci0 even though its text starts
    // the same way.
    EXPECT_FALSE(ObjectPath::checked("/org/bluez/hci01").is_within(adapter));
    EXPECT_TRUE(adapter.is_within(ObjectPath()));
}

TEST(DbusValues, BuildersRefuseWhatLibdbusWouldAbortOn) {
    // Builders throw at build time on each of these: text that is_valid_string rejects, a broken
    // signature, an element not matching the declared array type, a variant as dict key, a value
    // that is not a variant under v, and an empty struct.
    EXPECT_THROW(Value::string("caf\xc3"), std::invalid_argument);
    EXPECT_THROW(Value::string(std::string("a\0b", 3)), std::invalid_argument);
    EXPECT_THROW(Value::strings({"ok", "\xff"}), std::invalid_argument);
    EXPECT_THROW(Value::signature("a{"), std::invalid_argument);
    EXPECT_THROW(Value::array("s", {Value::uint32(1)}), std::invalid_argument);
    EXPECT_THROW(Value::dict("v", "s", {}), std::invalid_argument);
    EXPECT_THROW(Value::dict("s", "v", {DictEntry{Value::string("k"), Value::string("not a variant")}}),
                 std::invalid_argument);
    EXPECT_THROW(Value::structure({}), std::invalid_argument);
    // ay has one form whichever way it is built.
    EXPECT_EQ(Value::array("y", {Value::byte(1), Value::byte(2)}), Value::bytes({1, 2}));
}

TEST(DbusValues, EveryReadChecksTheTypeFirst) {
    // Each value is paired with the signature it must report.
    struct Case {
        Value value;
        std::string signature;
    };
    const std::vector<Case> cases = {
        {Value::byte(7), "y"},
        {Value::boolean(true), "b"},
        {Value::int16(-3), "n"},
        {Value::uint16(3), "q"},
        {Value::int32(-3), "i"},
        {Value::uint32(3), "u"},
        {Value::string("s"), "s"},
        {Value::object_path(ObjectPath::checked("/a")), "o"},
        {Value::bytes({1}), "ay"},
        {Value::strings({"a"}), "as"},
        {Value::object_paths({ObjectPath::checked("/a")}), "ao"},
        {Value::variant(Value::uint32(1)), "v"},
        {Value::property_map({{"k", Value::uint32(1)}}), "a{sv}"},
        {Value::u16_value_map({{1, Value::bytes({1})}}), "a{qv}"},
    };
    for (const Case& c : cases) {
        const Value& v = c.value;
        EXPECT_EQ(v.signature(), c.signature);
        // Exactly one typed read answers: the one of the value's own type.
        const std::vector<std::pair<std::string, bool>> answers = {
            {"y", v.as_byte().has_value()},
            {"b", v.as_bool().has_value()},
            {"n", v.as_int16().has_value()},
            {"q", v.as_uint16().has_value()},
            {"i", v.as_int32().has_value()},
            {"u", v.as_uint32().has_value()},
            {"s", v.as_string() != nullptr},
            {"o", v.as_object_path() != nullptr},
            {"ay", v.as_bytes() != nullptr},
            {"as", v.as_strings().has_value()},
            {"ao", v.as_object_paths().has_value()},
            {"v", v.as_variant() != nullptr},
            {"a{sv}", v.as_property_map().has_value()},
            {"a{qv}", v.as_u16_value_map().has_value()},
            {"a{sa{sv}}", v.as_interface_map().has_value()},
            {"a{oa{sa{sv}}}", v.as_managed_objects().has_value()},
        };
        // Every value is tried with every read, 14 values against 16 reads. Only the read whose
        // signature matches may answer, so for example a uint32 never reads as int32, and a{sv}
        // never reads as a{qv}.
        for (const auto& [signature, answered] : answers) {
            EXPECT_EQ(answered, signature == c.signature) << "reading " << c.signature << " as " << signature;
        }
    }
}

TEST(DbusMessages, MatchRuleTextQuotesItsValues) {
    MatchRule rule;
    rule.sender = "org.bluez";
    rule.path_namespace = ObjectPath::checked("/org/bluez");
    rule.interface = "org.freedesktop.DBus.Properties";
    rule.member = "PropertiesChanged";
    rule.arg0 = "it's";
    // Each value is single-quoted. A quote inside a value is written as close quote, escaped
    // quote, reopen, as arg0 shows, and the text starts with type='signal'.
    EXPECT_EQ(rule.to_string(),
              "type='signal',sender='org.bluez',path_namespace='/org/bluez',"
              "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='it'\\''s'");
    // invalid_reason is empty for a valid rule and set as soon as a field breaks the name grammar.
    EXPECT_FALSE(rule.invalid_reason());
    rule.member = "Bad-Member";
    EXPECT_TRUE(rule.invalid_reason());
}

TEST(DbusMessages, RepliesAreTrustedOnlyFromTheOwner) {
    struct Case {
        Message::Type type;
        std::string sender;
        std::string expected_owner;
        bool trusted;
    };
    // A reply is accepted from the expected owner, and an error is also accepted from the daemon
    // or with no sender at all. A method return is refused from the daemon, from another unique
    // name, and when the expected owner is empty.
    const std::vector<Case> cases = {
        {Message::Type::MethodReturn, ":1.5", ":1.5", true},
        {Message::Type::Error, ":1.5", ":1.5", true},
        {Message::Type::MethodReturn, ":1.6", ":1.5", false},
        {Message::Type::Error, ":1.6", ":1.5", false},
        {Message::Type::MethodReturn, "", "", false},           // the name had no owner
        {Message::Type::Error, "org.freedesktop.DBus", ":1.5", true},  // the daemon's own errors
        {Message::Type::MethodReturn, "org.freedesktop.DBus", ":1.5", false},
        {Message::Type::Error, "", ":1.5", true},  // made up by libdbus: time-out, disconnect
    };
    for (const Case& c : cases) {
        Message reply;
        reply.type = c.type;
        reply.sender = c.sender;
        // Each reply gets only a type and a sender, the two fields the cases vary.
        EXPECT_EQ(reply_from_expected_sender(reply, c.expected_owner), c.trusted)
            << "sender '" << c.sender << "', owner '" << c.expected_owner << "'";
    }
}

}  // namespace
