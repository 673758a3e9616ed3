#pragma once
// A DNS message as the codec reads and writes it (RFC 1035 4.1), with the two
// multicast DNS meanings of the top class bit (RFC 6762 5.4 and 10.2): the
// unicast-response bit of a question, the cache-flush bit of a record. Only
// the record types a service browser needs are kept (A, AAAA, PTR, SRV, TXT);
// the reader skips every other type. Plain values, no threading concerns.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "dns/name.h"

namespace quelt::dns {

enum class RecordType : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
inline constexpr std::uint16_t kClassIn = 1;

struct Header {
    std::uint16_t id = 0;
    bool response = false;       // QR
    std::uint8_t opcode = 0;     // 4 bits
    bool authoritative = false;  // AA
    bool truncated = false;      // TC: more known answers follow in further packets
    bool recursion_desired = false;
    bool recursion_available = false;
    std::uint8_t rcode = 0;  // 4 bits

    bool operator==(const Header&) const = default;
};

struct Question {
    Name name;
    RecordType type = RecordType::PTR;
    std::uint16_t qclass = kClassIn;
    bool unicast_response = false;  // QU

    bool operator==(const Question&) const = default;
};

struct AData {
    std::array<std::uint8_t, 4> address{};
    bool operator==(const AData&) const = default;
};
struct AaaaData {
    std::array<std::uint8_t, 16> address{};
    bool operator==(const AaaaData&) const = default;
};
struct PtrData {
    Name target;
    bool operator==(const PtrData&) const = default;
};
struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    Name target;
    bool operator==(const SrvData&) const = default;
};
struct TxtData {
    std::vector<std::string> strings;  // raw bytes of each character-string
    bool operator==(const TxtData&) const = default;
};

using RecordData = std::variant<AData, AaaaData, PtrData, SrvData, TxtData>;

struct ResourceRecord {
    Name name;
    std::uint16_t rrclass = kClassIn;
    bool cache_flush = false;
    std::uint32_t ttl = 0;  // seconds
    RecordData data;

    RecordType type() const noexcept;
    bool operator==(const ResourceRecord&) const = default;
};

struct Message {
    Header header;
    std::vector<Question> questions;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> authorities;
    std::vector<ResourceRecord> additionals;

    bool operator==(const Message&) const = default;
};

}  // namespace quelt::dns
