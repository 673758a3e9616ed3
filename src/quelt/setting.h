#pragma once
// One process-wide single-value setting behind its own reader-writer lock.
// Each get or set holds the lock for that one read or write only, so a
// setting never nests with anything it is read under. Any thread.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quelt::quelt {

template <class T>
class Setting {
public:
    explicit Setting(T initial) : value_(std::move(initial)) {}
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    T get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

}  // namespace quelt::quelt
