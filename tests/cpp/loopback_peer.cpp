/*
 * Implements the headset-side socket helpers with plain POSIX calls on raw descriptors. Every wait
 * goes through readable(), which is a single poll with a millisecond limit. read and sees_end each
 * fix one steady-clock deadline and recompute the time left on every pass, so repeated wake-ups
 * never stretch the total wait. Listener uses its asio acceptor only to bind the socket and expose
 * the descriptor; connections are taken with ::accept. timed_written_messages feeds received bytes
 * one at a time into a headset-side MessageParser and collects the App-to-MCU messages it emits;
 * written_messages drops their timestamps.
 */
#include "loopback_peer.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "proto/msg_parser.h"

namespace quelt::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// True only when poll reports one ready descriptor; a timeout (0) or an error (-1) gives false. A
// hang-up or error on the socket also counts as ready.
bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

void Peer::write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
        // SIGPIPE; ASSERT_GT then fails the test and returns from write.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "peer write failed";
        done += static_cast<std::size_t>(n);
    }
}

Bytes Peer::read(std::size_t count, std::chrono::milliseconds limit) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !readable(fd_, left)) break;
        std::uint8_t buffer[65536];
        // Never asks for more than is still missing, so bytes past `count` stay queued for the
        // next read or for queued().
        const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
        // 0 means an orderly end and a negative value means an error; either one returns the bytes
        // gathered so far.
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

bool Peer::sees_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !readable(fd_, left)) return false;
        std::uint8_t buffer[4096];
        // Drains and discards data until recv reports the end (0) or an error; the deadline bounds
        // a peer that keeps sending.
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

int Peer::queued() const {
    int n = 0;
    // FIONREAD stores the number of unread bytes in n; -1 means the ioctl itself failed.
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
}

void Peer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Peer::reset() {
    // Linger on with a zero timeout makes the close that follows send a reset and discard unsent
    // data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

std::unique_ptr<Peer> Listener::accept(std::chrono::milliseconds limit) {
    // Waits for a pending connection first so that ::accept never blocks; returns nullptr on
    // timeout or on an accept failure.
    if (!readable(acceptor_.native_handle(), limit)) return nullptr;
    const int fd = ::accept(acceptor_.native_handle(), nullptr, nullptr);
    return fd >= 0 ? std::make_unique<Peer>(fd) : nullptr;
}

void Listener::shrink_receive_buffer() {
    // Applied to the listening socket, so only connections accepted afterwards get it; the kernel
    // may adjust the size it actually uses.
    const int size = 4096;
    ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

std::vector<WrittenMessage> timed_written_messages(Peer& peer, std::size_t count) {
    proto::MessageParser headset("headset", proto::MsgType::Quelt);
    proto::MessageReceiver rx = headset.subscribe();
    std::vector<WrittenMessage> messages;
    // Byte by byte, so that a message is stamped when its last byte is read.
    while (messages.size() < count) {
        // Each one-byte read may wait up to read's default 3 s; an empty result (timeout or end)
        // stops the loop with what was decoded so far.
        const Bytes byte = peer.read(1);
        if (byte.empty()) break;
        headset.receive_data(byte);
        const auto seen = std::chrono::steady_clock::now();
        // Drains every message this byte completed, all stamped with the same time.
        for (auto got = rx.try_recv(); got; got = rx.try_recv()) {
            const generated::quelt_proto::AppMain* message = got.value().message.app2mcu();
            // Messages without an App-to-MCU body are skipped and do not count toward `count`.
            if (message != nullptr) messages.push_back({*message, seen});
        }
    }
    return messages;
}

std::vector<generated::quelt_proto::AppMain> written_messages(Peer& peer, std::size_t count) {
    std::vector<generated::quelt_proto::AppMain> messages;
    for (WrittenMessage& written : timed_written_messages(peer, count)) messages.push_back(std::move(written.message));
    return messages;
}

}  // namespace quelt::test
