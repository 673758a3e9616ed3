/*
 * Keeps the hooks behind an atomic pointer that starts at an empty static set, so
 * data_callback_hooks never returns null. Installation swaps the pointer once. Each dispatcher
 * handler rereads the hooks on every call, so dispatchers built before installation still reach
 * hooks installed later.
 */
#include "quelt/data_callbacks.h"

#include <atomic>

#include "base/no_destructor.h"

namespace quelt::quelt {
namespace {

const DataCallbackHooks kNoHooks{};
std::atomic<const DataCallbackHooks*> g_hooks{&kNoHooks};

}  // namespace

void install_data_callback_hooks(const DataCallbackHooks& hooks) {
    const DataCallbackHooks* expected = &kNoHooks;
    auto* installed = new DataCallbackHooks(hooks);  // kept for the process
    // The swap succeeds only while the pointer still holds kNoHooks; a later call loses and frees
    // its own copy.
    if (!g_hooks.compare_exchange_strong(expected, installed, std::memory_order_acq_rel)) delete installed;
}

const DataCallbackHooks& data_callback_hooks() { return *g_hooks.load(std::memory_order_acquire); }

utils::CallbackDispatcher<ImuRows>& IMU_DISPATCHER() {
    static auto& dispatcher = base::no_destructor<utils::CallbackDispatcher<ImuRows>>("IMU", [](ImuRows rows) {
        if (auto call = data_callback_hooks().call_imu) call(std::move(rows));
    });
    return dispatcher;
}

utils::CallbackDispatcher<MessageText>& MESSAGE_DISPATCHER() {
    static auto& dispatcher =
        base::no_destructor<utils::CallbackDispatcher<MessageText>>("message", [](MessageText message) {
            if (auto call = data_callback_hooks().call_message) call(std::move(message));
        });
    return dispatcher;
}

}  // namespace quelt::quelt
