#pragma once
// Value-or-error result of the filter designers and filter functions.
//
// A refused call (bad channel, bad band edges, signal too short, bad sample
// rate) is an ordinary outcome, not an exception: the caller turns the text
// into its own error (the Python layer raises RuntimeError with it).
// Plain value type; no threading concerns of its own.

#include <string>
#include <utility>
#include <variant>

namespace quelt::data_handler {

struct FilterError {
    std::string message;

    friend bool operator==(const FilterError&, const FilterError&) = default;
};

template <class T>
class [[nodiscard]] FilterResult {
public:
    FilterResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    FilterResult(FilterError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Precondition: ok(). std::get throws std::bad_variant_access otherwise.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    // Precondition: !ok().
    const FilterError& error() const& { return std::get<1>(state_); }
    FilterError&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, FilterError> state_;
};

// Result of an operation that yields nothing but may be refused.
using FilterStatus = FilterResult<std::monostate>;

}  // namespace quelt::data_handler
