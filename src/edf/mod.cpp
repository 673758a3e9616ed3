#include "edf/mod.h"

#include <array>
#include <atomic>
#include <ctime>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "async/async_mutex.h"
#include "async/timeout.h"
#include "base/no_destructor.h"
#include "edf/batch_sender.h"
#include "edf/header.h"
#include "edf/number_text.h"
#include "edf/recorder.h"
#include "edf/recording_file.h"
#include "edf/writer.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"

namespace quelt::edf {
namespace {

// The background stop reports as part of the EEG path that started it.
constexpr std::string_view kDataTarget = "quelt_sdk::quelt::data";

constexpr std::string_view kAlreadyRunning = "EDF recording is already running";
constexpr std::string_view kNotRunning = "EDF recording is not running";
constexpr std::string_view kNotActive = "EDF recording is not active";
constexpr std::string_view kNoWriter = "EDF writer not available";
// The patient's name and birthdate are personal health data: the start's
// record, which the console shows at info level, leaves them out.
constexpr std::string_view kWithheld = "<withheld>";

// Signal index c carries channel c of the EEG stream.
constexpr std::array<std::string_view, EDF_CHANNEL_COUNT> kEegLabels = {
    "EEG P8",   "EEG P7",  "EEG T8",   "EEG T7",  "EEG F8",  "EEG F7",  "EEG O2",  "EEG O1",
    "EEG P4",   "EEG P3",  "EEG C4",   "EEG C3",  "EEG F4",  "EEG F3",  "EEG Fp2", "EEG Fp1",
    "EEG TP10", "EEG TP9", "EEG FT10", "EEG FT9", "EEG CP6", "EEG CP5", "EEG FC6", "EEG FC5",
    "EEG CP2",  "EEG CP1", "EEG FC2",  "EEG FC1", "EOG IO",  "EEG Pz",  "EEG Cz",  "EEG Fz"};
constexpr std::string_view kTransducer = "Active dry electrode";
constexpr std::string_view kPhysicalDimension = "uV";
constexpr std::int32_t kDigitalMax = 32767;
constexpr std::int32_t kDigitalMin = -32768;

using StopResult = base::Expected<void, std::string>;

base::Unexpected<std::string> error_text(std::string_view text) { return base::unexpected(std::string(text)); }

EdfSignalParam eeg_signal(std::string_view label, std::uint64_t sample_rate) {
    EdfSignalParam signal;
    signal.label = std::string(label);
    signal.physical_dimension = std::string(kPhysicalDimension);
    signal.prefilter = fmt::format("HP:{:.2f}Hz", EDF_HIGHPASS_HZ);
    signal.transducer = std::string(kTransducer);
    signal.physical_max = EDF_PHYSICAL_LIMIT_UV;
    signal.physical_min = -EDF_PHYSICAL_LIMIT_UV;
    signal.digital_max = kDigitalMax;
    signal.digital_min = kDigitalMin;
    signal.samples_per_record = static_cast<std::int32_t>(sample_rate);
    return signal;
}

std::atomic<std::uint64_t>& recording_counter() {
    static auto& counter = base::no_destructor<std::atomic<std::uint64_t>>(0);
    return counter;
}

// Serialises stops.
async::AsyncMutex& stop_mutex() {
    static auto& mutex = base::no_destructor<async::AsyncMutex>();
    return mutex;
}

// The number of the recording whose writer is in EDF_WRITER, 0 when there is
// none; changed only together with the slot, under its mutex.
std::atomic<std::uint64_t>& running_recording_number() {
    static auto& number = base::no_destructor<std::atomic<std::uint64_t>>(0);
    return number;
}

// The path of the file of the writer in EDF_WRITER, for the stop's messages;
// read and written only under that slot's mutex.
std::string& running_recording_path() {
    static auto& path = base::no_destructor<std::string>();
    return path;
}

struct TakenWriter {
    std::optional<EdfWriter> writer;
    std::string path;
};

TakenWriter take_writer() {
    EdfWriterSlot& slot = EDF_WRITER();
    std::lock_guard lock(slot.mutex);
    running_recording_number().store(0, std::memory_order_release);
    return TakenWriter{std::exchange(slot.writer, std::nullopt), std::exchange(running_recording_path(), {})};
}

// Waits for the recorder to write what is queued, aborting it after the limit.
asio::awaitable<void> finish_recorder(async::TaskHandle<void> handle) {
    QLOG_DEBUG(kEdfLogTarget, "Awaiting EDF subscription task to finish...");
    auto join = handle.join();
    std::optional<async::JoinResult<void>> joined =
        co_await async::with_timeout(std::move(join), EDF_RECORDER_JOIN_TIMEOUT);
    if (joined) {
        if (!joined->has_value()) QLOG_WARN(kEdfLogTarget, "EDF subscription task join failed: {}",
                                            joined->error().to_string());
        co_return;
    }
    QLOG_WARN(kEdfLogTarget, "EDF subscription task join timed out, aborting task");
    handle.abort();
    auto rejoin = handle.join();
    (void)co_await std::move(rejoin);
}

// The stop itself; the caller holds the stop mutex.
asio::awaitable<StopResult> stop_running_recording() {
    {
        // Dropping the only sender closes the queue: the recorder still gets
        // every batch already queued, then sees the end.
        std::optional<EdfBatchSender> sender = take_edf_batch_sender();
    }
    QLOG_INFO(kEdfLogTarget, "Stopping EDF recording");
    EDF_RECORDING().store(false, std::memory_order_release);

    std::optional<async::TaskHandle<void>> handle;
    {
        EdfRecorderTaskSlot& slot = EDF_RECORDER_TASK();
        std::lock_guard lock(slot.mutex);
        handle = std::exchange(slot.handle, std::nullopt);
    }
    if (handle && handle->valid()) co_await finish_recorder(std::move(*handle));

    TakenWriter taken = take_writer();
    if (!taken.writer) co_return error_text(kNotRunning);
    QLOG_INFO(kEdfLogTarget, "Finalizing EDF recording");
    // Records still held for want of space get a last try.
    const std::size_t held = taken.writer->records_held();
    const bool empty = taken.writer->records_written() + held == 0;
    if (auto finalized = std::move(*taken.writer).finalize(); !finalized) {
        co_return base::unexpected(finalized.error().to_string());
    }
    if (held > 0) QLOG_INFO(kEdfLogTarget, "EDF writing resumed: {} held records written", held);
    // The file is kept, but a file without data is worth a word.
    if (empty) {
        QLOG_WARN(kEdfLogTarget, "EDF recording stopped before its first whole second: {} holds no data record",
                  taken.path);
    }
    co_return StopResult{};
}

}  // namespace

EdfRecorderTaskSlot& EDF_RECORDER_TASK() {
    static auto& slot = base::no_destructor<EdfRecorderTaskSlot>();
    return slot;
}

base::Expected<StartedRecording, std::string> start_recording(EdfBatchReceiver receiver, std::uint64_t sample_rate,
                                                               std::optional<std::string_view> output_dir,
                                                               std::string code, std::string sex,
                                                               std::string birthdate, std::string name) {
    {
        EdfWriterSlot& slot = EDF_WRITER();
        std::lock_guard lock(slot.mutex);
        if (slot.writer) return error_text(kAlreadyRunning);
    }
    QLOG_INFO(kEdfLogTarget, "samples_per_record: {}", sample_rate);

    auto created = create_recording_file(output_dir, std::time(nullptr));
    if (!created) return base::unexpected(std::move(created).error());
    const std::string path = created->path;

    EdfWriter writer(std::move(created->file));
    writer.set_patient(code, sex, birthdate, name);
    for (std::string_view label : kEegLabels) {
        if (auto added = writer.add_signal(eeg_signal(label, sample_rate)); !added) {
            return base::unexpected(added.error().to_string());
        }
    }
    QLOG_INFO(kEdfLogTarget,
              "Starting EDF recording, code: {}, sex: {}, birthdate: {}, name: {}, file: {}, samples_per_record: {} "
              "(sample_rate)",
              code, sex, kWithheld, kWithheld, path, sample_rate);

    EDF_RECORDING().store(true, std::memory_order_release);
    const std::uint64_t number = recording_counter().fetch_add(1, std::memory_order_relaxed) + 1;
    {
        EdfWriterSlot& slot = EDF_WRITER();
        std::lock_guard lock(slot.mutex);
        slot.writer.emplace(std::move(writer));
        running_recording_number().store(number, std::memory_order_release);
        running_recording_path() = path;
    }

    async::TaskHandle<void> recorder;
    try {
        recorder = hv_ble_core::runtime::spawn_with_handle(edf_recorder_task(std::move(receiver), sample_rate));
    } catch (const std::exception& e) {
        // No runtime to record on: undo, so that the recording is not left
        // running without a recorder.
        EDF_RECORDING().store(false, std::memory_order_release);
        TakenWriter unused = take_writer();
        return base::unexpected(std::string(e.what()));
    }
    std::optional<async::TaskHandle<void>> previous;  // dropped after the lock: its task runs on detached
    {
        EdfRecorderTaskSlot& slot = EDF_RECORDER_TASK();
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.handle, std::move(recorder));
    }
    QLOG_INFO(kEdfLogTarget, "EDF recording started");
    return StartedRecording{path, number};
}

asio::awaitable<StopResult> stop_recording() {
    // Held across the whole stop, waits included: stops run one at a time.
    async::AsyncMutex::Guard guard = co_await stop_mutex().lock();
    co_return co_await stop_running_recording();
}

asio::awaitable<void> stop_edf_recording_task(std::uint64_t recording) {
    std::optional<std::string> failure;
    {
        async::AsyncMutex::Guard guard = co_await stop_mutex().lock();
        // A recording that ended meanwhile is left alone, and so is any later one.
        if (recording != 0 && running_recording_number().load(std::memory_order_acquire) == recording) {
            StopResult stopped = co_await stop_running_recording();
            if (!stopped) failure = std::move(stopped).error();
        } else {
            failure = std::string(kNotRunning);
        }
    }
    if (failure) QLOG_ERROR(kDataTarget, "Failed to stop EDF recording: {}", *failure);
}

base::Expected<void, std::string> add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                                      std::string_view description) {
    if (!EDF_RECORDING().load(std::memory_order_acquire)) return error_text(kNotActive);
    std::optional<EdfError> refused;
    {
        EdfWriterSlot& slot = EDF_WRITER();
        std::lock_guard lock(slot.mutex);
        if (!slot.writer) return error_text(kNoWriter);
        // A file that ended on a write failure takes nothing more, even before
        // its recorder has cleared EDF_RECORDING.
        if (slot.writer->write_error()) return error_text(kNotActive);
        if (auto added = slot.writer->add_annotation(onset_seconds, duration_seconds, description); !added) {
            refused = std::move(added).error();
        }
    }
    if (refused) return base::unexpected(refused->to_string());
    if (duration_seconds) {
        QLOG_DEBUG(kEdfLogTarget, "Added EDF annotation at {}s (duration: {}s): {}", shortest_decimal(onset_seconds),
                   shortest_decimal(*duration_seconds), description);
    } else {
        QLOG_DEBUG(kEdfLogTarget, "Added EDF annotation at {}s: {}", shortest_decimal(onset_seconds), description);
    }
    return {};
}

std::optional<RecordingRate> running_recording_rate() {
    EdfWriterSlot& slot = EDF_WRITER();
    std::lock_guard lock(slot.mutex);
    if (!slot.writer || slot.writer->signals().empty()) return std::nullopt;
    return RecordingRate{running_recording_number().load(std::memory_order_acquire),
                         static_cast<std::uint64_t>(slot.writer->signals().front().samples_per_record)};
}

void end_recording_for_rate(RecordingRate recording, std::uint64_t sample_rate) {
    if (recording.sample_rate == sample_rate || !EDF_RECORDING().load(std::memory_order_acquire)) return;
    // Closing the queue keeps every later batch out of the file; the ones
    // already queued were taken at the file's rate.
    std::optional<EdfBatchSender> sender = take_edf_batch_sender(recording.number);
    // A stop has it, the recording has not taken its queue yet, or a later
    // recording holds the queue now.
    if (!sender) return;
    EDF_RECORDING().store(false, std::memory_order_release);
    sender.reset();
    QLOG_ERROR(kEdfLogTarget,
               "EDF recording ended: the EEG sample rate changed from {} Hz to {} Hz; the file ends at its last whole "
               "second at {} Hz",
               recording.sample_rate, sample_rate, recording.sample_rate);
}

void end_recording_on_rate_change(std::uint64_t sample_rate) {
    if (const std::optional<RecordingRate> recording = running_recording_rate()) {
        end_recording_for_rate(*recording, sample_rate);
    }
}

bool is_edf_recording() noexcept { return EDF_RECORDING().load(std::memory_order_acquire); }

std::uint64_t running_recording() noexcept { return running_recording_number().load(std::memory_order_acquire); }

}  // namespace quelt::edf
