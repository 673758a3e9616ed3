#include "log_capture.h"

#include <utility>

namespace quelt::test {

LogCapture& LogCapture::instance() {
    static LogCapture& capture = [] () -> LogCapture& {
        auto* created = new LogCapture();
        log::install_sink(created);
        log::set_max_level(log::Level::Trace);
        return *created;
    }();
    return capture;
}

void LogCapture::write(const log::Record& record) noexcept {
    std::lock_guard lock(mutex_);
    records_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CapturedRecord> LogCapture::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
}

std::vector<std::string> LogCapture::messages(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) {
        if (target.empty() || record.target == target) out.push_back(record.message);
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace quelt::test
