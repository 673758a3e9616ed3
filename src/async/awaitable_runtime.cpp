#include "async/awaitable_runtime.h"

#include "async/lazy_runtime.h"

namespace quelt::async {

Runtime& awaitable_runtime() {
    static LazyRuntime& lazy = *new LazyRuntime([]() -> Runtime& {
        return Runtime::create(RuntimeOptions{.name = "quelt-aw"});
    });
    return lazy.get();
}

}  // namespace quelt::async
