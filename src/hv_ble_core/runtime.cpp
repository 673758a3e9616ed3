/*
 * Provides the shared runtime, built lazily on first need, and the lookup that prefers the calling
 * thread's own runtime.
 */
#include "hv_ble_core/runtime.h"

#include "async/lazy_runtime.h"
#include "base/no_destructor.h"

namespace quelt::hv_ble_core::runtime {

async::Runtime& RUNTIME() {
    static async::LazyRuntime& lazy = base::no_destructor<async::LazyRuntime>([]() -> async::Runtime& {
        return async::Runtime::create(async::RuntimeOptions{.name = "hv-ble"});
    });
    return lazy.get();
}

async::Runtime& current_or_shared() {
    async::Runtime* current = async::Runtime::current();
    // A null current() means the thread belongs to no runtime.
    return current != nullptr ? *current : RUNTIME();
}

}  // namespace quelt::hv_ble_core::runtime
