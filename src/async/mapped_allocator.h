#pragma once
// An allocator for large blocks that come and go (a broadcast's ring, a
// firmware image) that maps them from the system directly instead of taking
// them from the C heap.
//
// Why: glibc's allocator serves a block at or above its mapping threshold
// (128 KiB to begin with) with a mapping of its own, and when such a block is
// freed it raises that threshold to the block's size and its trimming
// threshold to twice that. After one firmware update's ring and image came and
// went, every thread's heap would keep up to twice their size in free pages,
// and the next large blocks would come from those heaps and stay there. Mapped
// here, a block's pages go back to the system when it is freed, and the C
// heap's thresholds stay where they were.
//
// Small blocks go through operator new as usual.

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>

namespace quelt::async {

// Blocks of at least this many bytes are mapped directly.
inline constexpr std::size_t MAPPED_BLOCK_MIN_BYTES = 128 * 1024;

template <class T>
class MappedAllocator {
public:
    using value_type = T;

    MappedAllocator() noexcept = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (bytes < MAPPED_BLOCK_MIN_BYTES) {
            return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
        }
        void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < MAPPED_BLOCK_MIN_BYTES) {
            ::operator delete(block, std::align_val_t(alignof(T)));
            return;
        }
        ::munmap(block, bytes);
    }

    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace quelt::async
