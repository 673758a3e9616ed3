#pragma once
// One firmware update at a time in the process, over either link: two updates
// of the same headset would interleave their chunks, and the TCP read loop's
// flag (MCU_DFU_IN_PROGRESS) can only describe one. A start takes the guard
// before it sends anything and refuses when it is held; the guard is released
// when the handle is destroyed, however the update ended. Any thread.

namespace quelt::dfu {

class DfuUpdateGuard {
public:
    // A held guard, or an empty one when another update holds it.
    static DfuUpdateGuard try_acquire() noexcept;

    DfuUpdateGuard() noexcept = default;
    DfuUpdateGuard(DfuUpdateGuard&& other) noexcept : held_(other.held_) { other.held_ = false; }
    DfuUpdateGuard& operator=(DfuUpdateGuard&& other) noexcept;
    DfuUpdateGuard(const DfuUpdateGuard&) = delete;
    DfuUpdateGuard& operator=(const DfuUpdateGuard&) = delete;
    ~DfuUpdateGuard() { release(); }

    bool held() const noexcept { return held_; }
    explicit operator bool() const noexcept { return held_; }
    void release() noexcept;

private:
    explicit DfuUpdateGuard(bool held) noexcept : held_(held) {}
    bool held_ = false;
};

}  // namespace quelt::dfu
