#pragma once
// The two multicast DNS sockets: IPv4 (224.0.0.251) and IPv6 (ff02::fb), port
// 5353. Both are opened with SO_REUSEADDR and SO_REUSEPORT so that a system
// responder or another browser on the host keeps working; both report the
// interface each datagram came in on (IP_PKTINFO / IPV6_RECVPKTINFO), which is
// the scope of a link-local address in it; multicast loop stays on so that a
// responder on this host is heard. Non-blocking; owned by one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/expected.h"

namespace quelt::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;

enum class IpFamily { V4, V6 };

struct Datagram {
    std::size_t size = 0;      // bytes received into the buffer
    bool truncated = false;    // the datagram was larger than the buffer
    unsigned interface_index = 0;
    std::uint16_t source_port = 0;
};

class MulticastSocket {
public:
    // An open socket bound to port 5353 of `family`. Error: a text with the system's reason.
    static base::Expected<MulticastSocket, std::string> open(IpFamily family);

    MulticastSocket(MulticastSocket&& other) noexcept;
    MulticastSocket& operator=(MulticastSocket&& other) noexcept;
    ~MulticastSocket();

    int fd() const noexcept { return fd_; }
    IpFamily family() const noexcept { return family_; }

    // Joins the mDNS group on the interface. Error: the system's reason.
    base::Expected<void, std::string> join(unsigned interface_index);
    void leave(unsigned interface_index) noexcept;
    // Sends to the mDNS group out of the interface. Error: the system's reason.
    base::Expected<void, std::string> send(std::span<const std::uint8_t> packet, unsigned interface_index);
    // The next datagram, or nullopt when none is waiting.
    std::optional<Datagram> receive(std::span<std::uint8_t> buffer);

private:
    MulticastSocket(int fd, IpFamily family) : fd_(fd), family_(family) {}

    int fd_ = -1;
    IpFamily family_ = IpFamily::V4;
};

}  // namespace quelt::mdns
