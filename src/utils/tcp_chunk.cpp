#include "utils/tcp_chunk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "async/detail/parked.h"

namespace quelt::utils {

namespace detail {

using async::detail::ParkedPtr;
using async::detail::Unit;

struct TcpReadBufferPoolState {
    TcpReadBufferPoolState(std::size_t size, std::size_t count, std::size_t limit)
        : buffer_size(size), backlog_limit(limit), buffer_count(checked_count(size, count)),
          refs(new std::atomic<std::uint32_t>[count]) {
        free_buffers.reserve(count);  // before the mapping, which nothing would unmap if this threw
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        mapped_bytes = (size * count + page - 1) / page * page;
        // A mapping of its own rather than the allocator's heap: chunks are released on
        // the receivers' threads, and memory freed there could stay with the allocator's
        // arenas after a flood; an unmapped region always goes back to the system.
        void* mapped = ::mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::system_error(errno, std::system_category(), "read buffer pool");
        memory = static_cast<std::uint8_t*>(mapped);
        // Lent from the back: the buffer given back last is lent next, so a stream that
        // keeps up touches only the first few buffers' pages.
        for (std::size_t i = count; i-- > 0;) {
            refs[i].store(0, std::memory_order_relaxed);
            free_buffers.push_back(static_cast<std::uint32_t>(i));
        }
    }
    ~TcpReadBufferPoolState() { ::munmap(memory, mapped_bytes); }
    TcpReadBufferPoolState(const TcpReadBufferPoolState&) = delete;
    TcpReadBufferPoolState& operator=(const TcpReadBufferPoolState&) = delete;

    static std::size_t checked_count(std::size_t size, std::size_t count) {
        if (size == 0 || count == 0 || count > std::numeric_limits<std::uint32_t>::max() ||
            size > std::numeric_limits<std::size_t>::max() / count) {
            throw std::invalid_argument("a read buffer pool needs at least one buffer of at least one byte");
        }
        return count;
    }

    std::uint8_t* buffer(std::uint32_t index) const noexcept { return memory + index * buffer_size; }

    // Caller holds `mutex`.
    bool can_lend() const noexcept { return !free_buffers.empty() && backlog <= backlog_limit; }

    // Takes buffer `index` back, `released` bytes leaving the backlog, and wakes
    // a waiting read loop that may go on now.
    void give_back(std::uint32_t index, std::size_t released) noexcept {
        std::list<ParkedPtr<Unit>> woken;
        {
            std::lock_guard lock(mutex);
            free_buffers.push_back(index);  // reserved for every buffer: never allocates
            backlog -= released;
            if (can_lend()) woken = waiters.take_all();
        }
        async::detail::complete_all(woken, Unit{});
    }

    const std::size_t buffer_size;
    const std::size_t backlog_limit;
    const std::size_t buffer_count;
    std::size_t mapped_bytes = 0;
    std::uint8_t* memory = nullptr;
    // Copies alive of the chunk in each buffer (0 while it is free or being read into).
    const std::unique_ptr<std::atomic<std::uint32_t>[]> refs;

    std::mutex mutex;
    std::vector<std::uint32_t> free_buffers;  // only while `mutex` is held
    std::size_t backlog = 0;          // only while `mutex` is held
    async::detail::WaitList<Unit> waiters;
};

}  // namespace detail

// ---- TcpChunk -------------------------------------------------------------

TcpChunk::TcpChunk(const TcpChunk& other) noexcept : pool_(other.pool_), index_(other.index_), size_(other.size_) {
    if (pool_) pool_->refs[index_].fetch_add(1, std::memory_order_relaxed);
}

TcpChunk& TcpChunk::operator=(const TcpChunk& other) noexcept {
    if (this != &other) {
        TcpChunk copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TcpChunk::TcpChunk(TcpChunk&& other) noexcept
    : pool_(std::move(other.pool_)), index_(other.index_), size_(std::exchange(other.size_, 0)) {}

TcpChunk& TcpChunk::operator=(TcpChunk&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::move(other.pool_);
        index_ = other.index_;
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

TcpChunk::~TcpChunk() { release(); }

void TcpChunk::release() noexcept {
    if (!pool_) return;
    // The last copy: every reader of the bytes is done with them (acquire), and
    // the buffer may be written again.
    if (pool_->refs[index_].fetch_sub(1, std::memory_order_acq_rel) == 1) pool_->give_back(index_, size_);
    pool_.reset();
    size_ = 0;
}

const std::uint8_t* TcpChunk::data() const noexcept { return pool_ ? pool_->buffer(index_) : nullptr; }

TcpChunk TcpChunk::copy_of(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return TcpChunk();
    TcpReadBufferPool own(bytes.size(), 1, bytes.size());
    TcpReadBuffer buffer = *own.try_acquire();
    std::memcpy(buffer.bytes().data(), bytes.data(), bytes.size());
    return std::move(buffer).publish(bytes.size());
}

// ---- TcpReadBuffer --------------------------------------------------------

TcpReadBuffer::TcpReadBuffer(TcpReadBuffer&& other) noexcept : pool_(std::move(other.pool_)), index_(other.index_) {}

TcpReadBuffer& TcpReadBuffer::operator=(TcpReadBuffer&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        index_ = other.index_;
    }
    return *this;
}

TcpReadBuffer::~TcpReadBuffer() { give_back(); }

void TcpReadBuffer::give_back() noexcept {
    if (!pool_) return;
    pool_->give_back(index_, 0);
    pool_.reset();
}

std::span<std::uint8_t> TcpReadBuffer::bytes() const noexcept {
    if (!pool_) return {};
    return {pool_->buffer(index_), pool_->buffer_size};
}

TcpChunk TcpReadBuffer::publish(std::size_t size) && {
    if (!pool_) throw std::logic_error("publish of a read buffer that is no longer held");
    if (size == 0 || size > pool_->buffer_size) throw std::out_of_range("chunk size outside its read buffer");
    {
        std::lock_guard lock(pool_->mutex);
        pool_->backlog += size;
    }
    pool_->refs[index_].store(1, std::memory_order_relaxed);
    return TcpChunk(std::move(pool_), index_, size);
}

// ---- TcpReadBufferPool ----------------------------------------------------

TcpReadBufferPool::TcpReadBufferPool(std::size_t buffer_size, std::size_t buffer_count, std::size_t backlog_limit)
    : state_(std::make_shared<detail::TcpReadBufferPoolState>(buffer_size, buffer_count, backlog_limit)) {}

std::optional<TcpReadBuffer> TcpReadBufferPool::try_acquire() const {
    std::uint32_t index = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->can_lend()) return std::nullopt;
        index = state_->free_buffers.back();
        state_->free_buffers.pop_back();
    }
    return TcpReadBuffer(state_, index);
}

asio::awaitable<TcpReadBuffer> TcpReadBufferPool::acquire() const {
    for (;;) {
        if (std::optional<TcpReadBuffer> buffer = try_acquire()) co_return std::move(*buffer);
        // Woken by a buffer given back that left the pool able to lend; another
        // borrower may take it first, hence the loop.
        co_await async::detail::park<async::detail::Unit>(
            state_, &detail::TcpReadBufferPoolState::waiters,
            [&]() -> std::optional<async::detail::Unit> {
                if (state_->can_lend()) return async::detail::Unit{};
                return std::nullopt;
            });
    }
}

std::size_t TcpReadBufferPool::backlog() const {
    std::lock_guard lock(state_->mutex);
    return state_->backlog;
}

std::size_t TcpReadBufferPool::lent() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer_count - state_->free_buffers.size();
}

}  // namespace quelt::utils
