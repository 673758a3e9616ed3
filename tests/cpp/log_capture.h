#pragma once
// A sink shared by every test of the binary: the facade takes one sink per
// process, so tests read and clear this capture instead of installing their own.

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace quelt::test {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture final : public log::Sink {
public:
    // Installs the capture on first use (maximum level: trace) and returns it.
    static LogCapture& instance();

    bool enabled(log::Level, std::string_view) const noexcept override { return true; }
    void write(const log::Record& record) noexcept override;

    std::vector<CapturedRecord> take();
    // Messages of the records of `target` (all targets when empty), oldest first.
    std::vector<std::string> messages(std::string_view target = {});
    void clear();

private:
    std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

}  // namespace quelt::test
