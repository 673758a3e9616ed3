#pragma once
// One second-order section of a digital filter; a filter is an ordered list of
// sections applied first to last. Plain value.

namespace quelt::data_handler {

// Transfer function (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2).
// Every section designed here has a0 == 1 and zero state; z0 and z1 are kept
// for the record's layout, and zero-phase filtering works on its own state.
struct Sos {
    double b0 = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a0 = 1.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double z0 = 0.0;
    double z1 = 0.0;

    friend bool operator==(const Sos&, const Sos&) = default;
};

}  // namespace quelt::data_handler
