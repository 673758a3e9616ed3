/*
 * Builds the runtime once under std::call_once, keeping either its address or the build's
 * exception, which every call rethrows.
 */
#include "async/lazy_runtime.h"

namespace quelt::async {

Runtime& LazyRuntime::get() {
    std::call_once(once_, [this] {
        try {
            runtime_ = &build_();
        } catch (...) {
            failure_ = std::current_exception();
        }
    });
    if (failure_) std::rethrow_exception(failure_);
    return *runtime_;
}

}  // namespace quelt::async
