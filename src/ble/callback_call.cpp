/*
 * Wraps the callable so that an exception it throws is logged at the fault boundary instead of
 * leaving it. It then runs the wrapped callable with spawn_blocking and awaits its end.
 */
#include "ble/callback_call.h"

#include <exception>

#include "async/fault_boundary.h"
#include "async/task.h"
#include "ble/lib_log_target.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"

namespace quelt::ble {
asio::awaitable<void> call_on_blocking_pool(std::function<void()> call) {
    // A named closure: g++ 12 miscompiles closure temporaries inside co_await.
    auto guarded = [call = std::move(call)] {
        async::run_at_fault_boundary(call, [](const std::exception* error) {
            QLOG_ERROR(kBleLibLogTarget, "BLE callback failed: {}",
                       error != nullptr ? error->what() : "unknown exception");
        });
    };
    try {
        co_await hv_ble_core::runtime::spawn_blocking(std::move(guarded));
    } catch (const std::system_error& error) {
        // Cancellation of the awaiting task is passed on. Any other failure of the spawn itself is
        // only logged, so the task goes on.
        if (error.code() == asio::error::operation_aborted) throw;
        QLOG_ERROR(kBleLibLogTarget, "BLE callback failed: {}", error.what());
    } catch (const std::exception& error) {
        QLOG_ERROR(kBleLibLogTarget, "BLE callback failed: {}", error.what());
    }
}

}  // namespace quelt::ble
