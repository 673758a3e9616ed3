#pragma once
// One factory for every Python enumeration class of the module.
//
// An instance holds one member value byte and nothing else. Class attributes
// are the member instances, created once with the class and cached for the
// process. Classes differ only in their settings: the module part of the type
// name, the members in declaration order, the constructor's low-byte rule (or
// no constructor), the `int_value` property and the "(value)" signature.
// Instances compare equal to instances of the same class and to integers
// 0..255; they have no ordering and no hash.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>

namespace quelt::capi {

struct EnumMember {
    const char* name;
    std::uint8_t value;
};

struct EnumClassSettings {
    const char* qualified_name;  // "quelt_sdk._quelt_sdk.MsgType" or "builtins.LogLevel"
    const char* class_name;      // "MsgType"
    std::span<const EnumMember> members;  // declaration order
    // Maps the low byte of the constructor's argument to a member value;
    // null for a class that cannot be instantiated from Python.
    std::uint8_t (*from_low_byte)(std::uint8_t);
    bool has_int_value;
};

class EnumClass {
public:
    explicit constexpr EnumClass(const EnumClassSettings& settings) : settings_(settings) {}

    // The class, created on first use. Requires the interpreter lock.
    PyTypeObject* type();
    // The cached member instance (new reference).
    PyObject* member(std::uint8_t value);
    // The member value of an instance of this class or a subclass, or nothing.
    std::optional<std::uint8_t> value_of(PyObject* object);
    // Argument conversion: the value, or TypeError naming this class.
    std::uint8_t convert(PyObject* object);
    const EnumClassSettings& settings() const { return settings_; }

private:
    const EnumClassSettings& settings_;
    PyTypeObject* type_ = nullptr;
};

}  // namespace quelt::capi
