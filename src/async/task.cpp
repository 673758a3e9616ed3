/*
 * Out-of-line task helpers: logging a task's fault, and turning the exception being handled into
 * text.
 */
#include "async/task.h"

#include "log/log.h"

namespace quelt::async::detail {
namespace {
constexpr std::string_view kTaskLogTarget = "quelt_sdk::async::task";
}

void log_task_fault(const std::string& message) noexcept { QLOG_ERROR(kTaskLogTarget, "task failed: {}", message); }

std::string current_exception_text() {
    try {
        // Must be called inside a catch handler; a bare throw with no active exception calls
        // std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace quelt::async::detail
