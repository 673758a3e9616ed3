/*
 * Builds Python enumeration types at run time from their settings and converts between instances
 * and byte values. EnumClass::type creates the heap type once, registers it so that the slot
 * functions can find the settings for an instance's type or its bases, attaches one instance per
 * member as a class attribute and then marks the type immutable. Instances carry only a byte:
 * repr, int() and equality read it, and construction, when allowed, maps the low byte of an int
 * through from_low_byte. EnumDescription builds the description records under the same rules as
 * type().
 */
#include "capi/enum_class.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/no_destructor.h"
#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/pyref.h"

namespace quelt::capi {
namespace {

struct EnumObject {
    PyObject_HEAD
    std::uint8_t value;
};

// Maps each created type back to its class settings. Touched only under the
// interpreter lock; entries live for the process.
std::vector<std::pair<PyTypeObject*, EnumClass*>>& registry() {
    static auto& entries = base::no_destructor<std::vector<std::pair<PyTypeObject*, EnumClass*>>>();
    return entries;
}

// Bases are walked too, so a subclass finds its registered ancestor; an unregistered chain throws
// logic_error, which the call frame turns into the panic exception.
EnumClass& class_of(PyTypeObject* type) {
    for (PyTypeObject* t = type; t != nullptr; t = t->tp_base) {
        for (auto& [registered, enum_class] : registry()) {
            if (registered == t) return *enum_class;
        }
    }
    throw std::logic_error("enumeration class is not registered");
}

std::uint8_t value_of_self(PyObject* self) { return reinterpret_cast<EnumObject*>(self)->value; }

PyObject* new_instance(PyTypeObject* type, std::uint8_t value) {
    // A failed allocation leaves a Python error, which check turns into a throw.
    PyObject* object = check(type->tp_alloc(type, 0));
    reinterpret_cast<EnumObject*>(object)->value = value;
    return object;
}

PyObject* enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return object_frame([&]() -> PyObject* {
        EnumClass& enum_class = class_of(type);
        static const char* const kParams[] = {"value"};
        // For a class named Mode, argument errors start with "Mode.__new__()".
        const std::string display = fmt::format("{}.__new__()", enum_class.settings().class_name);
        auto parsed = parse<1>(Signature{display.c_str(), kParams, 1}, args, kwargs);
        // A non-int becomes "argument 'value': ..."; an int beyond long long raises OverflowError
        // unchanged.
        long long value = arg("value", [&] {
            long long v = PyLong_AsLongLong(parsed[0]);
            if (v == -1 && PyErr_Occurred()) throw_pending();
            return v;
        });
        // The value is taken through unsigned and only its low 8 bits are kept, so 300 gives 44
        // and -1 gives 255; from_low_byte then picks the stored value.
        auto low_byte = static_cast<std::uint8_t>(static_cast<unsigned long long>(value) & 0xFFu);
        return new_instance(type, enum_class.settings().from_low_byte(low_byte));
    });
}

PyObject* enum_repr(PyObject* self) {
    return object_frame([&]() -> PyObject* {
        const EnumClassSettings& settings = class_of(Py_TYPE(self)).settings();
        const std::uint8_t value = value_of_self(self);
        for (const EnumMember& member : settings.members) {
            if (member.value == value) return from_text(fmt::format("{}.{}", settings.class_name, member.name));
        }
        // A byte with no named member is shown as a number, for example "Mode.7".
        return from_text(fmt::format("{}.{}", settings.class_name, value));
    });
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(value_of_self(self)); }

PyObject* enum_int_value(PyObject* self, void*) { return PyLong_FromLong(value_of_self(self)); }

// Equality against the same class or an integer 0..255; everything else,
// and every ordering, is NotImplemented. Never raises.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    // Orderings are declined, so Python falls back to the other operand.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    int other_value;
    if (PyObject_TypeCheck(other, Py_TYPE(self))) {
        other_value = value_of_self(other);
    } else {
        long long converted = PyLong_AsLongLong(other);
        // A non-int, or an int beyond long long, clears its error and declines, so comparison
        // never raises.
        if (converted == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        // An int outside 0..255 can never equal a stored byte.
        if (converted < 0 || converted > 255) Py_RETURN_NOTIMPLEMENTED;
        other_value = static_cast<int>(converted);
    }
    const bool equal = value_of_self(self) == other_value;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Description records for the constructor's single parameter and the int_value property.
constexpr ParameterRecord kValueParameter[] = {{"value", "int", {}, false}};
constexpr PropertyRecord kIntValueProperty[] = {{"int_value", "int", {}, false}};

// The null entry ends the list; every type with int_value shares this array.
PyGetSetDef g_int_value_getset[] = {
    {"int_value", enum_int_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* EnumClass::type() {
    if (type_ != nullptr) return type_;
    std::vector<PyType_Slot> slots;
    // Without from_low_byte there is no tp_new, and the type is flagged non-instantiable, so
    // calling the class raises TypeError.
    const bool constructible = settings_.from_low_byte != nullptr;
    // The docstring carries the text signature "(value)" and no body text.
    static_assert(sizeof(EnumObject) > sizeof(PyObject));
    std::string* doc = nullptr;
    if (constructible) {
        // The docstring, for example "Mode(value)\n--\n\n", lets inspect.signature read the
        // parameter; it only has to live until PyType_FromSpec returns.
        doc = new std::string(fmt::format("{}(value)\n--\n\n", settings_.class_name));
        slots.push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(enum_new)});
    }
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(enum_repr)});
    slots.push_back({Py_nb_int, reinterpret_cast<void*>(enum_int)});
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)});
    if (settings_.has_int_value) slots.push_back({Py_tp_getset, g_int_value_getset});
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (!constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    // A dotted qualified_name gives the type its __module__ and name; each instance is
    // sizeof(EnumObject) bytes.
    PyType_Spec type_spec{settings_.qualified_name, static_cast<int>(sizeof(EnumObject)), 0, flags, slots.data()};
    PyTypeObject* created = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&type_spec)));
    delete doc;  // the interpreter keeps its own copy of the docstring
    PyRef type_ref = PyRef::steal(reinterpret_cast<PyObject*>(created));
    if (type_ != nullptr) return type_;  // another thread finished first while the lock was dropped
    // The type is registered before the members are created; the registry holds a plain pointer
    // while type_ref owns the reference.
    registry().emplace_back(created, this);

    for (const EnumMember& member : settings_.members) {
        // Each member value gets one instance, stored as a class attribute; member() later fetches
        // it by name.
        PyRef instance = PyRef::steal(new_instance(created, member.value));
        check(PyObject_SetAttrString(type_ref.get(), member.name, instance.get()));
    }
    // Members are fixed once created.
    created->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    // The flag is set only after the attributes exist, because an immutable type refuses new ones;
    // PyType_Modified invalidates cached lookups.
    PyType_Modified(created);
    type_ = reinterpret_cast<PyTypeObject*>(type_ref.release());
    return type_;
}

PyObject* EnumClass::member(std::uint8_t value) {
    PyTypeObject* enum_type = type();
    for (const EnumMember& member : settings_.members) {
        // The result is a new reference; if two members share a value, the first one listed wins.
        if (member.value == value) return check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(enum_type), member.name));
    }
    throw std::logic_error(fmt::format("{} has no member with value {}", settings_.class_name, value));
}

std::optional<std::uint8_t> EnumClass::value_of(PyObject* object) {
    // This may build the type on first use; subclass instances pass.
    if (!PyObject_TypeCheck(object, type())) return std::nullopt;
    return value_of_self(object);
}

std::uint8_t EnumClass::convert(PyObject* object) {
    if (auto value = value_of(object)) return *value;
    raise_not_instance(object, settings_.class_name);
}

}  // namespace quelt::capi

namespace quelt::capi {

// Always fills the enumeration record, and fills the method block only for constructible classes.
EnumDescription::EnumDescription(const EnumClassSettings& settings, std::string_view file, std::source_location here)
    : record_{settings.qualified_name, {}, settings.members},
      record_submitted_(record_),
      constructor_{"__new__", kValueParameter, settings.class_name, {}, MethodKind::constructor},
      methods_{&constructor_},
      block_{settings.qualified_name, {}, {}, file, here.line()} {
    // The same rules as type(): a class without a constructor has no method
    // block, and int_value is described where the class has it.
    if (settings.from_low_byte == nullptr) return;
    // block_ points at methods_, which points at constructor_, so all of them live inside this
    // object.
    block_.methods = methods_;
    if (settings.has_int_value) block_.properties = kIntValueProperty;
    block_submitted_.emplace(block_);
}

}  // namespace quelt::capi
