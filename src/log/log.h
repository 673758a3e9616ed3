#pragma once
// Logging facade shared by every module of the SDK.
//
// A record has a level, a target (the emitting module's path, e.g.
// "quelt_sdk::proto::msg_parser"), a message and the source location. One
// process-wide sink may be installed, once; before that, records are dropped.
// The level test runs before the message is formatted, so a disabled record
// costs one atomic load (plus the sink's cheap per-target test).
//
// Thread-safety: every function here may be called from any thread. A sink may
// take the Python interpreter lock, so callers must not hold a lock of the
// system while they log (decide under the lock, release it, then log).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quelt::log {

// Ordered from least to most verbose; Off disables everything.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const char* file;  // may be null
    std::uint32_t line;
};

// Receives every record that passes the global level. Implementations must be
// thread-safe and must never throw.
class Sink {
public:
    virtual ~Sink() = default;
    // Cheap per-target test made before the message is formatted.
    virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    virtual void write(const Record& record) noexcept = 0;
};

enum class InstallResult { Installed, AlreadyInstalled };

// Installs the process's one sink. The sink must live until the process ends.
// A second installation fails; an installer that races one in progress waits
// for it to finish, then fails.
InstallResult install_sink(Sink* sink) noexcept;

void set_max_level(Level level) noexcept;
Level max_level() noexcept;

// True when a record of this level and target would reach the sink.
bool enabled(Level level, std::string_view target) noexcept;

// Hands a formatted record to the sink (if any).
void write(Level level, std::string_view target, std::string_view message, const char* file,
           std::uint32_t line) noexcept;

// Keeps the records written on this thread while it lives and writes them when
// released (at the latest when destroyed): for code that must run something
// that logs while it holds a lock. Declare the hold before taking the lock, so
// that it is released after the lock:
//
//     log::RecordHold hold;
//     { std::lock_guard lock(mutex); parser.receive_data(bytes); }
//
// A hold made while another is active on the thread keeps nothing of its own:
// the outer one keeps the records.
class RecordHold {
public:
    RecordHold() noexcept;
    ~RecordHold() { release(); }
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;

    // Writes the records kept so far and stops keeping them.
    void release() noexcept;

    struct Kept {
        Level level;
        std::string target;
        std::string message;
        const char* file;
        std::uint32_t line;
    };

private:
    bool active_ = false;
    std::vector<Kept> kept_;
};

namespace detail {
template <class... Args>
void format_and_write(Level level, std::string_view target, const char* file, std::uint32_t line,
                      fmt::format_string<Args...> format, Args&&... args) noexcept {
    try {
        std::string message = fmt::format(format, std::forward<Args>(args)...);
        write(level, target, message, file, line);
    } catch (...) {
        // A record that cannot be formatted (out of memory) is lost; the caller goes on.
    }
}
}  // namespace detail

}  // namespace quelt::log

// QLOG(level, target, "format {}", args...): level is a bare name (Error, Warn,
// Info, Debug, Trace). Arguments are not evaluated when the record is disabled.
#define QLOG(level_name, target, ...)                                                          \
    do {                                                                                       \
        if (::quelt::log::enabled(::quelt::log::Level::level_name, (target)))                 \
            ::quelt::log::detail::format_and_write(::quelt::log::Level::level_name, (target), \
                                                   __FILE__, __LINE__, __VA_ARGS__);           \
    } while (0)

#define QLOG_ERROR(target, ...) QLOG(Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG(Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG(Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG(Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QLOG(Trace, target, __VA_ARGS__)
