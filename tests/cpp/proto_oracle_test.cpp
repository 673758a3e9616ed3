// Cross-checks the codec and the JSON renderer against reference vectors made
// by the protobuf package from tests/proto/quelt_test.proto
// (tests/proto/gen_oracle_vectors.py writes proto_oracle_vectors.inc).
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "json_tree.h"
#include "proto/json.h"
#include "proto/wire_codec.h"

namespace {

namespace qp = quelt::generated::quelt_proto;
using quelt::test::JsonValue;
using quelt::test::parse_json;

struct OracleCase {
    const char* name;
    const char* type;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> canonical;
    const char* json;
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

const std::vector<OracleCase> kCases = {
#include "proto_oracle_vectors.inc"
};

struct OracleOutcome {
    std::string decode_error;  // empty on success
    std::vector<std::uint8_t> reencoded;
    std::string json;
};

template <class Msg>
OracleOutcome run(const std::vector<std::uint8_t>& input) {
    auto decoded = quelt::proto::decode<Msg>(input);
    if (!decoded) return {decoded.error().to_string(), {}, {}};
    auto json = decoded->to_json();
    return {"", quelt::proto::encode(*decoded), json ? *json : std::string("<render failed>")};
}

const std::map<std::string, std::function<OracleOutcome(const std::vector<std::uint8_t>&)>>& runners() {
#define QUELT_TEST_RUNNER(Name, fields) {#Name, &run<qp::Name>},
#define QUELT_TEST_NO_FIELD(...)
    static const std::map<std::string, std::function<OracleOutcome(const std::vector<std::uint8_t>&)>> table = {
        QUELT_PROTO_MESSAGES(QUELT_TEST_RUNNER, QUELT_TEST_NO_FIELD)};
#undef QUELT_TEST_RUNNER
#undef QUELT_TEST_NO_FIELD
    return table;
}

class OracleVectors : public ::testing::TestWithParam<OracleCase> {};

// Reference bytes decode here to the reference JSON (as JSON values, members in
// field order), and what we re-encode is byte for byte the reference's canonical
// encoding of the same fields.
TEST_P(OracleVectors, DecodeRendersReferenceJsonAndReencodesCanonically) {
    const OracleCase& c = GetParam();
    ASSERT_EQ(runners().count(c.type), 1u) << c.type;
    const OracleOutcome out = runners().at(c.type)(c.input);
    ASSERT_EQ(out.decode_error, "");
    EXPECT_EQ(out.reencoded, c.canonical);

    auto ours = parse_json(out.json);
    auto reference = parse_json(c.json);
    ASSERT_TRUE(ours.has_value()) << out.json;
    ASSERT_TRUE(reference.has_value()) << c.json;
    auto diff = JsonValue::difference(*ours, *reference);
    EXPECT_FALSE(diff.has_value()) << *diff << "\n ours: " << out.json << "\n reference: " << c.json;
    // Compact: no whitespace outside strings.
    EXPECT_EQ(out.json.find(": "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Reference, OracleVectors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
