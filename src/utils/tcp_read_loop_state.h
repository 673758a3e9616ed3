#pragma once
// Whether the read loop of one connection still reads, shared by the loop and
// by the commands that need it to.
//
// A read loop that hears nothing for its read time-out ends, yet the
// connection stays open and commands still go out on it. A command that makes
// the headset send data again (start of EEG, IMU or lead-off streaming) must
// then find a loop reading, or its data would never be read. The loop decides
// to end and a command asks for data on different threads at any moment. Both
// are one atomic operation on the same word, so one of them comes first:
// either the loop sees the request and reads on, or the command sees that the
// loop has ended and starts a new one on the same connection.
//
// Threading: any thread; lock-free.

#include <atomic>
#include <cstdint>

namespace quelt::utils {

class TcpReadLoopState {
public:
    // A mark of the requests for data so far; the loop takes one as each read begins.
    std::uint64_t requests() const noexcept { return word_.load(std::memory_order_acquire) >> kPhaseBits; }

    // The loop, at a read whose deadline passed: ends by its time-out (true)
    // unless data was asked for since `seen` (a mark from requests()), in
    // which case the loop reads on, since data is on its way.
    bool end_by_timeout(std::uint64_t seen) noexcept {
        std::uint64_t expected = (seen << kPhaseBits) | kRunning;
        return word_.compare_exchange_strong(expected, (seen << kPhaseBits) | kTimedOut, std::memory_order_acq_rel,
                                             std::memory_order_acquire);
    }

    // The loop ended for another reason (the peer closed, a read failed): the
    // connection is gone and is never read again.
    void end() noexcept { word_.fetch_or(kEnded, std::memory_order_acq_rel); }

    // Whether the connection is gone: the loop ended because the peer closed it or a read failed.
    bool lost() const noexcept { return (word_.load(std::memory_order_acquire) & kEnded) != 0; }

    // Whether the loop has ended, whatever the reason.
    bool ended() const noexcept { return (word_.load(std::memory_order_acquire) & kPhaseMask) != kRunning; }

    // A command that makes the headset send data, before it writes. True when
    // the loop had ended by its time-out: the caller starts a new loop on the
    // same connection, and the state counts as reading again from now on.
    // False otherwise; a loop still reading then reads on for at least one
    // more full read time-out.
    bool request_data() noexcept {
        std::uint64_t word = word_.load(std::memory_order_acquire);
        for (;;) {
            const bool resume = (word & kPhaseMask) == kTimedOut;
            const std::uint64_t phase = resume ? kRunning : word & kPhaseMask;
            const std::uint64_t next = (((word >> kPhaseBits) + 1) << kPhaseBits) | phase;
            if (word_.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
                return resume;
            }
        }
    }

private:
    static constexpr unsigned kPhaseBits = 2;
    static constexpr std::uint64_t kPhaseMask = (std::uint64_t{1} << kPhaseBits) - 1;
    static constexpr std::uint64_t kRunning = 0;
    static constexpr std::uint64_t kEnded = 1;
    static constexpr std::uint64_t kTimedOut = 2;

    // The phase in the low bits, the number of requests for data above them.
    std::atomic<std::uint64_t> word_{kRunning};
};

}  // namespace quelt::utils
