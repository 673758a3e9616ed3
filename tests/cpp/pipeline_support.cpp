/*
 * Backs the pipeline test helpers. A process-lifetime HookRecorder receives every data-callback
 * hook, which install_hooks registers with the pipeline once. frame and the message builders make
 * wire frames for a fixture's parser. PipelineTest::SetUp puts the process-wide pipeline state
 * back to its defaults, then waits until work queued by an earlier test has drained before
 * clearing the recorder again. Each hook takes the optional simulated interpreter lock before the
 * recorder mutex. The EEG hook can be held on a gate or made to throw, and it counts its in-flight
 * calls so SetUp can wait for them.
 */
#include "pipeline_support.h"

#include <optional>
#include <stdexcept>

#include "data_handler/filter.h"
#include "edf/batch_queue.h"
#include "edf/batch_sender.h"
#include "lsl/outlet.h"
#include "proto/crc16.h"
#include "proto/wire_codec.h"
#include "quelt/buffer_settings.h"
#include "quelt/eeg_config.h"
#include "quelt/eeg_path.h"
#include "quelt/eeg_workers.h"
#include "quelt/imu.h"
#include "quelt/imu_calibration.h"
#include "quelt/leadoff.h"
#include "quelt/message_handler.h"

namespace quelt::test {
namespace {

// Counts EEG hook calls between entry and return, including calls parked on a closed gate; SetUp
// waits for it to reach zero so no call from an earlier test lands after the reset.
int g_eeg_in_flight = 0;  // under hooks().mutex

// Holds the simulated interpreter lock, if one is set, for a hook's run.
struct GilHold {
    // Read once as the object is built, so the destructor unlocks the same mutex it locked even if
    // the recorder's pointer changes in between.
    std::recursive_mutex* gil = hooks().gil.load();
    GilHold() {
        if (gil != nullptr) gil->lock();
    }
    ~GilHold() {
        if (gil != nullptr) gil->unlock();
    }
};

// Tells the pipeline whether a client EEG callback is registered; tests change it with set_eeg,
// and reset turns it off.
bool eeg_set_hook() {
    std::lock_guard lock(hooks().mutex);
    return hooks().eeg_set;
}

// Records the batch and its thread and wakes waiters, then blocks while the gate is closed, with
// the interpreter lock held for the whole wait as a blocked Python callback would hold it. The
// in-flight count drops before any throw, so a throwing call never leaves it raised.
void eeg_hook(quelt::AfeEegBatch batch) {
    GilHold gil;
    HookRecorder& r = hooks();
    std::unique_lock lock(r.mutex);
    ++g_eeg_in_flight;
    r.batches.push_back(std::move(batch));
    r.eeg_threads.push_back(std::this_thread::get_id());
    r.cv.notify_all();
    // The predicate rechecks the gate after every wakeup, so a notify meant for another waiter
    // does not release this call.
    r.cv.wait(lock, [&] { return r.eeg_gate_open; });
    --g_eeg_in_flight;
    r.cv.notify_all();
    if (r.eeg_throws > 0) {
        --r.eeg_throws;
        throw std::runtime_error("callback fault");
    }
}

bool impedance_set_hook() {
    std::lock_guard lock(hooks().mutex);
    return hooks().impedance_set;
}

// Keeps the values paired with their chip and notes the calling thread, so tests can check which
// thread delivered them.
void impedance_hook(std::uint8_t chip, const quelt::Impedances& values) {
    GilHold gil;
    std::lock_guard lock(hooks().mutex);
    hooks().impedances.emplace_back(chip, values);
    hooks().impedance_threads.push_back(std::this_thread::get_id());
}

void imu_hook(quelt::ImuRows rows) {
    GilHold gil;
    std::lock_guard lock(hooks().mutex);
    hooks().imu.push_back(std::move(rows));
}

void message_hook(quelt::MessageText message) {
    GilHold gil;
    std::lock_guard lock(hooks().mutex);
    hooks().messages.push_back(std::move(message));
}

// The function-local static runs the lambda once per process, however many fixtures call this, so
// the hook table is installed only one time.
void install_hooks() {
    static const bool installed = [] {
        quelt::DataCallbackHooks h;
        h.eeg_callback_set = eeg_set_hook;
        h.call_eeg = eeg_hook;
        h.impedance_callback_set = impedance_set_hook;
        h.call_impedance = impedance_hook;
        h.call_imu = imu_hook;
        h.call_message = message_hook;
        quelt::install_data_callback_hooks(h);
        return true;
    }();
    (void)installed;
}

// One chip's block in the 108-byte payload: 3 status bytes then 8 channels of 3 bytes, 27 in all,
// and four blocks make 108.
constexpr std::size_t kChipBlock = 27;
constexpr std::size_t kStatus = 3;

}  // namespace

// Allocated with new and never deleted, so the recorder outlives static destruction and a hook
// that runs late on a worker thread at exit still finds it.
HookRecorder& hooks() {
    static auto& recorder = *new HookRecorder();
    return recorder;
}

// Restores default hook behaviour: callbacks reported unset, gate open, no throws pending; the
// notify releases any EEG call parked on the gate. gil is left as it is.
void HookRecorder::reset() {
    std::lock_guard lock(mutex);
    eeg_set = false;
    impedance_set = false;
    batches.clear();
    eeg_threads.clear();
    imu.clear();
    messages.clear();
    impedances.clear();
    impedance_threads.clear();
    eeg_gate_open = true;
    eeg_throws = 0;
    cv.notify_all();
}

void HookRecorder::set_eeg(bool set) {
    std::lock_guard lock(mutex);
    eeg_set = set;
}

void HookRecorder::set_impedance(bool set) {
    std::lock_guard lock(mutex);
    impedance_set = set;
}

// Notifying on each change lets a parked EEG call recheck the gate as soon as it opens.
void HookRecorder::set_eeg_gate(bool open) {
    std::lock_guard lock(mutex);
    eeg_gate_open = open;
    cv.notify_all();
}

std::size_t HookRecorder::batch_count() {
    std::lock_guard lock(mutex);
    return batches.size();
}

std::size_t HookRecorder::message_count() {
    std::lock_guard lock(mutex);
    return messages.size();
}

std::size_t HookRecorder::imu_count() {
    std::lock_guard lock(mutex);
    return imu.size();
}

// Header bytes, the payload length low byte first, the source and two more module bytes, the
// payload, then a CRC-16/MODBUS over all of that, low byte first. A frame is 13 bytes longer than
// its payload, and a 300-byte payload gets length bytes 0x2C then 0x01.
Bytes frame(std::uint8_t source, const Bytes& payload) {
    Bytes f = {'H', 'L', 'V', 'N', 0x02, 0x0B};
    f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.insert(f.end(), {source, 2, 0});
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint16_t crc = proto::crc16_modbus(f);
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

Bytes mcu_frame(const qp::MainApp& message) { return frame(0, proto::encode(message)); }
Bytes ble_frame(const qp::BleApp& message) { return frame(1, proto::encode(message)); }

// Each value is masked to 24 bits and written high byte first after its chip's status bytes:
// channel 10 lands at 27 + 3 + 2 * 3 = 36, and a raw of -1 becomes FF FF FF.
Bytes afe_payload(const std::function<std::int32_t(std::size_t)>& raw) {
    Bytes payload(108, 0xA5);  // status bytes are ignored: make them noise
    for (std::size_t c = 0; c < 32; ++c) {
        const std::uint32_t v = static_cast<std::uint32_t>(raw(c)) & 0xFFFFFF;
        std::uint8_t* at = payload.data() + (c / 8) * kChipBlock + kStatus + (c % 8) * 3;
        at[0] = static_cast<std::uint8_t>(v >> 16);
        at[1] = static_cast<std::uint8_t>(v >> 8);
        at[2] = static_cast<std::uint8_t>(v);
    }
    return payload;
}

// Scales by 4.5 / gain / 2^23 per count and by 1e6 into microvolts: a raw of 1000 at gain 24 gives
// about 22.35.
float microvolts(std::int32_t raw, double gain) {
    return static_cast<float>(static_cast<double>(raw) * (4.5 / gain / 8388608.0 * 1e6));
}

// Unsigned arithmetic gives a remainder in 0..99999, which the subtraction shifts to
// -50000..49999; ts 1 on channel 2 gives 2007 - 50000 = -47993.
std::int32_t default_raw(std::uint32_t ts, std::size_t channel) {
    return static_cast<std::int32_t>((ts * 7u + channel * 1000u) % 100000u) - 50000;
}

Bytes default_payload(std::uint32_t ts) {
    return afe_payload([ts](std::size_t c) { return default_raw(ts, c); });
}

// Fills the first count of the ten optional sample slots and leaves the rest empty. A missing
// function means default_payload or stat 0. msg_id is first_ts. More than 10 samples throws
// invalid_argument before any slot is written.
qp::MainApp eeg_message(std::uint32_t first_ts, std::size_t count, std::uint32_t lead_off_chip,
                        const std::function<Bytes(std::uint32_t)>& payload_of,
                        const std::function<std::uint32_t(std::uint32_t)>& stat_of) {
    qp::MainApp m;
    m.msg_id = first_ts;
    qp::EegData data;
    data.lead_off_chip = static_cast<std::int32_t>(lead_off_chip);
    // Pointers to the ten named fields let the loop index them by k.
    std::optional<qp::EegSample>* slots[] = {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4,
                                             &data.sample_5, &data.sample_6, &data.sample_7, &data.sample_8,
                                             &data.sample_9, &data.sample_10};
    if (count > 10) throw std::invalid_argument("at most 10 samples per message");
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t ts = first_ts + static_cast<std::uint32_t>(k);
        qp::EegSample sample;
        sample.timestamp = ts;
        sample.data = payload_of ? payload_of(ts) : default_payload(ts);
        sample.stat = stat_of ? stat_of(ts) : 0;
        *slots[k] = sample;
    }
    m.eeg = qp::EegAcqResponse{};
    m.eeg->data = data;
    return m;
}

// Values follow ts % 1000: ts 1234 gives accel (234.25, 234.5, 234.75), gyro (-234, -235.5,
// -236.5) and mag (468, 702, 936). An axis whose flag is false stays unset.
qp::MainApp imu_message(std::uint32_t ts, bool accel, bool gyro, bool mag) {
    qp::MainApp m;
    qp::ImuData data;
    data.timestamp = ts;
    const float base = static_cast<float>(ts % 1000);
    if (accel) data.accel = qp::ImuValue{base + 0.25f, base + 0.5f, base + 0.75f, 0};
    if (gyro) data.gyro = qp::ImuValue{-base, -base - 1.5f, -base - 2.5f, 0};
    if (mag) data.mag = qp::ImuValue{base * 2, base * 3, base * 4, 0};
    m.imu = qp::ImuAcqResponse{};
    m.imu->data = data;
    return m;
}

// Hooks are installed and cleared first. Then settings, EEG config, sample rate, buffers,
// lead-off, callbacks, EDF, LSL and noise filter go back to defaults, and open calibrations are
// finished so none carries into the test.
void PipelineTest::SetUp() {
    install_hooks();
    hooks().reset();
    quelt::set_cfg(quelt::DEFAULT_EEG_BUFFER_LEN, quelt::DEFAULT_IMU_BUFFER_LEN, quelt::DEFAULT_IMP_WIN_LEN);
    quelt::apply_eeg_config(qp::EegConfig{});
    quelt::EEG_SAMPLE_RATE_HZ().store(quelt::DEFAULT_EEG_SAMPLE_RATE_HZ);
    quelt::clear_eeg_packet_buffer();
    quelt::clear_imu_buffer();
    quelt::configure_leadoff_check(false, quelt::DEFAULT_LEADOFF_FREQ, quelt::DEFAULT_LEADOFF_CURRENT);
    quelt::set_leadoff_switch_callback({});
    quelt::set_device_battery_callback(nullptr);
    (void)edf::take_edf_batch_sender();
    edf::EDF_RECORDING().store(false);
    edf::set_edf_stop_task(nullptr);
    lsl::replace_lsl_state(std::nullopt);
    (void)data_handler::set_env_noise_cfg(data_handler::NoiseTypes::FIFTY_AND_SIXTY, 250.0);
    (void)quelt::finish_gyro_calibration();
    (void)quelt::finish_mag_calibration();
    // A batch cut with no consumer stops the workers and forgets the seam.
    quelt::set_cfg(1, quelt::DEFAULT_IMU_BUFFER_LEN, quelt::DEFAULT_IMP_WIN_LEN);
    // Under the length of 1 just set, a single sample is enough to cut a batch, and eeg_set is
    // false after reset, so that batch has no consumer.
    quelt::handle_device_message("reset", proto::ProtoMessage(eeg_message(0, 1)));
    quelt::set_cfg(quelt::DEFAULT_EEG_BUFFER_LEN, quelt::DEFAULT_IMU_BUFFER_LEN, quelt::DEFAULT_IMP_WIN_LEN);
    // Deliveries still queued by an earlier test come out before these markers.
    quelt::MESSAGE_DISPATCHER().send(quelt::MessageText{"flush", ""});
    // A one-value row of -1.0 is the IMU marker, which the wait below matches exactly.
    quelt::IMU_DISPATCHER().send(quelt::ImuRows{{-1.0}});
    // Both markers last and no EEG call in flight shows the earlier deliveries are done; after 5 s
    // the assertion fails the test, and the reset that follows drops the markers and everything
    // flushed ahead of them.
    ASSERT_TRUE(eventually([] {
        std::lock_guard lock(hooks().mutex);
        const bool messages_flushed = !hooks().messages.empty() && hooks().messages.back().device_id == "flush";
        const bool imu_flushed = !hooks().imu.empty() && hooks().imu.back() == quelt::ImuRows{{-1.0}};
        return g_eeg_in_flight == 0 && messages_flushed && imu_flushed;
    }));
    hooks().reset();
}

// Opens the gate so an EEG call left parked by the test returns, rather than holding a worker into
// the next test.
void PipelineTest::TearDown() {
    hooks().set_eeg_gate(true);
}

}  // namespace quelt::test
