/*
 * Exposes the NotchFilter and SosFilter classes to Python as wrappers around data_handler filter
 * objects. Each row built with capi::constructor, instance_method or static_method drives argument
 * parsing, the method table and the description records submitted at static initialization. Every
 * entry point runs its body inside capi::object_frame, and failures are signalled from within by
 * capi::arg and the capi::raise_* calls. Both apply methods filter under a shared borrow and
 * return a new list. SosFilter instances come from four static factories that design a filter and
 * hand it to wrap_design, which raises RuntimeError on a refused design. Type objects are built by
 * TypeCell on first get().
 */
#include "python/py_filter.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "capi/args.h"
#include "capi/borrow.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/f64_view.h"
#include "capi/instance.h"
#include "capi/interface_record.h"
#include "capi/method.h"
#include "capi/module.h"
#include "data_handler/filter_objects.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

namespace dh = data_handler;

using NotchObject = capi::Instance<dh::NotchFilter>;
using SosObject = capi::Instance<dh::SosFilter>;

// Declared ahead of their definitions because wrap_design needs sos_cell before the type-creation
// functions, which refer to the factory templates, are defined.
capi::TypeCell& notch_cell();
capi::TypeCell& sos_cell();

// The part before the last dot becomes the class's __module__ when the type is made from its spec,
// and the same string keys the description records.
constexpr const char* kNotchQualifiedName = "quelt_sdk._quelt_sdk.NotchFilter";
constexpr const char* kSosQualifiedName = "quelt_sdk._quelt_sdk.SosFilter";

// The trailing count is how many leading parameters are required; here all three must be given.
constexpr auto kNotchConstructor = capi::constructor("NotchFilter", {"f0: float", "fs: float", "quality: float"}, 3);
constexpr auto kNotchApply = capi::instance_method("NotchFilter", "apply", {"signal: Sequence[float]"}, 1)
    .returns("list[float]");
// Same single required parameter as NotchFilter.apply, so both route through apply_zero_phase.
constexpr auto kSosApply = capi::instance_method("SosFilter", "apply", {"signal: Sequence[float]"}, 1)
    .returns("list[float]");
// The third parameter's name ("lowcut" here, "highcut" in create_high_pass) is read back by
// single_edge_factory to label conversion errors.
constexpr auto kCreateLowPass = capi::static_method("SosFilter", "create_low_pass",
    {"order: int", "fs: float", "lowcut: float"}, 3)
    .returns("SosFilter");
constexpr auto kCreateHighPass = capi::static_method("SosFilter", "create_high_pass",
    {"order: int", "fs: float", "highcut: float"}, 3)
    .returns("SosFilter");
constexpr auto kCreateBandPass =
    capi::static_method("SosFilter", "create_band_pass",
    {"order: int", "fs: float", "lowcut: float", "highcut: float"}, 4)
    .returns("SosFilter");
constexpr auto kCreateBandStop =
    capi::static_method("SosFilter", "create_band_stop",
    {"order: int", "fs: float", "lowcut: float", "highcut: float"}, 4)
    .returns("SosFilter");

// Zero-phase filtering of `signal` through a filter object held shared; the
// filter keeps no state, so a refusal (too short a signal) changes nothing.
template <class Filter>
PyObject* apply_zero_phase(PyObject* self, PyObject* signal) {
    // The SharedBorrow lets apply calls on one instance overlap while it conflicts with any
    // exclusive borrow of the same flag.
    auto& instance = capi::instance_of<Filter>(self);
    capi::SharedBorrow borrow(instance.borrow);
    // The view is converted under the name "signal", so a non-numeric sequence is reported against
    // that parameter; it outlives the apply call, keeping span() valid.
    const capi::F64View samples = capi::arg("signal", [&] { return capi::F64View(signal); });
    // The result carries either the filtered samples or an error, and that error's message becomes
    // the RuntimeError text.
    auto filtered = instance.value.apply(samples.span());
    if (!filtered) capi::raise_runtime_error(filtered.error().message);
    return capi::from_f64_vec(filtered.value());
}

// f0, fs and quality are converted in that order, and the first failure stops construction; the
// NotchFilter result is not checked, so any refusal must come from the conversions.
PyObject* notch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kNotchConstructor>(args, kwargs);
        const double f0 = capi::arg("f0", [&] { return capi::to_f64(parsed[0]); });
        const double fs = capi::arg("fs", [&] { return capi::to_f64(parsed[1]); });
        const double quality = capi::arg("quality", [&] { return capi::to_f64(parsed[2]); });
        return capi::new_instance(type, dh::NotchFilter(f0, fs, quality));
    });
}

// The arguments are validated against the kNotchApply row before any borrow is taken, so a bad
// call never touches the instance.
PyObject* notch_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kNotchApply>(args, nargs, kwnames);
        return apply_zero_phase<dh::NotchFilter>(self, parsed[0]);
    });
}

PyObject* sos_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<kSosApply>(args, nargs, kwnames);
        return apply_zero_phase<dh::SosFilter>(self, parsed[0]);
    });
}

// The factories: (order, fs, cutoff) or (order, fs, lowcut, highcut),
// converted in order, then designed; a refused design creates nothing.
using SingleEdgeFactory = dh::FilterResult<dh::SosFilter> (*)(std::uint32_t, double, double);
using BandFactory = dh::FilterResult<dh::SosFilter> (*)(std::uint32_t, double, double, double);

// The result is taken by value so a designed filter can be moved into the new instance;
// sos_cell().get() creates the SosFilter type on its first use.
PyObject* wrap_design(dh::FilterResult<dh::SosFilter> designed) {
    if (!designed) capi::raise_runtime_error(designed.error().message);
    return capi::new_instance(sos_cell().get(), std::move(designed).value());
}

// Row: (order, fs, <edge>).
template <SingleEdgeFactory Factory, const auto& Row>
PyObject* single_edge_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<Row>(args, nargs, kwnames);
        const char* edge = capi::parameter_names<Row>[2];
        // to_u32 refuses negative or over-wide orders under the name "order" before any design is
        // attempted.
        const std::uint32_t order = capi::arg("order", [&] { return capi::to_u32(parsed[0]); });
        const double fs = capi::arg("fs", [&] { return capi::to_f64(parsed[1]); });
        const double cutoff = capi::arg(edge, [&] { return capi::to_f64(parsed[2]); });
        return wrap_design(Factory(order, fs, cutoff));
    });
}

// Row: (order, fs, lowcut, highcut).
template <BandFactory Factory, const auto& Row>
PyObject* band_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<Row>(args, nargs, kwnames);
        const std::uint32_t order = capi::arg("order", [&] { return capi::to_u32(parsed[0]); });
        const double fs = capi::arg("fs", [&] { return capi::to_f64(parsed[1]); });
        const double lowcut = capi::arg("lowcut", [&] { return capi::to_f64(parsed[2]); });
        const double highcut = capi::arg("highcut", [&] { return capi::to_f64(parsed[3]); });
        return wrap_design(Factory(order, fs, lowcut, highcut));
    });
}

// The arrays are static because the type object keeps pointers into them for its whole life; each
// ends with the zeroed sentinel the API requires.
PyTypeObject* create_notch_type() {
    static PyMethodDef methods[] = {
        capi::method_def<kNotchApply>(notch_apply),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(capi::doc<kNotchConstructor>)},
        {Py_tp_new, reinterpret_cast<void*>(notch_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<dh::NotchFilter>)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // The basic size reserves room for the whole capi::Instance (borrow flag and filter), and
    // IMMUTABLETYPE forbids assigning attributes on the class itself.
    static PyType_Spec type_spec{kNotchQualifiedName, static_cast<int>(sizeof(NotchObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    return capi::make_type(&type_spec);
}

// No constructor: instances come only from the static factories.
PyTypeObject* create_sos_type() {
    static PyMethodDef methods[] = {
        capi::method_def<kCreateLowPass>(single_edge_factory<dh::SosFilter::create_low_pass, kCreateLowPass>),
        capi::method_def<kCreateHighPass>(single_edge_factory<dh::SosFilter::create_high_pass, kCreateHighPass>),
        capi::method_def<kCreateBandPass>(band_factory<dh::SosFilter::create_band_pass, kCreateBandPass>),
        capi::method_def<kCreateBandStop>(band_factory<dh::SosFilter::create_band_stop, kCreateBandStop>),
        capi::method_def<kSosApply>(sos_apply),
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(capi::dealloc_instance<dh::SosFilter>)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // DISALLOW_INSTANTIATION makes calling SosFilter() from Python raise TypeError, leaving
    // capi::new_instance in wrap_design as the only source of instances.
    static PyType_Spec type_spec{kSosQualifiedName, static_cast<int>(sizeof(SosObject)), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                            slots};
    return capi::make_type(&type_spec);
}

// Function-local statics are initialised on the first call, so each cell exists before any factory
// or accessor needs it.
capi::TypeCell& notch_cell() {
    static capi::TypeCell cell{create_notch_type};
    return cell;
}

capi::TypeCell& sos_cell() {
    static capi::TypeCell cell{create_sos_type};
    return cell;
}

// ---- description records: both classes and their methods, from the same rows ----

constexpr capi::ClassRecord kNotchRecord{kNotchQualifiedName, kNotchConstructor.summary, {}, {}};
// Lists the constructor and apply as NotchFilter's methods, tagged with kFilterMethodsFile and the
// position from capi::line_here().
constexpr capi::MethodBlockRecord kNotchMethods{kNotchQualifiedName, {},
                                                capi::method_records<kNotchConstructor, kNotchApply>,
                                                kFilterMethodsFile, capi::line_here()};
// No summary, because SosFilter has no constructor row to take one from.
constexpr capi::ClassRecord kSosRecord{kSosQualifiedName, {}, {}, {}};
constexpr capi::MethodBlockRecord kSosMethods{
    kSosQualifiedName, {},
    capi::method_records<kCreateLowPass, kCreateHighPass, kCreateBandPass, kCreateBandStop, kSosApply>,
    kFilterMethodsFile, capi::line_here()};
// gnu::used keeps these objects emitted although nothing refers to them; constructing each submits
// its record.
[[gnu::used]] const capi::RecordSubmission g_notch_submitted{kNotchRecord};
[[gnu::used]] const capi::RecordSubmission g_notch_methods_submitted{kNotchMethods};
[[gnu::used]] const capi::RecordSubmission g_sos_submitted{kSosRecord};
[[gnu::used]] const capi::RecordSubmission g_sos_methods_submitted{kSosMethods};

}  // namespace

// Calls after the first return the type object the cell already holds.
PyTypeObject* notch_filter_type() { return notch_cell().get(); }
PyTypeObject* sos_filter_type() { return sos_cell().get(); }

}  // namespace quelt::python
