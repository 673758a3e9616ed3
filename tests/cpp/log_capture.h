#pragma once
// Captures log records for the duration of a scope.
//
// The process has one sink (installed on first use); it reports itself
// disabled unless a LogCapture is alive, so tests that expect silence are
// unaffected. One LogCapture at a time.

#include <string>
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
    // Messages of the records with this target, in order.
    std::vector<std::string> messages(const std::string& target) const;
    // Number of records whose message equals `message` exactly.
    std::size_t count(const std::string& message) const;
};

}  // namespace quelt::test
