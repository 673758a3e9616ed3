/*
 * Sends every log record into one capturing sink for the whole process, and lets tests read copies
 * of what it holds. The sink is created and installed on the first call to sink(), and it is never
 * replaced or deleted, so the pointer given to the facade stays valid for the whole run. Each
 * LogCapture query takes a snapshot copy under the sink's lock and filters that copy by target,
 * level or exact message text. Constructing a LogCapture clears earlier records and opens every
 * level; its destructor turns logging off.
 */
#include "log_capture.h"

#include <cstdlib>

namespace quelt::test {
namespace {

class CaptureSink final : public log::Sink {
public:
    // Accepts every level and target, because filtering is left to the facade's max level, which
    // LogCapture sets.
    bool enabled(log::Level, std::string_view) const noexcept override { return true; }
    // Because write is noexcept, any exception from copying the strings or growing the vector is
    // swallowed, and that record is lost.
    void write(const log::Record& record) noexcept override {
        try {
            std::lock_guard lock(mutex_);
            records_.push_back({record.level, std::string(record.target), std::string(record.message)});
        } catch (...) {
        }
    }
    std::vector<CapturedRecord> snapshot() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

// The function-local static runs the lambda once, even when several threads log at the same time;
// the sink is heap-allocated and never freed.
CaptureSink& sink() {
    static CaptureSink& instance = [&]() -> CaptureSink& {
        auto* s = new CaptureSink;
        if (log::install_sink(s) != log::InstallResult::Installed) std::abort();  // one capture sink per binary
        return *s;
    }();
    return instance;
}

}  // namespace

LogCapture::LogCapture() {
    sink().clear();
    log::set_max_level(log::Level::Trace);
}

LogCapture::~LogCapture() { log::set_max_level(log::Level::Off); }

std::vector<CapturedRecord> LogCapture::records() const { return sink().snapshot(); }

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : sink().snapshot()) {
        if (r.target == target) out.push_back(r.message);
    }
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view target, log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : sink().snapshot()) {
        if (r.target == target && r.level == level) out.push_back(r.message);
    }
    return out;
}

std::size_t LogCapture::count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& r : sink().snapshot()) n += r.message == message ? 1 : 0;
    return n;
}

void LogCapture::clear() { sink().clear(); }

}  // namespace quelt::test
