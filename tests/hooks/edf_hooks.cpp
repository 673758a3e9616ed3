// Test hook for the EDF bench: a recording fed from C++ with ready-made
// batches, timed from the first batch put on the queue to the finalised file.
// Runs in this module's own copy of the core, so it never touches a recording
// of `_quelt_sdk`.

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/bounded_queue.h"
#include "capi/args.h"
#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/f64_view.h"
#include "capi/gil.h"
#include "capi/method.h"
#include "edf/batch_queue.h"
#include "edf/mod.h"
#include "hv_ble_core/runtime.h"

namespace {

using namespace quelt::capi;
namespace edf = quelt::edf;

constexpr std::size_t kChannels = edf::EDF_CHANNEL_COUNT;

struct BenchResult {
    std::string path;
    double seconds = 0.0;
    std::size_t waits = 0;  // times the producer found the queue full
    std::string error;
};

BenchResult record(const std::string& output_dir, std::vector<edf::EdfSampleBatch> batches, std::uint64_t rate) {
    BenchResult result;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto [sender, receiver] = quelt::async::bounded_queue<edf::EdfSampleBatch>(edf::EDF_BATCH_CAPACITY);
    auto started = edf::start_recording(std::move(receiver), rate, output_dir, "BENCH", "X", "X", "X");
    if (!started) {
        result.error = started.error();
        return result;
    }
    result.path = started->path;
    for (auto& batch : batches) {
        for (;;) {
            auto sent = sender.try_send(std::move(batch));
            if (sent) break;
            batch = std::move(sent.error()).value();
            ++result.waits;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    {
        auto closing = std::move(sender);  // the recorder sees the end once the queue is empty
    }
    // Waits for the whole backlog: the stop's one-second limit is for live streams.
    std::optional<quelt::async::TaskHandle<void>> recorder;
    {
        edf::EdfRecorderTaskSlot& slot = edf::EDF_RECORDER_TASK();
        std::lock_guard lock(slot.mutex);
        recorder.swap(slot.handle);
    }
    if (recorder) (void)quelt::hv_ble_core::runtime::block_on(recorder->join());
    auto stopped = quelt::hv_ble_core::runtime::block_on(edf::stop_recording());
    if (!stopped) result.error = stopped.error();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

// edf_bench_record(output_dir, samples, samples_per_batch, rate): records
// `samples` (float64, channel-major: 32 runs of equal length) as batches of
// `samples_per_batch`. Returns (path, seconds, full-queue waits); the batches
// are built before the clock starts.
PyObject* edf_bench_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return object_frame([&]() -> PyObject* {
        static const char* const kParams[] = {"output_dir", "samples", "samples_per_batch", "rate"};
        auto parsed = parse<4>(Signature{"edf_bench_record()", kParams, 4}, args, nargs, kwnames);
        const std::string output_dir = arg("output_dir", [&] { return to_text(parsed[0]); });
        const F64View samples(parsed[1]);
        const std::size_t per_batch = arg("samples_per_batch", [&] { return to_size(parsed[2]); });
        const std::uint64_t rate = arg("rate", [&] { return to_size(parsed[3]); });
        const std::span<const double> all = samples.span();
        if (per_batch == 0 || all.size() % (kChannels * per_batch) != 0) {
            raise_runtime_error("samples must be 32 channels of whole batches");
        }
        const std::size_t length = all.size() / kChannels;
        std::vector<edf::EdfSampleBatch> batches(length / per_batch);
        for (std::size_t b = 0; b < batches.size(); ++b) {
            batches[b].channels.resize(kChannels);
            for (std::size_t c = 0; c < kChannels; ++c) {
                const double* from = all.data() + c * length + b * per_batch;
                batches[b].channels[c].assign(from, from + per_batch);
            }
            batches[b].stats.assign(per_batch, 0);
        }
        BenchResult result = without_gil([&] { return record(output_dir, std::move(batches), rate); });
        if (!result.error.empty()) raise_runtime_error(result.error);
        return Py_BuildValue("(sdn)", result.path.c_str(), result.seconds, static_cast<Py_ssize_t>(result.waits));
    });
}

#define FASTCALL(fn) fastcall(fn), kFastcallFlags

PyMethodDef g_edf_functions[] = {
    {"edf_bench_record", FASTCALL(edf_bench_record), "edf_bench_record(output_dir, samples, samples_per_batch, rate)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* edf_hook_functions() { return g_edf_functions; }
