/*
 * Encodes DNS messages with PacketWriter, which appends to one buffer that starts with 12 zero
 * bytes for the header and fills that header last, in finish(), once the counts are known. Names
 * are compressed by remembering where every suffix was written. write_message fails on the first
 * item that breaks a limit; write_queries uses mark and rollback to take back an item that
 * overflows, sends the packet so far and retries the item in a new one.
 */
#include "dns/message_writer.h"

#include <utility>

namespace quelt::dns {

namespace {

constexpr std::size_t kWriterHeaderBytes = 12;
// Pointers carry a 14-bit offset, so only suffixes starting at or below 0x3FFF can be pointed to.
constexpr std::size_t kMaxPointerOffset = 0x3FFF;

// One packet being written, with the names written so far for compression. A mark
// taken before an item lets a writer take the item back when it does not fit.
class PacketWriter {
public:
    // Rolling back both the size and the name count also forgets suffixes the taken-back item
    // recorded, so no later pointer leads into removed bytes.
    struct Mark {
        std::size_t size;
        std::size_t names;
    };

    PacketWriter() : out_(kWriterHeaderBytes, 0) {}

    Mark mark() const { return {out_.size(), names_.size()}; }
    void rollback(Mark mark) {
        out_.resize(mark.size);
        names_.resize(mark.names);
    }
    std::size_t size() const { return out_.size(); }

    bool question(const Question& question) {
        if (!name(question.name)) return false;
        u16(static_cast<std::uint16_t>(question.type));
        // Sets the QU bit as the class's top bit, the reverse of what the reader strips.
        u16(static_cast<std::uint16_t>((question.qclass & 0x7FFF) | (question.unicast_response ? 0x8000 : 0)));
        return true;
    }

    bool record(const ResourceRecord& record) {
        if (!name(record.name)) return false;
        u16(static_cast<std::uint16_t>(record.type()));
        u16(static_cast<std::uint16_t>((record.rrclass & 0x7FFF) | (record.cache_flush ? 0x8000 : 0)));
        u32(record.ttl);
        // RDLENGTH is written as zero and patched once the RDATA is out, since names inside it may
        // compress to any size.
        const std::size_t length_at = out_.size();
        u16(0);
        const bool written = std::visit([this](const auto& data) { return rdata(data); }, record.data);
        if (!written) return false;
        const std::size_t length = out_.size() - length_at - 2;
        if (length > 0xFFFF) return false;
        out_[length_at] = static_cast<std::uint8_t>(length >> 8);
        out_[length_at + 1] = static_cast<std::uint8_t>(length);
        return true;
    }

    // Rvalue-qualified because it moves the buffer out; the writer is only reused by assigning a
    // new one, as write_queries does.
    std::vector<std::uint8_t> finish(const Header& header, std::size_t questions, std::size_t answers,
                                     std::size_t authorities, std::size_t additionals) && {
        const std::uint16_t flags = static_cast<std::uint16_t>(
            (header.response ? 0x8000 : 0) | ((header.opcode & 0x0F) << 11) | (header.authoritative ? 0x0400 : 0) |
            (header.truncated ? 0x0200 : 0) | (header.recursion_desired ? 0x0100 : 0) |
            (header.recursion_available ? 0x0080 : 0) | (header.rcode & 0x0F));
        const std::uint16_t fields[] = {header.id,
                                        flags,
                                        static_cast<std::uint16_t>(questions),
                                        static_cast<std::uint16_t>(answers),
                                        static_cast<std::uint16_t>(authorities),
                                        static_cast<std::uint16_t>(additionals)};
        for (std::size_t i = 0; i < 6; ++i) {
            out_[2 * i] = static_cast<std::uint8_t>(fields[i] >> 8);
            out_[2 * i + 1] = static_cast<std::uint8_t>(fields[i]);
        }
        return std::move(out_);
    }

private:
    void u16(std::uint16_t value) {
        out_.push_back(static_cast<std::uint8_t>(value >> 8));
        out_.push_back(static_cast<std::uint8_t>(value));
    }
    void u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value >> 16));
        u16(static_cast<std::uint16_t>(value));
    }

    bool name(const Name& name) {
        // Refuses names the wire cannot carry: over 255 bytes, or a label that is empty or too
        // long for a length byte.
        if (name.wire_size() > kMaxNameBytes) return false;
        const std::vector<std::string>& labels = name.labels();
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (labels[i].empty() || labels[i].size() > kMaxLabelBytes) return false;
        }
        // Tries each suffix from the longest: writing a.b.local. after b.local. sat at offset 12
        // emits label a, then pointer C0 0C instead of repeating b.local.
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // Matching on key() lets names that differ only in ASCII case share a pointer.
            const std::string suffix = Name(std::vector<std::string>(labels.begin() + i, labels.end())).key();
            for (const auto& [written, offset] : names_) {
                if (written == suffix) {
                    u16(static_cast<std::uint16_t>(0xC000 | offset));
                    return true;
                }
            }
            // Each label written is remembered at the offset of its length byte, as the start of
            // that suffix.
            if (out_.size() <= kMaxPointerOffset) names_.emplace_back(suffix, out_.size());
            out_.push_back(static_cast<std::uint8_t>(labels[i].size()));
            out_.insert(out_.end(), labels[i].begin(), labels[i].end());
        }
        out_.push_back(0);
        return true;
    }

    bool rdata(const AData& data) {
        out_.insert(out_.end(), data.address.begin(), data.address.end());
        return true;
    }
    bool rdata(const AaaaData& data) {
        out_.insert(out_.end(), data.address.begin(), data.address.end());
        return true;
    }
    bool rdata(const PtrData& data) { return name(data.target); }
    bool rdata(const SrvData& data) {
        u16(data.priority);
        u16(data.weight);
        u16(data.port);
        return name(data.target);
    }
    bool rdata(const TxtData& data) {
        for (const std::string& text : data.strings) {
            // A character-string has a one-byte length, so longer text makes the whole record
            // unwritable.
            if (text.size() > 0xFF) return false;
            out_.push_back(static_cast<std::uint8_t>(text.size()));
            out_.insert(out_.end(), text.begin(), text.end());
        }
        return true;
    }

    std::vector<std::uint8_t> out_;
    std::vector<std::pair<std::string, std::size_t>> names_;  // lowered suffix, offset
};

}  // namespace

base::Expected<std::vector<std::uint8_t>, std::string> write_message(const Message& message) {
    PacketWriter writer;
    for (const Question& question : message.questions) {
        if (!writer.question(question)) return base::unexpected("cannot write the question for " + question.name.text());
    }
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const ResourceRecord& record : *section) {
            if (!writer.record(record)) return base::unexpected("cannot write the record of " + record.name.text());
        }
    }
    // Checked just before the counts are narrowed into the 16-bit header fields.
    if (message.questions.size() > 0xFFFF || message.answers.size() > 0xFFFF || message.authorities.size() > 0xFFFF ||
        message.additionals.size() > 0xFFFF) {
        return base::unexpected(std::string("too many entries in a section"));
    }
    return std::move(writer).finish(message.header, message.questions.size(), message.answers.size(),
                                    message.authorities.size(), message.additionals.size());
}

std::vector<std::vector<std::uint8_t>> write_queries(const std::vector<Question>& questions,
                                                     const std::vector<ResourceRecord>& known_answers,
                                                     std::size_t max_bytes) {
    std::vector<std::vector<std::uint8_t>> packets;
    PacketWriter writer;
    std::size_t question_count = 0, answer_count = 0;
    // Closes the current packet with its counts and starts a fresh writer; TC is set when the item
    // that overflowed was a known answer, so more answers follow.
    const auto flush = [&](bool more_answers_follow) {
        Header header;
        header.truncated = more_answers_follow;
        packets.push_back(std::move(writer).finish(header, question_count, answer_count, 0, 0));
        writer = PacketWriter();
        question_count = answer_count = 0;
    };
    // Writes one item; when it overflows a non-empty packet, that packet goes out and the
    // item is tried again in a fresh one. False: the item cannot be written at all.
    const auto add = [&](auto&& write_item, std::size_t& count, bool is_answer) {
        // At most two tries: in the current packet, then in an empty one after a flush.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const PacketWriter::Mark mark = writer.mark();
            const bool written = write_item();
            if (written && writer.size() <= max_bytes) {
                ++count;
                return;
            }
            writer.rollback(mark);
            // An item that breaks a wire limit, or overflows an empty packet, is dropped without a
            // flush. Example: max_bytes 100, an 80-byte packet and an answer needing 30 bytes: the
            // packet goes out with TC and the answer is retried after a fresh 12-byte header.
            if (!written || question_count + answer_count == 0) return;  // unwritable, or too big alone
            flush(is_answer);
        }
    };
    for (const Question& question : questions) {
        add([&] { return writer.question(question); }, question_count, false);
    }
    for (const ResourceRecord& answer : known_answers) {
        add([&] { return writer.record(answer); }, answer_count, true);
    }
    // The last packet goes out without TC; when nothing was written no packet is made, so empty
    // inputs give an empty list.
    if (question_count + answer_count > 0) flush(false);
    return packets;
}

}  // namespace quelt::dns
