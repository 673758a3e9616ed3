// Test hooks for the awaitable bridge and the data-callback invokers.

#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/runtime.h"
#include "capi/args.h"
#include "capi/awaitable.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/gil.h"
#include "capi/method.h"
#include "hv_ble_core/runtime.h"
#include "python/callback.h"
#include "quelt/data_callbacks.h"

namespace {

using namespace quelt::capi;

std::atomic<long> g_bodies_dropped{0};
std::atomic<long> g_bodies_finished{0};

// Counts the bodies whose frames were destroyed, finished or not.
struct DropCounter {
    ~DropCounter() { g_bodies_dropped.fetch_add(1); }
};

asio::awaitable<void> sleep_for(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
}

// await_body(kind, value=0, seconds=0.0): an awaitable whose body sleeps, then
// ends as `kind` says: "int" -> value, "unit" -> (), "error" -> RuntimeError,
// "fault" -> the bridge's panic.
PyObject* await_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"kind", "value", "seconds"};
        auto parsed = parse<3>(Signature{"await_body()", kParams, 1}, args, nargs, kwnames);
        const std::string kind = arg("kind", [&] { return to_text(parsed[0]); });
        const long long value = parsed[1] ? arg("value", [&] { return static_cast<long long>(to_u32(parsed[1])); }) : 0;
        const double seconds = parsed[2] ? arg("seconds", [&] { return to_f64(parsed[2]); }) : 0.0;
        if (kind == "int") {
            return start_awaitable(
                [value, seconds]() -> asio::awaitable<long long> {
                    DropCounter counter;
                    if (seconds > 0) co_await sleep_for(seconds);
                    g_bodies_finished.fetch_add(1);
                    co_return value;
                },
                [](long long v) { return PyLong_FromLongLong(v); });
        }
        return start_awaitable([kind, seconds]() -> asio::awaitable<void> {
            DropCounter counter;
            if (seconds > 0) co_await sleep_for(seconds);
            g_bodies_finished.fetch_add(1);
            if (kind == "error") throw AwaitableError("body failed as asked");
            if (kind == "fault") throw std::logic_error("body fault as asked");
        });
    });
}

PyObject* body_counts(PyObject*, PyObject*) {
    return Py_BuildValue("(ll)", g_bodies_finished.load(), g_bodies_dropped.load());
}

// send_imu(rows): one IMU delivery through the "IMU" dispatcher.
PyObject* send_imu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"rows"};
        auto parsed = parse<1>(Signature{"send_imu()", kParams, 1}, args, nargs, kwnames);
        quelt::quelt::ImuRows rows;
        PyRef iterator = PyRef::steal(check(PyObject_GetIter(parsed[0])));
        while (PyRef row = PyRef::steal(PyIter_Next(iterator.get()))) rows.push_back(to_f64_vec(row.get()));
        if (PyErr_Occurred()) throw_pending();
        quelt::quelt::IMU_DISPATCHER().send(std::move(rows));
        Py_RETURN_NONE;
    });
}

// send_message(device_id, text): one message through the "message" dispatcher.
PyObject* send_message(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"device_id", "text"};
        auto parsed = parse<2>(Signature{"send_message()", kParams, 2}, args, nargs, kwnames);
        const std::string text = to_text(parsed[1]);
        quelt::quelt::MessageText message{to_text(parsed[0]), quelt::async::RecycledString(text.data(), text.size())};
        quelt::quelt::MESSAGE_DISPATCHER().send(std::move(message));
        Py_RETURN_NONE;
    });
}

// deliver_eeg(rows): a synthetic batch (value of sample r, channel c = r * 100 + c)
// handed to the EEG invoker on a blocking-pool thread of the shared runtime.
PyObject* deliver_eeg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"rows"};
        auto parsed = parse<1>(Signature{"deliver_eeg()", kParams, 1}, args, nargs, kwnames);
        const auto rows = static_cast<std::uint32_t>(to_size(parsed[0]));
        quelt::quelt::AfeEegBatch batch;
        for (std::uint32_t r = 0; r < rows; ++r) {
            batch.sequence_numbers.push_back(1000 + r);
            batch.lsl_timestamps.push_back(0.5 * r);
            for (int c = 0; c < 32; ++c) batch.channels.push_back(static_cast<float>(r * 100 + c));
            batch.stats.push_back(r % 2);
        }
        auto job = [batch = std::move(batch)]() mutable { quelt::python::call_py_eeg_data_callback(std::move(batch)); };
        quelt::hv_ble_core::runtime::RUNTIME().post_blocking(std::move(job));
        Py_RETURN_NONE;
    });
}

// call_impedance(chip): the impedance invoker on the calling thread, values 0.5 * channel.
PyObject* call_impedance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"chip"};
        auto parsed = parse<1>(Signature{"call_impedance()", kParams, 1}, args, nargs, kwnames);
        const std::uint8_t chip = to_u8(parsed[0]);
        quelt::quelt::Impedances values{};
        for (std::size_t c = 0; c < values.size(); ++c) values[c] = 0.5f * static_cast<float>(c);
        quelt::python::call_py_imp_data_callback(chip, values);
        Py_RETURN_NONE;
    });
}

#define FASTCALL(fn) fastcall(fn), kFastcallFlags

// One pass of the hammer: the lock taken without the "still alive" check, so that
// the thread really waits for it while the interpreter finalises.
void take_gil_once() {
    GilGuard gil;
    PyRef probe = PyRef::steal(PyLong_FromLong(7));
}

// hammer_gil(): takes and releases the interpreter lock in a tight loop, until
// the process ends, from a coroutine on the shared runtime and from a
// blocking-pool thread; returns at once. A script that calls it and ends has a
// thread waiting for the lock when the interpreter finalises, nearly every time.
PyObject* hammer_gil(PyObject*, PyObject*) {
    return object_frame([&]() -> PyObject* {
        auto& runtime = quelt::hv_ble_core::runtime::RUNTIME();
        runtime.spawn([]() -> asio::awaitable<void> {
            for (;;) take_gil_once();
            co_return;
        });
        runtime.post_blocking([] {
            for (;;) take_gil_once();
        });
        Py_RETURN_NONE;
    });
}

// Whether the interpreter still has the thread state with this id (ids are never reused).
bool has_thread_state(std::uint64_t id) {
    for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Get()); state != nullptr;
         state = PyThreadState_Next(state)) {
        if (PyThreadState_GetID(state) == id) return true;
    }
    return false;
}

// kept_thread_state_lifetime(): a new thread of the system takes the lock
// keeping its thread state, and gives it back. Returns whether the interpreter
// still has that thread state then, and after the thread exited.
PyObject* kept_thread_state_lifetime(PyObject*, PyObject*) {
    return object_frame([&]() -> PyObject* {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t id = 0;
        bool released = false;
        bool may_exit = false;
        std::thread thread([&] {
            std::uint64_t own_id = 0;
            if (auto gil = try_acquire_gil(PythonThreadState::Keep)) own_id = PyThreadState_GetID(PyThreadState_Get());
            std::unique_lock lock(mutex);
            id = own_id;
            released = true;
            changed.notify_all();
            changed.wait(lock, [&] { return may_exit; });
        });
        without_gil([&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return released; });
        });
        const bool while_alive = has_thread_state(id);
        {
            std::lock_guard lock(mutex);
            may_exit = true;
        }
        changed.notify_all();
        without_gil([&] { thread.join(); });  // its exit takes the lock to delete the thread state
        const bool after_exit = has_thread_state(id);
        return Py_BuildValue("(OO)", while_alive ? Py_True : Py_False, after_exit ? Py_True : Py_False);
    });
}

PyMethodDef g_async_functions[] = {
    {"await_body", FASTCALL(await_body), "await_body(kind, value=0, seconds=0.0)\n--\n\n"},
    {"body_counts", body_counts, METH_NOARGS, "body_counts()\n--\n\n"},
    {"send_imu", FASTCALL(send_imu), "send_imu(rows)\n--\n\n"},
    {"send_message", FASTCALL(send_message), "send_message(device_id, text)\n--\n\n"},
    {"deliver_eeg", FASTCALL(deliver_eeg), "deliver_eeg(rows)\n--\n\n"},
    {"call_impedance", FASTCALL(call_impedance), "call_impedance(chip)\n--\n\n"},
    {"hammer_gil", hammer_gil, METH_NOARGS, "hammer_gil()\n--\n\n"},
    {"kept_thread_state_lifetime", kept_thread_state_lifetime, METH_NOARGS, "kept_thread_state_lifetime()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* async_hook_functions() { return g_async_functions; }
