// libFuzzer entry for the DNS message codec, which reads packets from anyone on
// the local network. Built by the QUELT_FUZZ option of the CMake build (clang,
// with AddressSanitizer and UndefinedBehaviorSanitizer) from the dns library's
// sources alone.
//
// Input: a DNS message. A message that reads must write back to bytes that read
// as the same message, and every name's text must be valid UTF-8. Queries built
// from its questions and records must read back and stay within the size cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/utf8.h"
#include "dns/message_reader.h"
#include "dns/message_writer.h"

namespace {

using namespace quelt::dns;

void check(bool condition) {
    if (!condition) std::abort();
}

void check_names(const Message& message) {
    for (const Question& question : message.questions) check(quelt::base::is_valid_utf8(question.name.text()));
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const ResourceRecord& record : *section) {
            check(quelt::base::is_valid_utf8(record.name.text()));
            if (const auto* ptr = std::get_if<PtrData>(&record.data)) check(quelt::base::is_valid_utf8(ptr->target.text()));
            if (const auto* srv = std::get_if<SrvData>(&record.data)) check(quelt::base::is_valid_utf8(srv->target.text()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = read_message(std::span(data, size));
    if (!read.has_value()) {
        check(read.error().offset <= size);
        return 0;
    }
    const Message& message = read.value();
    check_names(message);

    auto written = write_message(message);
    check(written.has_value());
    auto again = read_message(written.value());
    check(again.has_value() && again.value() == message);

    std::vector<ResourceRecord> records = message.answers;
    records.insert(records.end(), message.additionals.begin(), message.additionals.end());
    const auto packets = write_queries(message.questions, records, 512);
    std::size_t questions = 0, answers = 0;
    for (const auto& packet : packets) {
        check(packet.size() <= 512);
        auto query = read_message(packet);
        check(query.has_value());
        questions += query.value().questions.size();
        answers += query.value().answers.size();
    }
    check(questions <= message.questions.size() && answers <= records.size());
    return 0;
}
