/*
 * Holds the pipeline lengths and the EEG rate as function-local statics, each built from its
 * DEFAULT_ constant on its first call, which C++ static initialization makes thread-safe. Readers
 * clamp the lengths through eeg_batch_len and imu_delivery_len, and set_cfg writes all three
 * lengths.
 */
#include "quelt/buffer_settings.h"

#include <algorithm>
#include <string_view>

#include "base/frame_path.h"
#include "base/no_destructor.h"
#include "log/log.h"
#include "quelt/data_log_target.h"

namespace quelt::quelt {
Setting<std::size_t>& EEG_BUFFER_LEN() {
    static auto& setting = base::no_destructor<Setting<std::size_t>>(DEFAULT_EEG_BUFFER_LEN);
    return setting;
}

Setting<std::size_t>& IMU_BUFFER_LEN() {
    static auto& setting = base::no_destructor<Setting<std::size_t>>(DEFAULT_IMU_BUFFER_LEN);
    return setting;
}

Setting<std::size_t>& IMP_WIN_LEN() {
    static auto& setting = base::no_destructor<Setting<std::size_t>>(DEFAULT_IMP_WIN_LEN);
    return setting;
}

std::atomic<std::uint64_t>& EEG_SAMPLE_RATE_HZ() {
    static auto& rate = base::no_destructor<std::atomic<std::uint64_t>>(DEFAULT_EEG_SAMPLE_RATE_HZ);
    return rate;
}

// A length of 0 would cut empty batches forever (or divide by zero in the
// EDF start check): it acts as 1.
QUELT_FRAME_PATH std::size_t eeg_batch_len() { return std::max<std::size_t>(EEG_BUFFER_LEN().get(), 1); }
// Example: after set_cfg(0, 0, 0) both lengths read back 0 but these return 1; IMP_WIN_LEN has no
// such clamp here and stays 0.
std::size_t imu_delivery_len() { return std::max<std::size_t>(IMU_BUFFER_LEN().get(), 1); }

std::uint64_t eeg_sample_rate_hz_of_code(std::int32_t code) noexcept {
    switch (code) {
        case 2: return 500;
        case 3: return 1000;
        case 4: return 2000;
        default: return DEFAULT_EEG_SAMPLE_RATE_HZ;
    }
}

void set_cfg(std::size_t eeg_buffer_len, std::size_t imu_buffer_len, std::size_t imp_win_len) {
    QLOG_INFO(kDataLogTarget, "Setting buffer config: EEG={}, IMU={}, IMP={}", eeg_buffer_len, imu_buffer_len,
              imp_win_len);
    EEG_BUFFER_LEN().set(eeg_buffer_len);
    IMU_BUFFER_LEN().set(imu_buffer_len);
    // The stores are separate, so a reader running between them can see the new EEG length
    // alongside the old IMU or IMP length.
    IMP_WIN_LEN().set(imp_win_len);
}

}  // namespace quelt::quelt
