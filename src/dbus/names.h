#pragma once
// Grammar checks for the names a D-Bus message header carries.
//
// libdbus aborts the whole process when it is handed an invalid object path,
// interface, member, bus or error name, a malformed signature or a string that
// is not UTF-8. Anything that comes from outside (a peripheral id from Python,
// a name read from the bus) is checked with these before a message is built.
// Pure functions; any thread.

#include <string_view>

namespace quelt::dbus {

// "/" or "/" followed by elements of [A-Za-z0-9_]+ separated by single "/",
// with no trailing "/".
bool is_valid_object_path(std::string_view text) noexcept;

// Two or more elements of [A-Za-z_][A-Za-z0-9_]* separated by ".", at most 255
// characters. Error names follow the same grammar.
bool is_valid_interface_name(std::string_view text) noexcept;
bool is_valid_error_name(std::string_view text) noexcept;

// One element of [A-Za-z_][A-Za-z0-9_]*, at most 255 characters.
bool is_valid_member_name(std::string_view text) noexcept;

// A unique name (":" then two or more elements of [A-Za-z0-9_-]+) or a
// well-known name (two or more elements of [A-Za-z_-][A-Za-z0-9_-]*), at most
// 255 characters.
bool is_valid_bus_name(std::string_view text) noexcept;
// True for a valid unique name (one the bus gives a connection, ":1.42").
bool is_unique_bus_name(std::string_view text) noexcept;

// Valid UTF-8 without NUL characters: what a D-Bus string may hold.
bool is_valid_string(std::string_view text) noexcept;

// A complete, single type of the D-Bus type grammar ("a{sv}", "ay", "(ii)").
bool is_single_complete_signature(std::string_view text) noexcept;

}  // namespace quelt::dbus
