/*
 * Keeps the stream's sample rate and the window a written configuration opens, during which stated
 * rates other than the written one are stale. WrittenRate is one process-wide record: its mutex
 * guards rate, deadline and link, and the atomic open flag lets the frame path skip both the lock
 * and the clock while no window is open. note_written_eeg_rate opens the window and installs
 * forget_written_eeg_rate as the TCP link-end hook; note_stated_rate classifies each stated code
 * and moves EEG_SAMPLE_RATE_HZ when a current rate differs.
 */
#include "quelt/stream_rate.h"

#include <atomic>
#include <mutex>

#include "base/frame_path.h"
#include "base/no_destructor.h"
#include "edf/mod.h"
#include "quelt/buffer_settings.h"
#include "utils/tcp_client.h"

namespace quelt::quelt {
namespace {

struct WrittenRate {
    std::mutex mutex;
    // Written under the lock; read without it by the frame path, for a look
    // at whether the rest needs the lock.
    std::atomic<bool> open{false};
    std::uint64_t rate_hz = 0;
    StreamRateClock::time_point until{};
    // Only compared by address with the link that ended.
    const void* link = nullptr;
};

WrittenRate& WRITTEN_RATE() {
    static auto& written = base::no_destructor<WrittenRate>();
    return written;
}

void close_window(WrittenRate& written) { written.open.store(false, std::memory_order_relaxed); }

// Whether `rate_hz`, stated now, is stale. A data frame stating the written
// rate, or anything stated after the window's time, closes the window.
[[gnu::cold]] bool stale_in_window(std::uint64_t rate_hz, RateStatement statement, StreamRateClock::time_point now) {
    WrittenRate& written = WRITTEN_RATE();
    std::lock_guard lock(written.mutex);
    // Checked again under the lock, since the window may have closed after the caller's unlocked
    // look.
    if (!written.open.load(std::memory_order_relaxed)) return false;
    if (rate_hz == written.rate_hz) {
        // An answer stating the written rate leaves the window open; only a data frame shows the
        // headset samples at it.
        if (statement == RateStatement::DataFrame) close_window(written);
        return false;
    }
    // With 250 Hz written at t, a frame stating 500 Hz at t+1 s is stale; at t+3 s it closes the
    // window and counts as current.
    if (now < written.until) return true;
    close_window(written);
    return false;
}

}  // namespace

void note_written_eeg_rate(std::uint64_t rate_hz, const void* link) {
    // The hook is set on every write and before the window opens, so the end of the link it names
    // reaches this record.
    utils::set_tcp_link_end_hook(&forget_written_eeg_rate);
    {
        WrittenRate& written = WRITTEN_RATE();
        std::lock_guard lock(written.mutex);
        written.rate_hz = rate_hz;
        written.until = StreamRateClock::now() + WRITTEN_RATE_WINDOW;
        written.link = link;
        // open is set last, after rate, deadline and link, under the same lock stale_in_window
        // takes.
        written.open.store(true, std::memory_order_relaxed);
    }
    // The written rate becomes current at once, outside the lock, since ending a recording is not
    // done under it.
    note_eeg_stream_rate(rate_hz);
}

void forget_written_eeg_rate(const void* link) noexcept {
    WrittenRate& written = WRITTEN_RATE();
    std::lock_guard lock(written.mutex);
    if (written.link == link) close_window(written);
}

QUELT_FRAME_PATH StatedRate note_stated_rate(std::int32_t freq_code, RateStatement statement) {
    if (freq_code == 0) return StatedRate::Unstated;
    // The clock is read only while a window is open.
    if (WRITTEN_RATE().open.load(std::memory_order_relaxed)) [[unlikely]] {
        return note_stated_rate(freq_code, statement, StreamRateClock::now());
    }
    const std::uint64_t rate_hz = eeg_sample_rate_hz_of_code(freq_code);
    // Storing and ending a recording happen only when the rate changes.
    if (rate_hz != EEG_SAMPLE_RATE_HZ().load(std::memory_order_relaxed)) [[unlikely]] note_eeg_stream_rate(rate_hz);
    return StatedRate::Current;
}

StatedRate note_stated_rate(std::int32_t freq_code, RateStatement statement, StreamRateClock::time_point now) {
    if (freq_code == 0) return StatedRate::Unstated;
    const std::uint64_t rate_hz = eeg_sample_rate_hz_of_code(freq_code);
    if (WRITTEN_RATE().open.load(std::memory_order_relaxed) && stale_in_window(rate_hz, statement, now)) {
        return StatedRate::Stale;
    }
    if (rate_hz != EEG_SAMPLE_RATE_HZ().load(std::memory_order_relaxed)) note_eeg_stream_rate(rate_hz);
    return StatedRate::Current;
}

void note_eeg_stream_rate(std::uint64_t sample_rate_hz) {
    EEG_SAMPLE_RATE_HZ().store(sample_rate_hz, std::memory_order_relaxed);
    edf::end_recording_on_rate_change(sample_rate_hz);
}

}  // namespace quelt::quelt
