#pragma once
// Test helper: collects the log records emitted while a LogCapture is alive.
// The capturing sink is installed once per test binary; a LogCapture opens every
// level and clears earlier records, its destructor turns logging off again, so
// tests that expect no sink output still see none. One LogCapture at a time.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quelt::test {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    // Messages of one target, optionally of one level only.
    std::vector<std::string> messages(std::string_view target) const;
    std::vector<std::string> messages(std::string_view target, log::Level level) const;
    // Number of records whose message equals `message` exactly.
    std::size_t count(std::string_view message) const;
    void clear();
};

}  // namespace quelt::test
