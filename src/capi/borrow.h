#pragma once
// Borrow flags of class instances: many shared borrows or one exclusive one.
//
// The flag is atomic so instances may be used from several Python threads;
// conflicts only arise from re-entry on one thread (a callback that calls
// back into the object it was called from), and raise RuntimeError.

#include <atomic>
#include <cstdint>

namespace quelt::capi {

class BorrowFlag {
public:
    bool try_shared() noexcept;
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() noexcept;
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    static constexpr std::int64_t kExclusive = -1;
    std::atomic<std::int64_t> state_{0};  // >0: shared count, -1: exclusive
};

// Raise RuntimeError "Already mutably borrowed" when the flag is held exclusively.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag);
    ~SharedBorrow() { flag_.release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

// Raises RuntimeError "Already borrowed" when any borrow is held.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ~ExclusiveBorrow() { flag_.release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

}  // namespace quelt::capi
