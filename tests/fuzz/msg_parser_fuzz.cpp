// libFuzzer entry for the receive path: the frame parser, the envelope decoder
// and the JSON renderer behind them. Built by the QUELT_FUZZ option of the CMake
// build (clang, with AddressSanitizer and UndefinedBehaviorSanitizer) from the
// protocol's sources alone; the test script runs it on a corpus of real frames
// (tests/fuzz/make_corpus.py).
//
// Input: the first byte picks the check, the rest is its data.
//   0-3  decode the rest as AppBle, BleApp, AppMain or MainApp; a decoded value
//        must re-encode to bytes that decode to the same encoding and the same
//        JSON, and both JSON forms must be one complete JSON value.
//   4-   feed the rest to one Quelt parser whole and to another in chunks whose
//        sizes come from the data: both must publish the same messages. Then
//        feed it to parsers of families with other frame formats.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "../cpp/json_tree.h"
#include "generated/quelt_proto.h"
#include "proto/msg_parser.h"
#include "proto/wire_codec.h"

// The signal pipeline is not part of this target: no message sink is
// installed, so messages go only to the broadcast.

namespace {

namespace qp = quelt::generated::quelt_proto;
using quelt::proto::JsonForm;
using quelt::proto::MessageParser;
using quelt::proto::MsgType;

void check(bool condition) {
    if (!condition) std::abort();
}

template <class Envelope>
void check_envelope(std::span<const std::uint8_t> data) {
    auto decoded = quelt::proto::decode<Envelope>(data);
    if (!decoded.has_value()) {
        check(!decoded.error().description.empty());
        return;
    }
    const std::vector<std::uint8_t> once = quelt::proto::encode(decoded.value());
    auto again = quelt::proto::decode<Envelope>(once);
    check(again.has_value() && quelt::proto::encode(again.value()) == once);
    for (JsonForm form : {JsonForm::Full, JsonForm::Log}) {
        auto json = decoded.value().to_json(form);
        check(json.has_value() && quelt::test::parse_json(*json).has_value());
        check(again.value().to_json(form).value() == *json);
    }
}

std::vector<quelt::proto::ProtoMessage> drain(quelt::proto::MessageReceiver& rx) {
    std::vector<quelt::proto::ProtoMessage> out;
    for (auto got = rx.try_recv(); got.has_value(); got = rx.try_recv()) out.push_back(got.value().message);
    return out;
}

void feed_in_chunks(MessageParser& parser, std::span<const std::uint8_t> data) {
    std::size_t at = 0;
    std::size_t step = 1;
    while (at < data.size()) {
        const std::size_t n = std::min(step, data.size() - at);
        parser.receive_data(data.subspan(at, n));
        at += n;
        step = 1 + data[at - 1] % 64;
    }
}

// Parsers live across inputs, so that frames may span them; never destroyed.
struct Parsers {
    MessageParser whole{"fuzz", MsgType::Quelt};
    MessageParser chunked{"fuzz", MsgType::Quelt};
    quelt::proto::MessageReceiver whole_rx = whole.subscribe();
    quelt::proto::MessageReceiver chunked_rx = chunked.subscribe();
    std::vector<MessageParser> others{MessageParser("fuzz", MsgType::Korvani), MessageParser("fuzz", MsgType::Bexor),
                                      MessageParser("fuzz", MsgType::Yelmo), MessageParser("fuzz", MsgType::Quasset),
                                      MessageParser("fuzz", MsgType::Ulk)};
};

void check_parsers(std::span<const std::uint8_t> data) {
    static Parsers& parsers = *new Parsers();
    parsers.whole.receive_data(data);
    feed_in_chunks(parsers.chunked, data);
    check(drain(parsers.whole_rx) == drain(parsers.chunked_rx));
    for (MessageParser& parser : parsers.others) feed_in_chunks(parser, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> data(bytes + 1, size - 1);
    switch (bytes[0]) {
        case 0: check_envelope<qp::AppBle>(data); break;
        case 1: check_envelope<qp::BleApp>(data); break;
        case 2: check_envelope<qp::AppMain>(data); break;
        case 3: check_envelope<qp::MainApp>(data); break;
        default: check_parsers(data);
    }
    return 0;
}
