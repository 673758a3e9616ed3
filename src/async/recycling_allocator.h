#pragma once
// An allocator for the arrays a stream allocates for every batch (tens of KiB,
// eight times a second at 2 kHz) and for every recording: blocks of 513 bytes
// to 128 KiB are kept for reuse in one process-wide free list per power-of-two
// size class instead of going back to the C heap.
//
// Why: a batch is built on whichever runtime worker runs the receive task and
// freed on another thread (the callback pool, the recorder). glibc gives each
// allocating thread a heap of its own and gives a heap's pages back only from
// its top, so bursts of such arrays raise each worker heap's high-water mark,
// and a small block that happens to land above them keeps it raised: over
// hours a stream's resident memory creeps up, one worker heap at a time.
// Recycled blocks stop reaching those heaps once the first batches have gone
// by, and a block handed out again soon after it was freed is still in cache.
//
// Each class keeps at most RECYCLED_BYTES_PER_CLASS of free blocks; beyond
// that, and for sizes outside the classes, blocks go through operator new and
// delete as usual.

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace quelt::async {

// The sizes that are recycled, rounded up to a power of two (at least 1 KiB).
inline constexpr std::size_t RECYCLED_BLOCK_MIN_BYTES = 513;
inline constexpr std::size_t RECYCLED_BLOCK_MAX_BYTES = 128 * 1024;
// Free blocks kept per size class, in bytes: 1,024 blocks of 1 KiB, 8 of 128
// KiB; enough for a recording's 32 channel buffers at 2 kHz (32 KiB each).
inline constexpr std::size_t RECYCLED_BYTES_PER_CLASS = 1024 * 1024;

namespace detail {

void* recycled_allocate(std::size_t bytes);
void recycled_deallocate(void* block, std::size_t bytes) noexcept;
// Free blocks kept for the class of `bytes` (0 outside the classes).
std::size_t recycled_blocks_kept(std::size_t bytes) noexcept;

}  // namespace detail

template <class T>
class RecyclingAllocator {
    // The blocks come from operator new's default alignment.
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

public:
    using value_type = T;

    RecyclingAllocator() noexcept = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(detail::recycled_allocate(count * sizeof(T)));
    }

    void deallocate(T* block, std::size_t count) noexcept { detail::recycled_deallocate(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const RecyclingAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using RecycledVector = std::vector<T, RecyclingAllocator<T>>;

using RecycledString = std::basic_string<char, std::char_traits<char>, RecyclingAllocator<char>>;

}  // namespace quelt::async
