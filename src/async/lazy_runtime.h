#pragma once
// A process-wide runtime built on first use.
//
// Concurrent first users wait for one build and all get the same runtime. A
// build that fails is remembered: that use and every later one rethrow the
// same failure; the build is never retried.

#include <exception>
#include <functional>
#include <mutex>

#include "async/runtime.h"

namespace quelt::async {

class LazyRuntime {
public:
    explicit LazyRuntime(std::function<Runtime&()> build) : build_(std::move(build)) {}
    LazyRuntime(const LazyRuntime&) = delete;
    LazyRuntime& operator=(const LazyRuntime&) = delete;

    // The runtime, built now if needed; rethrows the build's failure.
    Runtime& get();

private:
    std::function<Runtime&()> build_;
    std::once_flag once_;
    Runtime* runtime_ = nullptr;
    std::exception_ptr failure_;
};

}  // namespace quelt::async
