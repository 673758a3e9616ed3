#include "data_handler/filter.h"

#include <array>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "data_handler/filter_butterworth.h"
#include "data_handler/filter_sos.h"

namespace quelt::data_handler {
namespace {

constexpr double kInitialRateHz = 250.0;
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

struct NoiseTypeSetting {
    std::shared_mutex mutex;
    NoiseTypes value = kDefaultNoiseType;
};

// Process-wide items, created on first use and never destroyed.

NoiseTypeSetting& noise_type_setting() {
    static auto& setting = base::no_destructor<NoiseTypeSetting>();
    return setting;
}

SectionBank& notch_50hz_bank() {
    static auto& bank = base::no_destructor<SectionBank>(filter_sos::design_notch(kMains50Hz, kInitialRateHz, kNotchQuality));
    return bank;
}

SectionBank& notch_60hz_bank() {
    static auto& bank = base::no_destructor<SectionBank>(filter_sos::design_notch(kMains60Hz, kInitialRateHz, kNotchQuality));
    return bank;
}

RecordBank<BandStopFilter>& env_noise_50hz_bank() {
    static auto& bank = base::no_destructor<RecordBank<BandStopFilter>>(
        designed(BandStopFilter::design(kInitialRateHz, kMains50LowHz, kMains50HighHz)));
    return bank;
}

RecordBank<BandStopFilter>& env_noise_60hz_bank() {
    static auto& bank = base::no_destructor<RecordBank<BandStopFilter>>(
        designed(BandStopFilter::design(kInitialRateHz, kMains60LowHz, kMains60HighHz)));
    return bank;
}

SectionBank& env_noise_50hz_sos_bank() {
    static auto& bank = base::no_destructor<SectionBank>(
        designed(filter_sos::band_stop(kBankOrder, kInitialRateHz, kMains50LowHz, kMains50HighHz)));
    return bank;
}

SectionBank& env_noise_60hz_sos_bank() {
    static auto& bank = base::no_destructor<SectionBank>(
        designed(filter_sos::band_stop(kBankOrder, kInitialRateHz, kMains60LowHz, kMains60HighHz)));
    return bank;
}

RecordBank<BandPassFilter>& eeg_filter_bank() {
    static auto& bank =
        base::no_destructor<RecordBank<BandPassFilter>>(designed(BandPassFilter::design(kInitialRateHz, kEegLowHz, kEegHighHz)));
    return bank;
}

RecordBank<BandPassFilter>& impedance_filter_bank() {
    static auto& bank = base::no_destructor<RecordBank<BandPassFilter>>(
        designed(BandPassFilter::design(kInitialRateHz, kImpedanceLowHz, kImpedanceHighHz)));
    return bank;
}

SectionBank& eeg_sos_bank() {
    static auto& bank =
        base::no_destructor<SectionBank>(designed(filter_sos::band_pass(kBankOrder, kInitialRateHz, kEegLowHz, kEegHighHz)));
    return bank;
}

SectionBank& impedance_sos_bank() {
    static auto& bank = base::no_destructor<SectionBank>(
        designed(filter_sos::band_pass(kBankOrder, kInitialRateHz, kImpedanceLowHz, kImpedanceHighHz)));
    return bank;
}

// Utility banks: 250 Hz always.

SectionBank& lowpass_sos_bank() {
    static auto& bank = base::no_destructor<SectionBank>(designed(filter_sos::low_pass(kBankOrder, kInitialRateHz, kLowPassCutoffHz)));
    return bank;
}

SectionBank& highpass_sos_bank() {
    static auto& bank =
        base::no_destructor<SectionBank>(designed(filter_sos::high_pass(kBankOrder, kInitialRateHz, kHighPassCutoffHz)));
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
        case NoiseTypes::FIFTY_AND_SIXTY:
        default: {
            std::shared_lock lock50(bank50.mutex);
            std::shared_lock lock60(bank60.mutex);
            auto first = filter_sos::sosfiltfilt(bank50.sections, data);
            if (!first) return first;
            return filter_sos::sosfiltfilt(bank60.sections, first.value());
        }
    }
}

// Everything set_env_noise_cfg installs, designed before any lock is taken.
struct RateDesigns {
    std::vector<Sos> notch50;
    std::vector<Sos> notch60;
    BandStopFilter env50;
    BandStopFilter env60;
    std::vector<Sos> env50_sos;
    std::vector<Sos> env60_sos;
    BandPassFilter eeg;
    BandPassFilter impedance;
    std::vector<Sos> eeg_sos;
    std::vector<Sos> impedance_sos;
};

FilterResult<RateDesigns> design_for_rate(double fs) {
    auto env50 = BandStopFilter::design(fs, kMains50LowHz, kMains50HighHz);
    auto env60 = BandStopFilter::design(fs, kMains60LowHz, kMains60HighHz);
    auto env50_sos = filter_sos::band_stop(kBankOrder, fs, kMains50LowHz, kMains50HighHz);
    auto env60_sos = filter_sos::band_stop(kBankOrder, fs, kMains60LowHz, kMains60HighHz);
    auto eeg = BandPassFilter::design(fs, kEegLowHz, kEegHighHz);
    auto eeg_sos = filter_sos::band_pass(kBankOrder, fs, kEegLowHz, kEegHighHz);
    auto impedance = BandPassFilter::design(fs, kImpedanceLowHz, kImpedanceHighHz);
    auto impedance_sos = filter_sos::band_pass(kBankOrder, fs, kImpedanceLowHz, kImpedanceHighHz);
    if (!env50) return env50.error();
    if (!env60) return env60.error();
    if (!env50_sos) return env50_sos.error();
    if (!env60_sos) return env60_sos.error();
    if (!eeg) return eeg.error();
    if (!eeg_sos) return eeg_sos.error();
    if (!impedance) return impedance.error();
    if (!impedance_sos) return impedance_sos.error();
    return RateDesigns{
        filter_sos::design_notch(kMains50Hz, fs, kNotchQuality),
        filter_sos::design_notch(kMains60Hz, fs, kNotchQuality),
        env50.value(),
        env60.value(),
        std::move(env50_sos).value(),
        std::move(env60_sos).value(),
        eeg.value(),
        impedance.value(),
        std::move(eeg_sos).value(),
        std::move(impedance_sos).value(),
    };
}

}  // namespace

Samples apply_eeg_filter(std::span<const double> data, std::size_t channel) {
    return closed_form(eeg_filter_bank(), data, channel);
}

Samples apply_impendance_filter(std::span<const double> data, std::size_t channel) {
    return closed_form(impedance_filter_bank(), data, channel);
}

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

Samples apply_lowpass_filter(std::span<const double> data, std::size_t channel) {
    return zero_phase(lowpass_sos_bank(), data, channel);
}

Samples apply_highpass_filter(std::span<const double> data, std::size_t channel) {
    return zero_phase(highpass_sos_bank(), data, channel);
}

Samples apply_bandpass_filter(std::span<const double> data, std::size_t channel) {
    return zero_phase(bandpass_sos_bank(), data, channel);
}

Samples apply_bandstop_filter(std::span<const double> data, std::size_t channel) {
    return zero_phase(bandstop_sos_bank(), data, channel);
}

FilterStatus set_env_noise_cfg(NoiseTypes noise_type, double fs) {
    if (!std::isfinite(fs) || !(fs > kMinEnvNoiseSampleRateHz))
        return FilterError{fmt::format("sample rate {} must be finite and greater than 122 Hz", fs)};
    auto designs = design_for_rate(fs);
    if (!designs) return std::move(designs).error();
    RateDesigns& d = designs.value();

    // Creates any bank not used yet with its 250 Hz design before locking.
    NoiseTypeSetting& setting = noise_type_setting();
    SectionBank& notch50 = notch_50hz_bank();
    SectionBank& notch60 = notch_60hz_bank();
    RecordBank<BandStopFilter>& env50 = env_noise_50hz_bank();
    RecordBank<BandStopFilter>& env60 = env_noise_60hz_bank();
    SectionBank& env50_sos = env_noise_50hz_sos_bank();
    SectionBank& env60_sos = env_noise_60hz_sos_bank();
    RecordBank<BandPassFilter>& eeg = eeg_filter_bank();
    RecordBank<BandPassFilter>& impedance = impedance_filter_bank();
    SectionBank& eeg_sos = eeg_sos_bank();
    SectionBank& impedance_sos = impedance_sos_bank();

    // The system's lock order; released in reverse on return. Holding all of
    // them makes the redesign atomic for every filter call.
    std::unique_lock lock_type(setting.mutex);
    std::unique_lock lock_notch50(notch50.mutex);
    std::unique_lock lock_notch60(notch60.mutex);
    std::unique_lock lock_env50(env50.mutex);
    std::unique_lock lock_env60(env60.mutex);
    std::unique_lock lock_env50_sos(env50_sos.mutex);
    std::unique_lock lock_env60_sos(env60_sos.mutex);
    std::unique_lock lock_eeg(eeg.mutex);
    std::unique_lock lock_impedance(impedance.mutex);
    std::unique_lock lock_eeg_sos(eeg_sos.mutex);
    std::unique_lock lock_impedance_sos(impedance_sos.mutex);

    setting.value = noise_type;
    notch50.sections.swap(d.notch50);
    notch60.sections.swap(d.notch60);
    env50.records.fill(d.env50);
    env60.records.fill(d.env60);
    env50_sos.sections.swap(d.env50_sos);
    env60_sos.sections.swap(d.env60_sos);
    eeg.records.fill(d.eeg);
    eeg_sos.sections.swap(d.eeg_sos);
    impedance.records.fill(d.impedance);
    impedance_sos.sections.swap(d.impedance_sos);
    return std::monostate{};
}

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
