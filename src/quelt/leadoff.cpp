/*
 * Measures electrode impedance one chip at a time from lead-off EEG packets. handle_leadoff_data
 * keeps only packets from the chip being checked and gathers them in that chip's buffer until
 * IMP_WIN_LEN() samples are held. It then decodes the window with a fixed gain, filters each of
 * the chip's eight channels and stores the RMS-derived kilo-ohms in a shared table. Next it
 * reports the table through the impedance hook and, in loop mode, moves to the next chip and calls
 * the switch callback. The buffers, the table and the callback slot each have their own mutex, and
 * no mutex is held while a callback runs.
 */
#include "quelt/leadoff.h"

#include <cmath>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "data_handler/afe_handler.h"
#include "data_handler/filter.h"
#include "log/log.h"
#include "proto/quelt/enums.h"
#include "quelt/buffer_settings.h"
#include "quelt/data_log_target.h"
#include "quelt/eeg_samples.h"
#include "quelt/setting.h"

namespace quelt::quelt {
namespace {

namespace dh = data_handler;
namespace qp = generated::quelt_proto;

// The lead-off start command configures the device with gain code 1, so the
// series are decoded with it whatever EEG_CONFIG says.
constexpr std::int32_t kLeadoffGainCode = 1;
// Highest chip code accepted from a packet; any higher code is treated as 0 and ignored.
constexpr std::uint8_t kMaxChipCode = 4;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kOhmsPerKiloOhm = 1000.0;
// Subtracted from every impedance (kilo-ohms).
constexpr double kImpedanceOffsetKOhm = 10.0;
// Excitation current in microamperes by LeadOffCurrent code (None counts as 6 nA).
constexpr double IMPEDANCE_CURRENT_UA[] = {0.006, 0.006, 0.024, 6.0, 24.0};

// The chip whose packets are collected, 1 to 4; configure_leadoff_check resets it to 1.
Setting<std::uint8_t>& CURRENT_LEADOFF_CHIP() {
    static auto& setting = base::no_destructor<Setting<std::uint8_t>>(1);
    return setting;
}
Setting<bool>& LEADOFF_LOOP_CHECK() {
    static auto& setting = base::no_destructor<Setting<bool>>(false);
    return setting;
}
Setting<std::uint8_t>& LEADOFF_FREQ() {
    static auto& setting = base::no_destructor<Setting<std::uint8_t>>(DEFAULT_LEADOFF_FREQ);
    return setting;
}
Setting<std::uint8_t>& LEADOFF_CURRENT() {
    static auto& setting = base::no_destructor<Setting<std::uint8_t>>(DEFAULT_LEADOFF_CURRENT);
    return setting;
}
// How many more times the stale-packet rule may fire.
Setting<std::size_t>& LEADOFF_SKIP_COUNT() {
    // Starts at 1, so at most one stale pair is dropped per chip. It is reset to 1 by
    // configure_leadoff_check and on every loop switch.
    static auto& setting = base::no_destructor<Setting<std::size_t>>(1);
    return setting;
}

struct ChipBuffer {
    std::mutex mutex;
    std::vector<qp::EegSample> samples;
};

// Index 0 holds chip 1.
std::array<ChipBuffer, LEADOFF_CHIP_COUNT>& LEADOFF_CHIP_BUFFERS() {
    static auto& buffers = base::no_destructor<std::array<ChipBuffer, LEADOFF_CHIP_COUNT>>();
    return buffers;
}

struct ImpedanceTable {
    std::mutex mutex;
    Impedances values{};
};

ImpedanceTable& IMPEDANCE_VALUES() {
    static auto& table = base::no_destructor<ImpedanceTable>();
    return table;
}

struct SwitchCallbackSlot {
    std::mutex mutex;
    // Held by shared_ptr so a reader can copy it under the lock and call it unlocked, even if it
    // is replaced during the call.
    std::shared_ptr<const LeadoffSwitchCallback> callback;
};

SwitchCallbackSlot& LEADOFF_SWITCH_CALLBACK() {
    static auto& slot = base::no_destructor<SwitchCallbackSlot>();
    return slot;
}

// Chip 0 would index before the array; the callers here pass only non-zero chips.
ChipBuffer& buffer_of(std::uint8_t chip) { return LEADOFF_CHIP_BUFFERS()[chip - 1]; }

void clear_chip_buffer(std::uint8_t chip) {
    ChipBuffer& buffer = buffer_of(chip);
    std::lock_guard lock(buffer.mutex);
    buffer.samples.clear();
}

std::size_t channel_offset(std::uint8_t chip) noexcept {
    // Chip 3 gives 2 * AFE_CHANNELS_PER_CHIP, the start of its eight channels in the full table.
    return chip == 0 ? 0 : static_cast<std::size_t>(chip - 1) * dh::AFE_CHANNELS_PER_CHIP;
}

std::string_view chip_name(std::uint8_t chip) { return proto::debug_name(static_cast<proto::LeadOffChip>(chip)); }

// What one message did to the current chip's buffer.
enum class Collected { Filling, Discarded, Window };

struct Collection {
    Collected outcome = Collected::Filling;
    std::size_t len = 0;
    std::vector<qp::EegSample> window;
};

Collection collect(std::uint8_t chip, const qp::EegData& eeg) {
    Collection result;
    ChipBuffer& buffer = buffer_of(chip);
    std::lock_guard lock(buffer.mutex);
    std::vector<qp::EegSample>& samples = buffer.samples;
    // A device that has just switched chips may first repeat two packets from
    // before the switch: a counter that goes back right after them marks them stale.
    if (eeg.sample_1 && samples.size() == 2 && samples.front().timestamp > eeg.sample_1->timestamp) {
        // Once the count reaches zero, such packets are kept like any others.
        const std::size_t skips_left = LEADOFF_SKIP_COUNT().get();
        if (skips_left != 0) {
            LEADOFF_SKIP_COUNT().set(skips_left - 1);
            samples.clear();
        }
    }
    for_each_eeg_sample(eeg, [&](const qp::EegSample& sample) { samples.push_back(sample); });
    result.len = samples.size();
    const std::size_t window_len = IMP_WIN_LEN().get();
    // A window length of 0 keeps nothing: every packet is dropped as soon as it arrives.
    if (window_len == 0) {
        samples.clear();
        result.outcome = Collected::Discarded;
    } else if (result.len >= window_len) {
        // With a window of 250 and 260 buffered, the 10 oldest are dropped and the newest 250 form
        // the window.
        samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(window_len));
        result.window = std::move(samples);
        // A moved-from vector is valid but unspecified, so clear() guarantees the next window
        // starts from empty.
        samples.clear();
        result.outcome = Collected::Window;
    }
    return result;
}

using ChannelSeries = std::array<std::vector<float>, dh::AFE_CHANNELS_PER_CHIP>;

// The chip's eight channels over the window's packets that decode; a packet
// that does not (logged by the decoder) is left out.
ChannelSeries series_of(const std::vector<qp::EegSample>& window, std::size_t offset) {
    ChannelSeries series;
    for (auto& s : series) s.reserve(window.size());
    dh::AfeValues values;
    for (const qp::EegSample& packet : window) {
        // An undecodable packet is skipped for all eight channels at once, so every series has the
        // same length.
        if (!dh::decode_afe_eeg_into(packet.data, kLeadoffGainCode, values)) continue;
        for (std::size_t k = 0; k < series.size(); ++k) series[k].push_back(values[offset + k]);
    }
    return series;
}

struct Report {
    Impedances values{};
    std::array<std::string, dh::AFE_CHANNELS_PER_CHIP> first_texts;
};

// Updates the chip's eight impedances (when any packet decoded) and copies the table.
Report compute_impedances(const ChannelSeries& series, std::size_t offset, std::uint8_t current) {
    Report report;
    ImpedanceTable& table = IMPEDANCE_VALUES();
    std::lock_guard lock(table.mutex);
    // n counts the packets that decoded; without any, the values stay as they are.
    const std::size_t n = series.front().size();
    for (std::size_t k = 0; k < series.size() && n != 0; ++k) {
        dh::Samples filtered = dh::filter_leadoff_series(series[k], offset + k);
        if (!filtered) continue;  // channel out of range: cannot happen for chips 1..4
        double sum_of_squares = -0.0;
        for (double v : filtered.value()) sum_of_squares += v * v;
        // The mean of the squares divides by n, the number of decoded packets.
        table.values[offset + k] = impedance_kohm(sum_of_squares, n, current);
    }
    // Copied under the same lock, so the report matches this update exactly.
    report.values = table.values;
    // The record shows entries 0..7 whatever the chip.
    for (std::size_t k = 0; k < report.first_texts.size(); ++k) {
        report.first_texts[k] = fmt::format("{:.2f}", table.values[k]);
    }
    return report;
}

std::string quoted_list(const std::array<std::string, dh::AFE_CHANNELS_PER_CHIP>& texts) {
    std::string out = "[";
    for (std::size_t k = 0; k < texts.size(); ++k) {
        if (k != 0) out += ", ";
        out += '"';
        out += texts[k];
        out += '"';
    }
    out += ']';
    return out;
}

void run_impedance_callback(std::uint8_t chip, const Report& report) {
    QLOG_INFO(kDataLogTarget, "run_impedance_callback, {}", quoted_list(report.first_texts));
    const DataCallbackHooks& hooks = data_callback_hooks();
    // The hook runs only when both function pointers exist and the first one reports that an
    // impedance callback is set.
    if (hooks.impedance_callback_set == nullptr || hooks.call_impedance == nullptr) return;
    if (!hooks.impedance_callback_set()) return;
    hooks.call_impedance(chip, report.values);
}

void run_next_leadoff_check(std::uint8_t next, std::uint8_t freq, std::uint8_t current) {
    QLOG_INFO(kDataLogTarget, "run_next_leadoff_check, lead_off_chip: {}", chip_name(next));
    std::shared_ptr<const LeadoffSwitchCallback> callback;
    {
        SwitchCallbackSlot& slot = LEADOFF_SWITCH_CALLBACK();
        std::lock_guard lock(slot.mutex);
        callback = slot.callback;
    }
    // Nothing happens when the slot is empty or the callback tests false.
    if (!callback || !*callback) return;
    // By this point the chip has already switched. Exceptions are logged here so they do not
    // escape handle_leadoff_data.
    try {
        (*callback)(next, freq, current);
    } catch (const std::exception& e) {
        QLOG_ERROR(kDataLogTarget, "lead-off switch callback failed: {}", e.what());
    } catch (...) {
        QLOG_ERROR(kDataLogTarget, "lead-off switch callback failed");
    }
}

}  // namespace

float impedance_kohm(double sum_of_squares, std::size_t n, std::uint8_t current_code) noexcept {
    // A code outside the table counts as None, like code 0.
    const double current_ua = IMPEDANCE_CURRENT_UA[current_code < std::size(IMPEDANCE_CURRENT_UA) ? current_code : 0];
    // Example: with n = 4 and a sum of 1.6e9, rms = 20000. Times √2 gives 28284.3, divided by 6.0
    // µA (code 3) gives 4714.0, divided by 1000 gives 4.714, and minus 10 gives about -5.29.
    const double rms = std::sqrt(sum_of_squares / static_cast<double>(n));
    return static_cast<float>(rms * kSqrt2 / current_ua / kOhmsPerKiloOhm - kImpedanceOffsetKOhm);
}

void configure_leadoff_check(bool loop_check, std::uint8_t freq, std::uint8_t current) {
    LEADOFF_LOOP_CHECK().set(loop_check);
    // Each run restarts at chip 1 with one stale-pair skip allowed and a zeroed table.
    LEADOFF_SKIP_COUNT().set(1);
    CURRENT_LEADOFF_CHIP().set(1);
    LEADOFF_FREQ().set(freq);
    LEADOFF_CURRENT().set(current);
    {
        ImpedanceTable& table = IMPEDANCE_VALUES();
        std::lock_guard lock(table.mutex);
        table.values.fill(0.0f);
    }
    // Drops any partial window left from an earlier run.
    clear_leadoff_buffers();
}

void clear_leadoff_buffers() {
    for (std::uint8_t chip = 1; chip <= LEADOFF_CHIP_COUNT; ++chip) clear_chip_buffer(chip);
}

void set_leadoff_switch_callback(LeadoffSwitchCallback callback) {
    auto next = std::make_shared<const LeadoffSwitchCallback>(std::move(callback));
    std::shared_ptr<const LeadoffSwitchCallback> previous;
    {
        SwitchCallbackSlot& slot = LEADOFF_SWITCH_CALLBACK();
        std::lock_guard lock(slot.mutex);
        // The old callback is moved into previous, so it is released at the end of the function,
        // after the lock is let go.
        previous = std::exchange(slot.callback, std::move(next));
    }
}

void handle_leadoff_data(const qp::EegData& eeg) {
    // Only the low byte is kept, and codes above 4 become 0, so such packets are ignored.
    std::uint8_t chip = static_cast<std::uint8_t>(static_cast<std::uint32_t>(eeg.lead_off_chip) & 0xFFu);
    if (chip > kMaxChipCode) chip = 0;
    // The current chip is always 1..4, so code 0 never matches.
    if (chip != CURRENT_LEADOFF_CHIP().get() || chip == 0) return;

    Collection collection = collect(chip, eeg);
    if (collection.outcome == Collected::Discarded) return;
    if (collection.outcome == Collected::Filling) {
        // Progress is logged only when the length lands exactly on a multiple of
        // LEADOFF_PROGRESS_STEP.
        if (collection.len % LEADOFF_PROGRESS_STEP == 0) QLOG_INFO(kDataLogTarget, "{}, len: {}", chip_name(chip),
                                                                   collection.len);
        return;
    }

    const std::uint8_t freq = LEADOFF_FREQ().get();
    const std::uint8_t current = LEADOFF_CURRENT().get();
    const std::size_t offset = channel_offset(chip);
    const std::vector<qp::EegSample>& window = collection.window;
    QLOG_DEBUG(kDataLogTarget, "{}, offset:{}, len: {}, seqNum from {} to {}", chip_name(chip), offset, window.size(),
               window.front().timestamp, window.back().timestamp);

    const Report report = compute_impedances(series_of(window, offset), offset, current);

    const bool loop_check = LEADOFF_LOOP_CHECK().get();
    // Chips cycle 1→2, 2→3, 3→4, 4→1.
    const std::uint8_t next = static_cast<std::uint8_t>((chip & 3) + 1);
    if (loop_check) {
        // Switched before any callback runs, so packets arriving meanwhile are matched against the
        // next chip. Its buffer is cleared of leftovers first.
        CURRENT_LEADOFF_CHIP().set(next);
        LEADOFF_SKIP_COUNT().set(1);
        clear_chip_buffer(next);
    }
    // The impedance report goes out before the switch callback asks for the next chip.
    run_impedance_callback(chip, report);
    if (loop_check) run_next_leadoff_check(next, freq, current);
}

std::uint8_t current_leadoff_chip() { return CURRENT_LEADOFF_CHIP().get(); }

Impedances impedance_values() {
    ImpedanceTable& table = IMPEDANCE_VALUES();
    std::lock_guard lock(table.mutex);
    return table.values;
}

std::size_t leadoff_buffer_len(std::uint8_t chip) {
    // An out-of-range chip reads as 0 instead of indexing the buffers.
    if (chip == 0 || chip > LEADOFF_CHIP_COUNT) return 0;
    ChipBuffer& buffer = buffer_of(chip);
    std::lock_guard lock(buffer.mutex);
    return buffer.samples.size();
}

}  // namespace quelt::quelt
