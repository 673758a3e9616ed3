#pragma once
// The stream's rate (EEG_SAMPLE_RATE_HZ) as the client's configuration writes
// and the headset's own word move it.
//
// The headset states the rate it samples at in its EEG data frames and its
// configuration answers; a stated rate other than the stream's moves the
// stream's rate (and ends a recording of another rate). But a configuration
// that the client writes takes effect only when it reaches the headset: the
// frames sampled before that, and answers sent meanwhile, still come in
// afterwards, the more the slower the link, stating the rate they were taken
// at. So a written rate opens a window. Until an EEG data frame states the
// written rate, or WRITTEN_RATE_WINDOW has passed since the write, a frame or
// answer stating another rate is stale: it moves no rate and counts as no
// configuration report. (Its samples still reach the data callbacks; like any
// sample whose frame states a rate other than a recording's, they stay out of
// the recording: quelt/eeg_path.h.) A configuration answer stating the
// written rate does not close the window: the headset may send it ahead of
// samples taken before. The window belongs to the link it was written on and
// closes when that link ends (a disconnect, or the headset closing it), since
// nothing sent on it before can come after. A configuration without a rate
// (SR_None) opens none: the headset keeps its rate and states it.
//
// Threading: any thread. A frame stating a rate while no window is open costs
// an atomic load and a compare. The window's record is guarded by a mutex
// held for a compare or a store, never while logging or ending a recording.

#include <chrono>
#include <cstdint>

namespace quelt::quelt {

inline constexpr std::chrono::seconds WRITTEN_RATE_WINDOW{2};
using StreamRateClock = std::chrono::steady_clock;

// What a stated rate code is to the stream.
enum class StatedRate {
    Unstated,  // code 0: nothing stated
    Current,   // the headset's word: the stream's rate from now on
    Stale,     // stated by something taken before a rate written since
};

// Who states a rate: only a data frame stating the written rate shows that
// the headset samples at it.
enum class RateStatement { DataFrame, Answer };

// The client wrote a configuration of `rate_hz` on the link `link`
// (utils::TcpClient::link_identity(), never dereferenced): it is the stream's
// rate from now on (note_eeg_stream_rate), and a window opens, replacing any
// earlier one.
void note_written_eeg_rate(std::uint64_t rate_hz, const void* link);
// `link` ended (disconnected, or closed by the headset): the window it opened,
// if still open, closes. The TCP link-end hook (utils/tcp_client.h), installed
// by note_written_eeg_rate; it takes only the window's lock and logs nothing.
void forget_written_eeg_rate(const void* link) noexcept;

// Looks at the rate code a data frame or an answer states: Unstated, Stale,
// or Current, in which case the stream's rate becomes that rate when it was
// another. A data frame stating the written rate, and anything stated after
// the window's time, close the window.
StatedRate note_stated_rate(std::int32_t freq_code, RateStatement statement);
StatedRate note_stated_rate(std::int32_t freq_code, RateStatement statement, StreamRateClock::time_point now);

// The stream's rate becomes `sample_rate_hz`: stored in EEG_SAMPLE_RATE_HZ (the
// rate an EDF recording starts with), and a running recording of another rate
// ends (edf::end_recording_on_rate_change).
void note_eeg_stream_rate(std::uint64_t sample_rate_hz);

}  // namespace quelt::quelt
