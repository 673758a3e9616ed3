// A large ring is a mapping of its own, handed back to the system when it is
// freed; small blocks round-trip through the heap.
#include "async/mapped_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using quelt::async::MAPPED_BLOCK_MIN_BYTES;
using quelt::async::MappedAllocator;

struct Slot {
    std::uint64_t pos;
    std::size_t unread;
    char payload[56];
};

// Whether every page of [block, block + bytes) is mapped in this process.
bool mapped(const void* block, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block) & ~(page - 1);
    std::vector<unsigned char> residency((bytes + page - 1) / page + 1);
    return ::mincore(reinterpret_cast<void*>(start), bytes, residency.data()) == 0;
}

TEST(MappedAllocator, ALargeBlockIsItsOwnMappingAndGoesBackWhenFreed) {
    MappedAllocator<Slot> allocator;
    const std::size_t count = 65'536;  // a message parser's ring
    const std::size_t bytes = count * sizeof(Slot);
    Slot* ring = allocator.allocate(count);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring) % static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), 0u);
    std::memset(static_cast<void*>(ring), 0x5a, bytes);
    EXPECT_TRUE(mapped(ring, bytes));
    allocator.deallocate(ring, count);
    errno = 0;
    EXPECT_FALSE(mapped(ring, bytes));
    EXPECT_EQ(errno, ENOMEM);
}

TEST(MappedAllocator, BlocksOnEitherSideOfTheThresholdHoldTheirSlots) {
    const std::size_t at_threshold = MAPPED_BLOCK_MIN_BYTES / sizeof(Slot) + 1;
    for (std::size_t count : {std::size_t{1}, std::size_t{256}, at_threshold - 2, at_threshold, 3 * at_threshold}) {
        std::vector<Slot, MappedAllocator<Slot>> slots(count);
        for (std::size_t i = 0; i < count; ++i) slots[i].pos = i;
        EXPECT_EQ(slots.front().pos, 0u);
        EXPECT_EQ(slots.back().pos, count - 1);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slots.data()) % alignof(Slot), 0u);
    }
}

}  // namespace
