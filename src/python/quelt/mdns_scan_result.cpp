/*
 * Defines the Python type MdnsScanResult from a static spec. Its six read-only properties each
 * turn one field of the held utils::MdnsScanResult into a new Python object on every read. One
 * getter serves all six by finding its Field row through the closure pointer stored in the getset
 * table. The same kFields table also builds the class description record.
 */
#include "python/quelt/mdns_scan_result.h"

#include <utility>

#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/instance.h"
#include "capi/interface_record.h"
#include "capi/module.h"

namespace quelt::python {
namespace {

using utils::MdnsScanResult;

// One read-only property: every read builds a new Python object.
struct Field {
    const char* name;
    const char* type;  // as the description records write it
    PyObject* (*read)(const MdnsScanResult&);
};

constexpr const char* kQualifiedName = "builtins.MdnsScanResult";

// The row order sets both the property order on the type and the order of the property records, so
// a new row adds both at once. port goes through PyLong_FromUnsignedLong and the other five are
// text.
constexpr Field kFields[] = {
    {"fullname", "str", [](const MdnsScanResult& r) { return capi::from_text(r.fullname); }},
    {"hostname", "str", [](const MdnsScanResult& r) { return capi::from_text(r.hostname); }},
    {"addr", "str", [](const MdnsScanResult& r) { return capi::from_text(r.addr); }},
    {"port", "int", [](const MdnsScanResult& r) { return capi::check(PyLong_FromUnsignedLong(r.port)); }},
    {"sn", "str", [](const MdnsScanResult& r) { return capi::from_text(r.sn); }},
    {"model", "str", [](const MdnsScanResult& r) { return capi::from_text(r.model); }},
};

// The record is never changed after it is made: no borrow is needed to read it.
PyObject* get_field(PyObject* self, void* closure) {
    return capi::object_frame([&]() -> PyObject* {
        // closure is the address of one kFields row, stored there by field_definitions. kFields
        // has static storage, so the pointer stays valid for the life of the process.
        const auto& field = *static_cast<const Field*>(closure);
        return field.read(capi::instance_of<MdnsScanResult>(self).value);
    });
}

PyGetSetDef* field_definitions() {
    constexpr std::size_t count = std::size(kFields);
    // The array is one entry longer than kFields and zero-filled, so its final entry has a null
    // name and ends the getset table. It is static because the type keeps pointing at it.
    static PyGetSetDef definitions[count + 1] = {};
    for (std::size_t i = 0; i < count; ++i) {
        definitions[i] = PyGetSetDef{kFields[i].name, get_field, nullptr, nullptr, const_cast<Field*>(&kFields[i])};
    }
    return definitions;
}

PyTypeObject* create_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("")},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<MdnsScanResult>)},
        {Py_tp_getset, field_definitions()},
        {0, nullptr},
    };
    static PyType_Spec type_spec{kQualifiedName, static_cast<int>(sizeof(capi::Instance<MdnsScanResult>)),
                                 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                 slots};
    return capi::make_type(&type_spec);
}

capi::TypeCell g_type{create_type};

// ---- description record: the class and its read-only fields ----

constexpr auto kFieldRecords = capi::property_records(kFields, [](const Field& field) {
    // Built from the same kFields rows, so the record lists exactly the names and type strings
    // that the getset table exposes.
    return capi::PropertyRecord{field.name, field.type, {}, false};
});
constexpr capi::ClassRecord kClassRecord{kQualifiedName, {}, kFieldRecords, {}};
// gnu::used keeps this otherwise unreferenced object in the build, so its constructor runs and
// submits kClassRecord.
[[gnu::used]] const capi::RecordSubmission g_class_submitted{kClassRecord};

}  // namespace

PyTypeObject* mdns_scan_result_type() { return g_type.get(); }

PyObject* new_mdns_scan_result(MdnsScanResult result) {
    return capi::new_instance(mdns_scan_result_type(), std::move(result));
}

}  // namespace quelt::python
