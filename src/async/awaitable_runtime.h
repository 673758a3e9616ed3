#pragma once
// The runtime that runs the bodies of the Python awaitables (and everything
// they start). Built on first use with the default settings, never shut down.

#include "async/runtime.h"

namespace quelt::async {

// Throws the build failure (std::system_error) on this and every later call
// when the runtime could not be built.
Runtime& awaitable_runtime();

}  // namespace quelt::async
