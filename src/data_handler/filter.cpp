/*
 * Keeps process-wide, per-channel filter banks and runs samples through them. A record bank holds
 * one closed-form filter record per channel, filtered in place under the bank's mutex so its state
 * carries from call to call. A section bank holds one set of second-order sections shared by every
 * channel, read under a shared lock and run forward and backward by sosfiltfilt. Ten banks follow
 * the sample rate: built together at 250 Hz on first use from kRateBankDesigners, they are all
 * redesigned by set_env_noise_cfg, which installs them with the noise type while holding every
 * lock. Mains stages pick the 50 Hz bank, the 60 Hz bank or both in turn from the noise type; four
 * utility section banks stay at 250 Hz. Every path holding several locks takes the noise type
 * first, then banks in row order.
 */
#include "data_handler/filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "data_handler/filter_butterworth.h"
#include "data_handler/filter_sos.h"

namespace quelt::data_handler {
namespace {

// The first design rate of every rate-dependent bank, and the fixed rate of the utility banks.
constexpr double kInitialRateHz = 250.0;
// Order passed to every filter_sos design here.
constexpr std::uint32_t kBankOrder = 4;
constexpr double kNotchQuality = 30.0;

// Band edges (Hz) of the banks.
constexpr double kEegLowHz = 2.0;
constexpr double kEegHighHz = 45.0;
constexpr double kImpedanceLowHz = 30.0;
constexpr double kImpedanceHighHz = 32.0;
constexpr double kMains50Hz = 50.0;
constexpr double kMains50LowHz = 49.0;
constexpr double kMains50HighHz = 51.0;
constexpr double kMains60Hz = 60.0;
constexpr double kMains60LowHz = 59.0;
constexpr double kMains60HighHz = 61.0;
constexpr double kLowPassCutoffHz = 30.0;
constexpr double kHighPassCutoffHz = 1.0;
constexpr double kBandPassLowHz = 8.0;
constexpr double kBandPassHighHz = 13.0;

// The fixed designs cannot be refused; a refusal here is a programming error.
template <class T>
T designed(FilterResult<T> result) {
    return std::move(result).value();
}

// Every channel starts from a copy of one design; one mutex covers all channels' records, so calls
// on different channels of a bank run one at a time.
template <class Record>
struct RecordBank {
    explicit RecordBank(const Record& design) { records.fill(design); }
    std::mutex mutex;
    std::array<Record, kFilterChannelCount> records;
};

// All channels of a section bank share one design (filtering never changes it).
struct SectionBank {
    explicit SectionBank(std::vector<Sos> design) : sections(std::move(design)) {}
    std::shared_mutex mutex;
    std::vector<Sos> sections;
};

// Read under a shared lock by the mains stages; written only by set_env_noise_cfg, under an
// exclusive lock taken before any bank lock.
struct NoiseTypeSetting {
    std::shared_mutex mutex;
    NoiseTypes value = kDefaultNoiseType;
};

// Process-wide items, created on first use and never destroyed.

NoiseTypeSetting& noise_type_setting() {
    static auto& setting = base::no_destructor<NoiseTypeSetting>();
    return setting;
}

// The banks whose design follows the sample rate, one row each in the filters'
// lock order (see filter.h): how the bank is designed for a rate. The same row
// makes the bank's first design (250 Hz) and every redesign.
using BankDesign = std::variant<std::vector<Sos>, BandStopFilter, BandPassFilter>;
using BankDesigner = FilterResult<BankDesign> (*)(double fs);

// Forwards the error unchanged, or wraps the design in the variant alternative of its type, which
// later decides the bank's form.
template <class T>
FilterResult<BankDesign> as_bank_design(FilterResult<T> result) {
    if (!result) return std::move(result).error();
    return BankDesign(std::move(result).value());
}

// Row order is both the designer table's order and the lock order for every path holding more than
// one bank.
enum RateBankRow : std::size_t {
    kNotch50HzRow,
    kNotch60HzRow,
    kEnvNoise50HzRow,
    kEnvNoise60HzRow,
    kEnvNoise50HzSosRow,
    kEnvNoise60HzSosRow,
    kEegFilterRow,
    kImpedanceFilterRow,
    kEegSosRow,
    kImpedanceSosRow,
    kRateBankCount
};

// Entries must follow RateBankRow; a missing trailing entry would be value-initialised to nullptr,
// which the static_assert below rejects.
constexpr std::array<BankDesigner, kRateBankCount> kRateBankDesigners = {
    // NOTCH_50HZ, NOTCH_60HZ
    [](double fs) -> FilterResult<BankDesign> {
        return BankDesign(filter_sos::design_notch(kMains50Hz, fs, kNotchQuality));
    },
    [](double fs) -> FilterResult<BankDesign> {
        return BankDesign(filter_sos::design_notch(kMains60Hz, fs, kNotchQuality));
    },
    // ENV_NOISE_50HZ, ENV_NOISE_60HZ
    [](double fs) { return as_bank_design(BandStopFilter::design(fs, kMains50LowHz, kMains50HighHz)); },
    [](double fs) { return as_bank_design(BandStopFilter::design(fs, kMains60LowHz, kMains60HighHz)); },
    // ENV_NOISE_50HZ_SOS, ENV_NOISE_60HZ_SOS
    [](double fs) { return as_bank_design(filter_sos::band_stop(kBankOrder, fs, kMains50LowHz, kMains50HighHz)); },
    [](double fs) { return as_bank_design(filter_sos::band_stop(kBankOrder, fs, kMains60LowHz, kMains60HighHz)); },
    // EEG_FILTER, IMPEDANCE_FILTER
    [](double fs) { return as_bank_design(BandPassFilter::design(fs, kEegLowHz, kEegHighHz)); },
    [](double fs) { return as_bank_design(BandPassFilter::design(fs, kImpedanceLowHz, kImpedanceHighHz)); },
    // EEG_SOS, IMPEDANCE_SOS
    [](double fs) { return as_bank_design(filter_sos::band_pass(kBankOrder, fs, kEegLowHz, kEegHighHz)); },
    [](double fs) {
        return as_bank_design(filter_sos::band_pass(kBankOrder, fs, kImpedanceLowHz, kImpedanceHighHz));
    },
};
static_assert(std::ranges::none_of(kRateBankDesigners, [](BankDesigner designer) { return designer == nullptr; }),
              "every rate-dependent bank has a designer");

// A bank of either form; its form follows from the kind of its row's design.
using AnyBank = std::variant<std::monostate, SectionBank, RecordBank<BandStopFilter>, RecordBank<BandPassFilter>>;
using RateBanks = std::array<AnyBank, kRateBankCount>;

// Merges lambdas into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Every rate-dependent bank, built together on first use with its 250 Hz design.
struct RateBankSet {
    // The alternative of each row's 250 Hz design chooses its bank's form: sections give a
    // SectionBank, a closed-form record a RecordBank filled with copies of it.
    RateBankSet() {
        for (std::size_t row = 0; row < kRateBankCount; ++row) {
            BankDesign design = designed(kRateBankDesigners[row](kInitialRateHz));
            AnyBank& bank = banks[row];
            std::visit(Overloaded{
                           [&](std::vector<Sos>& sections) { bank.emplace<SectionBank>(std::move(sections)); },
                           [&](BandStopFilter& record) { bank.emplace<RecordBank<BandStopFilter>>(record); },
                           [&](BandPassFilter& record) { bank.emplace<RecordBank<BandPassFilter>>(record); },
                       },
                       design);
        }
    }
    RateBanks banks;
};

// The first call, from any filter or from set_env_noise_cfg, builds all ten banks at once.
RateBanks& rate_banks() {
    static auto& set = base::no_destructor<RateBankSet>();
    return set.banks;
}

template <class Bank>
Bank& rate_bank(RateBankRow row) {
    // std::get throws std::bad_variant_access if the row holds another form, so each accessor
    // below must name the form its row's designer produces.
    return std::get<Bank>(rate_banks()[row]);
}

SectionBank& notch_50hz_bank() { return rate_bank<SectionBank>(kNotch50HzRow); }
SectionBank& notch_60hz_bank() { return rate_bank<SectionBank>(kNotch60HzRow); }
RecordBank<BandStopFilter>& env_noise_50hz_bank() { return rate_bank<RecordBank<BandStopFilter>>(kEnvNoise50HzRow); }
RecordBank<BandStopFilter>& env_noise_60hz_bank() { return rate_bank<RecordBank<BandStopFilter>>(kEnvNoise60HzRow); }
SectionBank& env_noise_50hz_sos_bank() { return rate_bank<SectionBank>(kEnvNoise50HzSosRow); }
SectionBank& env_noise_60hz_sos_bank() { return rate_bank<SectionBank>(kEnvNoise60HzSosRow); }
RecordBank<BandPassFilter>& eeg_filter_bank() { return rate_bank<RecordBank<BandPassFilter>>(kEegFilterRow); }
RecordBank<BandPassFilter>& impedance_filter_bank() {
    return rate_bank<RecordBank<BandPassFilter>>(kImpedanceFilterRow);
}
SectionBank& eeg_sos_bank() { return rate_bank<SectionBank>(kEegSosRow); }
SectionBank& impedance_sos_bank() { return rate_bank<SectionBank>(kImpedanceSosRow); }

// Utility banks: 250 Hz always.

SectionBank& lowpass_sos_bank() {
    static auto& bank =
        base::no_destructor<SectionBank>(designed(filter_sos::low_pass(kBankOrder, kInitialRateHz, kLowPassCutoffHz)));
    return bank;
}

SectionBank& highpass_sos_bank() {
    static auto& bank = base::no_destructor<SectionBank>(
        designed(filter_sos::high_pass(kBankOrder, kInitialRateHz, kHighPassCutoffHz)));
    return bank;
}

SectionBank& bandpass_sos_bank() {
    static auto& bank = base::no_destructor<SectionBank>(
        designed(filter_sos::band_pass(kBankOrder, kInitialRateHz, kBandPassLowHz, kBandPassHighHz)));
    return bank;
}

SectionBank& bandstop_sos_bank() {
    static auto& bank = base::no_destructor<SectionBank>(
        designed(filter_sos::band_stop(kBankOrder, kInitialRateHz, kMains50LowHz, kMains50HighHz)));
    return bank;
}

bool channel_ok(std::size_t channel) { return channel < kFilterChannelCount; }

FilterError channel_error(std::size_t channel) {
    return FilterError{fmt::format("channel {} out of range (0..{})", channel, kFilterChannelCount - 1)};
}

// Filters a copy of the input with the channel's record under the bank mutex, so the record's
// state carries on to the channel's next call.
Samples closed_form(RecordBank<BandPassFilter>& bank, std::span<const double> data, std::size_t channel) {
    if (!channel_ok(channel)) return channel_error(channel);
    std::vector<double> out(data.begin(), data.end());
    {
        std::lock_guard lock(bank.mutex);
        bank.records[channel].filter_in_place(out);
    }
    return out;
}

// Closed-form mains stage in place: NOISE_TYPE, then the 50 Hz bank, then the
// 60 Hz bank, released in reverse order on return.
void closed_form_mains_stage(std::span<double> samples, std::size_t channel) {
    // Precondition: the caller has checked the channel. The shared noise-type lock is held across
    // the bank locks, so neither the type nor a design can change part way through the stage.
    NoiseTypeSetting& setting = noise_type_setting();
    std::shared_lock type_lock(setting.mutex);
    switch (setting.value) {
        case NoiseTypes::FIFTY: {
            auto& bank = env_noise_50hz_bank();
            std::lock_guard lock(bank.mutex);
            bank.records[channel].filter_in_place(samples);
            break;
        }
        case NoiseTypes::SIXTY: {
            auto& bank = env_noise_60hz_bank();
            std::lock_guard lock(bank.mutex);
            bank.records[channel].filter_in_place(samples);
            break;
        }
        // The 60 Hz record filters the 50 Hz output; the 50 Hz lock is taken first, matching the
        // rows' order.
        case NoiseTypes::FIFTY_AND_SIXTY: {
            auto& bank50 = env_noise_50hz_bank();
            auto& bank60 = env_noise_60hz_bank();
            std::lock_guard lock50(bank50.mutex);
            std::lock_guard lock60(bank60.mutex);
            bank50.records[channel].filter_in_place(samples);
            bank60.records[channel].filter_in_place(samples);
            break;
        }
    }
}

// No per-channel state: the channel is only range-checked, and the same sections serve every
// channel.
Samples zero_phase(SectionBank& bank, std::span<const double> data, std::size_t channel) {
    if (!channel_ok(channel)) return channel_error(channel);
    std::shared_lock lock(bank.mutex);
    return filter_sos::sosfiltfilt(bank.sections, data);
}

// Zero-phase mains stage over a pair of section banks (band-stops or notches).
Samples zero_phase_mains_stage(SectionBank& bank50, SectionBank& bank60, std::span<const double> data,
                               std::size_t channel) {
    if (!channel_ok(channel)) return channel_error(channel);
    NoiseTypeSetting& setting = noise_type_setting();
    std::shared_lock type_lock(setting.mutex);
    switch (setting.value) {
        case NoiseTypes::FIFTY: {
            std::shared_lock lock(bank50.mutex);
            return filter_sos::sosfiltfilt(bank50.sections, data);
        }
        case NoiseTypes::SIXTY: {
            std::shared_lock lock(bank60.mutex);
            return filter_sos::sosfiltfilt(bank60.sections, data);
        }
        // Takes both passes; an error from the first pass is returned before the second runs.
        case NoiseTypes::FIFTY_AND_SIXTY:
        default: {
            // Taking the 50 Hz lock before the 60 Hz lock follows row order for both the band-stop
            // and the notch pairs.
            std::shared_lock lock50(bank50.mutex);
            std::shared_lock lock60(bank60.mutex);
            auto first = filter_sos::sosfiltfilt(bank50.sections, data);
            if (!first) return first;
            return filter_sos::sosfiltfilt(bank60.sections, first.value());
        }
    }
}

// Locks every rate-dependent bank in its row's order; unlocks them in reverse.
class AllRateBanksLocked {
public:
    // held_ counts the banks locked so far; if a lock throws, only those are unlocked before
    // rethrowing. Rows still holding std::monostate are skipped.
    explicit AllRateBanksLocked(RateBanks& banks) : banks_(banks) {
        try {
            for (; held_ < kRateBankCount; ++held_) {
                std::visit(Overloaded{[](std::monostate) {}, [](auto& bank) { bank.mutex.lock(); }}, banks_[held_]);
            }
        } catch (...) {
            release();
            throw;
        }
    }
    ~AllRateBanksLocked() { release(); }
    AllRateBanksLocked(const AllRateBanksLocked&) = delete;
    AllRateBanksLocked& operator=(const AllRateBanksLocked&) = delete;

private:
    void release() noexcept {
        while (held_ > 0) {
            // Pre-decrement releases the last-locked bank first, giving reverse order.
            std::visit(Overloaded{[](std::monostate) {}, [](auto& bank) { bank.mutex.unlock(); }}, banks_[--held_]);
        }
    }
    RateBanks& banks_;
    std::size_t held_ = 0;
};

// Installs a row's new design; a closed-form bank's records restart from zero state.
void install(AnyBank& bank, BankDesign& design) {
    std::visit(Overloaded{
                   [](std::monostate) {},
                   [&](SectionBank& b) { b.sections.swap(std::get<std::vector<Sos>>(design)); },
                   [&](RecordBank<BandStopFilter>& b) { b.records.fill(std::get<BandStopFilter>(design)); },
                   [&](RecordBank<BandPassFilter>& b) { b.records.fill(std::get<BandPassFilter>(design)); },
               },
               bank);
}

}  // namespace

Samples apply_eeg_filter(std::span<const double> data, std::size_t channel) {
    return closed_form(eeg_filter_bank(), data, channel);
}

Samples apply_impendance_filter(std::span<const double> data, std::size_t channel) {
    return closed_form(impedance_filter_bank(), data, channel);
}

// The channel is checked here because the mains stage does not check it.
Samples remove_env_noise(std::span<const double> data, std::size_t channel) {
    if (!channel_ok(channel)) return channel_error(channel);
    std::vector<double> out(data.begin(), data.end());
    closed_form_mains_stage(out, channel);
    return out;
}

Samples apply_eeg_sosfiltfilt(std::span<const double> data, std::size_t channel) {
    return zero_phase(eeg_sos_bank(), data, channel);
}

Samples apply_impendance_sosfiltfilt(std::span<const double> data, std::size_t channel) {
    return zero_phase(impedance_sos_bank(), data, channel);
}

Samples remove_env_noise_sosfiltfilt(std::span<const double> data, std::size_t channel) {
    return zero_phase_mains_stage(env_noise_50hz_sos_bank(), env_noise_60hz_sos_bank(), data, channel);
}

Samples remove_env_noise_notch(std::span<const double> data, std::size_t channel) {
    return zero_phase_mains_stage(notch_50hz_bank(), notch_60hz_bank(), data, channel);
}

// The utility banks stay at 250 Hz; set_env_noise_cfg never touches them.
Samples apply_lowpass_filter(std::span<const double> data, std::size_t channel) {
    return zero_phase(lowpass_sos_bank(), data, channel);
}

Samples apply_highpass_filter(std::span<const double> data, std::size_t channel) {
    return zero_phase(highpass_sos_bank(), data, channel);
}

Samples apply_bandpass_filter(std::span<const double> data, std::size_t channel) {
    return zero_phase(bandpass_sos_bank(), data, channel);
}

// Always the 49-51 Hz band at 250 Hz, whatever the noise type.
Samples apply_bandstop_filter(std::span<const double> data, std::size_t channel) {
    return zero_phase(bandstop_sos_bank(), data, channel);
}

FilterStatus set_env_noise_cfg(NoiseTypes noise_type, double fs) {
    // A NaN fails both tests; the 122 Hz in the message is twice kMains60HighHz, the highest band
    // edge designed here.
    if (!std::isfinite(fs) || !(fs > kMinEnvNoiseSampleRateHz))
        return FilterError{fmt::format("sample rate {} must be finite and greater than 122 Hz", fs)};
    // Every design is made before any lock is taken; the first refusal, in the
    // rows' order, leaves everything unchanged.
    std::vector<BankDesign> designs;
    designs.reserve(kRateBankCount);
    // Designs are made before any lock, so a slow or refused design never holds up a filter call.
    for (BankDesigner design : kRateBankDesigners) {
        auto made = design(fs);
        if (!made) return std::move(made).error();
        designs.push_back(std::move(made).value());
    }

    // Creates the banks, if not used yet, with their 250 Hz designs before locking.
    NoiseTypeSetting& setting = noise_type_setting();
    RateBanks& banks = rate_banks();

    // The filters' lock order: NOISE_TYPE, then the banks in their rows' order;
    // released in reverse on return. Holding all of them makes the redesign
    // atomic for every filter call.
    std::unique_lock lock_type(setting.mutex);
    // Locks every bank row by row; on return the guard unlocks them in reverse, before lock_type
    // releases the noise type.
    AllRateBanksLocked lock_banks(banks);

    setting.value = noise_type;
    // Type and designs change together, so no filter call sees a mix of old and new.
    for (std::size_t row = 0; row < kRateBankCount; ++row) install(banks[row], designs[row]);
    return std::monostate{};
}

// Both stages use this channel's records, so both states advance; the mains locks are released
// before the impedance bank's lock is taken.
Samples filter_leadoff_series(std::span<const float> series, std::size_t channel) {
    if (!channel_ok(channel)) return channel_error(channel);
    // Widening first is exact, so this equals filter_f32 on the mains records.
    std::vector<double> out(series.begin(), series.end());
    closed_form_mains_stage(out, channel);
    auto& bank = impedance_filter_bank();
    {
        std::lock_guard lock(bank.mutex);
        bank.records[channel].filter_in_place(out);
    }
    return out;
}

}  // namespace quelt::data_handler
