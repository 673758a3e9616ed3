/*
 * Checks how the recycling allocator keeps freed blocks per size class and reuses them. Each test
 * frees blocks through `RecyclingAllocator` or `RecycledVector`, then reads `recycled_blocks_kept`
 * to see how many blocks a class holds. That count is process-wide and shared by every test, so
 * the tests use the largest class, which only this file touches. The last test builds vectors on
 * some threads and frees them on others, then checks that no block served two live vectors.
 */
#include "async/recycling_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using quelt::async::RECYCLED_BYTES_PER_CLASS;
using quelt::async::RecycledVector;
using quelt::async::RecyclingAllocator;
using quelt::async::detail::recycled_blocks_kept;

// The largest class (65 KiB to 128 KiB): nothing else in the test binary uses it.
constexpr std::size_t kClassBytes = 128 * 1024;
// Most blocks one class may keep. For example, a per-class budget of 1 MiB would give 8 blocks of
// 128 KiB.
constexpr std::size_t kClassCapacity = RECYCLED_BYTES_PER_CLASS / kClassBytes;

TEST(RecyclingAllocator, AFreedBlockServesTheNextAllocationOfItsClass) {
    RecyclingAllocator<char> alloc;
    // 100 KiB falls in the largest class, so the block it gets is big enough for any size up to
    // 128 KiB.
    char* first = alloc.allocate(100 * 1024);
    std::memset(first, 1, 100 * 1024);
    alloc.deallocate(first, 100 * 1024);
    // The freed block is kept for reuse, not returned to the system.
    EXPECT_GE(recycled_blocks_kept(kClassBytes), 1u);

    // Any size of the class fits the block, up to the class's size.
    char* again = alloc.allocate(kClassBytes);
    // The same address comes back, so the kept block was reused; writing a full 128 KiB into it
    // shows it has the class's full size.
    EXPECT_EQ(again, first);
    std::memset(again, 2, kClassBytes);
    alloc.deallocate(again, kClassBytes);
}

TEST(RecyclingAllocator, SizesOutsideTheClassesAreNotKept) {
    RecyclingAllocator<char> alloc;
    // 1 and 512 bytes lie below the smallest class, which starts at 1024 bytes as the loop at the
    // end of the file shows. The other two sizes lie above the largest class.
    for (std::size_t bytes : {std::size_t{1}, std::size_t{512}, kClassBytes + 1, 4 * kClassBytes}) {
        const std::size_t kept = recycled_blocks_kept(bytes);
        char* block = alloc.allocate(bytes);
        std::memset(block, 3, bytes);
        alloc.deallocate(block, bytes);
        // Freeing a block of such a size leaves the kept count unchanged, and that count is zero.
        EXPECT_EQ(recycled_blocks_kept(bytes), kept) << bytes;
        EXPECT_EQ(kept, 0u) << bytes;
    }
}

TEST(RecyclingAllocator, AClassKeepsNoMoreThanItsShare) {
    RecyclingAllocator<char> alloc;
    std::vector<char*> blocks;
    // Three blocks more than the share, so freeing them all goes past the class's limit.
    for (std::size_t i = 0; i < kClassCapacity + 3; ++i) blocks.push_back(alloc.allocate(kClassBytes));
    for (char* block : blocks) alloc.deallocate(block, kClassBytes);
    EXPECT_EQ(recycled_blocks_kept(kClassBytes), kClassCapacity);

    // The kept blocks are the ones handed out next, each once.
    std::set<char*> again;
    // A set drops repeated addresses, so a size equal to the capacity shows that no block was
    // handed out twice.
    for (std::size_t i = 0; i < kClassCapacity; ++i) again.insert(alloc.allocate(kClassBytes));
    EXPECT_EQ(again.size(), kClassCapacity);
    EXPECT_EQ(recycled_blocks_kept(kClassBytes), 0u);
    for (char* block : again) alloc.deallocate(block, kClassBytes);
}

// Batches built on some threads and freed on others, as the EEG path does: no
// block is handed out twice at once (each batch arrives with its own values
// intact), and the classes stay within their share.
TEST(RecyclingAllocator, BlocksMoveBetweenThreadsIntact) {
    constexpr int kPairs = 2;
    constexpr int kBatches = 3000;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<RecycledVector<float>> queue;
    std::atomic<int> producers_left{kPairs};
    std::atomic<int> faults{0};
    std::atomic<int> received{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < kPairs; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kBatches; ++i) {
                // Sizes run from 200 to 9199 floats, which spreads the batches over several size
                // classes. For example, i = 1 and p = 1 give 200 + (7 + 13) % 9000 = 220 floats.
                const std::size_t size = 200 + static_cast<std::size_t>((i * 7 + p * 13) % 9000);
                // Every element holds the batch's own number. If a block were shared by two live
                // batches, a later write would leave mixed values.
                RecycledVector<float> batch(size, static_cast<float>(p * kBatches + i));
                std::lock_guard lock(mutex);
                queue.push_back(std::move(batch));
                ready.notify_one();
            }
            // Consumers wait until the queue is empty and both producers are done, so each
            // producer wakes all of them when it finishes.
            --producers_left;
            ready.notify_all();
        });
        threads.emplace_back([&] {
            for (;;) {
                RecycledVector<float> batch;
                {
                    std::unique_lock lock(mutex);
                    ready.wait(lock, [&] { return !queue.empty() || producers_left == 0; });
                    // A consumer returns only when the queue is drained and no producer is left.
                    if (queue.empty()) return;
                    batch = std::move(queue.front());
                    queue.pop_front();
                }
                for (float value : batch) {
                    // Any element that differs from the first one counts as a fault.
                    if (value != batch.front()) ++faults;
                }
                ++received;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(received, kPairs * kBatches);
    EXPECT_EQ(faults, 0);
    // Checks every power-of-two class from 1 KiB to 128 KiB against its own share.
    for (std::size_t bytes = 1024; bytes <= kClassBytes; bytes *= 2) {
        EXPECT_LE(recycled_blocks_kept(bytes), RECYCLED_BYTES_PER_CLASS / bytes) << bytes;
    }
}

}  // namespace
