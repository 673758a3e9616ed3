#pragma once
// A value or an error, for the operations of the device protocol that can fail
// (decoding, JSON rendering, framing). C++20 has no std::expected yet.
//
// The value and error types must differ, so that construction from either is
// unambiguous. Not thread-safe beyond what T and E offer.

#include <type_traits>
#include <utility>
#include <variant>

namespace quelt::proto {

template <class T, class E>
class Expected {
    static_assert(!std::is_same_v<T, E>, "value and error types must differ");

public:
    Expected(const T& value) : state_(std::in_place_index<0>, value) {}
    Expected(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(const E& error) : state_(std::in_place_index<1>, error) {}
    Expected(E&& error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // Precondition for the accessors: the matching alternative is held.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    T value_or(U&& fallback) && {
        return has_value() ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> state_;
};

}  // namespace quelt::proto
