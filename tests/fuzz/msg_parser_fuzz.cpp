// libFuzzer entry for the receive path: the frame parser and the envelope
// decoder, with the JSON renderer behind them. Not part of the CMake build; with
// clang, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DASIO_STANDALONE \
//     -Isrc -I. tests/fuzz/msg_parser_fuzz.cpp $(ls src/proto/*.cpp src/proto/quelt/*.cpp \
//     generated/*.cpp src/log/log.cpp src/quelt/message_handler_stub.cpp) -lfmt -o msg_parser_fuzz
//
// Input: the first byte picks the check, the rest is its data.
//   0-3  decode the rest as AppBle, BleApp, AppMain or MainApp; a decoded value
//        must survive encode/decode unchanged in its encoding, and both JSON
//        forms must render (or fail only for an unnamed enumeration number).
//   4-   feed the rest to a Quelt parser in chunks whose sizes come from the
//        data, then to a Korvani and a Bexor parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "generated/quelt_proto.h"
#include "proto/msg_parser.h"
#include "proto/wire_codec.h"

namespace {

namespace qp = quelt::generated::quelt_proto;

template <class Envelope>
void check_envelope(std::span<const std::uint8_t> data) {
    auto decoded = quelt::proto::decode<Envelope>(data);
    if (!decoded.has_value()) {
        if (decoded.error().description.empty()) std::abort();
        return;
    }
    const std::vector<std::uint8_t> once = quelt::proto::encode(decoded.value());
    auto again = quelt::proto::decode<Envelope>(once);
    if (!again.has_value() || quelt::proto::encode(again.value()) != once) std::abort();
    (void)decoded.value().to_json(quelt::proto::JsonForm::Full);
    (void)decoded.value().to_json(quelt::proto::JsonForm::Log);
}

void feed(quelt::proto::MessageParser& parser, std::span<const std::uint8_t> data) {
    std::size_t at = 0;
    std::size_t step = 1;
    while (at < data.size()) {
        const std::size_t n = std::min(step, data.size() - at);
        parser.receive_data(data.subspan(at, n));
        at += n;
        step = 1 + data[at - 1] % 64;
    }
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
        default: {
            static auto& quelt_parser = *new quelt::proto::MessageParser("fuzz", quelt::proto::MsgType::Quelt);
            static auto& korvani = *new quelt::proto::MessageParser("fuzz", quelt::proto::MsgType::Korvani);
            static auto& bexor = *new quelt::proto::MessageParser("fuzz", quelt::proto::MsgType::Bexor);
            feed(quelt_parser, data);
            feed(korvani, data);
            feed(bexor, data);
        }
    }
    return 0;
}
