#pragma once
// The TCP link to a headset on Wi-Fi.
//
// TcpClient connects to the headset's address and port, runs a read loop that
// publishes every socket read as one chunk on a broadcast of 16,384 slots, runs
// a receive task that feeds those chunks to a MessageParser, writes whole
// frames, and disconnects. It adds no framing: chunks end wherever reads fell.
//
// Threading: a TcpClient is used only by the holder of its client lock, the
// FIFO TicketMutex of LockedTcpClient (the client handle that the Python
// objects, their awaitable bodies and the firmware update share). The read
// loop and the receive task run as tasks of their own on the runtime that
// started them and hold only the inner handles they need: the reader and
// writer slots (each behind an AsyncMutex, so that reading and writing go on
// at once) and a sender of the chunk broadcast. Lock order: the client lock,
// then under it the writer slot then the reader slot (connect) or the reader
// slot then the writer slot (disconnect). The read loop holds the reader slot
// for its whole life and takes the writer slot only after letting the reader
// slot go. These slot locks park tasks, never threads, so records may be
// logged while they are held; no std::mutex is held while logging.
//
// Back-pressure on the receive path: the read loop reads into buffers of a
// bounded pool (TcpReadBufferPool, one per connection) and stops reading while
// its receivers are more than TCP_RECEIVE_BACKLOG_LIMIT bytes behind, counted
// from each chunk's publication until every receiver subscribed at that time
// has consumed it (a receiver that goes away releases what it held). The
// socket is then left unread, so TCP flow control slows the headset instead of
// chunks piling up in memory. The pool has far fewer buffers than the
// broadcast has slots, so no receiver is ever overtaken on this path: nothing
// is dropped for lag. Waiting for room is not silence: the read time-out
// applies to reads only. A disconnect or abort ends the wait.
//
// A link whose read loop has ended is not treated as streaming: the loop drops
// its read half; after a peer close or a read error it also empties the writer
// slot if that still holds the write half of its own connection, so commands
// fail with "No active connection"; after a read time-out sends still work;
// either way the next connect() shuts the old write half down and connects
// anew instead of answering "Connection already exists.". After a read
// time-out the connection is still open, and a frame that makes the headset
// send data again (StartsData::Yes) first resumes reading on that same
// connection, so a program that pauses the stream longer than the time-out
// gets its data when it starts it again.
//
// A disconnect must end the link whatever a write is doing: a write of a large
// frame to a headset that stopped reading waits for room for ever, holding the
// client lock. So a disconnect first marks the connection as closing, at once,
// without the client lock (begin_disconnect, the one member that may be called
// so): a write that has to wait for room, now or later, shuts the sending
// direction down and fails with the send error, which lets the client lock go.
// Writes that need no wait still go out in their turn.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "async/async_mutex.h"
#include "async/broadcast.h"
#include "base/expected.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/ticket_mutex.h"
#include "proto/msg_parser.h"
#include "utils/io_error.h"
#include "utils/ip_address.h"
#include "utils/tcp_chunk.h"

namespace quelt::utils {

// Chunks the broadcast keeps for its slowest subscriber.
inline constexpr std::size_t TCP_DATA_CHANNEL_CAPACITY = 16'384;
// Most bytes one socket read takes (one chunk).
inline constexpr std::size_t TCP_READ_BUFFER_SIZE = 81'920;
// Silence after which a read gives up (unless a firmware transfer runs).
inline constexpr std::chrono::seconds TCP_READ_TIMEOUT{5};
// Reads longer than this are logged.
inline constexpr std::size_t TCP_LARGE_READ_WARN = 0x4FFF;
// Bytes published and not yet consumed by every receiver beyond which the read
// loop stops reading (back-pressure, see above).
inline constexpr std::size_t TCP_RECEIVE_BACKLOG_LIMIT = 4 * 1024 * 1024;
// Read buffers of a connection's pool: enough for reads of half a buffer or
// more to reach the backlog limit, plus the one being read into. Many smaller
// reads held at once stop the loop too, once every buffer is lent, so the pool
// never holds more than this many buffers' worth of memory (about 8 MiB).
inline constexpr std::size_t TCP_READ_BUFFER_COUNT = 2 * TCP_RECEIVE_BACKLOG_LIMIT / TCP_READ_BUFFER_SIZE + 1;
static_assert(TCP_READ_BUFFER_COUNT < TCP_DATA_CHANNEL_CAPACITY,
              "the chunks of a pool must fit in the broadcast, or a slow receiver would lose some");

// Why the read loop ended; passed to the state callback as its byte value.
// The read loop never reports Normal.
enum class TcpExitReason : std::uint8_t { Normal = 0, Disconnected = 1, Timeout = 2, ConnectionError = 3 };

// Whether a frame makes the headset send data: a start of EEG, IMU or lead-off
// streaming. Such a frame needs a read loop, and resumes one that ended by its
// time-out (see TcpClient::resume_reading).
enum class StartsData : bool { No = false, Yes = true };
// A subscription to the chunk broadcast: recv() yields chunks in order,
// Lagged(n) when n chunks were lost to this receiver (it goes on; never the
// case for the chunks of a read loop, which waits instead), or Closed once the
// client and every read loop are gone.
using TcpChunkReceiver = async::BroadcastReceiver<TcpChunk>;
// Whatever the receive task feeds; called on the task's thread, chunk by chunk.
using TcpChunkConsumer = std::function<void(std::span<const std::uint8_t>)>;
// Callback of TCP_STATE_CALLBACK: the exit reason's byte value.
using TcpStateCallback = std::function<void(std::uint8_t)>;

// Installs (or, with an empty function, removes) the process-wide callback
// that the read loop calls with its exit reason. The system installs none.
void set_tcp_state_callback(TcpStateCallback callback);
// Calls the installed callback, if any, outside the slot's lock.
void run_tcp_state_callback(std::uint8_t reason);

// Called with a client's link_identity() when its link ends: its disconnect(),
// or its read loop ending because the peer closed the connection or a read
// failed (not a read time-out, after which the connection stays open). Set by
// the layers above before any such end matters to them (setting the same hook
// again changes nothing); it runs on the thread that ends the link and must
// neither block nor log.
using TcpLinkEndHook = void (*)(const void* link) noexcept;
void set_tcp_link_end_hook(TcpLinkEndHook hook) noexcept;

namespace detail {
struct TcpConnection;
struct TcpReaderSlot;
struct TcpWriterSlot;

// A task that can be told to stop even while it never suspends: the flag is
// checked before each step, the abort ends a pending wait.
struct StoppableTask {
    async::TaskHandle<void> handle;
    std::shared_ptr<std::atomic<bool>> stop;
    void abort() const;
};
}  // namespace detail

class TcpClient {
public:
    // Parses `addr` (see parse_ip_address) and creates the chunk broadcast;
    // no I/O, no task. Throws InvalidIpAddress ("invalid IP address: '{}'").
    TcpClient(std::string_view addr, std::uint16_t port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    const asio::ip::address& ip() const noexcept { return address_.address; }
    std::uint16_t port() const noexcept { return port_; }
    // The address's text form (an IPv6 address bare, with its scope if any).
    const std::string& ip_text() const noexcept { return address_.text; }
    // What TcpLinkEndHook is called with for this client: an identity, the
    // same for all its connections, never dereferenced by the hook.
    const void* link_identity() const noexcept { return reader_.get(); }
    // ip_text(), a colon and the port in decimal.
    std::string address_text() const;

    // Opens the connection unless one exists whose read loop still runs, and
    // starts the read loop on the caller's runtime. No time-out of its own.
    asio::awaitable<base::Expected<void, IoError>> connect();

    // A new subscription that sees every chunk published from now on.
    TcpChunkReceiver subscribe() const;

    // Replaces the receive task: aborts the old one, subscribes, and spawns a
    // task (on the caller's runtime) that feeds each chunk to `parser`, which
    // the task owns from now on.
    void start_listen(proto::MessageParser parser);
    // The same with any consumer of the byte stream.
    void start_listen(TcpChunkConsumer consumer);

    // Writes all of `frame` (kept alive by the caller until the await ends)
    // under the writer slot, so frames never interleave on the socket.
    // Fails with IoError::not_connected() ("No active connection") when there
    // is no write half, or with the socket's error.
    asio::awaitable<base::Expected<void, IoError>> send(std::span<const std::uint8_t> frame);

    // Whether a write half is held, that is whether send() can reach a headset.
    asio::awaitable<bool> connected();

    // Whether no headset can answer any more: there is no connection, or the
    // read loop of the one held ended because the peer closed it or a read
    // failed. A loop ended by its read time-out does not count.
    asio::awaitable<bool> connection_lost();

    // Before a frame that makes the headset send data: when the read loop has
    // ended by its time-out while the connection stays open, starts a new read
    // loop on that same connection (it reads whatever arrived meanwhile); a
    // loop still reading reads on for at least one more read time-out. Does
    // nothing without a connection or after a peer close or read error.
    asio::awaitable<void> resume_reading();

    // Requests the end of the read loop and of the receive task and forgets
    // them; never waits for either.
    void abort_tasks();

    // Aborts the tasks, drops the read half (waiting until an aborted read loop
    // has let it go, never for the receive task), shuts the write half's
    // sending side down and drops it. Error: "TCP writer shutdown failed: {}".
    asio::awaitable<base::Expected<void, std::string>> disconnect();

    // The first step of a disconnect, taken when it is asked for. Thread-safe
    // and needs no client lock: marks the current connection as closing, so
    // that a write waiting for room in the socket's send buffer, now or later,
    // shuts the sending direction down and fails (a "Broken pipe" send error)
    // instead of waiting for a headset that stopped reading. The read loop of a
    // closing connection ends without a record or an exit reason, as if
    // aborted: its end is the disconnect's doing. disconnect() then uses the
    // outcome of that shutdown instead of shutting down a second time.
    void begin_disconnect() noexcept;

    // For tests only: the per-read deadline of read loops started from now on.
    // Production code keeps TCP_READ_TIMEOUT.
    void set_read_timeout_for_tests(std::chrono::steady_clock::duration timeout) noexcept { read_timeout_ = timeout; }

private:
    void enable_listening(std::uint64_t connection);

    const IpAddress address_;
    const std::uint16_t port_;
    std::shared_ptr<detail::TcpReaderSlot> reader_;
    std::shared_ptr<detail::TcpWriterSlot> writer_;
    async::Broadcast<TcpChunk> data_tx_;
    std::optional<detail::StoppableTask> reading_task_;
    std::optional<detail::StoppableTask> parsing_task_;
    // Number of the latest connection; a read loop compares it with its own.
    std::uint64_t connections_ = 0;
    std::chrono::steady_clock::duration read_timeout_ = TCP_READ_TIMEOUT;
    // The connection that begin_disconnect() marks: stored by connect(),
    // emptied by disconnect(). Never held while logging.
    std::mutex current_mutex_;
    std::shared_ptr<detail::TcpConnection> current_;  // only while current_mutex_ is held
};

// The client handle: the link behind its FIFO client lock.
//
// Order of writes: every operation takes its place in `lock` with
// lock.take_ticket() synchronously, when it is requested (for a Python method:
// at call time, on the calling thread, immediately before it takes its message
// id, with nothing in between that could release the interpreter lock), and
// its body awaits ticket.acquire() before touching `client`. Bodies then run
// in the order of their requests whatever order the runtime starts them in; a
// body that is cancelled (or never runs) gives its place up. A multi-frame
// sequence keeps its guard for the whole sequence.
struct LockedTcpClient {
    LockedTcpClient(std::string_view addr, std::uint16_t port) : client(addr, port) {}

    async::TicketMutex lock;
    TcpClient client;  // only with a guard of `lock`
    // For tests only (zero: the shipped time-outs): how long a firmware update
    // over this link waits for the headset's next answer, and for its restart.
    std::chrono::steady_clock::duration dfu_answer_timeout_for_tests{};
    std::chrono::steady_clock::duration dfu_reboot_timeout_for_tests{};
};

using TcpClientHandle = std::shared_ptr<LockedTcpClient>;

// A new handle on a new client. Throws InvalidIpAddress.
TcpClientHandle make_tcp_client(std::string_view addr, std::uint16_t port);

// Body of start_data_stream: in `place`'s turn, start_listen(parser) (the copy
// of the caller's parser) and then connect(). The error is the connect's
// (raised as "Failed to connect to TCP server: {}"); the new receive task then
// stays, idle, until the next start or disconnect.
asio::awaitable<base::Expected<void, IoError>> start_data_stream_body(TcpClientHandle client,
                                                                       async::TicketMutex::Ticket place,
                                                                       proto::MessageParser parser);

// The call-time part of disconnect_tcp and disconnect_tcp_blocking, on the
// caller's thread: begin_disconnect(), then a place in the client lock for the
// body below.
async::TicketMutex::Ticket request_disconnect(const TcpClientHandle& client);

// Body of disconnect_tcp: in `place`'s turn, disconnect(). Its error text is
// raised as "Failed to disconnect from TCP server: {}".
asio::awaitable<base::Expected<void, std::string>> disconnect_tcp_body(TcpClientHandle client,
                                                                        async::TicketMutex::Ticket place);

// Body of disconnect_tcp_blocking: the same, run to completion on the calling
// thread with hv_ble_core::runtime::block_on; `hooks` run around the wait (the
// Python layer releases and retakes the interpreter lock there).
base::Expected<void, std::string> disconnect_tcp_blocking_body(TcpClientHandle client,
                                                                async::TicketMutex::Ticket place,
                                                                const async::BlockingHooks& hooks = {});

// A single frame's write: in `place`'s turn, resume_reading() for a frame
// that starts data, then send(frame).
asio::awaitable<base::Expected<void, IoError>> send_frame_body(TcpClientHandle client,
                                                                async::TicketMutex::Ticket place,
                                                                std::vector<std::uint8_t> frame,
                                                                StartsData starts_data = StartsData::No);

// The frame sender of a firmware update over TCP: each call takes a place in
// the client lock at once (so frames go out in call order), starts a detached
// task on the caller's runtime that writes the frame in that turn, and
// returns. A failed write is dropped without a record.
std::function<void(std::vector<std::uint8_t>)> tcp_send_closure(TcpClientHandle client);

// A parser shared between the firmware update and its receive task.
struct AsyncLockedMessageParser {
    explicit AsyncLockedMessageParser(proto::MessageParser p) : parser(std::move(p)) {}
    async::AsyncMutex mutex;
    proto::MessageParser parser;  // only while `mutex` is held
};

// The firmware update's receive task: feeds every chunk of `receiver` to the
// shared parser under its lock; ends silently at the first lag or when the
// broadcast closes.
asio::awaitable<void> tcp_dfu_receive_task(TcpChunkReceiver receiver,
                                           std::shared_ptr<AsyncLockedMessageParser> parser);

}  // namespace quelt::utils
