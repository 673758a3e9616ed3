#pragma once
// Log records gathered while a lock of the system is held, emitted after it is
// released (emitting may take the Python interpreter lock, which a thread
// waiting for our lock may hold).
//
// One instance per call site and thread; not shared between threads. Messages
// are formatted only when their level and target are enabled at the time they
// are added.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"

namespace quelt::edf {

class DeferredLog {
public:
    explicit DeferredLog(std::string_view target) : target_(target) {}

    template <class... Args>
    void add(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
        if (!log::enabled(level, target_)) return;
        try {
            records_.push_back({level, fmt::format(format, std::forward<Args>(args)...)});
        } catch (...) {
            // A record that cannot be formatted (out of memory) is lost, as with direct logging.
        }
    }

    // Emits the gathered records in the order they were added, then forgets them.
    // Call with no lock of the system held.
    void emit() noexcept {
        for (const auto& record : records_) {
            log::write(record.level, target_, record.message, nullptr, 0);
        }
        records_.clear();
    }

    bool empty() const noexcept { return records_.empty(); }

private:
    struct Entry {
        log::Level level;
        std::string message;
    };
    std::string_view target_;
    std::vector<Entry> records_;
};

}  // namespace quelt::edf
