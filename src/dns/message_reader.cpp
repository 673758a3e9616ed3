/*
 * Parses a DNS message in one forward pass. read_message builds a Reader over the span, and
 * message() decodes the header, checks the section counts against the bytes left, then reads the
 * questions and the three record sections, each read returning the position after it. Names go
 * through read_name, which follows compression pointers and caps sizes; records go through
 * read_record, which decodes the five kept types and skips others by RDLENGTH. Every failure is a
 * ReadError with a kind and the byte offset where it was found.
 */
#include "dns/message_reader.h"

#include <optional>
#include <utility>

namespace quelt::dns {

std::string ReadError::to_string() const {
    std::string what;
    switch (kind) {
        case ReadErrorKind::Truncated: what = "truncated"; break;
        case ReadErrorKind::CountsTooLarge: what = "section counts too large for the message"; break;
        case ReadErrorKind::LabelTooLong: what = "bad label"; break;
        case ReadErrorKind::NameTooLong: what = "name longer than 255 bytes"; break;
        case ReadErrorKind::BadPointer: what = "bad compression pointer"; break;
        case ReadErrorKind::BadRecordLength: what = "record data length does not fit its type"; break;
    }
    return what + " at byte " + std::to_string(offset);
}

namespace {

// Smallest wire sizes, used to check the counts before reserving anything:
// a question is a root name and two 16-bit fields; a record adds TTL and RDLENGTH.
constexpr std::size_t kMinQuestionBytes = 1 + 4;
// A record's smallest form is a root name byte plus type, class, TTL and RDLENGTH (2 + 2 + 4 + 2).
constexpr std::size_t kMinRecordBytes = 1 + 10;
constexpr std::size_t kHeaderBytes = 12;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    base::Expected<Message, ReadError> message() {
        // Fewer than 12 bytes cannot hold the fixed header; the offset reported is the input size.
        if (bytes_.size() < kHeaderBytes) return fail(ReadErrorKind::Truncated, bytes_.size());
        Message message;
        // Flags word: QR is bit 15, opcode bits 11 to 14, AA, TC, RD and RA bits 10 down to 7,
        // rcode the low four bits.
        const std::uint16_t flags = u16(2);
        message.header.id = u16(0);
        message.header.response = (flags & 0x8000) != 0;
        message.header.opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
        message.header.authoritative = (flags & 0x0400) != 0;
        message.header.truncated = (flags & 0x0200) != 0;
        message.header.recursion_desired = (flags & 0x0100) != 0;
        message.header.recursion_available = (flags & 0x0080) != 0;
        message.header.rcode = static_cast<std::uint8_t>(flags & 0x0F);
        const std::size_t questions = u16(4), answers = u16(6), authorities = u16(8), additionals = u16(10);
        // A lower bound on the bytes the sections need, so a forged header cannot make the reserve
        // calls below allocate much. Example: 1 question and 2 answers need at least 5 + 2 * 11 =
        // 27 bytes after the header; a 30-byte packet has 18 left and fails with CountsTooLarge.
        const std::size_t least = questions * kMinQuestionBytes + (answers + authorities + additionals) * kMinRecordBytes;
        if (least > bytes_.size() - kHeaderBytes) return fail(ReadErrorKind::CountsTooLarge, 4);

        std::size_t pos = kHeaderBytes;
        message.questions.reserve(questions);
        for (std::size_t i = 0; i < questions; ++i) {
            auto name = read_name(pos, bytes_.size());
            if (!name) return base::unexpected(name.error());
            pos = name->second;
            if (bytes_.size() - pos < 4) return fail(ReadErrorKind::Truncated, pos);
            const std::uint16_t qclass = u16(pos + 2);
            // The top class bit is the QU bit, so the stored class keeps the low 15 bits; question
            // types are not filtered, so ANY or an unknown type comes through as its number.
            message.questions.push_back(Question{std::move(name->first), static_cast<RecordType>(u16(pos)),
                                                 static_cast<std::uint16_t>(qclass & 0x7FFF), (qclass & 0x8000) != 0});
            pos += 4;
        }
        // Answers, authorities and additionals are read in wire order, each section continuing
        // where the previous one ended.
        for (auto [count, section] : {std::pair{answers, &message.answers}, std::pair{authorities, &message.authorities},
                                      std::pair{additionals, &message.additionals}}) {
            section->reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                auto record = read_record(pos);
                if (!record) return base::unexpected(record.error());
                // A skipped type still moves pos past its RDATA but adds nothing, so a section can
                // hold fewer records than its count.
                if (record->first) section->push_back(std::move(*record->first));
                pos = record->second;
            }
        }
        return message;
    }

private:
    static base::Unexpected<ReadError> fail(ReadErrorKind kind, std::size_t offset) {
        return base::unexpected(ReadError{kind, offset});
    }

    std::uint16_t u16(std::size_t pos) const {
        return static_cast<std::uint16_t>((bytes_[pos] << 8) | bytes_[pos + 1]);
    }
    std::uint32_t u32(std::size_t pos) const {
        return (static_cast<std::uint32_t>(u16(pos)) << 16) | u16(pos + 2);
    }

    // The name at `pos`, whose uncompressed bytes must end before `end`; gives the name and
    // the position just after it (after its first pointer, if any).
    base::Expected<std::pair<Name, std::size_t>, ReadError> read_name(std::size_t pos, std::size_t end) const {
        // Counts the uncompressed size as labels are added, starting with the terminating zero
        // byte.
        std::vector<std::string> labels;
        std::size_t wire = 1;  // the final zero
        std::size_t cursor = pos;
        std::size_t lowest = pos;  // every pointer must lead before all bytes read so far
        // Set at the first pointer or the terminating zero, whichever comes first; later jumps do
        // not move it, so the caller resumes right after the name as written here.
        std::optional<std::size_t> after;
        int hops = 0;
        for (;;) {
            if (cursor >= end) return fail(ReadErrorKind::Truncated, cursor);
            const std::uint8_t length = bytes_[cursor];
            if (length == 0) {
                if (!after) after = cursor + 1;
                break;
            }
            if ((length & 0xC0) == 0xC0) {
                if (cursor + 1 >= end) return fail(ReadErrorKind::Truncated, cursor);
                // A pointer is two bytes, the top bits 11 and then a 14-bit offset: bytes C0 0C
                // give target 12, the first byte after the header.
                const std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | bytes_[cursor + 1];
                if (!after) after = cursor + 2;
                // Because targets must strictly decrease, a pointer loop cannot occur; the hop cap
                // also bounds the work on long chains.
                if (++hops > kMaxPointerHops || target >= lowest) return fail(ReadErrorKind::BadPointer, cursor);
                lowest = target;
                cursor = target;
                end = bytes_.size();  // earlier parts of the message are all fair targets
                continue;
            }
            if ((length & 0xC0) != 0) return fail(ReadErrorKind::LabelTooLong, cursor);  // reserved label types
            // The length byte and all its label bytes must lie before end: a 5-byte label at
            // cursor 20 needs end of at least 26.
            if (length >= end - cursor) return fail(ReadErrorKind::Truncated, cursor);
            wire += 1 + length;
            // Example: 127 one-byte labels make 1 + 127 * 2 = 255 bytes, the limit; one more label
            // fails.
            if (wire > kMaxNameBytes) return fail(ReadErrorKind::NameTooLong, cursor);
            labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + cursor + 1), length);
            cursor += 1 + length;
        }
        return std::pair{Name(std::move(labels)), *after};
    }

    // A record, or nullopt for a type the codec skips; and the position after it.
    base::Expected<std::pair<std::optional<ResourceRecord>, std::size_t>, ReadError> read_record(std::size_t pos) const {
        auto name = read_name(pos, bytes_.size());
        if (!name) return base::unexpected(name.error());
        pos = name->second;
        if (bytes_.size() - pos < 10) return fail(ReadErrorKind::Truncated, pos);
        const std::uint16_t type = u16(pos);
        const std::uint16_t rrclass = u16(pos + 2);
        std::uint32_t ttl = u32(pos + 4);
        if (ttl & 0x80000000u) ttl = 0;  // a TTL with the top bit set counts as zero
        const std::size_t length = u16(pos + 8);
        const std::size_t start = pos + 10;
        // RDATA must end within the message; the error points at the RDLENGTH field.
        if (length > bytes_.size() - start) return fail(ReadErrorKind::Truncated, pos + 8);
        const std::size_t end = start + length;

        ResourceRecord record;
        record.name = std::move(name->first);
        record.rrclass = static_cast<std::uint16_t>(rrclass & 0x7FFF);
        record.cache_flush = (rrclass & 0x8000) != 0;
        record.ttl = ttl;
        // Length faults report the RDLENGTH field's offset, since that is the value that disagrees
        // with the data.
        const auto bad_length = [&] { return fail(ReadErrorKind::BadRecordLength, pos + 8); };
        switch (static_cast<RecordType>(type)) {
            case RecordType::A: {
                if (length != 4) return bad_length();
                AData data;
                std::copy(bytes_.begin() + start, bytes_.begin() + end, data.address.begin());
                record.data = data;
                break;
            }
            case RecordType::AAAA: {
                if (length != 16) return bad_length();
                AaaaData data;
                std::copy(bytes_.begin() + start, bytes_.begin() + end, data.address.begin());
                record.data = data;
                break;
            }
            case RecordType::PTR: {
                // The target's own bytes, up to its first pointer, must fill the RDATA exactly;
                // bytes left over give BadRecordLength.
                auto target = read_name(start, end);
                if (!target) return base::unexpected(target.error());
                if (target->second != end) return bad_length();
                record.data = PtrData{std::move(target->first)};
                break;
            }
            case RecordType::SRV: {
                // Priority, weight and port take six bytes and the target at least one, so RDATA
                // under seven bytes cannot hold an SRV.
                if (length < 7) return bad_length();
                auto target = read_name(start + 6, end);
                if (!target) return base::unexpected(target.error());
                if (target->second != end) return bad_length();
                record.data = SrvData{u16(start), u16(start + 2), u16(start + 4), std::move(target->first)};
                break;
            }
            case RecordType::TXT: {
                TxtData data;
                for (std::size_t at = start; at < end;) {
                    const std::size_t string_length = bytes_[at];
                    // Each character-string is a length byte plus that many bytes, all inside the
                    // RDATA: 03 'a' 'b' 'c' 00 gives "abc" and an empty string, and empty RDATA
                    // gives no strings.
                    if (string_length >= end - at) return bad_length();
                    data.strings.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), string_length);
                    at += 1 + string_length;
                }
                record.data = std::move(data);
                break;
            }
            default:
                // Other types are stepped over whole by RDLENGTH without reading their data.
                return std::pair{std::optional<ResourceRecord>{}, end};
        }
        return std::pair{std::optional<ResourceRecord>{std::move(record)}, end};
    }

    std::span<const std::uint8_t> bytes_;
};

}  // namespace

base::Expected<Message, ReadError> read_message(std::span<const std::uint8_t> bytes) {
    return Reader(bytes).message();
}

}  // namespace quelt::dns
