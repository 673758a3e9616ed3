#include "python/log_level.h"

#include "capi/enum_class.h"

namespace quelt::python {
namespace {

constexpr capi::EnumMember kMembers[] = {
    {"Error", 0}, {"Warn", 1}, {"Info", 2}, {"Debug", 3}, {"Trace", 4},
};

constexpr capi::EnumClassSettings kSettings{
    "builtins.LogLevel", "LogLevel", kMembers,
    nullptr,  // made only by the system: no constructor
    false,    // and no int_value
};

capi::EnumClass g_log_level{kSettings};
const capi::EnumDescription g_description{kSettings, "src/utils/logging"};

}  // namespace

PyTypeObject* log_level_type() { return g_log_level.type(); }

}  // namespace quelt::python
