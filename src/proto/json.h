#pragma once
// Compact JSON text of protocol messages, for log records and for the
// application's message callback.
//
// Keys are the fields' lowerCamelCase names in field-number order; default
// values are left out; enumerations are written by wire name; bytes in base64;
// the schema's wrapper messages are ordinary objects; an enumeration number
// without a wire name is written as that number, unquoted. The log form differs
// from the full form only in leaving out every WpaConfig's password.
//
// Rendering does not fail today; the result type keeps room for a failure
// (JsonError, "Invalid variant {}"), which callers replace by the empty text
// (to_json_or_empty). Stateless; any thread.

#include <cstdint>
#include <string>

#include "base/expected.h"
#include "proto/schema.h"

namespace quelt::proto {

using ::quelt::base::Expected;
using ::quelt::base::unexpected;

enum class JsonForm { Full, Log };

// "Invalid variant {}": the failure a rendering may report.
struct JsonError {
    std::int32_t number;
    std::string message() const;
};

using JsonResult = Expected<std::string, JsonError>;

JsonResult render_json(const schema::MessageDesc& desc, const void* message, JsonForm form);

// Writes the text form of a single-precision value: the shortest digits that
// read back as the same float, positional for decimal exponents -6 to 12,
// scientific otherwise; NaN and infinities as null.
void append_json_f32(std::string& out, float value);

template <class Msg>
JsonResult to_json(const Msg& message, JsonForm form = JsonForm::Full) {
    return render_json(Msg::descriptor(), &message, form);
}

template <class Msg>
std::string to_json_or_empty(const Msg& message, JsonForm form = JsonForm::Full) {
    JsonResult result = message.to_json(form);
    return result.has_value() ? std::move(result).value() : std::string();
}

}  // namespace quelt::proto
