#include "capi/gil.h"

#include "capi/pyref.h"

namespace quelt::capi {

bool interpreter_alive() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

GilGuard::GilGuard() noexcept : state_(PyGILState_Ensure()) { drain_pending_releases(); }

GilGuard::~GilGuard() { PyGILState_Release(state_); }

std::optional<GilGuard> try_acquire_gil() noexcept {
    if (!interpreter_alive()) return std::nullopt;
    return std::optional<GilGuard>(std::in_place);
}

}  // namespace quelt::capi
