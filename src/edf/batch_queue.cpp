/*
 * Keeps the recording flag as one function-local static, starting false.
 */
#include "edf/batch_queue.h"

#include "base/no_destructor.h"

namespace quelt::edf {

std::atomic<bool>& EDF_RECORDING() {
    static auto& flag = base::no_destructor<std::atomic<bool>>(false);
    return flag;
}

}  // namespace quelt::edf
