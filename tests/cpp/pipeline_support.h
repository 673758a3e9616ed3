#pragma once
// Test helper for the signal pipeline: frames of synthetic messages fed through
// a real MessageParser, a recorder behind the data-callback hooks (installed
// once per test binary), independent decoding of front-end payloads, and a
// fixture that puts the process-wide pipeline state back to its defaults.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "proto/msg_parser.h"
#include "quelt/data_callbacks.h"

namespace quelt::test {

namespace qp = generated::quelt_proto;
using Bytes = std::vector<std::uint8_t>;

// Polls `done` for up to 5 s.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What reached the hooks, and how they behave. All members under `mutex`.
struct HookRecorder {
    std::mutex mutex;
    std::condition_variable cv;
    bool eeg_set = false;
    bool impedance_set = false;
    std::vector<quelt::AfeEegBatch> batches;
    std::vector<std::thread::id> eeg_threads;
    std::vector<quelt::ImuRows> imu;
    std::vector<quelt::MessageText> messages;
    std::vector<std::pair<std::uint8_t, quelt::Impedances>> impedances;
    std::vector<std::thread::id> impedance_threads;
    bool eeg_gate_open = true;     // a closed gate holds the EEG callback
    int eeg_throws = 0;            // the next n EEG calls throw
    // When set, every hook holds it while it runs, as the Python invokers hold
    // the interpreter lock.
    std::atomic<std::recursive_mutex*> gil{nullptr};

    void reset();
    void set_eeg(bool set);
    void set_impedance(bool set);
    void set_eeg_gate(bool open);
    std::size_t batch_count();
    std::size_t message_count();
    std::size_t imu_count();
};

HookRecorder& hooks();

// A Quelt frame from `source` (0 MCU, 1 BLE) to the app carrying `payload`.
Bytes frame(std::uint8_t source, const Bytes& payload);
Bytes mcu_frame(const qp::MainApp& message);
Bytes ble_frame(const qp::BleApp& message);

// A 108-byte front-end payload whose channel c holds raw(c) (24-bit, signed).
Bytes afe_payload(const std::function<std::int32_t(std::size_t channel)>& raw);
// Microvolts of a raw value, computed independently of the decoder.
float microvolts(std::int32_t raw, double gain);

// An EEG message of consecutive samples first_ts, first_ts + 1, ...; sample k
// has payload payload_of(ts) and stat stat_of(ts).
qp::MainApp eeg_message(std::uint32_t first_ts, std::size_t count, std::uint32_t lead_off_chip = 0,
                        const std::function<Bytes(std::uint32_t ts)>& payload_of = {},
                        const std::function<std::uint32_t(std::uint32_t ts)>& stat_of = {});
// The default payload of eeg_message: channel c of sample ts holds (ts * 7 + c * 1000) - 50000.
Bytes default_payload(std::uint32_t ts);
std::int32_t default_raw(std::uint32_t ts, std::size_t channel);

qp::MainApp imu_message(std::uint32_t ts, bool accel, bool gyro, bool mag);

// Resets the pipeline's settings, buffers, lead-off state, hooks and workers
// before each test, and owns a parser to feed.
class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void feed(const Bytes& bytes) { parser_.receive_data(bytes); }
    void feed(const qp::MainApp& message) { feed(mcu_frame(message)); }

    proto::MessageParser parser_{"dev", proto::MsgType::Quelt};
};

}  // namespace quelt::test
