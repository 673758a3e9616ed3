// The DNS codec against crafted packets: what a well-formed mDNS answer reads as,
// and that every kind of malformed packet comes back as an error value (these
// bytes come from anyone on the network).
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dns/message_reader.h"
#include "dns/message_writer.h"

namespace quelt::dns {
namespace {

// Builds packets byte by byte.
struct PacketBytes {
    // The packet so far; every method appends big-endian, as the DNS wire format wants.
    std::vector<std::uint8_t> data;

    // Keeps only the low 8 bits, so u16 can pass its whole value for the low byte.
    PacketBytes& u8(unsigned value) {
        data.push_back(static_cast<std::uint8_t>(value));
        return *this;
    }
    // Big-endian: 0x8001 is written as 0x80, then 0x01.
    PacketBytes& u16(unsigned value) { return u8(value >> 8).u8(value); }
    PacketBytes& u32(std::uint32_t value) { return u16(value >> 16).u16(value & 0xFFFF); }
    PacketBytes& label(std::string_view text) {
        // The length byte is not checked. Texts over 63 bytes would write a byte the reader takes
        // for a pointer or reserved type, so the tests here pass at most 63 bytes.
        u8(static_cast<unsigned>(text.size()));
        data.insert(data.end(), text.begin(), text.end());
        return *this;
    }
    PacketBytes& name(std::initializer_list<std::string_view> labels) {
        for (std::string_view l : labels) label(l);
        return u8(0);
    }
    // The top two bits set mark a compression pointer, and the offset fills the low 14 bits, so it
    // must stay below 0x4000.
    PacketBytes& pointer(unsigned offset) { return u16(0xC000 | offset); }
    // A response header with these counts.
    PacketBytes& header(unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0, unsigned flags = 0x8400) {
        // ID 0, then the flags, then the four section counts: 12 bytes in all, so the first name
        // starts at offset 12. The default 0x8400 sets the response and authoritative-answer bits.
        return u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    // TYPE, CLASS, TTL and RDLENGTH of a record whose name was just written.
    PacketBytes& fixed(unsigned type, unsigned rdlength, std::uint32_t ttl = 120, unsigned rrclass = 1) {
        // The record's name must already be written. rdlength is only declared here and is not
        // checked against the data that follows, which lets the malformed cases lie about it.
        return u16(type).u16(rrclass).u32(ttl).u16(rdlength);
    }
    std::size_t size() const { return data.size(); }
};

// .value() throws on text that is not a valid name, so only valid names may be passed.
Name name_of(std::string_view text) { return Name::from_text(text).value(); }

TEST(DnsMessage, ReadsAWellFormedServiceAnswerWithCompressedNames) {
    PacketBytes b;
    // One question, one answer, no authority records, and four additionals: SRV, TXT, A and AAAA.
    b.header(1, 1, 0, 4);
    // Question at 12: _halvern-eeg._tcp.local PTR, QU bit set.
    b.name({"_halvern-eeg", "_tcp", "local"}).u16(12).u16(0x8001);
    const unsigned type_at = 12;
    // Answer: PTR -> "Headset 1" + pointer to the type.
    b.pointer(type_at).fixed(12, 1 + 9 + 2);
    // Offset of the instance label, which the SRV and TXT names point back to.
    const unsigned instance_at = static_cast<unsigned>(b.size());
    b.label("Headset 1").pointer(type_at);
    // SRV with cache flush, target "headset-1.local".
    b.pointer(instance_at).fixed(33, 6 + 10 + 2, 120, 0x8001).u16(0).u16(0).u16(7000);
    const unsigned host_at = static_cast<unsigned>(b.size());
    // type_at + 1 + 12 + 1 + 4 = 30 is the "local" label inside the question name: it skips
    // "_halvern-eeg" (1 + 12) and "_tcp" (1 + 4).
    b.label("headset-1").pointer(type_at + 1 + 12 + 1 + 4);
    // TXT: "sn=A1", "model", "" (an empty string is skipped by nobody here: kept raw).
    b.pointer(instance_at).fixed(16, 6 + 6 + 1, 4500).label("sn=A1").label("model").label("");
    // A and AAAA of the host; the AAAA's TTL has its top bit set, which counts as zero.
    b.pointer(host_at).fixed(1, 4).u8(192).u8(168).u8(1).u8(20);
    // TTL 0x80000001 has bit 31 set, and the test expects it to be read as 0.
    b.pointer(host_at).fixed(28, 16, 0x80000001u);
    // The 16 address bytes FE 80, then zeros, then a final 01.
    for (int i = 0; i < 16; ++i) b.u8(i == 0 ? 0xFE : (i == 1 ? 0x80 : (i == 15 ? 1 : 0)));

    auto read = read_message(b.data);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    const Message& m = *read;
    EXPECT_TRUE(m.header.response);
    EXPECT_TRUE(m.header.authoritative);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name.text(), "_halvern-eeg._tcp.local.");
    EXPECT_EQ(m.questions[0].type, RecordType::PTR);
    EXPECT_TRUE(m.questions[0].unicast_response);
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(std::get<PtrData>(m.answers[0].data).target.text(), "Headset 1._halvern-eeg._tcp.local.");
    ASSERT_EQ(m.additionals.size(), 4u);
    const ResourceRecord& srv = m.additionals[0];
    EXPECT_TRUE(srv.cache_flush);
    EXPECT_EQ(srv.rrclass, kClassIn);
    EXPECT_EQ(std::get<SrvData>(srv.data).port, 7000);
    EXPECT_EQ(std::get<SrvData>(srv.data).target.text(), "headset-1.local.");
    EXPECT_EQ(std::get<TxtData>(m.additionals[1].data).strings, (std::vector<std::string>{"sn=A1", "model", ""}));
    EXPECT_EQ(m.additionals[1].ttl, 4500u);
    EXPECT_EQ(std::get<AData>(m.additionals[2].data).address, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_EQ(m.additionals[3].type(), RecordType::AAAA);
    EXPECT_EQ(m.additionals[3].ttl, 0u);

    // Written again (compressed its own way) it reads back the same.
    auto written = write_message(m);
    ASSERT_TRUE(written.has_value());
    auto again = read_message(*written);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, m);
}

// Types 47 and 99 are not decoded. The reader must step over their RDLENGTH bytes (5 and 0) to
// reach the A record between them.
TEST(DnsMessage, SkipsRecordsOfOtherTypesByTheirLength) {
    PacketBytes b;
    b.header(0, 3);
    b.name({"x", "local"}).fixed(47, 5).u8(0).u8(1).u8(2).u8(3).u8(4);  // NSEC: skipped
    b.name({"x", "local"}).fixed(1, 4).u32(0x0A000001);
    b.name({"x", "local"}).fixed(99, 0);  // SPF, empty: skipped
    auto read = read_message(b.data);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_EQ(read->answers.size(), 1u);
    EXPECT_EQ(read->answers[0].type(), RecordType::A);
}

TEST(DnsMessage, NamesAreDecodedLossilyAndComparedWithoutAsciiCase) {
    PacketBytes b;
    b.header(0, 1);
    // A hand-made first label of 4 bytes ('H', 0xFF, 0xC3, 'i') that is not valid UTF-8, followed
    // by "LOCAL".
    b.u8(4).u8('H').u8(0xFF).u8(0xC3).u8('i').label("LOCAL").u8(0).fixed(1, 4).u32(1);
    auto read = read_message(b.data);
    ASSERT_TRUE(read.has_value());
    const Name& name = read->answers[0].name;
    EXPECT_EQ(name.text(), "H\xEF\xBF\xBD\xEF\xBF\xBDi.LOCAL.");  // 0xFF and a lone lead byte replaced
    EXPECT_EQ(name.labels()[0], std::string("H\xFF\xC3i"));     // raw bytes kept for writing back
    // Equality works on the raw labels with ASCII case folded, so "local" matches the "LOCAL" that
    // was read.
    EXPECT_EQ(Name(std::vector<std::string>{"H\xFF\xC3i", "local"}), name);
    EXPECT_FALSE(Name(std::vector<std::string>{"H\xFF\xC3I", "locals"}) == name);
    EXPECT_EQ(name_of("Headset-1.Local."), name_of("headset-1.local"));
    // key() is expected to agree for names that compare equal ignoring case.
    EXPECT_EQ(name_of("Headset-1.Local.").key(), name_of("headset-1.local").key());
    // A dot inside a label does not make it equal to two labels.
    EXPECT_NE(Name(std::vector<std::string>{"a.b", "local"}).key(), name_of("a.b.local").key());
}

// One crafted bad packet, with the error kind the reader must return for it.
struct MalformedCase {
    const char* what;
    PacketBytes packet;
    ReadErrorKind kind;
};

std::vector<MalformedCase> malformed_cases() {
    std::vector<MalformedCase> cases;
    const auto add = [&](const char* what, PacketBytes packet, ReadErrorKind kind) {
        cases.push_back({what, std::move(packet), kind});
    };
    // Only 6 of the 12 header bytes.
    add("short header", PacketBytes().u16(0).u16(0x8400).u16(0), ReadErrorKind::Truncated);
    // An answer count of 65535 with one record present. The expected kind is CountsTooLarge rather
    // than Truncated.
    add("counts larger than the message", PacketBytes().header(0, 0xFFFF).name({"a"}).fixed(1, 4).u32(1),
        ReadErrorKind::CountsTooLarge);
    // A label length of 10 with only 5 bytes after it.
    add("question name runs past the end", PacketBytes().header(1, 0).u8(10).u8('a').u8('b').u8('c').u8(0).u8(0),
        ReadErrorKind::Truncated);
    // A name followed by its type, but no class.
    add("question without its type and class", PacketBytes().header(1, 0).name({"abc"}).u16(12),
        ReadErrorKind::Truncated);
    // A pointer at offset 12 to offset 14, which lies after the pointer itself.
    add("pointer forwards", PacketBytes().header(1, 0).pointer(14).name({"a"}).u16(12).u16(1),
        ReadErrorKind::BadPointer);
    // A pointer at offset 12 that points to 12, its own position.
    add("pointer to itself", PacketBytes().header(1, 0).pointer(12).u16(12).u16(1).u8(0), ReadErrorKind::BadPointer);
    // "a" at 12 then a pointer back to 12: each hop goes backwards from where it is, but it
    // returns to a byte already read, which would loop for ever.
    add("pointer loop", PacketBytes().header(1, 0).label("a").pointer(12).u16(12).u16(1), ReadErrorKind::BadPointer);
    {
        // A chain of pointers, each to the one before: every hop leads backwards, but too many.
        // The chain sits in the data of a skipped record; the next record's name enters it at its end.
        const unsigned links = kMaxPointerHops + 2;
        PacketBytes b;
        // The first record has the root name (0), then type 99 with RDATA made of the name "a" (3
        // bytes) and links + 1 pointers of 2 bytes each.
        b.header(0, 2).u8(0).fixed(99, 3 + 2 * (links + 1));
        const unsigned first = static_cast<unsigned>(b.size());
        b.name({"a"}).pointer(first);
        // Each pointer points at the one just before it, and the first points at "a". The second
        // record's name enters at the chain's last entry, so reaching "a" takes more than
        // kMaxPointerHops hops.
        for (unsigned i = 0; i < links; ++i) b.pointer(first + 3 + 2 * i);
        b.pointer(first + 3 + 2 * links).fixed(1, 4).u32(1);
        add("too many pointer hops", b, ReadErrorKind::BadPointer);
    }
    // 0x41 has top bits 01, which make it neither a length nor a pointer; the reader reports it as
    // LabelTooLong.
    add("reserved label type", PacketBytes().header(1, 0).u8(0x41).u8('a').u8(0).u16(12).u16(1),
        ReadErrorKind::LabelTooLong);
    {
        PacketBytes b;
        b.header(1, 0);
        const std::string long_label(63, 'x');
        for (int i = 0; i < 5; ++i) b.label(long_label);  // 5 * 64 + 1 = 321 bytes
        b.u8(0).u16(12).u16(1);
        add("name over 255 bytes", b, ReadErrorKind::NameTooLong);
    }
    // RDLENGTH 40 with only 4 bytes of RDATA.
    add("RDLENGTH past the end", PacketBytes().header(0, 1).name({"a"}).fixed(1, 40).u32(1), ReadErrorKind::Truncated);
    // TYPE, CLASS and only 2 of the 4 TTL bytes, with no RDLENGTH: the 10 fixed bytes are cut
    // short.
    add("record without its fixed fields", PacketBytes().header(0, 1).name({"abcdef"}).u16(1).u16(1).u16(0),
        ReadErrorKind::Truncated);
    // An A record needs exactly 4 bytes of RDATA. 5 bytes declared and present gives
    // BadRecordLength, not Truncated.
    add("A of five bytes", PacketBytes().header(0, 1).name({"a"}).fixed(1, 5).u32(1).u8(0),
        ReadErrorKind::BadRecordLength);
    add("AAAA of four bytes", PacketBytes().header(0, 1).name({"a"}).fixed(28, 4).u32(1),
        ReadErrorKind::BadRecordLength);
    // SRV needs its 6 fixed bytes plus a target name, and six bytes leave no room for the name.
    add("SRV of six bytes", PacketBytes().header(0, 1).name({"a"}).fixed(33, 6).u16(0).u16(0).u16(1),
        ReadErrorKind::BadRecordLength);
    // RDLENGTH 8 covers the 6 fixed bytes and 2 of the 6 bytes of "host", so the name runs past
    // its RDATA: Truncated.
    add("SRV target past its RDATA",
        PacketBytes().header(0, 1).name({"a"}).fixed(33, 8).u16(0).u16(0).u16(1).name({"host"}),
        ReadErrorKind::Truncated);
    // The PTR name "b" takes 3 bytes but RDLENGTH says 5, and the leftover bytes give
    // BadRecordLength.
    add("PTR name shorter than RDLENGTH", PacketBytes().header(0, 1).name({"a"}).fixed(12, 5).name({"b"}).u16(0),
        ReadErrorKind::BadRecordLength);
    // "bcd" takes 5 bytes, more than the 2 declared: Truncated.
    add("PTR name longer than RDLENGTH", PacketBytes().header(0, 1).name({"a"}).fixed(12, 2).name({"bcd"}),
        ReadErrorKind::Truncated);
    // RDLENGTH 3 while the first string claims 5 bytes. A string overrunning its RDATA gives
    // BadRecordLength, whereas a name overrunning it gives Truncated.
    add("TXT string past its RDATA",
        PacketBytes().header(0, 1).name({"a"}).fixed(16, 3).u8(5).u8('a').u8('b').u8(0).u8(0).u8(0),
        ReadErrorKind::BadRecordLength);
    // The second A record has only 2 bytes of its 4-byte address.
    add("second record truncated",
        PacketBytes().header(0, 2).name({"a"}).fixed(1, 4).u32(1).name({"a"}).fixed(1, 4).u16(1),
        ReadErrorKind::Truncated);
    return cases;
}

TEST(DnsMessage, MalformedPacketsAreErrorValues) {
    for (const MalformedCase& c : malformed_cases()) {
        auto read = read_message(c.packet.data);
        ASSERT_FALSE(read.has_value()) << c.what;
        EXPECT_EQ(read.error().kind, c.kind) << c.what << ": " << read.error().to_string();
        // The reported error offset never points past the packet.
        EXPECT_LE(read.error().offset, c.packet.size()) << c.what;
        // Every prefix of a malformed or well-formed packet is read without harm too.
        for (std::size_t n = 0; n < c.packet.size(); ++n) {
            (void)read_message(std::span(c.packet.data.data(), n));
        }
    }
}

TEST(DnsMessage, QueriesCarryKnownAnswersAndSplitWithTheTruncatedBit) {
    const Name type = name_of("_halvern-eeg._tcp.local.");
    std::vector<ResourceRecord> known;
    // 40 PTR records with TTLs 4000 to 4039, each naming "Headset number i" under the service
    // type.
    for (int i = 0; i < 40; ++i) {
        Name instance(std::vector<std::string>{"Headset number " + std::to_string(i)});
        std::vector<std::string> labels = instance.labels();
        labels.insert(labels.end(), type.labels().begin(), type.labels().end());
        known.push_back(ResourceRecord{type, kClassIn, false, static_cast<std::uint32_t>(4000 + i),
                                       PtrData{Name(labels)}});
    }
    // A 64-byte label cannot go on the wire. It is expected to be left out, hence known.end() - 1
    // in the final comparison.
    known.push_back(ResourceRecord{Name(std::vector<std::string>{std::string(64, 'x')}), kClassIn, false, 1,
                                   AData{}});  // label too long: left out
    const std::vector<Question> questions{{type, RecordType::PTR, kClassIn, false}};

    // With no size argument, three records go into one query, which carries them as its answers.
    auto single = write_queries(questions, {known.begin(), known.begin() + 3});
    ASSERT_EQ(single.size(), 1u);
    auto one = read_message(single[0]);
    ASSERT_TRUE(one.has_value());
    EXPECT_FALSE(one->header.response);
    EXPECT_FALSE(one->header.truncated);
    EXPECT_FALSE(one->questions[0].unicast_response);
    EXPECT_EQ(one->answers, (std::vector<ResourceRecord>{known.begin(), known.begin() + 3}));

    // A limit of 300 bytes forces the known answers across several packets.
    auto packets = write_queries(questions, known, 300);
    ASSERT_GT(packets.size(), 2u);
    std::vector<ResourceRecord> answers;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_LE(packets[i].size(), 300u);
        auto read = read_message(packets[i]);
        ASSERT_TRUE(read.has_value());
        // Only the first packet carries the question. Every packet but the last sets the truncated
        // bit to say more known answers follow.
        EXPECT_EQ(read->questions.size(), i == 0 ? 1u : 0u);
        EXPECT_EQ(read->header.truncated, i + 1 < packets.size()) << i;
        answers.insert(answers.end(), read->answers.begin(), read->answers.end());
    }
    // The answers of all packets, joined in order, give back the 40 valid records.
    EXPECT_EQ(answers, (std::vector<ResourceRecord>{known.begin(), known.end() - 1}));
}

TEST(DnsMessage, NamesFromTextAreCheckedAgainstTheWireLimits) {
    EXPECT_EQ(name_of("_halvern-eeg._tcp.local").text(), "_halvern-eeg._tcp.local.");
    EXPECT_EQ(name_of(".").text(), ".");
    // is_child_of holds for exactly one label below the parent, compared without case; x.a.b.local
    // is two labels below b.local.
    EXPECT_TRUE(name_of("a.b.local").is_child_of(name_of("B.Local.")));
    EXPECT_FALSE(name_of("x.a.b.local").is_child_of(name_of("b.local")));
    // Rejected in turn: an empty inner label, a leading dot, a 64-byte label, and a run of dots
    // after "a.".
    for (std::string bad : {std::string("a..local"), std::string(".local"), std::string(64, 'x') + ".local",
                            std::string("a.") + std::string(300, '.')}) {
        EXPECT_FALSE(Name::from_text(bad).has_value()) << bad;
    }
    std::string long_name;
    for (int i = 0; i < 4; ++i) long_name += std::string(63, 'y') + ".";
    EXPECT_FALSE(Name::from_text(long_name).has_value());  // 4 * 64 + 1 = 257 bytes
    // write_message refuses a question whose name is a single empty label.
    EXPECT_FALSE(write_message(Message{{}, {{Name(std::vector<std::string>{""}), RecordType::A, kClassIn, false}}, {}, {}, {}})
                     .has_value());
}

}  // namespace
}  // namespace quelt::dns
