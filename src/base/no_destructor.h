#pragma once
// no_destructor: a process-wide object built on first use and never destroyed.
//
// Why never destroyed: the runtimes' workers and the blocking pool's threads are
// detached, and they and the tasks they run (callback dispatchers, EEG workers,
// recorders) keep running until the process ends. The destructors of
// function-local statics run at exit, while those threads may still use the
// object; destroying it would race them. The object is therefore left to the
// operating system on purpose.
//
// Usage keeps the laziness and the thread-safe initialisation of a local static:
//     static auto& setting = base::no_destructor<Setting<bool>>(false);
// The arguments go to T's constructor (or, for an aggregate, to its members in
// order). A type that can be neither moved nor built from forwarded arguments (a
// mutex beside other members) is built by a function returning it instead:
//     static auto& shared = base::no_destructor_of([] { return Locked{{}, value}; });

#include <type_traits>
#include <utility>

namespace quelt::base {

template <class T, class... Args>
T& no_destructor(Args&&... args) {
    // Braces for an aggregate: clang 14 (the fuzz build) has no parenthesised
    // aggregate initialisation.
    if constexpr (std::is_aggregate_v<T>) {
        return *new T{std::forward<Args>(args)...};
    } else {
        return *new T(std::forward<Args>(args)...);
    }
}

// The object is the prvalue returned by `make`, built in place (no copy or move).
template <class Make>
auto& no_destructor_of(Make&& make) {
    return *new auto(std::forward<Make>(make)());
}

}  // namespace quelt::base
