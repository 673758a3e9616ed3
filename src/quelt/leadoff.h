#pragma once
// The lead-off chip cycle: impedances of the 32 electrodes, measured one
// front-end chip (8 channels) at a time.
//
// In lead-off mode the device streams the measured chip's samples as EEG frames
// naming the chip. Frames of CURRENT_LEADOFF_CHIP are collected; each window
// of IMP_WIN_LEN frames is filtered per channel (mains band-stop, then the
// 30-32 Hz band-pass, with state shared with the filter functions) and turned
// into eight impedances in kilo-ohms, which go with the other 24 last values
// to the impedance callback. In loop mode the cycle then moves to the next
// chip (1, 2, 3, 4, 1, ...) and asks the switch callback to command the device.
//
// Threading: handle_leadoff_data runs on the parser's thread and calls the
// impedance and switch callbacks there, with no lock of this module held. The
// other operations are called from any thread. Every item has its own lock;
// order: a chip buffer, then the single settings (one read or write each),
// IMPEDANCE_VALUES, then the filter banks. Records are logged only after the
// locks are let go.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "generated/quelt_proto.h"
#include "quelt/data_callbacks.h"
#include "quelt/device_settings.h"

namespace quelt::quelt {

inline constexpr std::size_t LEADOFF_CHIP_COUNT = 4;
// The codes of the check's settings before any start (see device_settings.h).
inline constexpr std::uint8_t DEFAULT_LEADOFF_FREQ = code_of(DEFAULT_LEADOFF_SETTINGS.freq);
inline constexpr std::uint8_t DEFAULT_LEADOFF_CURRENT = code_of(DEFAULT_LEADOFF_SETTINGS.current);
// The progress record of a filling window is written every this many packets.
inline constexpr std::size_t LEADOFF_PROGRESS_STEP = 50;

// Called with (chip, freq, current) codes to make the device measure `chip`.
using LeadoffSwitchCallback = std::function<void(std::uint8_t chip, std::uint8_t freq, std::uint8_t current)>;

// Starts a check: loop flag, frequency and current codes as given, chip 1,
// stale-packet allowance 1, 32 zero impedances, empty chip buffers. Each item
// is written under its own lock, one after the other.
void configure_leadoff_check(bool loop_check, std::uint8_t freq, std::uint8_t current);

// Empties the four chip buffers, chip 1 to 4.
void clear_leadoff_buffers();

// Replaces the switch callback; the previous one is destroyed after the slot's
// lock is let go. Nothing empties the slot again.
void set_leadoff_switch_callback(LeadoffSwitchCallback callback);

// One lead-off EEG message (lead_off_chip not 0). Never fails.
void handle_leadoff_data(const generated::quelt_proto::EegData& eeg);

// Current state, for callers that show or test it.
std::uint8_t current_leadoff_chip();
Impedances impedance_values();
std::size_t leadoff_buffer_len(std::uint8_t chip);  // chip 1..4; 0 otherwise

// Impedance in kilo-ohms of a filtered series with the given excitation
// current code: sqrt(sum of squares / n) * sqrt(2) / current(uA) / 1000 - 10.
float impedance_kohm(double sum_of_squares, std::size_t n, std::uint8_t current_code) noexcept;

}  // namespace quelt::quelt
