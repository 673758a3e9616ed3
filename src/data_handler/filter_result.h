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

#include "base/expected.h"

namespace quelt::data_handler {

struct FilterError {
    std::string message;

    friend bool operator==(const FilterError&, const FilterError&) = default;
};

// base::Expected with a FilterError, built from either side directly (a
// filter returns its error without wrapping it), and ok() as the filters'
// name for has_value().
template <class T>
class [[nodiscard]] FilterResult : public base::Expected<T, FilterError> {
public:
    FilterResult(T value) : base::Expected<T, FilterError>(std::move(value)) {}
    FilterResult(FilterError error) : base::Expected<T, FilterError>(base::unexpected(std::move(error))) {}

    bool ok() const noexcept { return this->has_value(); }
};

// Result of an operation that yields nothing but may be refused.
using FilterStatus = FilterResult<std::monostate>;

}  // namespace quelt::data_handler
