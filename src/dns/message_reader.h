#pragma once
// Reads a DNS message from bytes that came from anyone on the network. Every
// read is bounded by the message: names are at most 255 bytes with labels of at
// most 63, compression pointers lead only backwards (each one before every byte
// of the name read so far) and at most kMaxPointerHops times, RDLENGTH must fit
// the message and the record's type, and the section counts must fit the
// message size before anything is reserved. A malformed message is an error
// value; the reader never throws for bad input and never reads outside `bytes`.
// Pure function, any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/expected.h"
#include "dns/message.h"

namespace quelt::dns {

inline constexpr int kMaxPointerHops = 32;

enum class ReadErrorKind {
    Truncated,         // a field or RDATA goes past the end of the message
    CountsTooLarge,    // the header's counts cannot fit the message
    LabelTooLong,      // a label over 63 bytes, or a reserved label type
    NameTooLong,       // a name over 255 bytes
    BadPointer,        // a compression pointer that does not lead backwards, or too many
    BadRecordLength,   // RDLENGTH wrong for the record type, or RDATA not filled exactly
};

struct ReadError {
    ReadErrorKind kind;
    std::size_t offset;  // where in the message the fault was found

    std::string to_string() const;
};

base::Expected<Message, ReadError> read_message(std::span<const std::uint8_t> bytes);

}  // namespace quelt::dns
