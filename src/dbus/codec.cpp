/*
 * Converts between libdbus messages and this layer's Value trees, in both directions.
 * decode_message copies the header fields and reads each top-level argument with read_value.
 * read_value dispatches on the iterator's current type and recurses into variants, structs and
 * arrays; byte arrays come back as one block and arrays of dict entries as a Dict. Unknown types,
 * strings that fail the checks, and nesting deeper than MAX_READ_DEPTH come back as Unsupported
 * values. Building a method call or signal first validates the names and checks that every
 * argument is sendable, then creates the message and writes the values with append_value.
 */
#include "dbus/codec.h"

#include <cstring>
#include <string>
#include <utility>

#include "dbus/names.h"

namespace quelt::dbus::detail {

namespace {

// Deeper than any message libdbus accepts (32 arrays plus 32 structs); a guard
// against unbounded recursion should that validation ever change.
constexpr int MAX_READ_DEPTH = 80;

// Deleter for strings that libdbus allocates, so the signature text is released with dbus_free.
struct FreeString {
    void operator()(char* text) const noexcept { dbus_free(text); }
};

// Copies the signature of the argument at the iterator; a null result from libdbus gives an empty
// string.
std::string current_signature(DBusMessageIter* iter) {
    std::unique_ptr<char, FreeString> sig(dbus_message_iter_get_signature(iter));
    return sig ? std::string(sig.get()) : std::string();
}

// The caller picks T from the type code it has just checked, because libdbus writes that
// argument's own representation into &value.
template <class T>
T get_basic(DBusMessageIter* iter) {
    T value{};
    dbus_message_iter_get_basic(iter, &value);
    return value;
}

// Declared ahead because read_items and read_array recurse through it.
Value read_value(DBusMessageIter* iter, int depth);

// Reads the elements of the container at parent, such as struct fields or array items, in order
// and one level deeper, until DBUS_TYPE_INVALID. An empty container gives an empty vector.
std::vector<Value> read_items(DBusMessageIter* parent, int depth) {
    std::vector<Value> items;
    DBusMessageIter sub;
    dbus_message_iter_recurse(parent, &sub);
    while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        items.push_back(read_value(&sub, depth + 1));
        dbus_message_iter_next(&sub);
    }
    return items;
}

Value read_array(DBusMessageIter* iter, int depth) {
    const std::string signature = current_signature(iter);
    // The array signature starts with 'a'; dropping it leaves the element signature, e.g. "as"
    // gives "s" and "a{sv}" gives "{sv}".
    const std::string element = signature.substr(1);
    if (element == "y") {
        DBusMessageIter sub;
        dbus_message_iter_recurse(iter, &sub);
        const unsigned char* data = nullptr;
        int length = 0;
        // An empty byte array has no BYTE element at sub, so data stays null and length 0, giving
        // an empty Bytes; otherwise all bytes are copied in one step rather than one Value per
        // byte.
        if (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_BYTE) {
            dbus_message_iter_get_fixed_array(&sub, &data, &length);
        }
        return Value::bytes(Bytes(data, data + length));
    }
    if (!element.empty() && element.front() == '{') {
        Value::Dict dict;
        // For "{sv}" the key is the single code at index 1 ("s"), and the value is what lies
        // between it and the closing brace: from index 2, size 4 - 3 = 1, giving "v".
        dict.key_signature = element.substr(1, 1);
        dict.value_signature = element.substr(2, element.size() - 3);
        DBusMessageIter entries;
        dbus_message_iter_recurse(iter, &entries);
        while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&entries, &entry);
            // Two levels deeper: one for the array and one for the entry around the key and value.
            Value key = read_value(&entry, depth + 2);
            dbus_message_iter_next(&entry);
            Value value = read_value(&entry, depth + 2);
            dict.entries.push_back(DictEntry{std::move(key), std::move(value)});
            dbus_message_iter_next(&entries);
        }
        return Value::dict(dict.key_signature, dict.value_signature, std::move(dict.entries));
    }
    // Any other element, including structs and nested arrays, becomes a generic Array that keeps
    // its element signature, so an empty array still knows its type.
    return Value::array(element, read_items(iter, depth));
}

Value read_value(DBusMessageIter* iter, int depth) {
    const int type = dbus_message_iter_get_arg_type(iter);
    // Past the bound the argument is kept as Unsupported with its signature instead of being read,
    // which ends the recursion.
    if (depth > MAX_READ_DEPTH) return Value::unsupported(current_signature(iter));
    switch (type) {
        case DBUS_TYPE_BYTE: return Value::byte(get_basic<unsigned char>(iter));
        // A dbus_bool_t counts as true whenever it is nonzero.
        case DBUS_TYPE_BOOLEAN: return Value::boolean(get_basic<dbus_bool_t>(iter) != 0);
        case DBUS_TYPE_INT16: return Value::int16(get_basic<dbus_int16_t>(iter));
        case DBUS_TYPE_UINT16: return Value::uint16(get_basic<dbus_uint16_t>(iter));
        case DBUS_TYPE_INT32: return Value::int32(get_basic<dbus_int32_t>(iter));
        case DBUS_TYPE_UINT32: return Value::uint32(get_basic<dbus_uint32_t>(iter));
        case DBUS_TYPE_INT64: return Value::int64(get_basic<dbus_int64_t>(iter));
        case DBUS_TYPE_UINT64: return Value::uint64(get_basic<dbus_uint64_t>(iter));
        case DBUS_TYPE_DOUBLE: return Value::float64(get_basic<double>(iter));
        case DBUS_TYPE_STRING: {
            const char* text = get_basic<const char*>(iter);
            // libdbus validated the message; checked again so a change there cannot make us throw.
            if (!is_valid_string(text)) return Value::unsupported("s");
            return Value::string(text);
        }
        case DBUS_TYPE_OBJECT_PATH: {
            std::optional<ObjectPath> path = ObjectPath::parse(get_basic<const char*>(iter));
            // A path that ObjectPath::parse refuses is kept as Unsupported "o" rather than
            // dropped, so argument positions stay aligned.
            return path ? Value::object_path(std::move(*path)) : Value::unsupported("o");
        }
        case DBUS_TYPE_SIGNATURE: {
            const char* text = get_basic<const char*>(iter);
            // Kept only when the text is exactly one complete type; anything else becomes
            // Unsupported "g".
            if (!is_single_complete_signature(text)) return Value::unsupported("g");
            return Value::signature(text);
        }
        case DBUS_TYPE_VARIANT: {
            DBusMessageIter sub;
            dbus_message_iter_recurse(iter, &sub);
            return Value::variant(read_value(&sub, depth + 1));
        }
        case DBUS_TYPE_STRUCT: return Value::structure(read_items(iter, depth));
        case DBUS_TYPE_ARRAY: return read_array(iter, depth);
        default:
            // A unix file descriptor (reading it would hand us a duplicate to
            // close) or a type this libdbus knows and we do not.
            return Value::unsupported(current_signature(iter));
    }
}

// Turns libdbus's dbus_bool_t result into a bool.
bool append_basic(DBusMessageIter* iter, int type, const void* value) {
    return dbus_message_iter_append_basic(iter, type, value) != 0;
}

bool append_string(DBusMessageIter* iter, int type, const std::string& text) {
    // libdbus takes string arguments as the address of a const char*, hence the local pointer;
    // `text` must stay alive for the call.
    const char* data = text.c_str();
    return append_basic(iter, type, &data);
}

// Opens a container, fills it, closes it; abandons it when filling fails.
template <class Fill>
bool append_container(DBusMessageIter* iter, int type, const char* contained_signature, Fill fill) {
    DBusMessageIter sub;
    if (!dbus_message_iter_open_container(iter, type, contained_signature, &sub)) return false;
    // On failure the half-built container is abandoned; the caller stops appending and discards
    // the message.
    if (!fill(&sub)) {
        dbus_message_iter_abandon_container(iter, &sub);
        return false;
    }
    return dbus_message_iter_close_container(iter, &sub) != 0;
}

// Builds one overload set out of several lambdas for std::visit; the deduction guide below lets it
// be built from the lambdas without naming their types.
template <class... F>
struct CodecOverloaded : F... {
    using F::operator()...;
};
template <class... F>
CodecOverloaded(F...) -> CodecOverloaded<F...>;

// Appends the arguments in order at the message's top level and stops at the first failure,
// leaving a partly filled message for the caller to drop.
bool append_args(DBusMessage* message, const std::vector<Value>& args) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    for (const Value& arg : args) {
        if (!append_value(&iter, arg)) return false;
    }
    return true;
}

// Recursive test of whether append_value can write the value. It is false when an Unsupported
// value appears in an array, dict value, struct field or variant, or when a variant does not box
// exactly one value.
bool sendable(const Value& value) {
    return std::visit(CodecOverloaded{
                          [](const Value::Unsupported&) { return false; },
                          [](const Value::Array& a) {
                              for (const Value& item : a.items) {
                                  if (!sendable(item)) return false;
                              }
                              return true;
                          },
                          [](const Value::Dict& d) {
                              for (const DictEntry& e : d.entries) {
                                  if (!sendable(e.value)) return false;
                              }
                              return true;
                          },
                          [](const Value::Struct& s) {
                              for (const Value& field : s.fields) {
                                  if (!sendable(field)) return false;
                              }
                              return true;
                          },
                          [](const Value::Variant& v) { return v.boxed.size() == 1 && sendable(v.boxed.front()); },
                          [](const auto&) { return true; },
                      },
                      value.storage());
}

Error invalid(std::string what) { return Error{ERROR_INVALID_ARGS, std::move(what)}; }

// Runs before any message exists, so an unsendable argument is reported as ERROR_INVALID_ARGS with
// its signature and not as an append failure.
base::Expected<void, Error> check_args(const std::vector<Value>& args) {
    for (const Value& arg : args) {
        if (!sendable(arg)) {
            return base::unexpected(invalid("argument of type '" + arg.signature() + "' cannot be sent"));
        }
    }
    return {};
}

}  // namespace

bool append_value(DBusMessageIter* iter, const Value& value) {
    return std::visit(
        CodecOverloaded{
            [&](std::uint8_t v) { return append_basic(iter, DBUS_TYPE_BYTE, &v); },
            [&](bool v) {
                // Written as 0 or 1 in the integer type that libdbus reads for BOOLEAN.
                const dbus_bool_t b = v ? 1 : 0;
                return append_basic(iter, DBUS_TYPE_BOOLEAN, &b);
            },
            [&](std::int16_t v) { return append_basic(iter, DBUS_TYPE_INT16, &v); },
            [&](std::uint16_t v) { return append_basic(iter, DBUS_TYPE_UINT16, &v); },
            [&](std::int32_t v) { return append_basic(iter, DBUS_TYPE_INT32, &v); },
            [&](std::uint32_t v) { return append_basic(iter, DBUS_TYPE_UINT32, &v); },
            [&](std::int64_t v) {
                // Copied into libdbus's own 64-bit typedef so the pointer has the type libdbus
                // expects for INT64.
                const dbus_int64_t w = v;
                return append_basic(iter, DBUS_TYPE_INT64, &w);
            },
            [&](std::uint64_t v) {
                const dbus_uint64_t w = v;
                return append_basic(iter, DBUS_TYPE_UINT64, &w);
            },
            [&](double v) { return append_basic(iter, DBUS_TYPE_DOUBLE, &v); },
            [&](const std::string& v) { return append_string(iter, DBUS_TYPE_STRING, v); },
            [&](const ObjectPath& v) { return append_string(iter, DBUS_TYPE_OBJECT_PATH, v.str()); },
            [&](const Signature& v) { return append_string(iter, DBUS_TYPE_SIGNATURE, v.text); },
            [&](const Bytes& v) {
                // Sent as one fixed array of BYTE, mirroring how read_array reads it.
                return append_container(iter, DBUS_TYPE_ARRAY, "y", [&](DBusMessageIter* sub) {
                    const unsigned char* data = v.data();
                    return dbus_message_iter_append_fixed_array(sub, DBUS_TYPE_BYTE, &data,
                                                                static_cast<int>(v.size())) != 0;
                });
            },
            [&](const Value::Array& a) {
                // The element signature becomes the container's contained signature, so an empty
                // Array is still written with its type.
                return append_container(iter, DBUS_TYPE_ARRAY, a.element_signature.c_str(), [&](DBusMessageIter* sub) {
                    for (const Value& item : a.items) {
                        if (!append_value(sub, item)) return false;
                    }
                    return true;
                });
            },
            [&](const Value::Dict& d) {
                // Rebuilds the entry signature from its parts, e.g. "s" and "v" give "{sv}", the
                // inverse of the split in read_array.
                const std::string entry_signature = "{" + d.key_signature + d.value_signature + "}";
                return append_container(iter, DBUS_TYPE_ARRAY, entry_signature.c_str(), [&](DBusMessageIter* sub) {
                    for (const DictEntry& e : d.entries) {
                        auto fill_entry = [&](DBusMessageIter* entry) {
                            return append_value(entry, e.key) && append_value(entry, e.value);
                        };
                        // Entries, like structs, are opened with a null contained signature; each
                        // receives its key, then its value.
                        const bool ok = append_container(sub, DBUS_TYPE_DICT_ENTRY, nullptr, fill_entry);
                        if (!ok) return false;
                    }
                    return true;
                });
            },
            [&](const Value::Struct& s) {
                return append_container(iter, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* sub) {
                    for (const Value& field : s.fields) {
                        if (!append_value(sub, field)) return false;
                    }
                    return true;
                });
            },
            [&](const Value::Variant& v) {
                // A variant must box exactly one value, whose signature becomes the variant's
                // contained signature.
                if (v.boxed.size() != 1) return false;
                const std::string contained = v.boxed.front().signature();
                return append_container(iter, DBUS_TYPE_VARIANT, contained.c_str(),
                                        [&](DBusMessageIter* sub) { return append_value(sub, v.boxed.front()); });
            },
            [&](const Value::Unsupported&) { return false; },
        },
        value.storage());
}

Message decode_message(DBusMessage* message) {
    // Header fields that libdbus reports as null, i.e. absent, become empty strings.
    auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
    Message out;
    switch (dbus_message_get_type(message)) {
        case DBUS_MESSAGE_TYPE_METHOD_CALL: out.type = Message::Type::MethodCall; break;
        case DBUS_MESSAGE_TYPE_METHOD_RETURN: out.type = Message::Type::MethodReturn; break;
        case DBUS_MESSAGE_TYPE_ERROR: out.type = Message::Type::Error; break;
        case DBUS_MESSAGE_TYPE_SIGNAL: out.type = Message::Type::Signal; break;
        default: out.type = Message::Type::Other; break;
    }
    out.sender = text(dbus_message_get_sender(message));
    out.destination = text(dbus_message_get_destination(message));
    out.path = text(dbus_message_get_path(message));
    out.interface = text(dbus_message_get_interface(message));
    out.member = text(dbus_message_get_member(message));
    out.error_name = text(dbus_message_get_error_name(message));
    out.signature = text(dbus_message_get_signature(message));
    out.serial = dbus_message_get_serial(message);
    out.reply_serial = dbus_message_get_reply_serial(message);
    DBusMessageIter iter;
    // Initialisation fails when the message has no arguments, leaving args empty.
    if (dbus_message_iter_init(message, &iter)) {
        while (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INVALID) {
            // Each top-level argument starts at depth 0.
            out.args.push_back(read_value(&iter, 0));
            dbus_message_iter_next(&iter);
        }
    }
    return out;
}

base::Expected<MessagePtr, Error> build_method_call(const MethodCall& call) {
    if (!is_valid_bus_name(call.destination)) {
        return base::unexpected(invalid("invalid bus name: '" + call.destination + "'"));
    }
    // An empty interface is allowed and is passed to libdbus as null.
    if (!call.interface.empty() && !is_valid_interface_name(call.interface)) {
        return base::unexpected(invalid("invalid interface name: '" + call.interface + "'"));
    }
    if (!is_valid_member_name(call.member)) {
        return base::unexpected(invalid("invalid member name: '" + call.member + "'"));
    }
    // Checked before libdbus allocates anything.
    if (auto checked = check_args(call.args); !checked) return base::unexpected(std::move(checked).error());
    MessagePtr message(dbus_message_new_method_call(call.destination.c_str(), call.path.str().c_str(),
                                                    call.interface.empty() ? nullptr : call.interface.c_str(),
                                                    call.member.c_str()));
    // A null message or a failed append is reported as ERROR_NO_MEMORY; the MessagePtr frees a
    // partial message on this return.
    if (!message || !append_args(message.get(), call.args)) {
        return base::unexpected(Error{ERROR_NO_MEMORY, "cannot build the method call"});
    }
    return message;
}

base::Expected<MessagePtr, Error> build_signal(const ObjectPath& path, const std::string& interface,
                                               const std::string& member, const std::vector<Value>& args) {
    // Unlike a method call, a signal needs a non-empty, valid interface.
    if (!is_valid_interface_name(interface)) {
        return base::unexpected(invalid("invalid interface name: '" + interface + "'"));
    }
    if (!is_valid_member_name(member)) return base::unexpected(invalid("invalid member name: '" + member + "'"));
    if (auto checked = check_args(args); !checked) return base::unexpected(std::move(checked).error());
    MessagePtr message(dbus_message_new_signal(path.str().c_str(), interface.c_str(), member.c_str()));
    if (!message || !append_args(message.get(), args)) {
        return base::unexpected(Error{ERROR_NO_MEMORY, "cannot build the signal"});
    }
    return message;
}

}  // namespace quelt::dbus::detail
