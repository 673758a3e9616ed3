/*
 * Exposes four Butterworth filter designs to Python as immutable types. Each is built from one
 * traits struct that gives the class name, its constructor row, its readable coefficient fields
 * and the design call. Templates over that struct produce the constructor, the filter and apply
 * methods, one getter per field and the PyType_Spec, with each type created through its own
 * TypeCell. Methods hold an exclusive borrow of the instance while they change the filter's state,
 * and getters hold a shared one. The same rows feed description records, which are submitted by a
 * static object so the interface description lists each class and its methods.
 */
#include "python/py_butterworth.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "capi/args.h"
#include "capi/borrow.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/instance.h"
#include "capi/interface_record.h"
#include "capi/method.h"
#include "capi/module.h"
#include "data_handler/filter_butterworth.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

namespace dh = data_handler;

// Binds a Python attribute name to a double member of the record, so getters can be generated from
// a table.
template <class Record>
struct Field {
    const char* name;
    double Record::*member;
};

// One row per class: names, constructor row, readable fields and the design.
// The four classes differ in nothing else.

struct LowPass {
    using Record = dh::LowPassFilter;
    static constexpr const char* kName = "LowPassFilter";
    static constexpr const char* kSpecName = "builtins.LowPassFilter";
    // The trailing count is the number of parameters, which sizes the value array in construct.
    static constexpr auto kConstructor = capi::constructor(kName, {"fs: float", "fl: float"}, 2);
    static constexpr Field<Record> kFields[] = {{"a", &Record::a},   {"d1", &Record::d1}, {"d2", &Record::d2},
                                                {"w0", &Record::w0}, {"w1", &Record::w1}, {"w2", &Record::w2}};
    // Values arrive in the row's order: fs, then fl.
    static dh::FilterResult<Record> design(const std::array<double, 2>& v) { return Record::design(v[0], v[1]); }
};

struct HighPass {
    using Record = dh::HighPassFilter;
    static constexpr const char* kName = "HighPassFilter";
    static constexpr const char* kSpecName = "builtins.HighPassFilter";
    static constexpr auto kConstructor = capi::constructor(kName, {"fs: float", "fu: float"}, 2);
    static constexpr Field<Record> kFields[] = {{"a", &Record::a},   {"d1", &Record::d1}, {"d2", &Record::d2},
                                                {"w0", &Record::w0}, {"w1", &Record::w1}, {"w2", &Record::w2}};
    static dh::FilterResult<Record> design(const std::array<double, 2>& v) { return Record::design(v[0], v[1]); }
};

struct BandPass {
    using Record = dh::BandPassFilter;
    static constexpr const char* kName = "BandPassFilter";
    static constexpr const char* kSpecName = "builtins.BandPassFilter";
    static constexpr auto kConstructor = capi::constructor(kName, {"fs: float", "fl: float", "fu: float"}, 3);
    static constexpr Field<Record> kFields[] = {
        {"a", &Record::a},   {"d1", &Record::d1}, {"d2", &Record::d2}, {"d3", &Record::d3}, {"d4", &Record::d4},
        {"w0", &Record::w0}, {"w1", &Record::w1}, {"w2", &Record::w2}, {"w3", &Record::w3}, {"w4", &Record::w4}};
    // The three values are fs, fl and fu, in the row's order.
    static dh::FilterResult<Record> design(const std::array<double, 3>& v) {
        return Record::design(v[0], v[1], v[2]);
    }
};

struct BandStop {
    using Record = dh::BandStopFilter;
    static constexpr const char* kName = "BandStopFilter";
    static constexpr const char* kSpecName = "builtins.BandStopFilter";
    static constexpr auto kConstructor = capi::constructor(kName, {"fs: float", "fl: float", "fu: float"}, 3);
    static constexpr Field<Record> kFields[] = {
        {"a", &Record::a},   {"d1", &Record::d1}, {"d2", &Record::d2}, {"d3", &Record::d3},
        {"d4", &Record::d4}, {"w0", &Record::w0}, {"w1", &Record::w1}, {"w2", &Record::w2},
        {"w3", &Record::w3}, {"w4", &Record::w4}, {"r", &Record::r},   {"s", &Record::s}};
    static dh::FilterResult<Record> design(const std::array<double, 3>& v) {
        return Record::design(v[0], v[1], v[2]);
    }
};

// The methods every class has, named for their class in argument errors
// ("LowPassFilter.filter()").
template <class Kind>
struct MethodRows {
    static constexpr auto kFilter = capi::instance_method(Kind::kName, "filter", {"iter: Sequence[float]"}, 1)
    .returns("list[float]");
    static constexpr auto kApply = capi::instance_method(Kind::kName, "apply", {"input: float"}, 1)
    .returns("float");
};

template <class Kind>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return capi::object_frame([&]() -> PyObject* {
        // kCount comes from the row, 2 for LowPass and 3 for BandPass, so values[i] lines up with
        // the i-th named parameter.
        constexpr std::size_t kCount = Kind::kConstructor.parameter_count;
        auto parsed = capi::parse<Kind::kConstructor>(args, kwargs);
        std::array<double, kCount> values{};
        for (std::size_t i = 0; i < kCount; ++i) {
            const char* name = capi::parameter_names<Kind::kConstructor>[i];
            // Each conversion runs under capi::arg with its parameter's name, for example "fl" for
            // LowPass's second value.
            values[i] = capi::arg(name, [&] { return capi::to_f64(parsed[i]); });
        }
        auto designed = Kind::design(values);
        // A failed design raises RuntimeError with the design's own message, and no object is
        // created.
        if (!designed) capi::raise_runtime_error(designed.error().message);
        // The designed record is moved into the new instance's storage.
        return capi::new_instance(type, std::move(designed).value());
    });
}

// filter(iter): the samples in order through the record; state carries over.
template <class Kind>
PyObject* filter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<MethodRows<Kind>::kFilter>(args, nargs, kwnames);
        auto& instance = capi::instance_of<typename Kind::Record>(self);
        // The exclusive borrow lasts the whole call, because filtering changes the record's state.
        capi::ExclusiveBorrow borrow(instance.borrow);
        // The sequence is converted before any filtering, so a bad element leaves the filter state
        // untouched.
        std::vector<double> samples = capi::arg("iter", [&] { return capi::to_f64_vec(parsed[0]); });
        // Filters in place and returns that vector as a new list, so the output has the input's
        // length.
        instance.value.filter_in_place(samples);
        return capi::from_f64_vec(samples);
    });
}

// apply(input): one step.
template <class Kind>
PyObject* apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<MethodRows<Kind>::kApply>(args, nargs, kwnames);
        auto& instance = capi::instance_of<typename Kind::Record>(self);
        // Exclusive for the same reason as filter: one step still advances the state.
        capi::ExclusiveBorrow borrow(instance.borrow);
        const double x = capi::arg("input", [&] { return capi::to_f64(parsed[0]); });
        return capi::check(PyFloat_FromDouble(instance.value.apply(x)));
    });
}

template <class Kind, std::size_t I>
PyObject* get_field(PyObject* self, void*) {
    return capi::object_frame([&]() -> PyObject* {
        auto& instance = capi::instance_of<typename Kind::Record>(self);
        // Shared, because a getter only reads a coefficient.
        capi::SharedBorrow borrow(instance.borrow);
        return capi::check(PyFloat_FromDouble(instance.value.*(Kind::kFields[I].member)));
    });
}

// Expands to one getter entry per field index plus the null sentinel: LowPass gives 6 entries and
// BandStop 12. The array is static per kind because the type keeps pointing at it.
template <class Kind, std::size_t... I>
PyGetSetDef* read_only_fields(std::index_sequence<I...>) {
    static PyGetSetDef definitions[] = {
        {Kind::kFields[I].name, get_field<Kind, I>, nullptr, nullptr, nullptr}...,
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return definitions;
}

template <class Kind>
PyTypeObject* create_type() {
    using Record = typename Kind::Record;
    // Static because the created type refers to these arrays for as long as it exists.
    static PyMethodDef methods[] = {
        capi::method_def<MethodRows<Kind>::kFilter>(filter<Kind>),
        capi::method_def<MethodRows<Kind>::kApply>(apply<Kind>),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(capi::doc<Kind::kConstructor>)},
        {Py_tp_new, reinterpret_cast<void*>(construct<Kind>)},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<Record>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, read_only_fields<Kind>(std::make_index_sequence<std::size(Kind::kFields)>())},
        {0, nullptr},
    };
    // The basic size is that of the instance wrapper around the record. Py_TPFLAGS_IMMUTABLETYPE
    // stops Python code from setting attributes on the class.
    static PyType_Spec type_spec{Kind::kSpecName, static_cast<int>(sizeof(capi::Instance<Record>)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return capi::make_type(&type_spec);
}

// One TypeCell per kind, given create_type as the function that builds its type.
template <class Kind>
capi::TypeCell g_type{create_type<Kind>};

// ---- description records: each class, its fields and its methods ----

// The fields are read-only floats without docstrings.
template <class Kind>
inline constexpr auto kFieldRecords = capi::property_records(Kind::kFields, [](const auto& field) {
    // Each field is recorded as a float with an empty doc; false marks it as not writable.
    return capi::PropertyRecord{field.name, "float", {}, false};
});

template <class Kind>
struct Description {
    // The class record uses the constructor's summary as the class doc and lists no writable
    // properties.
    static constexpr capi::ClassRecord kClass{Kind::kSpecName, Kind::kConstructor.summary, kFieldRecords<Kind>, {}};
    // The block lists the constructor, filter and apply rows, together with the file and line
    // where the block is written.
    static constexpr capi::MethodBlockRecord kMethods{
        Kind::kSpecName, {},
        capi::method_records<Kind::kConstructor, MethodRows<Kind>::kFilter, MethodRows<Kind>::kApply>,
        kButterworthMethodsFile, capi::line_here()};
};

template <class... Kinds>
struct Submissions {
    // One class submission and one method-block submission per kind, in the order LowPass,
    // HighPass, BandPass, BandStop.
    const capi::RecordSubmission classes[sizeof...(Kinds)]{capi::RecordSubmission(Description<Kinds>::kClass)...};
    const capi::RecordSubmission methods[sizeof...(Kinds)]{capi::RecordSubmission(Description<Kinds>::kMethods)...};
};

// [[gnu::used]] keeps the compiler from discarding this object even though nothing refers to it;
// building it constructs every RecordSubmission above.
[[gnu::used]] const Submissions<LowPass, HighPass, BandPass, BandStop> g_submitted;

}  // namespace

// Each accessor returns its kind's type object from that kind's TypeCell.
PyTypeObject* low_pass_filter_type() { return g_type<LowPass>.get(); }
PyTypeObject* high_pass_filter_type() { return g_type<HighPass>.get(); }
PyTypeObject* band_pass_filter_type() { return g_type<BandPass>.get(); }
PyTypeObject* band_stop_filter_type() { return g_type<BandStop>.get(); }

}  // namespace quelt::python
