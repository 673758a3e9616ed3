#pragma once
// What goes over the bus, as plain values: a method call to send, a message
// received (reply, error or signal), the error of a failed call, and a match
// rule. No libdbus type appears here, so these cross threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbus/object_path.h"
#include "dbus/value.h"

namespace quelt::dbus {

// Names of errors this layer reports itself (besides those a peer or the bus sends).
// The call's arguments or names do not follow the D-Bus grammar; nothing was sent.
inline constexpr const char* ERROR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
// No reply within the call's time-out.
inline constexpr const char* ERROR_NO_REPLY = "org.freedesktop.DBus.Error.NoReply";
// The connection is closed or was lost.
inline constexpr const char* ERROR_DISCONNECTED = "org.freedesktop.DBus.Error.Disconnected";
// The destination's well-known name has no owner.
inline constexpr const char* ERROR_NAME_HAS_NO_OWNER = "org.freedesktop.DBus.Error.NameHasNoOwner";
// A reply came from a connection other than the one that owned the destination's name.
inline constexpr const char* ERROR_UNEXPECTED_SENDER = "quelt.dbus.Error.UnexpectedSender";
// libdbus could not allocate or build the message.
inline constexpr const char* ERROR_NO_MEMORY = "org.freedesktop.DBus.Error.NoMemory";

// A failed call: the D-Bus error name and its message text.
struct Error {
    std::string name;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

// "<name>: <message>" (just the name when the message is empty).
std::string to_string(const Error& error);

// A method call to send. The path is valid by construction; the names are
// checked by Connection::call before anything is built.
struct MethodCall {
    std::string destination;
    ObjectPath path;
    std::string interface;
    std::string member;
    std::vector<Value> args;
};

// A message received from the bus, fully decoded.
struct Message {
    enum class Type { MethodCall, MethodReturn, Error, Signal, Other };

    Type type = Type::Other;
    std::string sender;       // unique name of the sending connection ("" for local messages)
    std::string destination;
    std::string path;         // "" when absent
    std::string interface;    // "" when absent
    std::string member;       // "" when absent
    std::string error_name;   // Type::Error only
    std::string signature;    // of all arguments together
    std::uint32_t serial = 0;
    std::uint32_t reply_serial = 0;
    std::vector<Value> args;

    // The argument at `index`, or null when there are fewer.
    const Value* arg(std::size_t index) const { return index < args.size() ? &args[index] : nullptr; }
};

// Which signals a subscription receives. Every field left empty matches all.
// The bus filters by the rule too, but the connection checks each signal
// against it again; with `sender` a well-known name, a signal must come from
// the unique name owning it at the time the signal arrives.
struct MatchRule {
    std::string sender;
    std::optional<ObjectPath> path;
    std::optional<ObjectPath> path_namespace;  // this path and those below it
    std::string interface;
    std::string member;
    std::optional<std::string> arg0;  // the first argument is this string

    // The rule text for AddMatch/RemoveMatch ("type='signal',sender='...',...").
    std::string to_string() const;
    // Nullopt when every name follows the grammar, else what is wrong.
    std::optional<std::string> invalid_reason() const;
};

}  // namespace quelt::dbus
