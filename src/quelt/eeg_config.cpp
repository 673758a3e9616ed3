#include "quelt/eeg_config.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "base/frame_path.h"
#include "base/no_destructor.h"
#include "edf/mod.h"
#include "log/log.h"
#include "proto/json.h"
#include "quelt/buffer_settings.h"
#include "quelt/data_log_target.h"
#include "quelt/eeg_path.h"

namespace quelt::quelt {
namespace {

namespace qp = generated::quelt_proto;

struct EegConfigCell {
    std::shared_mutex mutex;
    EegConfigCodes codes;
    // The freq and gain of `codes`, for the frame path's compare without the
    // lock; written under it.
    std::atomic<std::uint64_t> freq_and_gain{0};
};

EegConfigCell& EEG_CONFIG() {
    static auto& cell = base::no_destructor<EegConfigCell>();
    return cell;
}

constexpr std::uint64_t pack_freq_and_gain(std::int32_t freq, std::int32_t gain) noexcept {
    return (std::uint64_t{static_cast<std::uint32_t>(freq)} << 32) | std::uint64_t{static_cast<std::uint32_t>(gain)};
}

// What a 0 code of a report means.
enum class ZeroCode { Reported, Unstated };

// Stores the reported codes when they change the stored ones and returns the
// new codes; a changed configuration discards the buffered packets, under the
// configuration lock, so no packet of the old settings is decoded with the new
// gain.
std::optional<EegConfigCodes> store_reported_codes(EegConfigCodes reported, ZeroCode zero) {
    EegConfigCell& cell = EEG_CONFIG();
    std::unique_lock lock(cell.mutex);
    if (zero == ZeroCode::Unstated) {
        if (reported.freq == 0) reported.freq = cell.codes.freq;
        if (reported.gain == 0) reported.gain = cell.codes.gain;
        reported.source = cell.codes.source;
    }
    if (cell.codes == reported) return std::nullopt;
    cell.codes = reported;
    cell.freq_and_gain.store(pack_freq_and_gain(reported.freq, reported.gain), std::memory_order_release);
    clear_eeg_packet_buffer();
    return reported;
}

void log_updated_config(const qp::EegConfig& config) {
    QLOG_INFO(kDataLogTarget, "Updated eeg config: {}", proto::to_json_or_empty(config, proto::JsonForm::Log));
}

// A rate the device states (code not 0) is the stream's rate from now on.
QUELT_FRAME_PATH void note_stated_rate(std::int32_t freq) {
    if (freq == 0) return;
    const std::uint64_t rate = eeg_sample_rate_hz_of_code(freq);
    if (rate != EEG_SAMPLE_RATE_HZ().load(std::memory_order_relaxed)) [[unlikely]] note_eeg_stream_rate(rate);
}

[[gnu::cold]] void apply_stated_codes(std::int32_t freq, std::int32_t gain) {
    const std::optional<EegConfigCodes> updated = store_reported_codes(EegConfigCodes{freq, gain, 0}, ZeroCode::Unstated);
    if (!updated) return;  // another thread stored them first
    qp::EegConfig config;
    config.freq = updated->freq;
    config.gain = updated->gain;
    config.source = updated->source;
    log_updated_config(config);
}

}  // namespace

EegConfigCodes eeg_config() {
    EegConfigCell& cell = EEG_CONFIG();
    std::shared_lock lock(cell.mutex);
    return cell.codes;
}

std::int32_t eeg_gain_code() { return eeg_config().gain; }

bool apply_eeg_config(const qp::EegConfig& config) {
    const bool changed =
        store_reported_codes(EegConfigCodes{config.freq, config.gain, config.source}, ZeroCode::Reported).has_value();
    if (changed) log_updated_config(config);
    note_stated_rate(config.freq);
    return changed;
}

QUELT_FRAME_PATH void note_stated_eeg_codes(std::int32_t freq, std::int32_t gain) {
    const std::uint64_t stored = EEG_CONFIG().freq_and_gain.load(std::memory_order_acquire);
    const bool differs = (freq != 0 && freq != static_cast<std::int32_t>(static_cast<std::uint32_t>(stored >> 32))) ||
                         (gain != 0 && gain != static_cast<std::int32_t>(static_cast<std::uint32_t>(stored)));
    if (differs) [[unlikely]] apply_stated_codes(freq, gain);
    note_stated_rate(freq);
}

void note_eeg_stream_rate(std::uint64_t sample_rate_hz) {
    EEG_SAMPLE_RATE_HZ().store(sample_rate_hz, std::memory_order_relaxed);
    edf::end_recording_on_rate_change(sample_rate_hz);
}

}  // namespace quelt::quelt
