/*
 * Tests the TCP client that streams a headset's frames into message parsers, using a loopback
 * `Listener` and `Peer` to play the headset. `Link` connects a client and starts its data stream.
 * The free helpers run the client's start, send and disconnect bodies to completion on a shared
 * three-worker runtime, each in a turn taken from the client's ticket lock when the helper is
 * called. The tests cover address parsing, delivery whatever the chunking, write order by ticket,
 * the ways a read loop ends, back-pressure from receivers that fall behind, and disconnects that
 * must complete while a read or a write is blocked.
 */
#include "utils/tcp_client.h"

#include <net/if.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/timeout.h"
#include "dfu_state/mcu_dfu_flag.h"
#include "generated/quelt_proto.h"
#include "log_capture.h"
#include "loopback_peer.h"
#include "proto/msg_builder.h"
#include "proto/msg_parser.h"
#include "proto/wire_codec.h"
#include "quelt/leadoff_switch_sender.h"

namespace {

using namespace std::chrono_literals;
namespace qp = quelt::generated::quelt_proto;
using quelt::async::Runtime;
using quelt::async::TicketMutex;
using quelt::log::Level;
using quelt::proto::MessageParser;
using quelt::proto::MessageReceiver;
using quelt::proto::MsgType;
using quelt::test::Listener;
using quelt::test::LogCapture;
using quelt::test::Peer;
using quelt::test::written_messages;
using quelt::utils::IoError;
using quelt::utils::IoErrorKind;
using quelt::utils::StartsData;
using quelt::utils::TcpClientHandle;
using Bytes = std::vector<std::uint8_t>;

// The log target whose records `LogCapture::messages` filters on below.
constexpr std::string_view kTcpClientTarget = "quelt_sdk::utils::tcp_client";

Runtime& client_test_runtime() {
    static Runtime& runtime = Runtime::create({.name = "test-tcp-client", .worker_threads = 3});
    return runtime;
}

template <class T>
T run(asio::awaitable<T> body) {
    // `block_on` drives `body` to completion on the runtime and returns its result to the calling
    // thread, which waits meanwhile.
    return client_test_runtime().block_on(std::move(body));
}

template <class Done>
bool within_deadline(Done done, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Connects `client` in its lock's turn with `consumer` fed by its receive task; the headset's
// end of the new connection, or null when connecting failed.
std::unique_ptr<Peer> connect_listening(const TcpClientHandle& client, quelt::utils::TcpChunkConsumer consumer,
                                        Listener& listener) {
    // `start_listen` and `connect` run in one turn of the client's lock, with the consumer set
    // before the connection exists.
    auto connected = run([&]() -> asio::awaitable<quelt::base::Expected<void, IoError>> {
        TicketMutex::Guard guard = co_await client->lock.lock();
        client->client.start_listen(std::move(consumer));
        co_return co_await client->client.connect();
    }());
    // `accept` takes the client's side of the new connection from the listener.
    if (!connected) return nullptr;
    return listener.accept();
}

// An App-to-MCU frame carrying message id `id`.
Bytes frame(std::uint32_t id) {
    qp::AppMain message;
    message.msg_id = id;
    // `value()` expects the frame to build: these small messages are assumed to encode.
    return quelt::proto::build_frame(quelt::proto::encode(message), 0).value();
}

Bytes concat_frames(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Message ids published on `rx`, until `count` arrived or `limit` passed.
std::vector<std::uint32_t> collect_ids(MessageReceiver& rx, std::size_t count,
                                       std::chrono::milliseconds limit = 3000ms) {
    // Each `recv` is bounded by the time left to the shared deadline. The loop stops early on a
    // time-out or a closed receiver, so the result can be shorter than `count`.
    return run([&]() -> asio::awaitable<std::vector<std::uint32_t>> {
        std::vector<std::uint32_t> ids;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (ids.size() < count) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0ms) break;
            auto got = co_await quelt::async::with_timeout(rx.recv(), left);
            if (!got || !got->has_value()) break;
            const qp::AppMain* m = got->value().message.app2mcu();
            // A message that is not App-to-MCU is recorded as 0xFFFFFFFF rather than skipped, so
            // it still counts and makes the comparison with the expected ids fail.
            ids.push_back(m != nullptr ? m->msg_id : 0xFFFF'FFFFu);
        }
        co_return ids;
    }());
}

std::vector<std::uint32_t> ids_from(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = first; i <= last; ++i) ids.push_back(i);
    return ids;
}

quelt::base::Expected<void, IoError> start(const TcpClientHandle& client, const MessageParser& parser) {
    // The ticket is taken at the call, before the body runs, which fixes this start's place among
    // other ticket holders.
    return run(quelt::utils::start_data_stream_body(client, client->lock.take_ticket(), parser));
}

quelt::base::Expected<void, IoError> send(const TcpClientHandle& client, Bytes bytes,
                                           StartsData starts_data = StartsData::No) {
    return run(quelt::utils::send_frame_body(client, client->lock.take_ticket(), std::move(bytes), starts_data));
}

quelt::base::Expected<void, std::string> disconnect(const TcpClientHandle& client) {
    // The place comes from `request_disconnect`, not a plain ticket. The stuck-write test below
    // shows that a disconnect placed this way completes while a write holds the lock.
    return run(quelt::utils::disconnect_tcp_body(client, quelt::utils::request_disconnect(client)));
}

// Records the exit reasons the read loops report, while alive.
class ExitReasons {
public:
    // The callback keeps its own share of `seen_`, so a report that arrives after this object is
    // gone still has somewhere to go.
    ExitReasons() {
        quelt::utils::set_tcp_state_callback([seen = seen_](std::uint8_t reason) {
            std::lock_guard lock(seen->mutex);
            seen->reasons.push_back(reason);
        });
    }
    // An empty callback stops reports when the recorder goes.
    ~ExitReasons() { quelt::utils::set_tcp_state_callback({}); }

    std::vector<std::uint8_t> get() const {
        std::lock_guard lock(seen_->mutex);
        return seen_->reasons;
    }

private:
    struct Seen {
        std::mutex mutex;
        std::vector<std::uint8_t> reasons;
    };
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Keeps the firmware-transfer flag set while alive.
struct DfuInProgress {
    // Sets the process-wide flag, so it affects every client in the process, not just one link.
    DfuInProgress() { quelt::dfu::MCU_DFU_IN_PROGRESS.store(1); }
    ~DfuInProgress() { quelt::dfu::MCU_DFU_IN_PROGRESS.store(0); }
};

// A client connected to a listener on `host`, with a parser whose messages `rx` sees.
struct Link {
    // Members are built in declaration order: `listener` and the parser exist before `client`,
    // which needs `listener.port()`, and `rx` is subscribed before `start` feeds the parser.
    explicit Link(const std::string& host = "127.0.0.1",
                  std::optional<std::chrono::milliseconds> read_timeout = std::nullopt)
        : listener(host), client(quelt::utils::make_tcp_client(host, listener.port())) {
        // Applied before `start`, so the read loop that `start` launches uses the shortened
        // time-out.
        if (read_timeout) client->client.set_read_timeout_for_tests(*read_timeout);
        auto started = start(client, parser);
        EXPECT_TRUE(started.has_value()) << (started.has_value() ? "" : started.error().message());
        peer = listener.accept();
        EXPECT_NE(peer, nullptr);
    }
    // Disconnects before the members are destroyed, so the read loop stops while the parser and
    // peer still exist.
    ~Link() { (void)disconnect(client); }

    Listener listener;
    MessageParser parser{"dev", MsgType::Quelt};
    MessageReceiver rx = parser.subscribe();
    TcpClientHandle client;
    std::unique_ptr<Peer> peer;
};

// --- Addresses ---------------------------------------------------------------------------------

TEST(TcpClientAddress, LiteralsAreAcceptedAndEverythingElseRefused) {
    // The same link-local address, scoped by the loopback interface's number instead of its name.
    const std::string lo_scope = fmt::format("fe80::1%{}", ::if_nametoindex("lo"));
    struct Case {
        std::string text;
        std::optional<std::string> shown;  // nullopt: refused
    };
    const Case cases[] = {
        {"192.168.4.1", "192.168.4.1"},
        {"127.0.0.1", "127.0.0.1"},
        {"fe80::1", "fe80::1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::1", "::1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"fe80::1%lo", "fe80::1%lo"},
        {lo_scope, lo_scope},
        {"headset.local", std::nullopt},
        {"", std::nullopt},
        {" 192.168.4.1", std::nullopt},
        {"192.168.4.1 ", std::nullopt},
        {"192.168.4", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"192.168.4.1:5000", std::nullopt},
        {"[::1]", std::nullopt},
        {"fe80::1%", std::nullopt},
        {"fe80::1%no-such-if0", std::nullopt},
        {"192.168.4.1%lo", std::nullopt},
        {std::string("10.0.0.1\0junk", 13), std::nullopt},
        {"fe80::1%lo%lo", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.shown) {
            quelt::utils::TcpClient client(c.text, 5000);
            EXPECT_EQ(client.ip_text(), *c.shown);
            // IPv6 text appears without brackets in `address_text`, followed directly by the port.
            EXPECT_EQ(client.address_text(), *c.shown + ":5000");
        } else {
            try {
                quelt::utils::TcpClient client(c.text, 5000);
                ADD_FAILURE() << "accepted";
            } catch (const quelt::utils::InvalidIpAddress& e) {
                // The message quotes the text exactly as given, including any spaces or NUL.
                EXPECT_EQ(e.message(), "invalid IP address: '" + c.text + "'");
            }
        }
    }
    // The scope becomes the socket address's scope id.
    quelt::utils::TcpClient scoped("fe80::1%lo", 1);
    // Whether the scope is written by name or by number, it ends up as that interface's index.
    EXPECT_EQ(scoped.ip().to_v6().scope_id(), ::if_nametoindex("lo"));
}

// --- Streaming ---------------------------------------------------------------------------------

class TcpClientOnLoopback : public ::testing::TestWithParam<std::string> {};

// The same streaming test runs over IPv4, IPv6, and IPv6 with a scope on the loopback interface.
INSTANTIATE_TEST_SUITE_P(Hosts, TcpClientOnLoopback, ::testing::Values("127.0.0.1", "::1", "::1%lo"));

TEST_P(TcpClientOnLoopback, FramesReachTheParserWhateverTheChunking) {
    LogCapture capture;
    Link link(GetParam());
    ASSERT_NE(link.peer, nullptr);
    const std::string address = fmt::format("{}:{}", GetParam(), link.listener.port());
    // Exactly two Info records on the client's target: nothing else is logged at that level while
    // connecting.
    EXPECT_EQ(capture.messages(kTcpClientTarget, Level::Info),
              (std::vector<std::string>{"Connecting to " + address, "Connected to " + address}));
    EXPECT_EQ(capture.count("Connection established"), 1u);

    std::vector<Bytes> frames;
    for (std::uint32_t id = 1; id <= 60; ++id) frames.push_back(frame(id));
    const Bytes stream = concat_frames(frames);
    // A fixed seed makes the write sizes, 1 to 90 bytes, the same on every run, so frames are
    // split at different points without the test becoming flaky.
    std::mt19937 random(11);
    for (std::size_t at = 0; at < stream.size();) {
        // `min` clips the last write to the bytes left in the stream.
        const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 90);
        link.peer->write(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                               stream.begin() + static_cast<std::ptrdiff_t>(at + n)));
        at += n;
        if (random() % 4 == 0) std::this_thread::sleep_for(1ms);  // lets some reads fall between frames
    }
    // All 60 frames arrive in order, however the writes split them across reads.
    EXPECT_EQ(collect_ids(link.rx, 60), ids_from(1, 60));

    // Commands travel the other way unchanged.
    ASSERT_TRUE(send(link.client, frame(99)).has_value());
    // The peer gets the frame's bytes exactly as built.
    EXPECT_EQ(link.peer->read(frame(99).size()), frame(99));

    ASSERT_TRUE(disconnect(link.client).has_value());
    // `sees_end` on the peer shows that the disconnect closed the client's side of the connection.
    EXPECT_TRUE(link.peer->sees_end());
}

TEST(TcpClient, RefusedPortFailsAndCommandsThenHaveNoConnection) {
    LogCapture capture;
    std::uint16_t port = 0;
    {
        // The listener is destroyed at the end of the block, so nothing listens on `port` when the
        // client connects.
        Listener closed("127.0.0.1");
        port = closed.port();
    }
    TcpClientHandle client = quelt::utils::make_tcp_client("127.0.0.1", port);
    MessageParser parser("dev", MsgType::Quelt);
    auto started = start(client, parser);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), IoErrorKind::ConnectionRefused);
    EXPECT_EQ(started.error().message(), "Connection refused");
    EXPECT_EQ(capture.messages(kTcpClientTarget, Level::Info),
              std::vector<std::string>{fmt::format("Connecting to 127.0.0.1:{}", port)});

    auto sent = send(client, frame(1));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "No active connection");
    EXPECT_EQ(sent.error().kind(), IoErrorKind::NotConnected);
    // `detailed` gives the kind and message together, in the form written here.
    EXPECT_EQ(sent.error().detailed(), "Custom { kind: NotConnected, error: \"No active connection\" }");

    capture.clear();
    // A disconnect with no connection still succeeds. It logs the stop records but no "Reader
    // closed", since no reader was ever made.
    ASSERT_TRUE(disconnect(client).has_value());
    const std::string address = fmt::format("127.0.0.1:{}", port);
    EXPECT_EQ(capture.messages(kTcpClientTarget, Level::Info),
              (std::vector<std::string>{"Disconnecting from " + address, "Stopping TCP stream for " + address,
                                        "TCP stream stopped for " + address}));
    EXPECT_EQ(capture.count("Reader closed"), 0u);
}

TEST(TcpClient, SecondStartKeepsTheConnectionAndFeedsOnlyTheNewParser) {
    LogCapture capture;
    Link link;
    link.peer->write(frame(1));
    EXPECT_EQ(collect_ids(link.rx, 1), ids_from(1, 1));

    MessageParser second("dev2", MsgType::Quelt);
    MessageReceiver second_rx = second.subscribe();
    ASSERT_TRUE(start(link.client, second).has_value());
    // The second start aborts the first parsing task and keeps the socket: the listener sees no
    // new connection attempt.
    EXPECT_EQ(capture.count("Aborted old parsing task in start_listen"), 1u);
    EXPECT_EQ(capture.count("Connection already exists."), 1u);
    EXPECT_FALSE(link.listener.has_pending(50ms));

    link.peer->write(frame(2));
    EXPECT_EQ(collect_ids(second_rx, 1), ids_from(2, 2));
    // The first parser gets nothing more within 100 ms: only the new one is fed.
    EXPECT_TRUE(collect_ids(link.rx, 1, 100ms).empty());
}

TEST(TcpClient, ReadSizesAreBoundedAndLongReadsAreLogged) {
    LogCapture capture;
    Listener listener("127.0.0.1");
    TcpClientHandle client = quelt::utils::make_tcp_client("127.0.0.1", listener.port());
    struct Seen {
        std::mutex mutex;
        std::vector<std::size_t> sizes;
        Bytes bytes;
    };
    auto seen = std::make_shared<Seen>();
    // The consumer records each read's size and bytes under a mutex, since it runs on a runtime
    // worker while the test thread reads them.
    auto consumer = [seen](std::span<const std::uint8_t> chunk) {
        std::lock_guard lock(seen->mutex);
        seen->sizes.push_back(chunk.size());
        seen->bytes.insert(seen->bytes.end(), chunk.begin(), chunk.end());
    };
    auto received = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->bytes.size();
    };
    std::unique_ptr<Peer> peer = connect_listening(client, consumer, listener);
    ASSERT_NE(peer, nullptr);

    Bytes sent;
    // Each block is waited for in full before the next is written, so the reads of one block
    // cannot run into the next.
    for (std::size_t size : {std::size_t{20'479}, std::size_t{20'480}, std::size_t{200'000}}) {
        Bytes block(size);
        // The fill depends on `size`, so blocks of different sizes hold different patterns and any
        // mix-up would show.
        for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + size);
        peer->write(block);
        sent.insert(sent.end(), block.begin(), block.end());
        ASSERT_TRUE(within_deadline([&] { return received() == sent.size(); }));
    }

    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->bytes, sent);
    std::vector<std::string> expected_warnings;
    // The expected warnings come from the read sizes actually seen, since the kernel may split the
    // bytes differently on each run.
    for (std::size_t n : seen->sizes) {
        EXPECT_LE(n, quelt::utils::TCP_READ_BUFFER_SIZE);
        if (n > quelt::utils::TCP_LARGE_READ_WARN) expected_warnings.push_back(fmt::format("tcp read {} bytes", n));
    }
    EXPECT_EQ(capture.messages(kTcpClientTarget, Level::Warn), expected_warnings);
    EXPECT_GE(seen->sizes.size(), 4u);  // 200,000 bytes cannot come in fewer than three reads
    (void)disconnect(client);
}

TEST(TcpClient, ChunksWithoutSubscriberAreReportedAndDropped) {
    LogCapture capture;
    Listener listener("127.0.0.1");
    TcpClientHandle client = quelt::utils::make_tcp_client("127.0.0.1", listener.port());
    // Connects without `start_listen`, so no receive task takes the chunks the loop reads.
    auto connected = run([&]() -> asio::awaitable<quelt::base::Expected<void, IoError>> {
        TicketMutex::Guard guard = co_await client->lock.lock();
        co_return co_await client->client.connect();
    }());
    ASSERT_TRUE(connected.has_value());
    std::unique_ptr<Peer> peer = listener.accept();
    ASSERT_NE(peer, nullptr);
    peer->write({1, 2, 3});
    // With nothing subscribed, the chunk is logged with its bytes and dropped, and the loop goes
    // on.
    EXPECT_TRUE(within_deadline([&] { return capture.count("Failed to send message: SendError([1, 2, 3])") == 1; }));
    (void)disconnect(client);
}

// --- Order of writes ---------------------------------------------------------------------------

TEST(TcpClient, FramesGoOutInTheOrderTheirPlacesWereTaken) {
    Link link;
    TcpClientHandle client = link.client;
    constexpr std::uint32_t kCount = 40;
    std::vector<std::optional<TicketMutex::Ticket>> places;
    // All 40 places are taken up front, in the order 0 to 39, before any send body runs.
    for (std::uint32_t i = 0; i < kCount; ++i) places.emplace_back(client->lock.take_ticket());

    // The first place is the test's own: it holds the lock while the others start.
    std::optional<TicketMutex::Guard> first = run(places[0]->acquire());
    // Sent directly on the client, since the test already holds the lock through the guard.
    ASSERT_TRUE(run(client->client.send(frame(0))).has_value());

    std::vector<std::uint32_t> start_order;
    for (std::uint32_t i = 1; i < kCount; ++i) start_order.push_back(i);
    // The tasks start in shuffled order, so only the order of the tickets can explain the order of
    // the frames.
    std::shuffle(start_order.begin(), start_order.end(), std::mt19937(3));
    const std::uint32_t kDropped[] = {5, 17};
    const std::uint32_t kCancelled = 23;
    std::vector<quelt::async::TaskHandle<quelt::base::Expected<void, IoError>>> tasks;
    std::optional<quelt::async::TaskHandle<quelt::base::Expected<void, IoError>>> cancelled;
    for (std::uint32_t i : start_order) {
        if (std::find(std::begin(kDropped), std::end(kDropped), i) != std::end(kDropped)) {
            // A ticket dropped unused must be skipped, or every place after it would wait forever.
            places[i].reset();
            continue;
        }
        auto body = [client, place = std::move(*places[i]), i]() mutable {
            return quelt::utils::send_frame_body(client, std::move(place), frame(i));
        };
        auto task = client_test_runtime().spawn(std::move(body));
        if (i == kCancelled) {
            cancelled.emplace(std::move(task));
        } else {
            tasks.push_back(std::move(task));
        }
    }
    std::this_thread::sleep_for(30ms);  // every body is parked behind the first place
    // Aborted while it is still parked, before the first place is released, so task 23 never
    // reaches the lock.
    cancelled->abort();
    first.reset();

    std::vector<Bytes> expected_frames;
    for (std::uint32_t i = 0; i < kCount; ++i) {
        if (i == kCancelled || i == kDropped[0] || i == kDropped[1]) continue;
        expected_frames.push_back(frame(i));
    }
    const Bytes expected = concat_frames(expected_frames);
    // Frames 0 to 39 arrive in ticket order, without 5, 17 and 23.
    EXPECT_EQ(link.peer->read(expected.size()), expected);
    run([&]() -> asio::awaitable<void> {
        for (auto& task : tasks) {
            auto joined = co_await task.join();
            EXPECT_TRUE(joined.has_value() && joined.value().has_value());
        }
        auto joined = co_await cancelled->join();
        // The aborted task reports a cancellation, not an I/O error.
        EXPECT_TRUE(!joined.has_value() && joined.error().is_cancelled());
    }());
}

TEST(TcpClient, CancellingASequenceMidwayReleasesTheClientLock) {
    Link link;
    TcpClientHandle client = link.client;
    // The sequence holds its guard across two sends with a ten-second pause between them.
    auto sequence = client_test_runtime().spawn([client, place = client->lock.take_ticket()]() mutable -> asio::awaitable<void> {
        TicketMutex::Guard guard = co_await place.acquire();
        const Bytes one = frame(1);
        const Bytes two = frame(2);
        (void)co_await client->client.send(one);
        asio::steady_timer pause(co_await asio::this_coro::executor, 10s);
        co_await pause.async_wait(asio::use_awaitable);
        (void)co_await client->client.send(two);
    });
    auto after = client_test_runtime().spawn([client, place = client->lock.take_ticket()]() mutable {
        return quelt::utils::send_frame_body(client, std::move(place), frame(3));
    });
    EXPECT_EQ(link.peer->read(frame(1).size()), frame(1));
    // Aborting during the pause destroys the coroutine's frame and with it the guard, so `after`
    // gets the lock at once.
    sequence.abort();
    // Frame 3 follows frame 1 directly: frame 2 was never sent, and the test did not wait out the
    // pause.
    EXPECT_EQ(link.peer->read(frame(3).size()), frame(3));
    EXPECT_TRUE(run(after.join()).has_value());
}

TEST(TcpClient, FirmwareSenderKeepsCallOrderAndItsReceiverGetsTheChunks) {
    Link link;
    auto dfu_parser = std::make_shared<quelt::utils::AsyncLockedMessageParser>(MessageParser("dfu", MsgType::Quelt));
    MessageReceiver dfu_rx = dfu_parser->parser.subscribe();
    quelt::utils::TcpChunkReceiver chunks = link.client->client.subscribe();
    // The DFU receive task takes its own subscription to the client's chunks, alongside the
    // stream's receive task.
    client_test_runtime().spawn([chunks = std::move(chunks), dfu_parser]() mutable {
          return quelt::utils::tcp_dfu_receive_task(std::move(chunks), dfu_parser);
      })
        .detach();

    auto sender = quelt::utils::tcp_send_closure(link.client);
    std::vector<Bytes> frames;
    for (std::uint32_t id = 1; id <= 30; ++id) {
        frames.push_back(frame(id));
        // `sender` is called synchronously from one thread, and the frames must arrive in the
        // order of these calls.
        sender(frame(id));
    }
    const Bytes expected = concat_frames(frames);
    EXPECT_EQ(link.peer->read(expected.size()), expected);

    // Two frames in one write reach both the DFU parser and the stream's parser.
    link.peer->write(concat_frames({frame(7), frame(8)}));
    EXPECT_EQ(collect_ids(dfu_rx, 2), ids_from(7, 8));
    EXPECT_EQ(collect_ids(link.rx, 2), ids_from(7, 8));  // the stream's own parser goes on beside it
}

TEST(TcpClient, ALeadoffSwitchGoesOutBeforeACommandRequestedAfterIt) {
    Link link;
    const auto switch_chip = quelt::quelt::tcp_leadoff_switch_sender(link.client, {});
    // The pipeline calls the switch on the parser's thread, a runtime worker.
    // One of this runtime's two workers is held so that the task the switch
    // starts cannot run before the caller's step ends, as on a busy machine.
    Runtime& parser_runtime = Runtime::create({.name = "test-leadoff-switch", .worker_threads = 2});
    std::promise<void> holding;
    std::promise<void> release;  // also let go when the test ends early (broken promise)
    // This job blocks one of the two workers until `release` is set or destroyed, and it tells the
    // test once it is running.
    asio::post(parser_runtime.context(), [&holding, released = release.get_future().share()] {
        holding.set_value();
        released.wait();
    });
    // Nothing is posted to the other worker until the first is really held.
    ASSERT_EQ(holding.get_future().wait_for(3s), std::future_status::ready);

    const Bytes command = frame(900);
    asio::post(parser_runtime.context(), [&] {
        // A window of chip 1 completed: the pipeline switches to chip 2 ...
        switch_chip(2, 3, 1);
        // ... and then the program asks for a command (disabling the impedance mode, say).
        client_test_runtime().spawn([client = link.client, place = link.client->lock.take_ticket(), command]() mutable {
                return quelt::utils::send_frame_body(client, std::move(place), command);
            })
            .detach();
        // Releases the held worker only after both the switch and the command have been requested.
        release.set_value();
    });

    // Reads the first three messages the peer receives and sorts them by what they ask for.
    const std::vector<qp::AppMain> written = written_messages(*link.peer, 3);
    std::vector<std::string> seen;
    for (const qp::AppMain& m : written) {
        if (m.msg_id == 900) {
            seen.push_back("command");
        } else if (m.eeg && m.eeg->lead_off && m.eeg->enable && m.eeg->enable->value) {
            seen.push_back(fmt::format("lead-off on chip {}", static_cast<int>(m.eeg->lead_off->chip)));
        } else if (m.eeg && !m.eeg->lead_off && m.eeg->enable && !m.eeg->enable->value) {
            seen.push_back("acquisition off");
        } else {
            seen.push_back("other");
        }
    }
    // The switch's pair, with consecutive ids, before the command.
    EXPECT_EQ(seen, (std::vector<std::string>{"acquisition off", "lead-off on chip 2", "command"}));
    if (seen.size() == 3 && seen[2] == "command") {
        // Only checked when the order is right, so that a failure above reports the order rather
        // than an index error.
        EXPECT_EQ(written[1].msg_id, written[0].msg_id + 1);
    }
}

// --- End of the read loop ----------------------------------------------------------------------

TEST(TcpClient, ReadTimeoutEndsTheLoopSendsStillWorkAndTheNextStartConnectsAnew) {
    LogCapture capture;
    ExitReasons reasons;
    // An 80 ms read time-out with a silent peer ends the loop soon after the start.
    Link link("127.0.0.1", 80ms);
    ASSERT_TRUE(within_deadline([&] { return capture.count("TCP read timeout occurred") == 1; }));
    // One report, with reason 2, is what a read time-out gives in these tests.
    EXPECT_EQ(reasons.get(), std::vector<std::uint8_t>{2});

    // Once the loop has ended, a send still goes out on the same connection.
    ASSERT_TRUE(send(link.client, frame(5)).has_value());
    EXPECT_EQ(link.peer->read(frame(5).size()), frame(5));

    capture.clear();
    MessageParser fresh("dev", MsgType::Quelt);
    MessageReceiver fresh_rx = fresh.subscribe();
    // A start after a time-out does not count the old link as a stream. It connects anew, and the
    // old peer sees its end.
    ASSERT_TRUE(start(link.client, fresh).has_value());
    EXPECT_EQ(capture.count("Connection already exists."), 0u);
    std::unique_ptr<Peer> second = link.listener.accept();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(link.peer->sees_end());

    second->write(frame(6));
    EXPECT_EQ(collect_ids(fresh_rx, 1), ids_from(6, 6));
    ASSERT_TRUE(send(link.client, frame(7)).has_value());
    EXPECT_EQ(second->read(frame(7).size()), frame(7));
}

TEST(TcpClient, AFrameThatStartsDataResumesReadingOnTheSameConnectionAfterAReadTimeout) {
    LogCapture capture;
    Link link("127.0.0.1", 80ms);
    ASSERT_TRUE(within_deadline([&] { return capture.count("TCP read timeout occurred") == 1; }));

    // What the headset sends while nothing reads waits in the socket.
    ASSERT_TRUE(send(link.client, frame(5)).has_value());
    EXPECT_EQ(link.peer->read(frame(5).size()), frame(5));
    // Written while no loop reads, these frames wait in the socket rather than being lost.
    link.peer->write(concat_frames({frame(50), frame(51)}));
    // A frame that starts data reads again first, on the same connection.
    ASSERT_TRUE(send(link.client, frame(6), StartsData::Yes).has_value());
    EXPECT_EQ(link.peer->read(frame(6).size()), frame(6));
    EXPECT_EQ(collect_ids(link.rx, 2), ids_from(50, 51));
    EXPECT_EQ(capture.count(fmt::format("Resuming reading from 127.0.0.1:{} after a read timeout",
                                        link.listener.port())), 1u);
    // The resumed read uses the old socket: the listener has no new connection waiting.
    EXPECT_FALSE(link.listener.has_pending(50ms));

    // The resumed loop ends by its time-out in turn, and is resumed again.
    ASSERT_TRUE(within_deadline([&] { return capture.count("TCP read timeout occurred") == 2; }));
    link.peer->write(frame(52));
    ASSERT_TRUE(send(link.client, frame(7), StartsData::Yes).has_value());
    EXPECT_EQ(collect_ids(link.rx, 1), ids_from(52, 52));
}

TEST(TcpClient, FirmwareTransferKeepsASilentLinkOpen) {
    LogCapture capture;
    std::optional<DfuInProgress> dfu;
    dfu.emplace();
    // With a 30 ms time-out, three "continue waiting" records take about 90 ms of silence without
    // the loop ending.
    Link link("127.0.0.1", 30ms);
    ASSERT_TRUE(within_deadline([&] { return capture.count("MCU DFU in progress, continue waiting for data") >= 3; }));
    EXPECT_EQ(capture.count("TCP read timeout occurred"), 0u);
    link.peer->write(frame(1));
    EXPECT_EQ(collect_ids(link.rx, 1), ids_from(1, 1));

    // Clearing the flag lets the next time-out end the loop as usual.
    dfu.reset();
    EXPECT_TRUE(within_deadline([&] { return capture.count("TCP read timeout occurred") == 1; }));
}

TEST(TcpClient, PeerCloseOrResetEndsTheLinkAndCommandsThenHaveNoConnection) {
    struct Case {
        const char* name;
        bool reset;
        std::string record;
        std::uint8_t reason;
    };
    const Case cases[] = {
        {"close", false, "Connection closed by peer.", 1},
        {"reset", true, "Failed to read: Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        ExitReasons reasons;
        Link link;
        ASSERT_NE(link.peer, nullptr);
        if (c.reset) {
            link.peer->reset();
        } else {
            link.peer->close();
        }
        // The only Warn record on the target is the one for this case.
        ASSERT_TRUE(within_deadline([&] { return capture.messages(kTcpClientTarget, Level::Warn) == std::vector<std::string>{c.record}; }));
        EXPECT_EQ(reasons.get(), std::vector<std::uint8_t>{c.reason});
        // Polled, because the connection is dropped after the loop ends, not at the moment the
        // peer acts.
        EXPECT_TRUE(within_deadline([&] {
            auto sent = send(link.client, frame(1));
            return !sent.has_value() && sent.error().message() == "No active connection";
        }));

        // Started again, the client connects anew.
        capture.clear();
        MessageParser fresh("dev", MsgType::Quelt);
        MessageReceiver fresh_rx = fresh.subscribe();
        // After the loop ends on close or reset, a new start connects anew instead of reusing the
        // dead link.
        ASSERT_TRUE(start(link.client, fresh).has_value());
        EXPECT_EQ(capture.count("Connection already exists."), 0u);
        std::unique_ptr<Peer> second = link.listener.accept();
        ASSERT_NE(second, nullptr);
        second->write(frame(2));
        EXPECT_EQ(collect_ids(fresh_rx, 1), ids_from(2, 2));
    }
}

TEST(TcpClient, ALinkWhoseTasksWereAbortedIsNotTakenForAStream) {
    // The state a disconnect leaves when it is cancelled after aborting the tasks.
    LogCapture capture;
    Link link;
    run([&]() -> asio::awaitable<void> {
        TicketMutex::Guard guard = co_await link.client->lock.lock();
        // Under the lock, the tasks are aborted but the connection is left in place.
        link.client->client.abort_tasks();
    }());
    // `start` must see the missing tasks and connect anew, closing the old socket, rather than
    // reporting that the connection already exists.
    ASSERT_TRUE(start(link.client, link.parser).has_value());
    EXPECT_EQ(capture.count("Connection already exists."), 0u);
    std::unique_ptr<Peer> second = link.listener.accept();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(link.peer->sees_end());
    second->write(frame(4));
    EXPECT_EQ(collect_ids(link.rx, 1), ids_from(4, 4));
}

// --- Back-pressure -----------------------------------------------------------------------------

// The headset's side, writing `total` bytes of a known pattern as fast as the socket takes them, on a thread of
// its own. Its own send buffer is kept small, so that the bytes waiting in the sockets stay far below `total`.
class FloodingPeer {
public:
    FloodingPeer(Peer& peer, std::size_t total) : fd_(peer.fd()) {
        // A 64 KiB send buffer keeps what waits in the sockets small beside the 16 MiB sent, so a
        // stall shows that the client stopped reading.
        const int small = 64 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        thread_ = std::thread([this, total] { run(total); });
    }
    ~FloodingPeer() {
        ::shutdown(fd_, SHUT_RDWR);  // ends a write that waits for a client gone wrong
        thread_.join();
    }
    FloodingPeer(const FloodingPeer&) = delete;
    FloodingPeer& operator=(const FloodingPeer&) = delete;

    // `i * 131` alone repeats every 256 bytes. The `i >> 16` term adds one for every 64 KiB, so
    // bytes 64 KiB apart differ and a run moved by that much would not match.
    static std::uint8_t byte_at(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 16)); }

    std::size_t sent() const { return sent_.load(); }

    // True once `quiet` passed without a byte taken while bytes were left to send: nothing reads the socket.
    bool stalls(std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds limit = 15s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t seen = sent();
        auto since = std::chrono::steady_clock::now();
        // Returns false once the peer has finished or `limit` has passed. Each byte the client
        // takes restarts the quiet period.
        while (!finished_.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            if (sent() != seen) {
                seen = sent();
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= quiet) {
                return true;
            }
        }
        return false;
    }

private:
    void run(std::size_t total) {
        Bytes block(65'536);
        while (sent_.load() < total) {
            const std::size_t at = sent_.load();
            const std::size_t n = std::min(block.size(), total - at);
            // Each block holds the pattern from the current offset, so after a short write the
            // next block starts at the first byte that was not sent.
            for (std::size_t i = 0; i < n; ++i) block[i] = byte_at(at + i);
            // `MSG_NOSIGNAL` turns a closed connection into an error return instead of a signal.
            // Any error or zero ends the run.
            const ssize_t written = ::send(fd_, block.data(), n, MSG_NOSIGNAL);
            if (written <= 0) break;
            sent_.fetch_add(static_cast<std::size_t>(written));
        }
        finished_.store(true);
    }

    int fd_;
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

std::chrono::microseconds cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Adds user and system time. Microsecond sums over one million are still right, since they are
    // added as durations.
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST(TcpClientBackPressure, ALoopWhoseReceiversAreBehindStopsReadingUntilTheyCatchUpOrGo) {
    enum class Then { SlowReceiverCatchesUp, IdleReceiverIsDropped, Disconnect };
    struct Case {
        const char* name;
        Then then;
    };
    const Case cases[] = {
        {"a receive task that is slow, then catches up", Then::SlowReceiverCatchesUp},
        {"a subscriber that never reads, then goes away", Then::IdleReceiverIsDropped},
        {"either, then a disconnect", Then::Disconnect},
    };
    // Far more than the backlog limit and what the sockets buffer meanwhile.
    constexpr std::size_t kTotal = 16u << 20;
    // The bound the test allows for what the loop publishes: the backlog limit plus one read
    // buffer.
    constexpr std::size_t kMostPublished = quelt::utils::TCP_RECEIVE_BACKLOG_LIMIT + quelt::utils::TCP_READ_BUFFER_SIZE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        Listener listener("127.0.0.1");
        TcpClientHandle client = quelt::utils::make_tcp_client("127.0.0.1", listener.port());

        // The receive task's consumer keeps what it gets; it may be held in its first call until the gate opens.
        struct Received {
            std::mutex mutex;
            Bytes bytes;
            std::promise<void> open;
            std::shared_future<void> gate = open.get_future().share();
        };
        auto received = std::make_shared<Received>();
        // In the idle case the gate opens at once, so only the subscriber that never reads holds
        // the loop back.
        const bool slow = c.then != Then::IdleReceiverIsDropped;
        if (!slow) received->open.set_value();
        auto consumer = [received](std::span<const std::uint8_t> chunk) {
            (void)received->gate.wait_for(30s);
            std::lock_guard lock(received->mutex);
            received->bytes.insert(received->bytes.end(), chunk.begin(), chunk.end());
        };
        auto received_size = [&] {
            std::lock_guard lock(received->mutex);
            return received->bytes.size();
        };
        // Counts what the loop publishes, reading as fast as it can: it never holds the loop back.
        struct Observed {
            std::atomic<std::size_t> bytes{0};
            std::atomic<std::uint64_t> lagged{0};
        };
        auto observed = std::make_shared<Observed>();
        // The observer ends when `recv` fails with anything other than lag, such as when the
        // broadcast closes.
        auto observer = client_test_runtime().spawn([rx = client->client.subscribe(), observed]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto item = co_await rx.recv();
                if (item) {
                    observed->bytes.fetch_add(item.value().size());
                } else if (item.error().is_lagged()) {
                    observed->lagged.fetch_add(item.error().missed());
                } else {
                    co_return;
                }
            }
        });
        std::optional<quelt::utils::TcpChunkReceiver> idle;
        if (c.then == Then::IdleReceiverIsDropped) idle.emplace(client->client.subscribe());

        std::unique_ptr<Peer> peer = connect_listening(client, consumer, listener);
        ASSERT_NE(peer, nullptr);
        {
            FloodingPeer flood(*peer, kTotal);
            // A stall means the client stopped taking bytes while most of the 16 MiB was still
            // unsent.
            ASSERT_TRUE(flood.stalls()) << "the client read all " << flood.sent() << " bytes";
            // The loop waits for its receivers without spinning: it has read little more than the limit, and
            // the rest waits in the sockets.
            const auto cpu_before = cpu_time();
            std::this_thread::sleep_for(200ms);
            // Less than 100 ms of process CPU time in a 200 ms sleep shows that the loop is
            // waiting rather than polling.
            EXPECT_LT(cpu_time() - cpu_before, 100ms);
            const std::size_t published = observed->bytes.load();
            EXPECT_LE(published, kMostPublished);
            // Less was published than the peer sent, so the rest is waiting in the sockets.
            EXPECT_LT(published, flood.sent());

            switch (c.then) {
                case Then::SlowReceiverCatchesUp:
                    received->open.set_value();
                    break;
                case Then::IdleReceiverIsDropped:
                    idle.reset();
                    break;
                case Then::Disconnect: {
                    auto done = std::make_shared<std::promise<bool>>();
                    std::future<bool> finished = done->get_future();
                    // The disconnect runs on a thread of its own, so a disconnect that hangs
                    // behind the waiting loop shows up as a timeout here.
                    std::thread([client, done] { done->set_value(disconnect(client).has_value()); }).detach();
                    ASSERT_EQ(finished.wait_for(3s), std::future_status::ready) << "the waiting loop kept the reader";
                    EXPECT_TRUE(finished.get());
                    EXPECT_TRUE(peer->sees_end());
                    // The gate opens only after the disconnect, so the consumer was still blocked
                    // while it ran.
                    received->open.set_value();
                    break;
                }
            }
            if (c.then != Then::Disconnect) {
                // Every byte arrives, in order, none lost for lag.
                ASSERT_TRUE(within_deadline([&] { return received_size() == kTotal; }, 30s)) << received_size();
                Bytes expected(kTotal);
                for (std::size_t i = 0; i < kTotal; ++i) expected[i] = FloodingPeer::byte_at(i);
                std::lock_guard lock(received->mutex);
                EXPECT_TRUE(received->bytes == expected);
                EXPECT_EQ(observed->bytes.load(), kTotal);
            }
        }
        // In every case the loop waited for its receivers rather than overrunning them, so no one
        // saw lag.
        EXPECT_EQ(observed->lagged.load(), 0u);
        EXPECT_EQ(capture.messages(kTcpClientTarget, Level::Error), std::vector<std::string>{});
        observer.abort();
        (void)disconnect(client);
    }
}

// --- Disconnect --------------------------------------------------------------------------------

TEST(TcpClient, DisconnectWhileReadingStopsTheTasksAndTheClientCanStartAgain) {
    LogCapture capture;
    ExitReasons reasons;
    Link link;
    capture.clear();
    ASSERT_TRUE(disconnect(link.client).has_value());
    EXPECT_TRUE(link.peer->sees_end());
    const std::vector<std::string> debug = capture.messages(kTcpClientTarget, Level::Debug);
    // All three debug records are expected, in any order among the other debug records.
    for (const char* record : {"Reading task aborted", "Parsing task aborted", "Reader closed"}) {
        EXPECT_NE(std::find(debug.begin(), debug.end(), record), debug.end()) << record;
    }
    EXPECT_EQ(capture.count(fmt::format("TCP stream stopped for 127.0.0.1:{}", link.listener.port())), 1u);

    auto sent = send(link.client, frame(1));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "No active connection");

    ASSERT_TRUE(start(link.client, link.parser).has_value());
    std::unique_ptr<Peer> second = link.listener.accept();
    ASSERT_NE(second, nullptr);
    second->write(frame(3));
    EXPECT_EQ(collect_ids(link.rx, 1), ids_from(3, 3));
    std::this_thread::sleep_for(20ms);
    // After 20 ms, still no report: aborting the loop during a disconnect does not invoke the
    // state callback.
    EXPECT_TRUE(reasons.get().empty());  // an aborted loop reports nothing
}

TEST(TcpClient, DisconnectCompletesWhileThePeerKeepsTheSocketFull) {
    Listener listener("127.0.0.1");
    TcpClientHandle client = quelt::utils::make_tcp_client("127.0.0.1", listener.port());
    auto connected = run([&]() -> asio::awaitable<quelt::base::Expected<void, IoError>> {
        TicketMutex::Guard guard = co_await client->lock.lock();
        client->client.start_listen([](std::span<const std::uint8_t>) {});
        co_return co_await client->client.connect();
    }());
    ASSERT_TRUE(connected.has_value());
    std::unique_ptr<Peer> peer = listener.accept();
    ASSERT_NE(peer, nullptr);

    // Writes as fast as the socket takes bytes, so that a read never has to
    // wait; ends when the client has gone or after a few seconds.
    std::atomic<bool> stop_flood{false};
    // `MSG_DONTWAIT` keeps the flood thread from blocking, so it sees `stop_flood`. `EAGAIN` only
    // means the socket is full for now.
    std::thread flood([&] {
        const Bytes block(65'536, 0x00);
        const auto deadline = std::chrono::steady_clock::now() + 4s;
        Peer& p = *peer;
        while (!stop_flood && std::chrono::steady_clock::now() < deadline) {
            if (::send(p.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        }
    });
    std::this_thread::sleep_for(50ms);

    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> finished = done->get_future();
    // The disconnect runs on a detached thread, so a disconnect stuck behind the busy read loop
    // becomes a three-second timeout instead of a hang.
    std::thread([client, done] { done->set_value(run(quelt::utils::disconnect_tcp_body(client, client->lock.take_ticket())).has_value()); })
        .detach();
    const bool completed = finished.wait_for(3s) == std::future_status::ready;
    // The flood is stopped before the assertion, so a failure cannot leave the thread running.
    stop_flood = true;
    flood.join();
    ASSERT_TRUE(completed) << "the read loop never let the reader go";
    EXPECT_TRUE(finished.get());
}

TEST(TcpClient, ADisconnectEndsAWriteStuckOnAPeerThatNeverReads) {
    struct Case {
        const char* name;
        bool blocking;
    };
    for (const Case c : {Case{"awaitable", false}, Case{"blocking", true}}) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        Listener listener("127.0.0.1");
        // A small receive buffer on the accepted side makes the 16 MiB write fill both socket
        // buffers quickly and block.
        listener.shrink_receive_buffer();
        TcpClientHandle client = quelt::utils::make_tcp_client("127.0.0.1", listener.port());
        MessageParser parser("dev", MsgType::Quelt);
        ASSERT_TRUE(start(client, parser).has_value());
        std::unique_ptr<Peer> peer = listener.accept();
        ASSERT_NE(peer, nullptr);

        // Far more than both socket buffers hold: the write waits for a peer that never reads, holding the
        // client lock; a frame placed after it waits behind it.
        auto stuck = client_test_runtime().spawn([client, place = client->lock.take_ticket()]() mutable {
            return quelt::utils::send_frame_body(client, std::move(place), Bytes(16u << 20, 0x55));
        });
        auto behind = client_test_runtime().spawn([client, place = client->lock.take_ticket()]() mutable {
            return quelt::utils::send_frame_body(client, std::move(place), frame(2));
        });
        // Bytes queued at the peer show that the stuck write has started and holds the lock.
        ASSERT_TRUE(within_deadline([&] { return peer->queued() > 0; }));

        auto done = std::make_shared<std::promise<quelt::base::Expected<void, std::string>>>();
        std::future<quelt::base::Expected<void, std::string>> finished = done->get_future();
        std::thread([client, done, blocking = c.blocking] {
            auto place = quelt::utils::request_disconnect(client);
            done->set_value(blocking ? quelt::utils::disconnect_tcp_blocking_body(client, std::move(place))
                                     : run(quelt::utils::disconnect_tcp_body(client, std::move(place))));
        }).detach();
        const bool completed = finished.wait_for(5s) == std::future_status::ready;
        if (!completed) peer->reset();  // lets the write and the disconnect end before the frame goes
        ASSERT_TRUE(completed) << "the disconnect waited behind the write";
        EXPECT_TRUE(finished.get().has_value());

        // The write cut short by the disconnect and the frame queued behind it both end with
        // `BrokenPipe`, not success.
        for (auto* task : {&stuck, &behind}) {
            auto joined = run(task->join());
            ASSERT_TRUE(joined.has_value());
            ASSERT_FALSE(joined.value().has_value());
            EXPECT_EQ(joined.value().error().kind(), IoErrorKind::BrokenPipe);
        }
        EXPECT_EQ(capture.count("Reader closed"), 1u);
        EXPECT_EQ(capture.count(fmt::format("TCP stream stopped for 127.0.0.1:{}", listener.port())), 1u);
        // After the disconnect, the client has no connection until it is started again.
        auto after = send(client, frame(3));
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error().message(), "No active connection");
    }
}

TEST(TcpClient, NoChunkIsHandedOnOnceDisconnectHasReturned) {
    Listener listener("127.0.0.1");
    TcpClientHandle client = quelt::utils::make_tcp_client("127.0.0.1", listener.port());
    // The consumer holds its first call until the test lets it go: the chunks read meanwhile pile up in the
    // broadcast, where the receive task could take them one after the other without ever waiting, and the
    // disconnect comes while that call is under way, however loaded the machine. Shared: the receive task
    // may outlive this frame.
    struct Calls {
        std::atomic<int> entered{0};
        std::atomic<int> finished{0};
        std::atomic<bool> release{false};
    };
    auto calls = std::make_shared<Calls>();
    auto consumer = [calls](std::span<const std::uint8_t>) {
        // Only the first call waits for `release`, up to ten seconds; any later call returns at
        // once.
        if (calls->entered.fetch_add(1) == 0) {
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (!calls->release.load() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
        }
        calls->finished.fetch_add(1);
    };
    std::unique_ptr<Peer> peer = connect_listening(client, consumer, listener);
    ASSERT_NE(peer, nullptr);
    peer->write({0});
    ASSERT_TRUE(within_deadline([&] { return calls->entered.load() == 1; }));
    for (int i = 1; i < 150; ++i) {
        peer->write({static_cast<std::uint8_t>(i)});
        std::this_thread::sleep_for(500us);  // one read per write, mostly
    }
    // Nothing shows when the read loop has taken the last bytes; it needs far less than this. A slower one
    // leaves fewer chunks waiting, which weakens the check but cannot fail it.
    std::this_thread::sleep_for(20ms);
    // The disconnect comes while the first consumer call is still blocked and later chunks sit in
    // the broadcast.
    ASSERT_TRUE(disconnect(client).has_value());
    calls->release.store(true);
    // The call under way when the disconnect came may finish; no other may start.
    ASSERT_TRUE(within_deadline([&] { return calls->finished.load() >= 1; }));
    std::this_thread::sleep_for(100ms);  // time for a receive task that goes on to show it
    // No second call started, so no chunk waiting in the broadcast was handed on after the
    // disconnect returned.
    EXPECT_EQ(calls->entered.load(), 1);
}

TEST(TcpClient, BlockingDisconnectFromInsideTheReceiveTaskCompletes) {
    Listener listener("127.0.0.1");
    TcpClientHandle client = quelt::utils::make_tcp_client("127.0.0.1", listener.port());
    auto done = std::make_shared<std::promise<bool>>();
    auto called = std::make_shared<std::atomic<bool>>(false);
    // The consumer holds only a weak reference, so it does not own the client it belongs to.
    std::weak_ptr<quelt::utils::LockedTcpClient> weak = client;
    auto consumer = [weak, done, called](std::span<const std::uint8_t>) {
        // `exchange` lets only the first call disconnect; any later call returns at once.
        if (called->exchange(true)) return;
        TcpClientHandle self = weak.lock();
        // Called on the receive task itself, so the blocking disconnect must complete without
        // waiting for that task to end.
        auto result = quelt::utils::disconnect_tcp_blocking_body(self, self->lock.take_ticket());
        done->set_value(result.has_value());
    };
    std::unique_ptr<Peer> peer = connect_listening(client, consumer, listener);
    ASSERT_NE(peer, nullptr);

    peer->write({0x42});
    std::future<bool> finished = done->get_future();
    ASSERT_EQ(finished.wait_for(3s), std::future_status::ready) << "the disconnect never completed";
    EXPECT_TRUE(finished.get());
    // The peer sees the connection end, so the disconnect really closed the socket.
    EXPECT_TRUE(peer->sees_end());
}

}  // namespace
