#pragma once
// Where the signal pipeline hands data to the program: the hooks the Python
// layer installs when it is imported, and the two named dispatchers ("IMU",
// "message") whose handlers call those hooks on a blocking-pool thread.
//
// The hooks are installed once, before any data can flow, and read lock-free
// afterwards. An empty hook means nobody listens: the data is dropped.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "async/recycling_allocator.h"

#include "quelt/afe_eeg_batch.h"
#include "utils/callback_dispatcher.h"

namespace quelt::quelt {

inline constexpr std::size_t EEG_CHANNELS = 32;

// One IMU sample as delivered: the device timestamp (exact), then the
// accelerometer, gyroscope and magnetometer triples the sample carries.
using ImuRow = std::vector<double>;
using ImuRows = std::vector<ImuRow>;

// A decoded message for the message callback: the parser's device id and the
// JSON text of the envelope (empty when it could not be rendered). The text
// is made on a runtime worker and freed on the blocking pool, often after a
// wait in the dispatcher's queue behind hundreds of others (a lead-off
// window's frames): it takes a recycled block (see recycling_allocator.h).
struct MessageText {
    std::string device_id;
    async::RecycledString json;
};

using Impedances = std::array<float, EEG_CHANNELS>;

struct DataCallbackHooks {
    bool (*eeg_callback_set)() = nullptr;
    void (*call_eeg)(AfeEegBatch batch) = nullptr;  // on a blocking-pool thread
    bool (*impedance_callback_set)() = nullptr;
    void (*call_impedance)(std::uint8_t chip, const Impedances& values) = nullptr;  // on the parser's thread
    void (*call_imu)(ImuRows rows) = nullptr;         // on a blocking-pool thread
    void (*call_message)(MessageText message) = nullptr;  // on a blocking-pool thread
};

// Installs the hooks; the first installation wins (later ones are ignored).
void install_data_callback_hooks(const DataCallbackHooks& hooks);
// The installed hooks (all empty before installation).
const DataCallbackHooks& data_callback_hooks();

utils::CallbackDispatcher<ImuRows>& IMU_DISPATCHER();
utils::CallbackDispatcher<MessageText>& MESSAGE_DISPATCHER();

}  // namespace quelt::quelt
