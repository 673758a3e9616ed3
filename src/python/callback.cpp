#include "python/callback.h"

#include <cxxabi.h>

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/callback_slot.h"
#include "capi/slot_call.h"
#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/method.h"
#include "capi/pyref.h"
#include "log/log.h"
#include "proto/message_sink.h"
#include "quelt/message_handler.h"
#include "python/float_recycler.h"
#include "python/record_sources.h"

namespace quelt::python {
namespace {

using capi::PyRef;

constexpr std::string_view kTarget = "quelt_sdk::python::callback";

capi::PyCallbackSlot& PY_EEG_DATA_CALLBACK() {
    static auto& slot = base::no_destructor<capi::PyCallbackSlot>();
    return slot;
}
capi::PyCallbackSlot& PY_IMP_DATA_CALLBACK() {
    static auto& slot = base::no_destructor<capi::PyCallbackSlot>();
    return slot;
}
capi::PyCallbackSlot& PY_IMU_DATA_CALLBACK() {
    static auto& slot = base::no_destructor<capi::PyCallbackSlot>();
    return slot;
}
capi::PyCallbackSlot& PY_MSG_RESP_CALLBACK() {
    static auto& slot = base::no_destructor<capi::PyCallbackSlot>();
    return slot;
}

// set_*_callback(func): None empties the slot, anything else is stored as is.
template <capi::PyCallbackSlot& (*Slot)(), const auto& Row>
PyObject* set_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return capi::object_frame([&]() -> PyObject* {
        auto parsed = capi::parse<Row>(args, nargs, kwnames);
        Slot().store(parsed[0]);
        Py_RETURN_NONE;
    });
}

constexpr auto kSetMsgResp = capi::module_function("set_msg_resp_callback", {"func: Optional[Any]"}, 1)
    .described_in(kCallbackRecords);
constexpr auto kSetEeg = capi::module_function("set_eeg_data_callback", {"func: Optional[Any]"}, 1)
    .described_in(kCallbackRecords);
constexpr auto kSetImu = capi::module_function("set_imu_data_callback", {"func: Optional[Any]"}, 1)
    .described_in(kCallbackRecords);
constexpr auto kSetImp = capi::module_function("set_imp_data_callback", {"func: Optional[Any]"}, 1)
    .described_in(kCallbackRecords);

// Calls the slot's callable with `make_args()` (a new tuple), the lock held.
// Returns false when the call raised; the exception is then pending.
template <class MakeArgs>
bool invoke(capi::PyCallbackSlot& slot, MakeArgs&& make_args, bool& called) {
    called = false;
    PyRef callable = slot.load();
    if (!callable) return true;
    called = true;
    PyRef arguments = PyRef::steal(capi::check(make_args()));
    PyRef result = PyRef::steal(capi::call_python([&] { return PyObject_Call(callable.get(), arguments.get(), nullptr); }));
    return static_cast<bool>(result);
}

// Runs one invocation and logs a raising callback with `error_text`.
template <class MakeArgs, class AfterCall = capi::NothingAfterCall>
void invoke_logged(capi::PyCallbackSlot& slot, MakeArgs&& make_args, std::string_view error_text,
                   capi::PythonThreadState thread_state = capi::PythonThreadState::Release,
                   AfterCall&& after_call = AfterCall{}) noexcept {
    capi::call_slot_logged(slot, make_args, {kTarget, error_text, "failed to build callback arguments: "},
                           thread_state, after_call);
}

template <class Values, class Convert>
PyObject* list_of(const Values& values, Convert convert) {
    PyRef list = PyRef::steal(capi::check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), capi::check(convert(values[i])));
    }
    return list.release();
}

// The samples of one message share its clock reading: a run of equal values
// shares one float object (floats are immutable, so the list reads the same),
// which spares a batch most of its timestamp objects.
PyObject* float_runs_list(std::span<const double> values) {
    PyRef list = PyRef::steal(capi::check(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    // Bitwise equality: 0.0 and -0.0 stay apart, and a NaN repeats as itself.
    auto same = [](double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); };
    PyObject* previous = nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item;
        if (previous != nullptr && same(values[i], values[i - 1])) {
            item = Py_NewRef(previous);
        } else {
            item = capi::check(PyFloat_FromDouble(values[i]));
        }
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        previous = item;
    }
    return list.release();
}

// The keys of the EEG batch dict, in the dict's order. Made once, interned
// (their hashes computed once), and kept for the life of the process: a batch
// then makes no key strings of its own. The caller holds the interpreter lock.
struct EegBatchKeys {
    PyObject* sequence_numbers;
    PyObject* lsl_timestamps;
    PyObject* channels;
    PyObject* rows;
    PyObject* cols;
    PyObject* stats;
};

const EegBatchKeys& eeg_batch_keys() {
    // A failure throws out of the initialiser, which then runs again on the next batch.
    static const EegBatchKeys keys = [] {
        auto key = [](const char* text) { return capi::check(PyUnicode_InternFromString(text)); };
        return EegBatchKeys{key("sequence_numbers"), key("lsl_timestamps"), key("channels"),
                            key("rows"),             key("cols"),           key("stats")};
    }();
    return keys;
}

PyObject* eeg_batch_dict(const quelt::AfeEegBatch& batch) {
    const EegBatchKeys& keys = eeg_batch_keys();
    PyRef dict = PyRef::steal(capi::check(PyDict_New()));
    auto put = [&](PyObject* key, PyObject* value) {
        PyRef owned = PyRef::steal(value);
        capi::check(PyDict_SetItem(dict.get(), key, owned.get()));
    };
    const std::size_t rows = batch.rows();
    const std::size_t cols = rows == 0 ? 0 : quelt::AfeEegBatch::WIDTH;
    put(keys.sequence_numbers,
        list_of(batch.sequence_numbers, [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); }));
    put(keys.lsl_timestamps, float_runs_list(batch.lsl_timestamps));
    // The batch holds its values row-major already: the flat list is a copy.
    put(keys.channels, list_of(batch.channels, [](float v) { return recycled_float(v); }));
    put(keys.rows, capi::check(PyLong_FromSize_t(rows)));
    put(keys.cols, capi::check(PyLong_FromSize_t(cols)));
    put(keys.stats, list_of(batch.stats, [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); }));
    return dict.release();
}

bool eeg_callback_set() { return PY_EEG_DATA_CALLBACK().is_set(); }
bool imp_callback_set() { return PY_IMP_DATA_CALLBACK().is_set(); }

}  // namespace

PyMethodDef set_msg_resp_callback_def =
    capi::method_def<kSetMsgResp>(set_callback<PY_MSG_RESP_CALLBACK, kSetMsgResp>);
PyMethodDef set_eeg_data_callback_def = capi::method_def<kSetEeg>(set_callback<PY_EEG_DATA_CALLBACK, kSetEeg>);
PyMethodDef set_imu_data_callback_def = capi::method_def<kSetImu>(set_callback<PY_IMU_DATA_CALLBACK, kSetImu>);
PyMethodDef set_imp_data_callback_def = capi::method_def<kSetImp>(set_callback<PY_IMP_DATA_CALLBACK, kSetImp>);

// Runs on a thread of the blocking pool, several times a second for as long
// as a stream lasts: the thread keeps its Python thread state between batches
// rather than building and tearing one down for each.
void call_py_eeg_data_callback(quelt::AfeEegBatch batch) {
    // A reference of our own to the batch's dict, so that once the call is
    // over the floats of its values can be taken back (see float_recycler.h).
    PyObject* batch_dict = nullptr;
    invoke_logged(
        PY_EEG_DATA_CALLBACK(),
        [&]() -> PyObject* {
            PyRef dict = PyRef::steal(eeg_batch_dict(batch));
            PyObject* arguments = PyTuple_New(1);
            if (arguments == nullptr) return nullptr;
            batch_dict = Py_NewRef(dict.get());
            PyTuple_SET_ITEM(arguments, 0, dict.release());
            return arguments;
        },
        "Error calling EEG data callback: ", capi::PythonThreadState::Keep,
        [&] {
            PyRef dict = PyRef::steal(std::exchange(batch_dict, nullptr));
            // Only when the callback kept no reference to the batch.
            if (dict && Py_REFCNT(dict.get()) == 1) {
                if (PyObject* channels = PyDict_GetItem(dict.get(), eeg_batch_keys().channels)) {
                    take_back_floats(channels);
                }
            }
        });
    // Left over only when the call failed on its way out (its records are
    // written): released by the next thread that takes the interpreter lock.
    if (batch_dict != nullptr) capi::release_later(batch_dict);
}

void call_py_imu_data_callback(quelt::ImuRows rows) {
    invoke_logged(
        PY_IMU_DATA_CALLBACK(),
        [&] {
            PyObject* list = list_of(rows, [](const quelt::ImuRow& row) {
                return list_of(row, [](double v) { return PyFloat_FromDouble(v); });
            });
            return Py_BuildValue("(N)", list);
        },
        "Error calling callback: ");
}

void call_py_msg_resp_callback(quelt::MessageText message) {
    invoke_logged(
        PY_MSG_RESP_CALLBACK(),
        [&] {
            return Py_BuildValue("(s#s#)", message.device_id.data(), static_cast<Py_ssize_t>(message.device_id.size()),
                                 message.json.data(), static_cast<Py_ssize_t>(message.json.size()));
        },
        "Error calling message response callback: ");
}

void call_py_imp_data_callback(std::uint8_t chip, const quelt::Impedances& values) {
    if (!PY_IMP_DATA_CALLBACK().is_set()) return;
    auto gil = capi::try_acquire_gil();
    if (!gil) return;
    try {
        bool called = false;
        const bool ok = invoke(
            PY_IMP_DATA_CALLBACK(),
            [&] {
                PyObject* list = list_of(std::vector<float>(values.begin(), values.end()),
                                         [](float v) { return PyFloat_FromDouble(v); });
                return Py_BuildValue("(iN)", static_cast<int>(chip), list);
            },
            called);
        if (!ok) PyErr_Clear();  // the impedance callback's exceptions are dropped silently
    } catch (abi::__forced_unwind&) {
        capi::park_ended_thread();  // ended by finalisation inside the callback, as above
    } catch (...) {
        PyErr_Clear();
    }
}

void install_data_callbacks() {
    quelt::DataCallbackHooks hooks;
    hooks.eeg_callback_set = eeg_callback_set;
    hooks.call_eeg = call_py_eeg_data_callback;
    hooks.impedance_callback_set = imp_callback_set;
    hooks.call_impedance = call_py_imp_data_callback;
    hooks.call_imu = call_py_imu_data_callback;
    hooks.call_message = call_py_msg_resp_callback;
    quelt::install_data_callback_hooks(hooks);
    // Every parser hands its decoded messages to the signal pipeline.
    proto::install_message_sink(&quelt::handle_device_message);
    proto::install_eeg_frame_sink(&quelt::handle_eeg_frame);
}

}  // namespace quelt::python
