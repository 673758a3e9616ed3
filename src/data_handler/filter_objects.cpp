/*
 * Wraps the filter_sos designs in caller-owned objects: constructors and factories store the
 * designed second-order sections, and apply() hands them with the signal to sosfiltfilt, so every
 * refusal text comes from filter_sos.
 */
#include "data_handler/filter_objects.h"

#include <utility>

#include "data_handler/filter_sos.h"

namespace quelt::data_handler {

// design_notch has no refusal path, so the notch needs no result wrapper.
NotchFilter::NotchFilter(double f0, double fs, double quality)
    : sections_(filter_sos::design_notch(f0, fs, quality)) {}

FilterResult<std::vector<double>> NotchFilter::apply(std::span<const double> signal) const {
    return filter_sos::sosfiltfilt(sections_, signal);
}

// A design refusal passes through unchanged as the error; on success the sections move into the
// private constructor, the only way a SosFilter gets built.
FilterResult<SosFilter> SosFilter::wrap(FilterResult<std::vector<Sos>> design) {
    if (!design) return std::move(design).error();
    return SosFilter(std::move(design).value());
}

FilterResult<SosFilter> SosFilter::create_low_pass(std::uint32_t order, double fs, double lowcut) {
    return wrap(filter_sos::low_pass(order, fs, lowcut));
}

FilterResult<SosFilter> SosFilter::create_high_pass(std::uint32_t order, double fs, double highcut) {
    return wrap(filter_sos::high_pass(order, fs, highcut));
}

FilterResult<SosFilter> SosFilter::create_band_pass(std::uint32_t order, double fs, double lowcut,
                                                    double highcut) {
    return wrap(filter_sos::band_pass(order, fs, lowcut, highcut));
}

FilterResult<SosFilter> SosFilter::create_band_stop(std::uint32_t order, double fs, double lowcut,
                                                    double highcut) {
    return wrap(filter_sos::band_stop(order, fs, lowcut, highcut));
}

FilterResult<std::vector<double>> SosFilter::apply(std::span<const double> signal) const {
    return filter_sos::sosfiltfilt(sections_, signal);
}

}  // namespace quelt::data_handler
