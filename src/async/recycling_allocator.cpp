/*
 * Keeps freed blocks of 513 bytes to 128 KiB in eight power-of-two size classes, each a
 * mutex-guarded stack of free blocks linked through their own bytes. recycled_allocate pops a
 * block from the class of the requested size, or else allocates a fresh block of the whole class
 * size. recycled_deallocate pushes the block back while its class holds fewer than its capacity
 * and frees it otherwise. Sizes outside the classes go straight to operator new and delete.
 */
#include "async/recycling_allocator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <optional>

#include "base/no_destructor.h"

namespace quelt::async::detail {
namespace {

constexpr std::size_t kSmallestClassBytes = 1024;
// With 128 KiB and 1 KiB as the largest and smallest classes: 17 - 10 + 1 = 8 classes.
constexpr std::size_t kClassCount =
    static_cast<std::size_t>(std::countr_zero(RECYCLED_BLOCK_MAX_BYTES) - std::countr_zero(kSmallestClassBytes)) + 1;

// A free block holds the link to the next one in its own first bytes.
struct FreeBlock {
    FreeBlock* next;
};

struct SizeClass {
    std::mutex mutex;
    FreeBlock* head = nullptr;  // the block freed last is handed out first: still in cache
    std::size_t count = 0;
};

std::array<SizeClass, kClassCount>& size_classes() {
    // Never destroyed: blocks may be freed by threads that outlive static destruction.
    static auto& classes = base::no_destructor<std::array<SizeClass, kClassCount>>();
    return classes;
}

std::optional<std::size_t> class_index(std::size_t bytes) noexcept {
    if (bytes < RECYCLED_BLOCK_MIN_BYTES || bytes > RECYCLED_BLOCK_MAX_BYTES) return std::nullopt;
    // For example, 3000 bytes round up to 4096, giving index 12 - 10 = 2.
    const std::size_t rounded = std::max(std::bit_ceil(bytes), kSmallestClassBytes);
    return static_cast<std::size_t>(std::countr_zero(rounded) - std::countr_zero(kSmallestClassBytes));
}

std::size_t class_bytes(std::size_t index) noexcept { return kSmallestClassBytes << index; }

std::size_t class_capacity(std::size_t index) noexcept { return RECYCLED_BYTES_PER_CLASS / class_bytes(index); }

}  // namespace

void* recycled_allocate(std::size_t bytes) {
    const std::optional<std::size_t> index = class_index(bytes);
    if (!index) return ::operator new(bytes);
    SizeClass& size_class = size_classes()[*index];
    {
        std::lock_guard lock(size_class.mutex);
        if (FreeBlock* block = size_class.head) {
            size_class.head = block->next;
            --size_class.count;
            return block;
        }
    }
    // Allocates the whole class size, so the block can serve any later request of its class and be
    // freed by its class size.
    return ::operator new(class_bytes(*index));
}

void recycled_deallocate(void* block, std::size_t bytes) noexcept {
    const std::optional<std::size_t> index = class_index(bytes);
    if (!index) {
        ::operator delete(block, bytes);
        return;
    }
    SizeClass& size_class = size_classes()[*index];
    {
        std::lock_guard lock(size_class.mutex);
        // Class 0 keeps up to 1,024 free blocks and class 7 up to 8; beyond that, the block is
        // freed.
        if (size_class.count < class_capacity(*index)) {
            size_class.head = new (block) FreeBlock{size_class.head};
            ++size_class.count;
            return;
        }
    }
    ::operator delete(block, class_bytes(*index));
}

std::size_t recycled_blocks_kept(std::size_t bytes) noexcept {
    const std::optional<std::size_t> index = class_index(bytes);
    if (!index) return 0;
    SizeClass& size_class = size_classes()[*index];
    std::lock_guard lock(size_class.mutex);
    return size_class.count;
}

}  // namespace quelt::async::detail
