#pragma once
// One process-wide single-value setting. Each get or set is one read or write
// of the value alone, so a setting never nests with anything it is read under.
// A value that fits a lock-free atomic is one (the EEG path reads the batch
// length for every message); any other sits behind its own reader-writer lock.
// Any thread.

#include <atomic>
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

template <class T>
    requires std::atomic<T>::is_always_lock_free
class Setting<T> {
public:
    explicit Setting(T initial) : value_(initial) {}
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    T get() const { return value_.load(std::memory_order_acquire); }
    void set(T value) { value_.store(value, std::memory_order_release); }

private:
    std::atomic<T> value_;
};

}  // namespace quelt::quelt
