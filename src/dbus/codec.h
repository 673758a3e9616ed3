#pragma once
// Between this layer's plain values and libdbus messages (internal to the
// layer: the only header besides the connection's that names libdbus types).
//
// Reading walks the message with libdbus iterators and checks each argument's
// type before reading it; writing refuses what libdbus would abort on. The
// functions touch only the message they are given, so any thread may use them
// on a message it owns.

#include <memory>

#include <dbus/dbus.h>

#include "base/expected.h"
#include "dbus/message.h"
#include "dbus/value.h"

namespace quelt::dbus::detail {

struct MessageUnref {
    void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// Every header field and argument of `message`.
Message decode_message(DBusMessage* message);

// Appends `value` at `iter`; false when libdbus runs out of memory or the value
// cannot be sent (an unsupported type).
bool append_value(DBusMessageIter* iter, const Value& value);

// A method call message, or ERROR_INVALID_ARGS when a name does not follow the
// grammar or an argument cannot be sent (checked before libdbus sees them).
base::Expected<MessagePtr, Error> build_method_call(const MethodCall& call);

// A signal message (used by tests' peers and for completeness); same checks.
base::Expected<MessagePtr, Error> build_signal(const ObjectPath& path, const std::string& interface,
                                               const std::string& member, const std::vector<Value>& args);

}  // namespace quelt::dbus::detail
