/*
 * Opens and drives the mDNS multicast sockets with plain POSIX calls. open creates a non-blocking
 * datagram socket, sets the sharing and per-family options, and binds it to the mDNS port on every
 * local address. join and leave manage group membership per interface index, and send picks the
 * outgoing interface on each call before sending to the group. receive reads one datagram with
 * recvmsg and takes the arrival interface from the packet-info control data. The object owns its
 * descriptor and closes it on destruction or move-assignment.
 */
#include "mdns/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quelt::mdns {

namespace {

// Kept in host order; every use passes it through htonl.
constexpr std::uint32_t kGroupV4 = 0xE00000FB;  // 224.0.0.251
// The IPv6 group as raw bytes, already in network order, so it is copied into addresses without
// conversion.
const in6_addr kGroupV6 = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}}};

// Reads errno, so it must run right after the failing call, before anything else can change errno.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

template <class T>
bool set_option(int fd, int level, int name, const T& value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// imr_address is left as any address, so the kernel picks the interface by imr_ifindex alone. send
// reuses this request with IP_MULTICAST_IF to choose the outgoing interface.
ip_mreqn group_v4(unsigned interface_index) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = htonl(kGroupV4);
    request.imr_address.s_addr = htonl(INADDR_ANY);
    request.imr_ifindex = static_cast<int>(interface_index);
    return request;
}

ipv6_mreq group_v6(unsigned interface_index) {
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = kGroupV6;
    request.ipv6mr_interface = interface_index;
    return request;
}

}  // namespace

base::Expected<MulticastSocket, std::string> MulticastSocket::open(IpFamily family) {
    const bool v4 = family == IpFamily::V4;
    const int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::unexpected(system_error(v4 ? "IPv4 socket" : "IPv6 socket"));
    // Wrapping the descriptor at once means that every early return below closes it through the
    // destructor; system_error is evaluated before that destructor runs, so errno still holds the
    // failing call's reason.
    MulticastSocket socket(fd, family);
    const int on = 1;
    // Both reuse options must be set before bind, or binding port 5353 fails while another program
    // holds it.
    if (!set_option(fd, SOL_SOCKET, SO_REUSEADDR, on) || !set_option(fd, SOL_SOCKET, SO_REUSEPORT, on)) {
        return base::unexpected(system_error("socket address reuse"));
    }
    if (v4) {
        const unsigned char loop = 1, ttl = 255;  // RFC 6762 11: sent with TTL 255
        // IP_PKTINFO makes recvmsg deliver the in_pktinfo control message that receive reads the
        // interface index from.
        if (!set_option(fd, IPPROTO_IP, IP_PKTINFO, on) || !set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, loop) ||
            !set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, ttl)) {
            return base::unexpected(system_error("IPv4 socket options"));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kMdnsPort);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return base::unexpected(system_error("binding the IPv4 socket to port 5353"));
        }
    } else {
        const int hops = 255;
        // IPV6_V6ONLY keeps IPv4 traffic off this socket, so IPv4 datagrams arrive only through
        // the IPv4 socket bound to the same port.
        if (!set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, on) || !set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, on) ||
            !set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on) ||
            !set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops)) {
            return base::unexpected(system_error("IPv6 socket options"));
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(kMdnsPort);
        address.sin6_addr = in6addr_any;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return base::unexpected(system_error("binding the IPv6 socket to port 5353"));
        }
    }
    // The returned socket keeps the descriptor; a moved-from local holds -1, so the descriptor is
    // closed only once.
    return socket;
}

MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), family_(other.family_) {}

// The self-move check keeps a socket from closing its own descriptor and then taking it back.
MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        family_ = other.family_;
    }
    return *this;
}

MulticastSocket::~MulticastSocket() {
    if (fd_ >= 0) ::close(fd_);
}

base::Expected<void, std::string> MulticastSocket::join(unsigned interface_index) {
    const bool ok = family_ == IpFamily::V4
                        ? set_option(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, group_v4(interface_index))
                        : set_option(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, group_v6(interface_index));
    // Already a member (the interface was seen before): that is what was asked.
    if (!ok && errno != EADDRINUSE) return base::unexpected(system_error("joining the mDNS group"));
    return {};
}

// Errors are ignored: leaving a group on an interface that has vanished or was never joined only
// makes setsockopt fail.
void MulticastSocket::leave(unsigned interface_index) noexcept {
    if (family_ == IpFamily::V4) {
        set_option(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, group_v4(interface_index));
    } else {
        set_option(fd_, IPPROTO_IPV6, IPV6_LEAVE_GROUP, group_v6(interface_index));
    }
}

// The outgoing interface is socket state, so it is set anew on every send; sends on different
// interfaces may then follow one another on the same socket.
base::Expected<void, std::string> MulticastSocket::send(std::span<const std::uint8_t> packet, unsigned interface_index) {
    ssize_t sent;
    if (family_ == IpFamily::V4) {
        if (!set_option(fd_, IPPROTO_IP, IP_MULTICAST_IF, group_v4(interface_index))) {
            return base::unexpected(system_error("choosing the interface"));
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kMdnsPort);
        to.sin_addr.s_addr = htonl(kGroupV4);
        sent = sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(kMdnsPort);
        to.sin6_addr = kGroupV6;
        // The scope id names the interface for the link-local group address, and IPV6_MULTICAST_IF
        // below sets the same index.
        to.sin6_scope_id = interface_index;
        const int index = static_cast<int>(interface_index);
        if (!set_option(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, index)) {
            return base::unexpected(system_error("choosing the interface"));
        }
        sent = sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    if (sent < 0) return base::unexpected(system_error("sending a query"));
    return {};
}

std::optional<Datagram> MulticastSocket::receive(std::span<std::uint8_t> buffer) {
    sockaddr_storage from{};
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[256];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Only EINTR is retried; any other error ends the call with nullopt.
    for (;;) {
        const ssize_t received = recvmsg(fd_, &message, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // nothing waiting (or a transient error: the next wake-up retries)
        }
        Datagram datagram;
        datagram.size = static_cast<std::size_t>(received);
        // Without MSG_TRUNC in the flags passed, received counts only the bytes that fit, so size
        // never exceeds the buffer; msg_flags shows whether the rest was lost.
        datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
        // Sources of any other family leave source_port at 0.
        if (from.ss_family == AF_INET) {
            datagram.source_port = ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
        } else if (from.ss_family == AF_INET6) {
            datagram.source_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port);
        }
        // interface_index stays 0 when no packet-info message came; 0 names no interface, since
        // if_nametoindex returns 0 for none.
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                // Copied out with memcpy because CMSG_DATA need not be aligned for the struct.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                datagram.interface_index = static_cast<unsigned>(info.ipi_ifindex);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                datagram.interface_index = info.ipi6_ifindex;
            }
        }
        return datagram;
    }
}

}  // namespace quelt::mdns
