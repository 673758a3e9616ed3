#pragma once
// The lengths that pace the pipeline and the requested EEG sample rate.
//
// EEG_BUFFER_LEN: packets per EEG batch; IMU_BUFFER_LEN: IMU samples per
// delivery to the IMU callback; IMP_WIN_LEN: lead-off packets per impedance
// window. set_cfg stores any value, 0 included, as given; the effective
// lengths below say how the pipeline acts on 0.
//
// EEG_SAMPLE_RATE_HZ, the stream's rate, is written by the client's stream
// configuration and by the headset stating its rate (a configuration answer,
// an EEG data frame: quelt/stream_rate.h), the later of the two counting; it
// is the rate an EDF recording starts with and the one its batches are fed
// at. A single word, read and written without a lock. Any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "quelt/setting.h"

namespace quelt::quelt {

inline constexpr std::size_t DEFAULT_EEG_BUFFER_LEN = 250;
inline constexpr std::size_t DEFAULT_IMU_BUFFER_LEN = 100;
inline constexpr std::size_t DEFAULT_IMP_WIN_LEN = 250;
inline constexpr std::uint64_t DEFAULT_EEG_SAMPLE_RATE_HZ = 250;

Setting<std::size_t>& EEG_BUFFER_LEN();
Setting<std::size_t>& IMU_BUFFER_LEN();
Setting<std::size_t>& IMP_WIN_LEN();
std::atomic<std::uint64_t>& EEG_SAMPLE_RATE_HZ();

// Packets per EEG batch as the EEG path cuts them (and as the EDF start check
// divides by): EEG_BUFFER_LEN, with 0 acting as 1.
std::size_t eeg_batch_len();
// IMU samples per delivery: IMU_BUFFER_LEN, with 0 acting as 1.
std::size_t imu_delivery_len();

// The rate in Hz of an EegSampleRate code: 0 and 1 -> 250, 2 -> 500,
// 3 -> 1000, 4 -> 2000; any other code -> 250.
std::uint64_t eeg_sample_rate_hz_of_code(std::int32_t code) noexcept;

// Logs "Setting buffer config: EEG={}, IMU={}, IMP={}" (info), then stores the
// three lengths in that order, each under its own lock.
void set_cfg(std::size_t eeg_buffer_len, std::size_t imu_buffer_len, std::size_t imp_win_len);

}  // namespace quelt::quelt
