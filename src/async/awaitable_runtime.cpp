/*
 * Builds the runtime on the first call through a LazyRuntime that is never destroyed.
 */
#include "async/awaitable_runtime.h"

#include "async/lazy_runtime.h"
#include "base/no_destructor.h"

namespace quelt::async {

Runtime& awaitable_runtime() {
    static LazyRuntime& lazy = base::no_destructor<LazyRuntime>([]() -> Runtime& {
        return Runtime::create(RuntimeOptions{.name = "quelt-aw"});
    });
    return lazy.get();
}

}  // namespace quelt::async
