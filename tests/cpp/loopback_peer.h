#pragma once
// Test helper: the headset's end of a TCP link on a loopback address. A
// Listener owned by the test accepts the client's connection; the Peer reads
// what the client wrote (and decodes it back into App-to-MCU messages), writes
// to it, or closes. Driven by the test thread; every wait is bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "generated/quelt_proto.h"

namespace quelt::test {

// Whether `fd` becomes readable within `limit`.
bool readable(int fd, std::chrono::milliseconds limit);

// The headset's side of one connection.
class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void write(const std::vector<std::uint8_t>& bytes);

    // Up to `count` bytes: fewer only when `limit` passed or the connection ended.
    std::vector<std::uint8_t> read(std::size_t count,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

    // True once the client has closed its side (bytes before the end are skipped).
    bool sees_end(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

    int fd() const { return fd_; }

    // Bytes that arrived and were not read yet.
    int queued() const;

    void close();

    // Closes with a reset instead of an orderly end.
    void reset();

private:
    int fd_;
};

// A listening socket on a loopback address with an ephemeral port.
class Listener {
public:
    // A scope in `host` is left out: the kernel ignores it for loopback addresses anyway.
    explicit Listener(const std::string& host)
        : acceptor_(io_, {asio::ip::make_address(host.substr(0, host.find('%'))), 0}) {}

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    std::unique_ptr<Peer> accept(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

    bool has_pending(std::chrono::milliseconds limit) { return readable(acceptor_.native_handle(), limit); }

    // Connections accepted from now on get a receive buffer of a few KiB.
    void shrink_receive_buffer();

    void close() { acceptor_.close(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
};

// One App-to-MCU message as the headset decoded it, and when the test saw it
// complete (never earlier than it arrived).
struct WrittenMessage {
    generated::quelt_proto::AppMain message;
    std::chrono::steady_clock::time_point seen;
};

// The next `count` messages the client writes, decoded as the headset does;
// fewer when 3 s pass without a byte.
std::vector<WrittenMessage> timed_written_messages(Peer& peer, std::size_t count);
std::vector<generated::quelt_proto::AppMain> written_messages(Peer& peer, std::size_t count);

}  // namespace quelt::test
