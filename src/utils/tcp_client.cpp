#include "utils/tcp_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/tcp_read.h"
#include "base/no_destructor.h"
#include "dfu_state/mcu_dfu_flag.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"
#include "utils/tcp_read_loop_state.h"

namespace quelt::utils {

namespace {

constexpr std::string_view kTcpClientLogTarget = "quelt_sdk::utils::tcp_client";

using base::Expected;
using base::unexpected;
using Guard = async::AsyncMutex::Guard;

}  // namespace

namespace detail {

// One connected socket, shared by its two halves; it closes when both are gone.
// Its closing mark and shutdown are used from any thread (begin_disconnect()
// runs on the caller's thread, without the client lock).
struct TcpConnection {
    TcpConnection(asio::ip::tcp::socket s, std::uint64_t n) : socket(std::move(s)), number(n) {}

    // Used at once by the read loop (reads) and by senders (writes). Both go
    // through the raw descriptor and readiness waits only, which leave the
    // socket object's own state untouched once it is in non-blocking mode.
    asio::ip::tcp::socket socket;
    const std::uint64_t number;
    // Whether a read loop still reads this socket; see TcpReadLoopState.
    TcpReadLoopState reading;

    // Set by begin_disconnect(): a write that has to wait for room fails instead.
    bool closing() const noexcept { return closing_.load(std::memory_order_seq_cst); }

    void begin_closing() noexcept {
        // Sequentially consistent with the waiting count (see WaitingWrite): a
        // write that starts waiting now sees the mark, or the mark sees it.
        closing_.store(true, std::memory_order_seq_cst);
        if (waiting_writes_.load(std::memory_order_seq_cst) > 0) (void)shut_down_sending();
    }

    // Shuts the sending direction down once; every call gives the outcome of
    // the first (a second shutdown could fail once the peer has closed).
    std::error_code shut_down_sending() noexcept {
        std::lock_guard lock(shutdown_mutex_);
        if (!shut_down_) {
            if (::shutdown(socket.native_handle(), SHUT_WR) != 0) {
                shutdown_error_ = std::error_code(errno, std::system_category());
            }
            shut_down_ = true;
        }
        return shutdown_error_;
    }

    // Counts a write while it waits for room in the send buffer.
    class WaitingWrite {
    public:
        explicit WaitingWrite(TcpConnection& link) : link_(link) {
            link_.waiting_writes_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~WaitingWrite() { link_.waiting_writes_.fetch_sub(1, std::memory_order_seq_cst); }
        WaitingWrite(const WaitingWrite&) = delete;
        WaitingWrite& operator=(const WaitingWrite&) = delete;

    private:
        TcpConnection& link_;
    };

private:
    std::atomic<bool> closing_{false};
    std::atomic<int> waiting_writes_{0};
    std::mutex shutdown_mutex_;
    bool shut_down_ = false;        // only while shutdown_mutex_ is held
    std::error_code shutdown_error_;  // only while shutdown_mutex_ is held
};

struct TcpHalf {
    std::shared_ptr<TcpConnection> connection;
};

struct TcpReaderSlot {
    async::AsyncMutex mutex;
    std::optional<TcpHalf> half;  // only while `mutex` is held
};

struct TcpWriterSlot {
    async::AsyncMutex mutex;
    std::optional<TcpHalf> half;  // only while `mutex` is held
};

void StoppableTask::abort() const {
    stop->store(true, std::memory_order_relaxed);
    handle.abort();
}

}  // namespace detail

namespace {

using detail::TcpConnection;
using detail::TcpHalf;
using detail::TcpReaderSlot;
using detail::TcpWriterSlot;

struct TcpStateCallbackSlot {
    std::shared_mutex mutex;
    TcpStateCallback callback;
};

TcpStateCallbackSlot& tcp_state_callback_slot() {
    static TcpStateCallbackSlot& slot = base::no_destructor<TcpStateCallbackSlot>();
    return slot;
}

std::atomic<TcpLinkEndHook>& tcp_link_end_hook() {
    static std::atomic<TcpLinkEndHook> hook{nullptr};
    return hook;
}

void run_tcp_link_end_hook(const void* link) noexcept {
    if (const TcpLinkEndHook hook = tcp_link_end_hook().load(std::memory_order_acquire)) hook(link);
}

void shutdown_quietly(const TcpHalf& half) { (void)half.connection->shut_down_sending(); }

// Writes every byte; waits for room in the socket's send buffer when it is
// full, unless a disconnect has been asked for: then it shuts the sending
// direction down, and the next send fails with the socket's error.
asio::awaitable<Expected<void, IoError>> write_all(TcpConnection& link, std::span<const std::uint8_t> bytes) {
    asio::ip::tcp::socket& socket = link.socket;
    std::size_t done = 0;
    bool shut_down = false;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(socket.native_handle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            co_return unexpected(IoError::from_code(std::error_code(err, std::system_category())));
        }
        // A send on a shut-down socket fails; one that still finds no room has
        // nothing left to wait for.
        if (shut_down) co_return unexpected(IoError::from_code(std::make_error_code(std::errc::broken_pipe)));
        TcpConnection::WaitingWrite waiting(link);
        if (link.closing()) {
            (void)link.shut_down_sending();
            shut_down = true;
            continue;
        }
        std::error_code ec;
        // begin_disconnect() ends this wait by shutting the socket down.
        co_await socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw std::system_error(ec, "write cancelled");
        // Any other failure of the wait shows up in the next send.
    }
    co_return Expected<void, IoError>{};
}

// One read's bytes as a new chunk on the broadcast. Without a receiver the
// chunk is dropped after its record, and its buffer goes back to the pool.
void publish(const async::Broadcast<TcpChunk>& data_tx, TcpChunk chunk) {
    if (chunk.size() > TCP_LARGE_READ_WARN) QLOG_WARN(kTcpClientLogTarget, "tcp read {} bytes", chunk.size());
    auto sent = data_tx.send(std::move(chunk));
    if (!sent) QLOG_ERROR(kTcpClientLogTarget, "Failed to send message: SendError([{}])",
                          fmt::join(sent.error().value, ", "));
}

asio::awaitable<void> tcp_read_loop_task(std::shared_ptr<TcpReaderSlot> reader, std::shared_ptr<TcpWriterSlot> writer,
                                         async::Broadcast<TcpChunk> data_tx, std::uint64_t connection,
                                         std::shared_ptr<std::atomic<bool>> stop,
                                         std::chrono::steady_clock::duration timeout) {
    // Held for the loop's whole life: a disconnect aborts the loop before it
    // takes the read half.
    Guard reader_guard = co_await reader->mutex.lock();
    // Stopped before it ever ran: the disconnect has taken (or will take) the half.
    if (stop->load(std::memory_order_relaxed)) co_return;
    if (!reader->half || reader->half->connection->number != connection) {
        reader_guard.unlock();
        QLOG_INFO(kTcpClientLogTarget, "No active stream.");
        co_return;
    }
    TcpConnection& link = *reader->half->connection;
    // The connection's read buffers; chunks still held keep it after the loop.
    const TcpReadBufferPool pool(TCP_READ_BUFFER_SIZE, TCP_READ_BUFFER_COUNT, TCP_RECEIVE_BACKLOG_LIMIT);
    std::optional<TcpReadBuffer> buffer;  // kept across reads that bring nothing

    TcpExitReason reason = TcpExitReason::Normal;
    std::error_code read_error;
    while (reason == TcpExitReason::Normal) {
        // An abort reaches a task only when it suspends; a peer that keeps the
        // socket full would never let it, so the flag is looked at as well.
        if (stop->load(std::memory_order_relaxed)) co_return;
        if (!buffer) {
            // While the receivers are too far behind, the socket is left unread
            // (the reader slot stays held; a disconnect's abort ends this wait).
            buffer = co_await pool.acquire();
            if (stop->load(std::memory_order_relaxed)) co_return;
        }
        const std::span<std::uint8_t> space = buffer->bytes();
        const std::uint64_t data_requests = link.reading.requests();
        const async::DeadlineRead got =
            co_await async::read_some_with_deadline(link.socket, asio::buffer(space.data(), space.size()), timeout);
        if (!got.error) {
            publish(data_tx, std::move(*std::exchange(buffer, std::nullopt)).publish(got.bytes));
        } else if (got.error == asio::error::timed_out) {
            if (dfu::MCU_DFU_IN_PROGRESS.load(std::memory_order_relaxed) != 0) {
                QLOG_DEBUG(kTcpClientLogTarget, "MCU DFU in progress, continue waiting for data");
            } else if (link.reading.end_by_timeout(data_requests)) {
                reason = TcpExitReason::Timeout;
            }
            // Otherwise a command asked for data during this read: it is on its way, read on.
        } else if (got.error == asio::error::eof) {
            reason = TcpExitReason::Disconnected;
        } else if (got.error == asio::error::would_block || got.error == asio::error::try_again) {
            // Nothing to read after all; read again.
        } else {
            reason = TcpExitReason::ConnectionError;
            read_error = got.error;
        }
    }
    // A disconnect is under way and may have shut the socket down itself: the
    // loop's end is its doing, not the headset's. The loop ends as if aborted
    // and leaves the halves to the disconnect.
    if (link.closing()) co_return;
    // Flagged before anything else, so that a connect deciding meanwhile starts
    // over (a time-out was flagged when it was decided).
    if (reason != TcpExitReason::Timeout) link.reading.end();
    switch (reason) {
        case TcpExitReason::Timeout:
            QLOG_WARN(kTcpClientLogTarget, "TCP read timeout occurred");
            run_tcp_state_callback(static_cast<std::uint8_t>(reason));
            break;
        case TcpExitReason::Disconnected:
            QLOG_WARN(kTcpClientLogTarget, "Connection closed by peer.");
            run_tcp_state_callback(static_cast<std::uint8_t>(reason));
            break;
        case TcpExitReason::ConnectionError:
            run_tcp_state_callback(static_cast<std::uint8_t>(reason));
            QLOG_WARN(kTcpClientLogTarget, "Failed to read: {}", IoError::from_code(read_error).detailed());
            break;
        case TcpExitReason::Normal:
            break;
    }

    reader->half.reset();
    reader_guard.unlock();
    if (reason == TcpExitReason::Timeout) co_return;  // the link may still carry commands
    run_tcp_link_end_hook(reader.get());

    // The connection is gone: its write half goes too, unless a new connection
    // has replaced it meanwhile.
    std::optional<TcpHalf> own;
    {
        Guard writer_guard = co_await writer->mutex.lock();
        if (writer->half && writer->half->connection->number == connection) own = std::exchange(writer->half, std::nullopt);
    }
    if (own) shutdown_quietly(*own);
}

asio::awaitable<void> tcp_receive_task(TcpChunkReceiver receiver, TcpChunkConsumer consume,
                                       std::shared_ptr<std::atomic<bool>> stop) {
    QLOG_DEBUG(kTcpClientLogTarget, "Starting receive tcp data");
    for (;;) {
        auto item = co_await receiver.recv();
        // Chunks already held are taken without suspending, which an abort
        // alone would not interrupt.
        if (stop->load(std::memory_order_relaxed)) co_return;
        if (item) {
            consume(item.value());
        } else if (item.error().is_lagged()) {
            QLOG_ERROR(kTcpClientLogTarget, "Error receiving tcp data: {}", item.error().to_string());
        } else {
            co_return;
        }
    }
}

asio::awaitable<void> tcp_send_task(TcpClientHandle client, async::TicketMutex::Ticket place,
                                    std::vector<std::uint8_t> frame) {
    async::TicketMutex::Guard guard = co_await place.acquire();
    (void)co_await client->client.send(frame);
}

}  // namespace

void set_tcp_link_end_hook(TcpLinkEndHook hook) noexcept { tcp_link_end_hook().store(hook, std::memory_order_release); }

void set_tcp_state_callback(TcpStateCallback callback) {
    TcpStateCallbackSlot& slot = tcp_state_callback_slot();
    TcpStateCallback previous;
    {
        std::unique_lock lock(slot.mutex);
        previous = std::exchange(slot.callback, std::move(callback));
    }
}

void run_tcp_state_callback(std::uint8_t reason) {
    TcpStateCallbackSlot& slot = tcp_state_callback_slot();
    TcpStateCallback callback;
    {
        std::shared_lock lock(slot.mutex);
        callback = slot.callback;
    }
    if (callback) callback(reason);
}

TcpClient::TcpClient(std::string_view addr, std::uint16_t port)
    : address_([&] {
          std::optional<IpAddress> parsed = parse_ip_address(addr);
          if (!parsed) throw InvalidIpAddress(addr);
          return std::move(*parsed);
      }()),
      port_(port),
      reader_(std::make_shared<TcpReaderSlot>()),
      writer_(std::make_shared<TcpWriterSlot>()),
      data_tx_(TCP_DATA_CHANNEL_CAPACITY) {}

TcpClient::~TcpClient() = default;

std::string TcpClient::address_text() const { return fmt::format("{}:{}", address_.text, port_); }

asio::awaitable<Expected<void, IoError>> TcpClient::connect() {
    // Held until both halves are stored.
    Guard writer_guard = co_await writer_->mutex.lock();
    if (writer_->half) {
        // Streaming only while this connection's read loop runs: not when it has
        // ended by itself, nor when it was aborted by a disconnect that did not
        // get to the end (a cancelled one).
        const bool read_loop_runs = reading_task_ && !reading_task_->handle.is_finished() &&
                                    !writer_->half->connection->reading.ended();
        if (read_loop_runs) {
            writer_guard.unlock();
            QLOG_WARN(kTcpClientLogTarget, "Connection already exists.");
            co_return Expected<void, IoError>{};
        }
        // Nothing reads this connection any more: close what is left and start over.
        shutdown_quietly(*std::exchange(writer_->half, std::nullopt));
    }

    const std::string address = address_text();
    QLOG_INFO(kTcpClientLogTarget, "Connecting to {}", address);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    const asio::ip::tcp::endpoint endpoint(address_.address, port_);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec, "connect cancelled");
    if (ec) co_return unexpected(IoError::from_code(ec));
    QLOG_DEBUG(kTcpClientLogTarget, "Connection established");

    // The halves are used from two tasks at once; see TcpConnection.
    socket.non_blocking(true, ec);
    // Commands are small frames, several written back to back with timed
    // pauses between some: Nagle's algorithm would hold a frame until the
    // headset acknowledges the previous one (up to its delayed-ACK time) and
    // so shorten the pauses as the headset sees them.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto connection = std::make_shared<TcpConnection>(std::move(socket), ++connections_);
    {
        Guard reader_guard = co_await reader_->mutex.lock();
        reader_->half = TcpHalf{connection};
    }
    writer_->half = TcpHalf{connection};
    writer_guard.unlock();
    {
        std::lock_guard lock(current_mutex_);
        current_ = connection;
    }

    enable_listening(connection->number);
    QLOG_INFO(kTcpClientLogTarget, "Connected to {}", address);
    co_return Expected<void, IoError>{};
}

void TcpClient::enable_listening(std::uint64_t connection) {
    QLOG_DEBUG(kTcpClientLogTarget, "tcp enable_listening");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto body = [reader = reader_, writer = writer_, data_tx = data_tx_, connection, stop, timeout = read_timeout_] {
        return tcp_read_loop_task(reader, writer, data_tx, connection, stop, timeout);
    };
    // A handle already here belongs to a loop that has ended; dropping it detaches nothing alive.
    reading_task_ = detail::StoppableTask{hv_ble_core::runtime::spawn_with_handle(std::move(body)), stop};
}

TcpChunkReceiver TcpClient::subscribe() const {
    QLOG_DEBUG(kTcpClientLogTarget, "tcp data stream subscribe");
    return data_tx_.subscribe();
}

void TcpClient::start_listen(proto::MessageParser parser) {
    start_listen(TcpChunkConsumer([parser = std::move(parser)](std::span<const std::uint8_t> chunk) mutable {
        parser.receive_data(chunk);
    }));
}

void TcpClient::start_listen(TcpChunkConsumer consumer) {
    if (std::optional<detail::StoppableTask> old = std::exchange(parsing_task_, std::nullopt)) {
        old->abort();
        QLOG_DEBUG(kTcpClientLogTarget, "Aborted old parsing task in start_listen");
    }
    TcpChunkReceiver receiver = subscribe();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto body = [receiver = std::move(receiver), consumer = std::move(consumer), stop]() mutable {
        return tcp_receive_task(std::move(receiver), std::move(consumer), stop);
    };
    parsing_task_ = detail::StoppableTask{hv_ble_core::runtime::spawn_with_handle(std::move(body)), stop};
    QLOG_DEBUG(kTcpClientLogTarget, "tcp start_listen done");
}

asio::awaitable<Expected<void, IoError>> TcpClient::send(std::span<const std::uint8_t> frame) {
    // Held for the whole write: frames never interleave on the socket.
    Guard writer_guard = co_await writer_->mutex.lock();
    if (!writer_->half) co_return unexpected(IoError::not_connected());
    co_return co_await write_all(*writer_->half->connection, frame);
}

asio::awaitable<bool> TcpClient::connected() {
    Guard writer_guard = co_await writer_->mutex.lock();
    co_return writer_->half.has_value();
}

asio::awaitable<bool> TcpClient::connection_lost() {
    Guard writer_guard = co_await writer_->mutex.lock();
    co_return !writer_->half || writer_->half->connection->reading.lost();
}

asio::awaitable<void> TcpClient::resume_reading() {
    // Writer then reader slot, as connect() takes them.
    Guard writer_guard = co_await writer_->mutex.lock();
    if (!writer_->half) co_return;
    const std::shared_ptr<TcpConnection> connection = writer_->half->connection;
    if (!connection->reading.request_data()) co_return;
    {
        // Waits until the loop that timed out has let the slot go.
        Guard reader_guard = co_await reader_->mutex.lock();
        reader_->half = TcpHalf{connection};
    }
    writer_guard.unlock();
    QLOG_INFO(kTcpClientLogTarget, "Resuming reading from {} after a read timeout", address_text());
    enable_listening(connection->number);
}

void TcpClient::begin_disconnect() noexcept {
    std::shared_ptr<TcpConnection> connection;
    {
        std::lock_guard lock(current_mutex_);
        connection = current_;
    }
    if (connection) connection->begin_closing();
}

void TcpClient::abort_tasks() {
    if (std::optional<detail::StoppableTask> task = std::exchange(reading_task_, std::nullopt)) {
        task->abort();
        QLOG_DEBUG(kTcpClientLogTarget, "Reading task aborted");
    }
    if (std::optional<detail::StoppableTask> task = std::exchange(parsing_task_, std::nullopt)) {
        // Only requested: the receive task may be the caller (a callback run by
        // its parser), so waiting for it could never end.
        task->abort();
        QLOG_DEBUG(kTcpClientLogTarget, "Parsing task aborted");
    }
}

asio::awaitable<Expected<void, std::string>> TcpClient::disconnect() {
    QLOG_INFO(kTcpClientLogTarget, "Disconnecting from {}:{}", address_.text, port_);
    abort_tasks();
    QLOG_INFO(kTcpClientLogTarget, "Stopping TCP stream for {}:{}", address_.text, port_);

    // Waits until an aborted read loop has let the slot go.
    Guard reader_guard = co_await reader_->mutex.lock();
    if (std::optional<TcpHalf> read_half = std::exchange(reader_->half, std::nullopt)) {
        read_half.reset();
        QLOG_DEBUG(kTcpClientLogTarget, "Reader closed");
    }
    Guard writer_guard = co_await writer_->mutex.lock();
    {
        std::lock_guard lock(current_mutex_);
        current_.reset();
    }
    // The tasks are stopped and the read half gone: nothing read on the link is still to come.
    run_tcp_link_end_hook(link_identity());
    if (std::optional<TcpHalf> write_half = std::exchange(writer_->half, std::nullopt)) {
        // Done already when begin_disconnect() had to cut a waiting write: its outcome counts.
        const std::error_code ec = write_half->connection->shut_down_sending();
        write_half.reset();
        if (ec) {
            const IoError error = IoError::from_code(ec);
            QLOG_ERROR(kTcpClientLogTarget, "Writer shutdown error: {}", error.detailed());
            writer_guard.unlock();
            reader_guard.unlock();
            co_return unexpected(fmt::format("TCP writer shutdown failed: {}", error.message()));
        }
    }
    QLOG_INFO(kTcpClientLogTarget, "TCP stream stopped for {}:{}", address_.text, port_);
    co_return Expected<void, std::string>{};
}

TcpClientHandle make_tcp_client(std::string_view addr, std::uint16_t port) {
    return std::make_shared<LockedTcpClient>(addr, port);
}

asio::awaitable<Expected<void, IoError>> start_data_stream_body(TcpClientHandle client,
                                                                async::TicketMutex::Ticket place,
                                                                proto::MessageParser parser) {
    async::TicketMutex::Guard guard = co_await place.acquire();
    // Subscribed before the connection exists: no chunk of it is missed.
    client->client.start_listen(std::move(parser));
    co_return co_await client->client.connect();
}

async::TicketMutex::Ticket request_disconnect(const TcpClientHandle& client) {
    client->client.begin_disconnect();
    return client->lock.take_ticket();
}

asio::awaitable<Expected<void, std::string>> disconnect_tcp_body(TcpClientHandle client,
                                                                 async::TicketMutex::Ticket place) {
    async::TicketMutex::Guard guard = co_await place.acquire();
    co_return co_await client->client.disconnect();
}

Expected<void, std::string> disconnect_tcp_blocking_body(TcpClientHandle client, async::TicketMutex::Ticket place,
                                                         const async::BlockingHooks& hooks) {
    return hv_ble_core::runtime::block_on(disconnect_tcp_body(std::move(client), std::move(place)), hooks);
}

asio::awaitable<Expected<void, IoError>> send_frame_body(TcpClientHandle client, async::TicketMutex::Ticket place,
                                                         std::vector<std::uint8_t> frame, StartsData starts_data) {
    async::TicketMutex::Guard guard = co_await place.acquire();
    if (starts_data == StartsData::Yes) co_await client->client.resume_reading();
    co_return co_await client->client.send(frame);
}

std::function<void(std::vector<std::uint8_t>)> tcp_send_closure(TcpClientHandle client) {
    return [client = std::move(client)](std::vector<std::uint8_t> frame) {
        async::TicketMutex::Ticket place = client->lock.take_ticket();
        auto body = [client, place = std::move(place), frame = std::move(frame)]() mutable {
            return tcp_send_task(client, std::move(place), std::move(frame));
        };
        hv_ble_core::runtime::spawn(std::move(body));
    };
}

asio::awaitable<void> tcp_dfu_receive_task(TcpChunkReceiver receiver,
                                           std::shared_ptr<AsyncLockedMessageParser> parser) {
    for (;;) {
        auto item = co_await receiver.recv();
        if (!item) co_return;
        Guard guard = co_await parser->mutex.lock();
        parser->parser.receive_data(item.value());
    }
}

}  // namespace quelt::utils
