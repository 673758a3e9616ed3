#include "quelt/edf_start.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "async/bounded_queue.h"
#include "edf/batch_queue.h"
#include "edf/batch_sender.h"
#include "edf/mod.h"
#include "quelt/buffer_settings.h"

namespace quelt::quelt {

base::Expected<std::string, std::string> start_edf_recording_impl(std::optional<std::string_view> output_dir,
                                                                   std::string code, std::string sex,
                                                                   std::string birthdate, std::string name) {
    if (edf::EDF_RECORDING().load(std::memory_order_acquire)) {
        return base::unexpected(std::string("EDF recording is already running"));
    }
    // One record holds one second; whole batches make whole records. The batch
    // length is the one the EEG path cuts with, so 0 counts as 1.
    const std::uint64_t rate = EEG_SAMPLE_RATE_HZ().load(std::memory_order_relaxed);
    const std::uint64_t batch = eeg_batch_len();
    if (rate % batch != 0) {
        return base::unexpected(fmt::format(
            "Sample rate ({}) must be a multiple of batch_size ({}). Either change sample rate or call "
            "subscribe_eeg_data() with a compatible batch_size.",
            rate, batch));
    }
    edf::set_edf_stop_task(&edf::stop_edf_recording_task);

    auto [sender, receiver] = async::bounded_queue<edf::EdfSampleBatch>(edf::EDF_BATCH_CAPACITY);
    auto started = edf::start_recording(std::move(receiver), rate, output_dir, std::move(code), std::move(sex),
                                        std::move(birthdate), std::move(name));
    if (!started) {
        std::optional<edf::EdfBatchSender> stale = edf::take_edf_batch_sender();
        return base::unexpected(std::move(started).error());
    }
    edf::put_edf_batch_sender(std::move(sender), started->number, rate);
    // A rate configured or stated since the rate was read above found no queue
    // to close: the recording ends now instead.
    edf::end_recording_on_rate_change(EEG_SAMPLE_RATE_HZ().load(std::memory_order_relaxed));
    return std::move(started->path);
}

}  // namespace quelt::quelt
