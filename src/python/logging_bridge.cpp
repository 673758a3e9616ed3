/*
 * Installs a log::Sink that turns the facade's records into Python logging records and hands them
 * to the matching logger's handlers. `enabled` filters without any lock: a target not yet cached
 * passes up to the debug ceiling, and a cached one passes by its sampled level. `write` takes the
 * interpreter lock if it can, resolves the logger (from the cache or through logging.getLogger),
 * builds the record with makeRecord and passes it to handle. After a target's first forward,
 * `remember` samples the logger's most verbose enabled level and publishes a copied map with the
 * new entry, so readers never see a map while it is being changed.
 */
#include "python/logging_bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "capi/errors.h"
#include "capi/gil.h"
#include "capi/pyref.h"
#include "log/log.h"

namespace quelt::python {
namespace {

using capi::PyRef;
using log::Level;

constexpr Level kCeiling = Level::Debug;

// These are Python's standard numbers, Error 40 down to Debug 10. Trace maps to 5, below DEBUG,
// and Off has no level, giving 0.
int python_level(Level level) {
    switch (level) {
        case Level::Error: return 40;
        case Level::Warn: return 30;
        case Level::Info: return 20;
        case Level::Debug: return 10;
        case Level::Trace: return 5;
        case Level::Off: break;
    }
    return 0;
}

// For example, "quelt_sdk::utils::tcp_client" becomes "quelt_sdk.utils.tcp_client". A lone ':' is
// copied unchanged.
std::string logger_name(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

struct CachedLogger {
    PyObject* logger;  // strong reference, kept for the process
    Level level;       // most verbose level the logger had enabled when sampled
};

// Immutable snapshot, replaced whole under the interpreter lock and read without any lock.
using LoggerCache = std::map<std::string, CachedLogger, std::less<>>;

class PythonLoggingSink final : public log::Sink {
public:
    explicit PythonLoggingSink(PyObject* logging_module)
        : get_logger_(PyObject_GetAttrString(logging_module, "getLogger")),
          cache_(std::make_shared<const LoggerCache>()) {
        if (get_logger_ == nullptr) capi::throw_pending();
    }

    // Reads only the atomic snapshot, so it is cheap and lock-free. For example, with a cached
    // level of Info, Debug is refused and Warn passes.
    bool enabled(Level level, std::string_view target) const noexcept override {
        if (level > kCeiling) return false;
        auto cache = cache_.load(std::memory_order_acquire);
        auto entry = cache->find(target);
        return entry == cache->end() || level <= entry->second.level;
    }

    // Any exception already pending on this thread is saved and restored afterwards, so logging
    // from inside C API code leaves the caller's error state as it was.
    void write(const log::Record& record) noexcept override {
        if (!enabled(record.level, record.target)) return;
        auto gil = capi::try_acquire_gil();
        if (!gil) return;  // the interpreter is going away: the record is dropped
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            forward(record);
        } catch (...) {
        }
        // Errors of Python's logging machinery are not the emitter's concern.
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }

private:
    // A cached logger is borrowed, because the cache holds it for the process; an uncached one
    // comes from getLogger as a new reference.
    void forward(const log::Record& record) {
        auto cache = cache_.load(std::memory_order_acquire);
        auto entry = cache->find(record.target);
        const bool cached = entry != cache->end();
        PyRef logger;
        if (cached) {
            logger = PyRef::borrow(entry->second.logger);
        } else {
            const std::string name = logger_name(record.target);
            logger = PyRef::steal(capi::check(capi::call_python([&] {
                return PyObject_CallFunction(get_logger_, "s#", name.data(), static_cast<Py_ssize_t>(name.size()));
            })));
        }
        const int level_number = python_level(record.level);
        // The logger's own isEnabledFor decides again, because the cached level is only a sample
        // and uncached targets arrive unfiltered.
        if (is_enabled_for(logger.get(), level_number)) {
            PyRef name = PyRef::steal(capi::check(PyObject_GetAttrString(logger.get(), "name")));
            PyRef path = record.file != nullptr ? PyRef::steal(capi::check(PyUnicode_FromString(record.file)))
                                                : PyRef::borrow(Py_None);
            PyRef message = PyRef::steal(capi::check(PyUnicode_DecodeUTF8(
                record.message.data(), static_cast<Py_ssize_t>(record.message.size()), "replace")));
            PyRef no_args = PyRef::steal(capi::check(PyTuple_New(0)));
            PyRef python_record = PyRef::steal(capi::check(capi::call_python([&] {
                // The arguments are name, level, pathname, lineno, msg, an empty args tuple (so
                // getMessage does no % formatting), and then exc_info, func and extra as None.
                return PyObject_CallMethod(logger.get(), "makeRecord", "OiOIOOOOO", name.get(), level_number,
                                           path.get(), static_cast<unsigned>(record.line), message.get(),
                                           no_args.get(), Py_None, Py_None, Py_None);
            })));
            // Handlers write to streams and files, giving the lock up meanwhile.
            PyRef handled = PyRef::steal(capi::check(capi::call_python(
                [&] { return PyObject_CallMethod(logger.get(), "handle", "O", python_record.get()); })));
        }
        // The logger is cached even when this record was not enabled, so later records for the
        // target are filtered without the lock.
        if (!cached) remember(record.target, logger);
    }

    static bool is_enabled_for(PyObject* logger, int level_number) {
        PyRef result = PyRef::steal(
            capi::check(capi::call_python([&] { return PyObject_CallMethod(logger, "isEnabledFor", "i", level_number); })));
        return capi::check(PyObject_IsTrue(result.get())) != 0;
    }

    // Samples the logger's level and publishes a new snapshot with it.
    void remember(std::string_view target, const PyRef& logger) {
        // Stays Off if the logger enables none of the levels. A level whose check raises counts as
        // disabled.
        Level sampled = Level::Off;
        for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
            bool on = false;
            try {
                on = is_enabled_for(logger.get(), python_level(level));
            } catch (const capi::PyErrAlreadySet&) {
                PyErr_Clear();
            }
            if (on) {
                sampled = level;
                break;
            }
        }
        auto current = cache_.load(std::memory_order_acquire);
        // Checks again against the latest snapshot: the target may have been cached since forward
        // loaded its copy. Returning here keeps the logger from gaining a second reference.
        if (current->find(target) != current->end()) return;
        // Copy-on-write: older snapshots stay valid for any reader that still holds them.
        auto next = std::make_shared<LoggerCache>(*current);
        PyObject* kept = logger.get();
        Py_INCREF(kept);
        next->emplace(std::string(target), CachedLogger{kept, sampled});
        cache_.store(std::move(next), std::memory_order_release);
    }

    PyObject* get_logger_;  // logging.getLogger, kept for the process
    std::atomic<std::shared_ptr<const LoggerCache>> cache_;
};

}  // namespace

void install_logging_bridge() {
    // A failed import becomes a C++ exception carrying the Python error's type name and text, and
    // the Python error is cleared.
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        std::string cause = capi::pending_exception_text();
        PyObject* error_type = PyErr_Occurred();
        std::string rendered = fmt::format("{}: {}", error_type != nullptr ? reinterpret_cast<PyTypeObject*>(error_type)->tp_name : "ImportError", cause);
        PyErr_Clear();
        throw std::runtime_error(fmt::format("Failed to initialize python logging: {}", rendered));
    }
    auto sink = std::make_unique<PythonLoggingSink>(logging.get());
    if (log::install_sink(sink.get()) != log::InstallResult::Installed) {
        throw std::runtime_error("Failed to install the logging bridge: a logger is already installed in this process");
    }
    // The sink is released from the unique_ptr only after installation succeeds; on failure the
    // unique_ptr still frees it.
    sink.release();  // lives until the process ends
    // Raises the facade's filter to debug so that debug records reach the sink; trace records stay
    // filtered out before the sink.
    log::set_max_level(kCeiling);
}

}  // namespace quelt::python
