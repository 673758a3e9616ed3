#include "log_capture.h"

#include <atomic>
#include <mutex>

namespace quelt::test {
namespace {

class CaptureSink final : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const noexcept override {
        return active.load(std::memory_order_acquire);
    }
    void write(const log::Record& record) noexcept override {
        if (!active.load(std::memory_order_acquire)) return;
        try {
            std::lock_guard lock(mutex);
            records.push_back({record.level, std::string(record.target), std::string(record.message)});
        } catch (...) {
        }
    }

    std::atomic<bool> active{false};
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
};

CaptureSink& sink() {
    static CaptureSink& instance = [] () -> CaptureSink& {
        auto* s = new CaptureSink;
        log::install_sink(s);
        log::set_max_level(log::Level::Trace);
        return *s;
    }();
    return instance;
}

}  // namespace

LogCapture::LogCapture() {
    CaptureSink& s = sink();
    {
        std::lock_guard lock(s.mutex);
        s.records.clear();
    }
    s.active.store(true, std::memory_order_release);
}

LogCapture::~LogCapture() { sink().active.store(false, std::memory_order_release); }

std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard lock(sink().mutex);
    return sink().records;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
    std::vector<std::string> out;
    for (const CapturedRecord& r : records()) {
        if (r.target == target) out.push_back(r.message);
    }
    return out;
}

std::size_t LogCapture::count(const std::string& message) const {
    std::size_t n = 0;
    for (const CapturedRecord& r : records()) n += r.message == message ? 1 : 0;
    return n;
}

}  // namespace quelt::test
