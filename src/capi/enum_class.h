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
#include <source_location>
#include <span>
#include <string_view>

#include "capi/interface_record.h"

namespace quelt::capi {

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

// The description records of one enumeration (capi/interface_record.h), made
// from the settings its live class is made from: the enumeration record with
// the members in declaration order and, for a class with a constructor, the
// method block with `__new__(value: int)` and the read-only `int_value`.
// Declare one per enumeration at namespace scope; it submits its records when
// the library is loaded. `file` is where the records say the enumeration is
// defined.
class EnumDescription {
public:
    EnumDescription(const EnumClassSettings& settings, std::string_view file,
                    std::source_location here = std::source_location::current());
    EnumDescription(const EnumDescription&) = delete;
    EnumDescription& operator=(const EnumDescription&) = delete;

private:
    EnumRecord record_;
    RecordSubmission record_submitted_;
    MethodRecord constructor_;
    const MethodRecord* methods_[1];
    MethodBlockRecord block_;
    std::optional<RecordSubmission> block_submitted_;
};

}  // namespace quelt::capi
