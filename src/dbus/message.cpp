/*
 * Renders errors and signal match rules as text, and checks a rule's fields against the name
 * grammar before the rule is used.
 */
#include "dbus/message.h"

#include "dbus/names.h"

namespace quelt::dbus {

namespace {

// A match rule value in single quotes; a quote inside closes the quotes, adds
// an escaped quote and reopens them, the one escape the rule grammar has.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::string to_string(const Error& error) {
    // An Error with name "a.b.C" and message "gone" gives "a.b.C: gone"; with an empty message it
    // gives "a.b.C".
    return error.message.empty() ? error.name : error.name + ": " + error.message;
}

std::string MatchRule::to_string() const {
    // The rule always begins with the signal type, and each field is appended only when set, in
    // this fixed order, so a rule with sender "org.x.Y" and member "Changed" gives
    // "type='signal',sender='org.x.Y',member='Changed'".
    std::string rule = "type='signal'";
    auto add = [&rule](std::string_view key, std::string_view value) {
        rule += ',';
        rule += key;
        rule += '=';
        rule += quoted(value);
    };
    if (!sender.empty()) add("sender", sender);
    if (path) add("path", path->str());
    if (path_namespace) add("path_namespace", path_namespace->str());
    if (!interface.empty()) add("interface", interface);
    if (!member.empty()) add("member", member);
    if (arg0) add("arg0", *arg0);
    return rule;
}

std::optional<std::string> MatchRule::invalid_reason() const {
    // Empty fields are skipped because they match everything; the first failing field is the one
    // reported.
    if (!sender.empty() && !is_valid_bus_name(sender)) return "invalid bus name: '" + sender + "'";
    if (!interface.empty() && !is_valid_interface_name(interface)) return "invalid interface name: '" + interface + "'";
    if (!member.empty() && !is_valid_member_name(member)) return "invalid member name: '" + member + "'";
    if (arg0 && !is_valid_string(*arg0)) return std::string("arg0 is not a valid D-Bus string");
    // Setting both is rejected even when each path is valid on its own.
    if (path && path_namespace) return std::string("a match rule takes either path or path_namespace");
    return std::nullopt;
}

}  // namespace quelt::dbus
