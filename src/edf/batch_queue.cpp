#include "edf/batch_queue.h"

namespace quelt::edf {

std::atomic<bool>& EDF_RECORDING() {
    static auto& flag = *new std::atomic<bool>(false);
    return flag;
}

}  // namespace quelt::edf
