/*
 * Builds the two immutable Python classes ScanResult and BLEDeviceInfo that wrap ble::ScanResult
 * and ble::BLEDeviceInfo records. One constexpr field table per record drives both sides:
 * field_definitions turns it into the read-only properties of the type, and property_records turns
 * it into the description records, so both sides share the same names and type texts. Each type is
 * built by the create function its TypeCell holds, and new_scan_result and new_ble_device_info
 * move a record into a new instance of that type.
 */
#include "python/ble/ble_records.h"

#include <iterator>
#include <utility>

#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/instance.h"
#include "capi/interface_record.h"
#include "capi/module.h"

namespace quelt::python {
namespace {

// One read-only property of a record: every read builds a new Python object.
template <class Record>
struct Field {
    const char* name;
    const char* type;  // as the description records write it
    PyObject* (*read)(const Record&);
};

constexpr const char* kScanResultQualifiedName = "builtins.ScanResult";
constexpr const char* kDeviceInfoQualifiedName = "builtins.BLEDeviceInfo";

constexpr Field<ble::ScanResult> kScanResultFields[] = {
    {"id", "str", [](const ble::ScanResult& r) { return capi::from_text(r.id); }},
    {"name", "str", [](const ble::ScanResult& r) { return capi::from_text(r.name); }},
    {"rssi", "int", [](const ble::ScanResult& r) { return capi::check(PyLong_FromLong(r.rssi)); }},
    {"is_in_pairing_mode", "bool", [](const ble::ScanResult& r) { return Py_NewRef(r.is_in_pairing_mode ? Py_True : Py_False); }},
    {"battery_level", "int", [](const ble::ScanResult& r) { return capi::check(PyLong_FromUnsignedLong(r.battery_level)); }},
};

constexpr Field<ble::BLEDeviceInfo> kDeviceInfoFields[] = {
    {"manufacturer", "str", [](const ble::BLEDeviceInfo& r) { return capi::from_text(r.manufacturer); }},
    {"model", "str", [](const ble::BLEDeviceInfo& r) { return capi::from_text(r.model); }},
    {"serial", "str", [](const ble::BLEDeviceInfo& r) { return capi::from_text(r.serial); }},
    {"hardware", "str", [](const ble::BLEDeviceInfo& r) { return capi::from_text(r.hardware); }},
    {"firmware", "str", [](const ble::BLEDeviceInfo& r) { return capi::from_text(r.firmware); }},
};

// A record is never changed after it is made: no borrow is needed to read it.
template <class Record>
PyObject* get_field(PyObject* self, void* closure) {
    return capi::object_frame([&]() -> PyObject* {
        // The closure is the address of this field's entry in its constexpr table, set by
        // field_definitions.
        const auto& field = *static_cast<const Field<Record>*>(closure);
        // Nothing is cached, so two reads of one property give two distinct Python objects.
        return field.read(capi::instance_of<Record>(self).value);
    });
}

template <class Record, std::size_t N>
PyGetSetDef* field_definitions(const Field<Record> (&fields)[N]) {
    // Python stops reading a getset table at an all-zero entry, so the array has one spare entry
    // left zeroed. It is static per Record and N, so the pointer returned stays valid for the life
    // of the type.
    static PyGetSetDef definitions[N + 1] = {};
    for (std::size_t i = 0; i < N; ++i) {
        // The const_cast only fits the void* closure slot of PyGetSetDef; get_field never writes
        // through it. A null setter makes each property read-only.
        definitions[i] = PyGetSetDef{fields[i].name, get_field<Record>, nullptr, nullptr,
                                     const_cast<Field<Record>*>(&fields[i])};
    }
    return definitions;
}

// No docstring, no constructor, no representation, comparison or hash of
// their own: the object defaults apply.
constexpr unsigned long kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyTypeObject* create_scan_result_type() {
    // Static, so the slot array and the getset table it points to stay alive while the type is in
    // use.
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<ble::ScanResult>)},
        {Py_tp_getset, field_definitions(kScanResultFields)},
        {0, nullptr},
    };
    // The basic size is that of capi::Instance of the record, so each object has room for the
    // wrapped record; the item size is 0.
    static PyType_Spec type_spec{kScanResultQualifiedName, static_cast<int>(sizeof(capi::Instance<ble::ScanResult>)), 0,
                                 kFlags, slots};
    return capi::make_type(&type_spec);
}

PyTypeObject* create_device_info_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<ble::BLEDeviceInfo>)},
        {Py_tp_getset, field_definitions(kDeviceInfoFields)},
        {0, nullptr},
    };
    static PyType_Spec type_spec{kDeviceInfoQualifiedName,
                                 static_cast<int>(sizeof(capi::Instance<ble::BLEDeviceInfo>)), 0, kFlags, slots};
    return capi::make_type(&type_spec);
}

capi::TypeCell g_scan_result_type{create_scan_result_type};
capi::TypeCell g_device_info_type{create_device_info_type};

// ---- description records: both classes and their read-only fields ----

constexpr auto describe_field = [](const auto& field) {
    // Built from the same field entries that feed the getset table, so a field added to a table
    // appears in both places.
    return capi::PropertyRecord{field.name, field.type, {}, false};
};
constexpr auto kScanResultFieldRecords = capi::property_records(kScanResultFields, describe_field);
constexpr auto kDeviceInfoFieldRecords = capi::property_records(kDeviceInfoFields, describe_field);
constexpr capi::ClassRecord kScanResultRecord{kScanResultQualifiedName, {}, kScanResultFieldRecords, {}};
constexpr capi::ClassRecord kDeviceInfoRecord{kDeviceInfoQualifiedName, {}, kDeviceInfoFieldRecords, {}};
// The used attribute keeps these submission objects, which nothing names, from being dropped from
// the build.
[[gnu::used]] const capi::RecordSubmission g_scan_result_submitted{kScanResultRecord};
[[gnu::used]] const capi::RecordSubmission g_device_info_submitted{kDeviceInfoRecord};

}  // namespace

PyTypeObject* scan_result_type() { return g_scan_result_type.get(); }
PyTypeObject* ble_device_info_type() { return g_device_info_type.get(); }

// The record is taken by value and moved into the instance, which then owns it.
PyObject* new_scan_result(ble::ScanResult result) { return capi::new_instance(scan_result_type(), std::move(result)); }

PyObject* new_ble_device_info(ble::BLEDeviceInfo info) {
    return capi::new_instance(ble_device_info_type(), std::move(info));
}

}  // namespace quelt::python
