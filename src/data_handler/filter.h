#pragma once
// Process-wide per-channel filter banks and the filter functions over them.
//
// Closed-form banks (EEG 2-45 Hz, impedance 30-32 Hz, mains band-stops 49-51
// and 59-61 Hz) keep per-channel state, so successive pieces of one channel's
// signal filter as one continuous signal; the lead-off path shares that state.
// Section banks are applied zero-phase and keep no state. NOISE_TYPE selects
// the mains stage. Every bank starts designed for 250 Hz and only
// set_env_noise_cfg redesigns the rate-dependent ones (the four utility banks
// stay at 250 Hz).
//
// Threading: any thread. Each bank and NOISE_TYPE has its own lock (mutex for
// closed-form banks, reader-writer lock for NOISE_TYPE and section banks),
// always taken in one order: NOISE_TYPE, NOTCH_50HZ, NOTCH_60HZ,
// ENV_NOISE_50HZ, ENV_NOISE_60HZ, ENV_NOISE_50HZ_SOS, ENV_NOISE_60HZ_SOS,
// EEG_FILTER, IMPEDANCE_FILTER, EEG_SOS, IMPEDANCE_SOS; the utility banks
// are only taken alone. A lock is held for the whole signal of one call and
// never while logging or calling out: callers convert their arguments before
// the call and build results after it returns. Refusals are returned before
// any lock is taken or any state changes.

#include <cstddef>
#include <span>
#include <vector>

#include "data_handler/enums.h"
#include "data_handler/filter_result.h"

namespace quelt::data_handler {

inline constexpr std::size_t kFilterChannelCount = 32;
// Every redesigned edge (61 Hz at most) must lie below fs/2.
inline constexpr double kMinEnvNoiseSampleRateHz = 122.0;

using Samples = FilterResult<std::vector<double>>;

// Closed form, state kept per channel. An empty signal gives an empty result.
// Refusal: "channel {} out of range (0..31)" for channel >= 32.
Samples apply_eeg_filter(std::span<const double> data, std::size_t channel);
Samples apply_impendance_filter(std::span<const double> data, std::size_t channel);
// The mains stage over ENV_NOISE_50HZ / ENV_NOISE_60HZ as NOISE_TYPE selects;
// with both, each record's state advances over every sample.
Samples remove_env_noise(std::span<const double> data, std::size_t channel);

// Zero-phase. Refusals: the channel text above, and a signal too short for
// the design ("signal length {} must be greater than {} for zero-phase
// filtering": at least 28 samples for band designs, 16 for low/high-pass,
// 10 for the notches).
Samples apply_eeg_sosfiltfilt(std::span<const double> data, std::size_t channel);
Samples apply_impendance_sosfiltfilt(std::span<const double> data, std::size_t channel);
Samples remove_env_noise_sosfiltfilt(std::span<const double> data, std::size_t channel);
Samples remove_env_noise_notch(std::span<const double> data, std::size_t channel);
Samples apply_lowpass_filter(std::span<const double> data, std::size_t channel);
Samples apply_highpass_filter(std::span<const double> data, std::size_t channel);
Samples apply_bandpass_filter(std::span<const double> data, std::size_t channel);
Samples apply_bandstop_filter(std::span<const double> data, std::size_t channel);

// Stores the mains choice and redesigns every rate-dependent bank for fs,
// zeroing the state of the four closed-form banks (also when fs is unchanged).
// Refusal: "sample rate {} must be finite and greater than 122 Hz"; nothing
// changes then.
FilterStatus set_env_noise_cfg(NoiseTypes noise_type, double fs);

// The lead-off path's filtering of one channel's series: the closed-form
// mains stage (locks released afterwards), then the impedance band-pass, both
// with state kept and shared with the functions above. Refusal: channel text.
Samples filter_leadoff_series(std::span<const float> series, std::size_t channel);

}  // namespace quelt::data_handler
