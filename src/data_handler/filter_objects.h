#pragma once
// Caller-owned zero-phase filters, independent of the process-wide banks:
// NotchFilter (one notch section) and SosFilter (a Butterworth cascade made
// by one of four factories). Both are designed once and immutable afterwards,
// so apply() may run concurrently on one object from any number of threads.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data_handler/filter_result.h"
#include "data_handler/sos.h"

namespace quelt::data_handler {

class NotchFilter {
public:
    // Never fails: see filter_sos::design_notch for the fixed-quality rates.
    NotchFilter(double f0, double fs, double quality);

    // Zero-phase filtering; refuses 9 samples or fewer.
    FilterResult<std::vector<double>> apply(std::span<const double> signal) const;

    std::span<const Sos> sections() const noexcept { return sections_; }

private:
    std::vector<Sos> sections_;
};

class SosFilter {
public:
    // Refusals carry the design's texts (filter_sos.h); order 0 is refused
    // with "Failed to design filter".
    static FilterResult<SosFilter> create_low_pass(std::uint32_t order, double fs, double lowcut);
    static FilterResult<SosFilter> create_high_pass(std::uint32_t order, double fs, double highcut);
    static FilterResult<SosFilter> create_band_pass(std::uint32_t order, double fs, double lowcut, double highcut);
    static FilterResult<SosFilter> create_band_stop(std::uint32_t order, double fs, double lowcut, double highcut);

    // Zero-phase filtering; refuses a signal not longer than the padding
    // (e.g. 15 samples or fewer for order-4 low-pass, 27 for order-4 band).
    FilterResult<std::vector<double>> apply(std::span<const double> signal) const;

    std::span<const Sos> sections() const noexcept { return sections_; }

private:
    explicit SosFilter(std::vector<Sos> sections) : sections_(std::move(sections)) {}
    static FilterResult<SosFilter> wrap(FilterResult<std::vector<Sos>> design);

    std::vector<Sos> sections_;
};

}  // namespace quelt::data_handler
