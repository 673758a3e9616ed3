#include "quelt/eeg_config.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/no_destructor.h"
#include "log/log.h"
#include "proto/json.h"
#include "quelt/data_log_target.h"
#include "quelt/eeg_path.h"

namespace quelt::quelt {
namespace {

struct EegConfigCell {
    std::shared_mutex mutex;
    EegConfigCodes codes;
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

std::int32_t eeg_gain_code() { return eeg_config().gain; }

bool apply_eeg_config(const generated::quelt_proto::EegConfig& config) {
    const EegConfigCodes received{config.freq, config.gain, config.source};
    {
        EegConfigCell& cell = EEG_CONFIG();
        std::unique_lock lock(cell.mutex);
        if (cell.codes == received) return false;
        cell.codes = received;
        // Under the configuration lock, so no packet of the old settings can be
        // decoded with the new gain.
        clear_eeg_packet_buffer();
    }
    QLOG_INFO(kDataLogTarget, "Updated eeg config: {}", proto::to_json_or_empty(config, proto::JsonForm::Log));
    return true;
}

}  // namespace quelt::quelt
