#pragma once
// Writes DNS messages: whole messages (a test responder's answers, the fuzz
// target's round trip) and multicast DNS queries, cut into packets that fit an
// Ethernet frame. Names are compressed against earlier names of the same packet.
// Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/expected.h"
#include "dns/message.h"

namespace quelt::dns {

// Payload that fits one Ethernet frame over IPv6 (1500 - 40 - 8 bytes of headers), rounded
// down: queries are cut at this size so that no packet needs fragmenting.
inline constexpr std::size_t kMaxQueryBytes = 1440;

// The message's wire form. Error: a text, when a name breaks the wire limits or a TXT string
// is longer than 255 bytes.
base::Expected<std::vector<std::uint8_t>, std::string> write_message(const Message& message);

// A query (id 0, no flags) asking `questions` with `known_answers` in the answer section, each
// with the TTL it is given (the remaining TTL of the cached record). When everything does not
// fit `max_bytes`, further packets follow and a packet that is followed by more known answers
// has the TC bit set. A question or answer that cannot be written (limits as above), or that
// does not fit an empty packet, is left out.
std::vector<std::vector<std::uint8_t>> write_queries(const std::vector<Question>& questions,
                                                     const std::vector<ResourceRecord>& known_answers,
                                                     std::size_t max_bytes = kMaxQueryBytes);

}  // namespace quelt::dns
