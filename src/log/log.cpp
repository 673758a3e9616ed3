/*
 * Keeps the sink, global level and install state in atomics and sends each record to the sink or,
 * while a RecordHold is active on the thread, into that hold's buffer, which release() replays
 * through write().
 */
#include "log/log.h"

#include <thread>

namespace quelt::log {
namespace {

enum InstallState : int { kUninitialised = 0, kInitialising = 1, kInitialised = 2 };

std::atomic<int> g_state{kUninitialised};
std::atomic<Sink*> g_sink{nullptr};
std::atomic<Level> g_max_level{Level::Off};
// The records of the thread's active RecordHold, if any.
thread_local std::vector<RecordHold::Kept>* t_held = nullptr;

}  // namespace

InstallResult install_sink(Sink* sink) noexcept {
    int expected = kUninitialised;
    // Only the installer that wins the exchange publishes the sink; one arriving during
    // kInitialising spins until g_sink is stored, then reports AlreadyInstalled.
    if (g_state.compare_exchange_strong(expected, kInitialising, std::memory_order_acq_rel)) {
        g_sink.store(sink, std::memory_order_release);
        g_state.store(kInitialised, std::memory_order_release);
        return InstallResult::Installed;
    }
    while (g_state.load(std::memory_order_acquire) == kInitialising) std::this_thread::yield();
    return InstallResult::AlreadyInstalled;
}

void set_max_level(Level level) noexcept { g_max_level.store(level, std::memory_order_relaxed); }

Level max_level() noexcept { return g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) noexcept {
    // Levels grow with verbosity, so Debug (4) passes only when the maximum is Debug or Trace.
    if (level == Level::Off || level > g_max_level.load(std::memory_order_relaxed)) return false;
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const char* file,
           std::uint32_t line) noexcept {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr) return;
    if (t_held != nullptr) {
        try {
            // Target and message are copied because the caller's views end with this call.
            t_held->push_back(RecordHold::Kept{level, std::string(target), std::string(message), file, line});
        } catch (...) {
            // Out of memory: the record is lost, as an unformattable one is.
        }
        return;
    }
    sink->write(Record{level, target, message, file, line});
}

RecordHold::RecordHold() noexcept {
    if (t_held != nullptr) return;
    active_ = true;
    t_held = &kept_;
}

void RecordHold::release() noexcept {
    if (!active_) return;
    active_ = false;
    // Cleared before replaying so write() reaches the sink instead of refilling kept_.
    t_held = nullptr;
    for (const Kept& record : kept_) write(record.level, record.target, record.message, record.file, record.line);
    kept_.clear();
}

}  // namespace quelt::log
