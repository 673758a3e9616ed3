// Compile-time checks of the texts an entry row derives: this file builds only
// if each derived text equals the one Python shows. Rows here are examples in
// the shape of the module's own; the module's rows are checked the same way by
// the Python tests of signatures and argument errors.

#include <string_view>

#include "capi/args.h"
#include "capi/entry_row.h"
#include "capi/interface_record.h"

namespace {

using namespace quelt::capi;
using std::string_view;

constexpr auto kStartStream = instance_method("QueltClient", "start_stream",
                                              {"py_parser: MessageParser", "fs: Optional[EegSampleRate] = None",
                                               "gain: Optional[EegSignalGain] = None",
                                               "signal: Optional[EegSignalSource] = None"},
                                              1, "One-key API.")
                                  .returns("Any");
static_assert(string_view(doc<kStartStream>) ==
              "start_stream($self, py_parser, fs=None, gain=None, signal=None)\n--\n\nOne-key API.");
static_assert(string_view(display_name<kStartStream>) == "QueltClient.start_stream()");
static_assert(string_view(attribute_name<kStartStream>) == "start_stream");
static_assert(string_view(parameter_names<kStartStream>[1]) == "fs");
static_assert(string_view(parameter_names<kStartStream>[3]) == "signal");

constexpr auto kSetCallback = module_function("set_eeg_data_callback", {"func: Optional[Any]"}, 1);
static_assert(string_view(doc<kSetCallback>) == "set_eeg_data_callback(func)\n--\n\n");
static_assert(string_view(display_name<kSetCallback>) == "set_eeg_data_callback()");

constexpr auto kLowPass = static_method("SosFilter", "create_low_pass", {"order: int", "fs: float", "lowcut: float"}, 3)
                              .returns("SosFilter");
static_assert(string_view(doc<kLowPass>) == "create_low_pass(order, fs, lowcut)\n--\n\n");
static_assert(string_view(display_name<kLowPass>) == "SosFilter.create_low_pass()");

constexpr auto kNotch = constructor("NotchFilter", {"f0: float", "fs: float", "quality: float"}, 3);
static_assert(string_view(doc<kNotch>) == "NotchFilter(f0, fs, quality)\n--\n\n");
static_assert(string_view(display_name<kNotch>) == "NotchFilter.__new__()");

constexpr auto kDisconnect = instance_method("QueltClient", "disconnect_tcp", "Disconnect.");
static_assert(string_view(doc<kDisconnect>) == "disconnect_tcp($self)\n--\n\nDisconnect.");

// The text signature shows None, booleans and numbers as written, every other
// default (a string, an enumeration member) as "...".
constexpr auto kDefaults = constructor(
    "Example", {"a: str = 'EEG'", "b: LeadOffFreq = LeadOffFreq.Ac31p2hz", "c: bool = False", "d: int = 32",
                "e: float = -5.0", "f: Optional[str] = None"},
    0);
static_assert(string_view(doc<kDefaults>) == "Example(a=..., b=..., c=False, d=32, e=-5.0, f=None)\n--\n\n");
static_assert(string_view(parameter_names<kDefaults>[1]) == "b");

// The description records take the annotated types and the defaults' own
// texts from the same rows.
static_assert(method_record<kStartStream>.parameters[1].name == "fs");
static_assert(method_record<kStartStream>.parameters[1].type == "Optional[EegSampleRate]");
static_assert(method_record<kStartStream>.parameters[1].default_text == "None");
static_assert(!method_record<kStartStream>.parameters[0].has_default);
static_assert(method_record<kStartStream>.result == "Any");
static_assert(method_record<kStartStream>.kind == MethodKind::instance);
static_assert(method_record<kNotch>.name == "__new__" && method_record<kNotch>.result == "NotchFilter");
static_assert(method_record<kLowPass>.kind == MethodKind::static_method);
static_assert(method_record<kDefaults>.parameters[1].default_text == "LeadOffFreq.Ac31p2hz");
static_assert(method_record<kDefaults>.parameters[0].default_text == "'EEG'");
static_assert(function_record<kSetCallback>.parameters[0].type == "Optional[Any]");
static_assert(function_record<kSetCallback>.result == "None");
// A row without a record is listed with its owner, and a constructor as __new__.
static_assert(row_description<kNotch>.owner == "NotchFilter" && row_description<kNotch>.name == "__new__");
static_assert(row_description<kNotch>.parameters[2].type == "float");
static_assert(row_description<kNotch>.result == "NotchFilter");
static_assert(row_description<kSetCallback>.owner.empty());
static_assert(row_description<kSetCallback>.name == "set_eeg_data_callback");

// The parsed-argument array has exactly the row's parameter count, so reading
// slot 4 of kStartStream (parse<kStartStream>(...)[4]) does not compile.
static_assert(decltype(parse<kStartStream>(nullptr, 0, nullptr)){}.size() == 4);
static_assert(signature_of<kStartStream>.signature.required == 1);

}  // namespace
