/*
 * Exposes LslConfig and LslInletConfig as mutable Python records. Each class is described by a
 * constexpr table of Property rows. properties_of turns a table into getset definitions whose
 * closure points back at its row, and get_property and set_property dispatch through that closure,
 * reading under a shared borrow and writing under an exclusive one. Constructors accept every
 * parameter optionally and keep the record's own defaults for absent ones. The same tables and
 * constructor rows feed the description records submitted at static initialization, so the records
 * and the live attributes cannot disagree.
 */
#include "python/py_lsl.h"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capi/args.h"
#include "capi/borrow.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/instance.h"
#include "capi/interface_record.h"
#include "capi/module.h"
#include "lsl/inlet.h"
#include "lsl/mod.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

using lsl::LslConfig;
using lsl::LslInletConfig;

// One read-write property: its getter builds the Python value, its setter
// converts first and assigns only on success, so a refused value leaves the
// object unchanged.
template <class Record>
struct Property {
    // Used both as the Python attribute name and, through capi::arg in set_property, as the label
    // of a failed conversion.
    const char* name;
    const char* type;  // as the description records write it
    const char* doc;
    // Returns a new reference, or throws through capi::check when building the value fails.
    PyObject* (*read)(const Record&);
    // May throw from a capi conversion before assigning, which is what keeps a refused value from
    // reaching the record.
    void (*write)(Record&, PyObject* value);
};

// capi::check turns a null result from PyFloat_FromDouble into a raised error.
PyObject* from_f64(double value) { return capi::check(PyFloat_FromDouble(value)); }

// The lambdas capture nothing, so they convert to the plain function pointers Property holds; row
// order is the order of the getset definitions and of the property records.
constexpr Property<LslConfig> kConfigProperties[] = {
    {"stream_name", "str", "流名称", [](const LslConfig& c) { return capi::from_text(c.stream_name); },
     [](LslConfig& c, PyObject* v) { c.stream_name = capi::to_text(v); }},
    {"stream_type", "str", "流类型（通常为\"EEG\"）", [](const LslConfig& c) { return capi::from_text(c.stream_type); },
     [](LslConfig& c, PyObject* v) { c.stream_type = capi::to_text(v); }},
    // The setter takes any size; only the constructor limits it to 32 bits.
    {"channel_count", "int", "通道数",
     [](const LslConfig& c) { return capi::check(PyLong_FromSize_t(c.channel_count)); },
     [](LslConfig& c, PyObject* v) { c.channel_count = static_cast<std::size_t>(capi::to_size(v)); }},
    {"sample_rate", "float", "采样率", [](const LslConfig& c) { return from_f64(c.sample_rate); },
     [](LslConfig& c, PyObject* v) { c.sample_rate = capi::to_f64(v); }},
    {"source_id", "str", "源ID（唯一标识符）", [](const LslConfig& c) { return capi::from_text(c.source_id); },
     [](LslConfig& c, PyObject* v) { c.source_id = capi::to_text(v); }},
};

// stream_name is optional: None maps to an empty optional and back, and the getter returns a new
// reference to None.
constexpr Property<LslInletConfig> kInletProperties[] = {
    {"stream_name", "Optional[str]", "要监听的流名称（可选，为空则监听所有）",
     [](const LslInletConfig& c) { return c.stream_name ? capi::from_text(*c.stream_name) : Py_NewRef(Py_None); },
     [](LslInletConfig& c, PyObject* v) {
         // to_text runs before the assignment, so assigning 5 raises under "stream_name" and
         // leaves the previous name in place.
         c.stream_name = v == Py_None ? std::nullopt : std::optional<std::string>(capi::to_text(v));
     }},
    {"stream_type", "str", "要监听的流类型（通常为 \"Markers\"）",
     [](const LslInletConfig& c) { return capi::from_text(c.stream_type); },
     [](LslInletConfig& c, PyObject* v) { c.stream_type = capi::to_text(v); }},
    {"resolve_timeout", "float", "超时时间（秒）", [](const LslInletConfig& c) { return from_f64(c.resolve_timeout); },
     [](LslInletConfig& c, PyObject* v) { c.resolve_timeout = capi::to_f64(v); }},
};

// The closure is the address of the table row stored by properties_of, so one getter serves every
// property of a class.
template <class Record>
PyObject* get_property(PyObject* self, void* closure) {
    return capi::object_frame([&]() -> PyObject* {
        const auto& property = *static_cast<const Property<Record>*>(closure);
        auto& instance = capi::instance_of<Record>(self);
        capi::SharedBorrow borrow(instance.borrow);
        return property.read(instance.value);
    });
}

// Returns 0 on success and lets capi::status_frame report a raised error as failure.
template <class Record>
int set_property(PyObject* self, PyObject* value, void* closure) {
    return capi::status_frame([&] {
        const auto& property = *static_cast<const Property<Record>*>(closure);
        // A null value means `del obj.attr`, which is refused because every property must keep a
        // value.
        if (value == nullptr) capi::raise(PyExc_AttributeError, "can't delete attribute");
        auto& instance = capi::instance_of<Record>(self);
        capi::ExclusiveBorrow borrow(instance.borrow);
        // Wrapping the write in capi::arg makes a failed conversion name the attribute being set.
        capi::arg(property.name, [&] { property.write(instance.value, value); });
        return 0;
    });
}

// One static array exists per record type and table length, zero-initialised with one extra entry
// that stays the terminating sentinel; the const_cast only satisfies the void* closure, since the
// rows are only read.
template <class Record, std::size_t N>
PyGetSetDef* properties_of(const Property<Record> (&table)[N]) {
    static PyGetSetDef definitions[N + 1] = {};
    for (std::size_t i = 0; i < N; ++i) {
        definitions[i] = PyGetSetDef{table[i].name, get_property<Record>, set_property<Record>, table[i].doc,
                                     const_cast<Property<Record>*>(&table[i])};
    }
    return definitions;
}

// The "builtins" prefix becomes the classes' __module__, unlike the quelt_sdk names the filter
// classes use.
constexpr const char* kConfigQualifiedName = "builtins.LslConfig";
constexpr const char* kInletQualifiedName = "builtins.LslInletConfig";

// Every constructor parameter is optional; the defaults shown are the
// configuration's own.
constexpr auto kLslConfigConstructor = capi::constructor(
    "LslConfig",
    {"stream_name: str = 'Halvern-EEG-32Ch'", "stream_type: str = 'EEG'", "channel_count: int = 32",
     "sample_rate: float = 250.0", "source_id: str = 'halvern-eeg-32ch-001'"}, 0,
    "LSL流配置")
    .documents_constructor("创建新的 LSL 配置\n\n"
                           "# Arguments\n"
                           "* `stream_name` - LSL流名称 (默认: \"Halvern-EEG-32Ch\")\n"
                           "* `stream_type` - 流类型 (默认: \"EEG\")\n"
                           "* `channel_count` - 通道数 (默认: 32)\n"
                           "* `sample_rate` - 采样率 (默认: 250.0)\n"
                           "* `source_id` - 源标识符 (默认: \"halvern-eeg-32ch-001\")");
// The trailing string is the class summary that kInletRecord reads back through .summary.
constexpr auto kLslInletConfigConstructor = capi::constructor(
    "LslInletConfig",
    {"stream_name: Optional[str] = None", "stream_type: str = 'Markers'",
     "resolve_timeout: float = 5.0"}, 0, "LSL Inlet 配置");

// An absent argument leaves its slot in parsed null, so the default already in LslConfig is kept;
// a given one is converted under its own name.
PyObject* lsl_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kLslConfigConstructor>(args, kwargs);
        LslConfig config;
        if (parsed[0]) config.stream_name = capi::arg("stream_name", [&] { return capi::to_text(parsed[0]); });
        if (parsed[1]) config.stream_type = capi::arg("stream_type", [&] { return capi::to_text(parsed[1]); });
        // to_u32 limits channel_count to 32 bits here, narrower than the property setter's
        // to_size.
        if (parsed[2]) config.channel_count = capi::arg("channel_count", [&] { return capi::to_u32(parsed[2]); });
        if (parsed[3]) config.sample_rate = capi::arg("sample_rate", [&] { return capi::to_f64(parsed[3]); });
        if (parsed[4]) config.source_id = capi::arg("source_id", [&] { return capi::to_text(parsed[4]); });
        return capi::new_instance(type, std::move(config));
    });
}

PyObject* lsl_inlet_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kLslInletConfigConstructor>(args, kwargs);
        LslInletConfig config;
        // capi::optional_arg converts stream_name under its own name and fills the optional field.
        config.stream_name = capi::optional_arg("stream_name", parsed[0], capi::to_text);
        if (parsed[1]) config.stream_type = capi::arg("stream_type", [&] { return capi::to_text(parsed[1]); });
        if (parsed[2]) config.resolve_timeout = capi::arg("resolve_timeout", [&] { return capi::to_f64(parsed[2]); });
        return capi::new_instance(type, std::move(config));
    });
}

// The getset array comes from properties_of, and the slots array is static because the type keeps
// pointers into it.
PyTypeObject* create_lsl_config_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(capi::doc<kLslConfigConstructor>)},
        {Py_tp_new, reinterpret_cast<void*>(lsl_config_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<LslConfig>)},
        {Py_tp_getset, properties_of(kConfigProperties)},
        {0, nullptr},
    };
    // No DISALLOW_INSTANTIATION, so both configuration classes are built by calling them from
    // Python.
    static PyType_Spec type_spec{kConfigQualifiedName, static_cast<int>(sizeof(capi::Instance<LslConfig>)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return capi::make_type(&type_spec);
}

PyTypeObject* create_lsl_inlet_config_type() {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(capi::doc<kLslInletConfigConstructor>)},
        {Py_tp_new, reinterpret_cast<void*>(lsl_inlet_config_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<LslInletConfig>)},
        {Py_tp_getset, properties_of(kInletProperties)},
        {0, nullptr},
    };
    static PyType_Spec type_spec{kInletQualifiedName, static_cast<int>(sizeof(capi::Instance<LslInletConfig>)),
                            0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return capi::make_type(&type_spec);
}

// Built lazily: the creator function runs on the first get(), not at static initialization.
capi::TypeCell g_lsl_config{create_lsl_config_type};
capi::TypeCell g_lsl_inlet_config{create_lsl_inlet_config_type};

// ---- description records: both classes, their properties and constructors ----

constexpr auto describe_property = [](const auto& property) {
    return capi::PropertyRecord{property.name, property.type, property.doc, true};
};
// The property records are computed at compile time from the same tables that build the getset
// definitions.
constexpr auto kConfigPropertyRecords = capi::property_records(kConfigProperties, describe_property);
constexpr auto kInletPropertyRecords = capi::property_records(kInletProperties, describe_property);

// The summary comes from the constructor row; the properties come from the table-derived records.
constexpr capi::ClassRecord kConfigRecord{kConfigQualifiedName, kLslConfigConstructor.summary, {},
                                          kConfigPropertyRecords};
// The only method listed is the constructor, since the class exposes no other methods.
constexpr capi::MethodBlockRecord kConfigMethods{kConfigQualifiedName, {},
                                                 capi::method_records<kLslConfigConstructor>,
                                                 kLslConfigMethodsFile, capi::line_here()};
constexpr capi::ClassRecord kInletRecord{kInletQualifiedName, kLslInletConfigConstructor.summary, {},
                                         kInletPropertyRecords};
constexpr capi::MethodBlockRecord kInletMethods{kInletQualifiedName, {},
                                                capi::method_records<kLslInletConfigConstructor>,
                                                kLslInletConfigMethodsFile, capi::line_here()};
// Kept by gnu::used although unreferenced; constructing each submits its record at static
// initialization.
[[gnu::used]] const capi::RecordSubmission g_config_submitted{kConfigRecord};
[[gnu::used]] const capi::RecordSubmission g_config_methods_submitted{kConfigMethods};
[[gnu::used]] const capi::RecordSubmission g_inlet_submitted{kInletRecord};
[[gnu::used]] const capi::RecordSubmission g_inlet_methods_submitted{kInletMethods};

}  // namespace

// Either accessor creates its type on the first call and returns the same object afterwards.
PyTypeObject* lsl_config_type() { return g_lsl_config.get(); }
PyTypeObject* lsl_inlet_config_type() { return g_lsl_inlet_config.get(); }

}  // namespace quelt::python
