#include "quelt/eeg_config.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/no_destructor.h"
#include "log/log.h"
#include "proto/json.h"
#include "quelt/data_log_target.h"
#include "quelt/eeg_path.h"
#include "quelt/stream_rate.h"

namespace quelt::quelt {
namespace {

struct EegConfigCell {
    std::shared_mutex mutex;
    EegConfigCodes codes;
    // The gain of `codes`, for the frame path's read without the lock; written under it.
    std::atomic<std::int32_t> gain{0};
};

EegConfigCell& EEG_CONFIG() {
    static auto& cell = base::no_destructor<EegConfigCell>();
    return cell;
}

}  // namespace

EegConfigCodes eeg_config() {
    EegConfigCell& cell = EEG_CONFIG();
    std::shared_lock lock(cell.mutex);
    return cell.codes;
}

std::int32_t eeg_gain_code() { return EEG_CONFIG().gain.load(std::memory_order_acquire); }

bool apply_eeg_config(const generated::quelt_proto::EegConfig& config) {
    // Its rate first: an answer sent before the headset took a rate written
    // since counts for nothing.
    if (note_stated_rate(config.freq, RateStatement::Answer) == StatedRate::Stale) return false;
    const EegConfigCodes received{config.freq, config.gain, config.source};
    bool changed = false;
    {
        EegConfigCell& cell = EEG_CONFIG();
        std::unique_lock lock(cell.mutex);
        if (cell.codes != received) {
            cell.codes = received;
            cell.gain.store(received.gain, std::memory_order_release);
            // The buffer is emptied after the gain is stored: the EEG path reads
            // the gain under the buffer's lock, so every packet that outlives
            // the clear took the new gain.
            clear_eeg_packet_buffer();
            changed = true;
        }
    }
    if (changed) {
        QLOG_INFO(kDataLogTarget, "Updated eeg config: {}", proto::to_json_or_empty(config, proto::JsonForm::Log));
    }
    return changed;
}

}  // namespace quelt::quelt
