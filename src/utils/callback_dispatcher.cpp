/*
 * Logs the dispatcher's warnings and errors under one target, each naming the dispatcher; the
 * template in the header calls these rather than logging itself.
 */
#include "utils/callback_dispatcher.h"

#include "log/log.h"

namespace quelt::utils::detail {
namespace {
constexpr std::string_view kDispatcherLogTarget = "quelt_sdk::utils::callback_dispatcher";
}

void warn_dispatcher_full(const std::string& name) noexcept {
    QLOG_WARN(kDispatcherLogTarget,
              "\u26a0\ufe0f  {} callback dispatcher is full (lagging callback). Dropping sample to prevent memory "
              "overflow!",
              name);
}

void warn_dispatcher_restart(const std::string& name) noexcept {
    QLOG_WARN(kDispatcherLogTarget, "Restarting {} callback dispatcher after send failure", name);
}

// Unlike the others this one is not noexcept; send calls it when a restarted queue refused the
// item as well.
void warn_dispatcher_dropped_after_restart(const std::string& name) {
    QLOG_WARN(kDispatcherLogTarget, "{} callback dispatcher closed again after restart. Dropping sample", name);
}

void warn_dispatcher_stopped(const std::string& name) noexcept {
    QLOG_WARN(kDispatcherLogTarget, "{} callback dispatcher stopped", name);
}

void report_dispatcher_start_failure(const std::string& name, const char* cause) noexcept {
    QLOG_ERROR(kDispatcherLogTarget, "failed to start the {} callback dispatcher: {}", name, cause);
}

}  // namespace quelt::utils::detail
