#pragma once
// One row per Python entry point: name, parameters, required count, summary.
//
// Everything Python sees of a callable's arguments comes from its row, derived
// at compile time so the pieces cannot drift apart:
// - the display name that argument errors start with ("set_cfg()",
//   "QueltClient.start_stream()", "LeadOffChip.__new__()");
// - the docstring with its text signature, "name($self, a, b=None)\n--\n\n"
//   followed by the summary, which inspect.signature() reads;
// - the parameter names the parser matches keywords against, and the number of
//   parsed-argument slots (see capi/args.h), so a body that reads more
//   arguments than its row declares does not compile.
// - the interface description record (capi/interface_record.h) that the stub
//   generator reads: annotated types, result type, defaults, source file.
// A parameter is written as an annotated Python parameter,
// "fs: Optional[EegSampleRate] = None": its name, its annotated type in the
// short form of capi/interface_record.h, and after '=' its default as Python
// text evaluated in the module's namespace. The text signature shows the
// default only when it is None, True, False or a number and "..." otherwise
// (strings and enumeration members), as inspect.signature() has always shown
// them. The parser itself never fills defaults: an absent optional argument
// is a null slot, and the body decides.
//
// A row also carries its result type (`.returns("list[float]")`; an awaitable
// is "Any", a row without it returns None) and, for module functions, where
// its description record says it is defined (`.described_in(...)`); a module
// function without that has no description record.
//
// Rows are constexpr objects with static storage; the derived texts are
// variable templates over a reference to the row. Nothing here needs Python.h.

#include <array>
#include <cstddef>
#include <source_location>
#include <string_view>

namespace quelt::capi {

// How a callable is reached; decides its display name and text signature.
enum class Receiver {
    module_function,  // name(a, b)            errors: "name()"
    instance_method,  // name($self, a, b)     errors: "Owner.name()"
    static_method,    // name(a, b)            errors: "Owner.name()"
    constructor,      // Owner(a, b)           errors: "Owner.__new__()"
};

// Where a module function's description record says it is defined: the
// source file of the module's interface tables (not the C++ file), and the
// module it belongs to, empty for the stub generator's default module.
struct RecordSource {
    std::string_view file;
    std::string_view module;
};

template <std::size_t N>
struct EntryRow {
    static constexpr std::size_t parameter_count = N;

    Receiver receiver;
    std::string_view owner;  // the class; empty for module functions
    std::string_view name;   // the attribute name; empty for constructors
    std::array<std::string_view, N> parameters;
    std::size_t required;
    std::string_view summary;  // the docstring after the text signature
    unsigned line = 0;         // where the row is written
    std::string_view result = "None";  // the annotated result type
    bool described = false;            // whether a module function has a description record
    RecordSource source{};
    // A constructor's own docstring, which only its description record carries:
    // Python shows the summary as the class's docstring and has none for __new__.
    std::string_view constructor_doc{};

    consteval EntryRow returns(std::string_view type) const {
        EntryRow row = *this;
        row.result = type;
        return row;
    }
    consteval EntryRow documents_constructor(std::string_view doc) const {
        EntryRow row = *this;
        row.constructor_doc = doc;
        return row;
    }
    consteval EntryRow described_in(RecordSource where) const {
        EntryRow row = *this;
        row.described = true;
        row.source = where;
        return row;
    }
};

// Row makers. The parameter list is a braced list of literals; its length
// becomes the row's parameter count.
using Here = std::source_location;

template <std::size_t N>
consteval EntryRow<N> module_function(std::string_view name, const std::string_view (&parameters)[N],
                                      std::size_t required, std::string_view summary = {},
                                      Here here = Here::current()) {
    return {Receiver::module_function, {}, name, std::to_array(parameters), required, summary, here.line()};
}
consteval EntryRow<0> module_function(std::string_view name, std::string_view summary = {},
                                      Here here = Here::current()) {
    return {Receiver::module_function, {}, name, {}, 0, summary, here.line()};
}

template <std::size_t N>
consteval EntryRow<N> instance_method(std::string_view owner, std::string_view name,
                                      const std::string_view (&parameters)[N], std::size_t required,
                                      std::string_view summary = {}, Here here = Here::current()) {
    return {Receiver::instance_method, owner, name, std::to_array(parameters), required, summary, here.line()};
}
consteval EntryRow<0> instance_method(std::string_view owner, std::string_view name, std::string_view summary = {},
                                      Here here = Here::current()) {
    return {Receiver::instance_method, owner, name, {}, 0, summary, here.line()};
}

template <std::size_t N>
consteval EntryRow<N> static_method(std::string_view owner, std::string_view name,
                                    const std::string_view (&parameters)[N], std::size_t required,
                                    std::string_view summary = {}, Here here = Here::current()) {
    return {Receiver::static_method, owner, name, std::to_array(parameters), required, summary, here.line()};
}

// A constructor returns an instance of its class.
template <std::size_t N>
consteval EntryRow<N> constructor(std::string_view owner, const std::string_view (&parameters)[N],
                                  std::size_t required, std::string_view summary = {},
                                  Here here = Here::current()) {
    return {Receiver::constructor, owner, {}, std::to_array(parameters), required, summary, here.line(), owner};
}

namespace entry_detail {

// A text builder run twice: once counting, once writing into an array of the
// counted size.
struct CountingSink {
    std::size_t size = 0;
    constexpr void operator()(std::string_view piece) { size += piece.size(); }
};

struct WritingSink {
    char* out;
    constexpr void operator()(std::string_view piece) {
        for (char c : piece) *out++ = c;
    }
};

constexpr std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// "fs: Optional[EegSampleRate] = None" -> "fs: Optional[EegSampleRate]".
constexpr std::string_view annotated_name(std::string_view parameter) {
    return trimmed(parameter.substr(0, parameter.find('=')));
}

// -> "fs".
constexpr std::string_view parameter_name(std::string_view parameter) {
    std::string_view annotated = annotated_name(parameter);
    return trimmed(annotated.substr(0, annotated.find(':')));
}

// -> "Optional[EegSampleRate]"; empty when the parameter has no annotation.
constexpr std::string_view parameter_type(std::string_view parameter) {
    std::string_view annotated = annotated_name(parameter);
    const std::size_t colon = annotated.find(':');
    return colon == std::string_view::npos ? std::string_view{} : trimmed(annotated.substr(colon + 1));
}

constexpr bool has_default(std::string_view parameter) { return parameter.find('=') != std::string_view::npos; }

// -> "None"; empty without a default.
constexpr std::string_view default_text(std::string_view parameter) {
    const std::size_t equals = parameter.find('=');
    return equals == std::string_view::npos ? std::string_view{} : trimmed(parameter.substr(equals + 1));
}

// The default as the text signature shows it: None, True, False and numbers
// as written, anything else "...".
constexpr std::string_view signature_default(std::string_view parameter) {
    std::string_view text = default_text(parameter);
    if (text == "None" || text == "True" || text == "False") return text;
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (!digits.empty() && digits.front() >= '0' && digits.front() <= '9') return text;
    return "...";
}

template <std::size_t N>
constexpr bool every_parameter_annotated(const EntryRow<N>& row) {
    for (std::string_view parameter : row.parameters) {
        if (parameter_type(parameter).empty() || parameter_name(parameter).empty()) return false;
    }
    return true;
}

// The parser's required count and the defaults shown in the signature agree:
// the first `required` parameters have no default, the others have one.
template <std::size_t N>
constexpr bool defaults_match_required(const EntryRow<N>& row) {
    for (std::size_t i = 0; i < N; ++i) {
        if (has_default(row.parameters[i]) != (i >= row.required)) return false;
    }
    return true;
}

template <std::size_t N, class Sink>
constexpr void write_display_name(const EntryRow<N>& row, Sink& sink) {
    if (row.receiver != Receiver::module_function) {
        sink(row.owner);
        sink(".");
    }
    sink(row.receiver == Receiver::constructor ? std::string_view("__new__") : row.name);
    sink("()");
}

template <std::size_t N, class Sink>
constexpr void write_doc(const EntryRow<N>& row, Sink& sink) {
    sink(row.receiver == Receiver::constructor ? row.owner : row.name);
    sink("(");
    bool first = true;
    if (row.receiver == Receiver::instance_method) {
        sink("$self");
        first = false;
    }
    for (std::string_view parameter : row.parameters) {
        if (!first) sink(", ");
        sink(parameter_name(parameter));
        if (has_default(parameter)) {
            sink("=");
            sink(signature_default(parameter));
        }
        first = false;
    }
    sink(")\n--\n\n");
    sink(row.summary);
}

// Each name followed by its terminating NUL, one after the other.
template <std::size_t N, class Sink>
constexpr void write_parameter_names(const EntryRow<N>& row, Sink& sink) {
    for (std::string_view parameter : row.parameters) {
        sink(parameter_name(parameter));
        sink(std::string_view("\0", 1));
    }
}

// Renders `write(Row, sink)` into a NUL-terminated array of the exact size:
// the text is built twice, once to count it and once into the array.
template <const auto& Row, class Write>
consteval auto render(Write) {
    constexpr std::size_t size = [] {
        CountingSink counter;
        Write{}(Row, counter);
        return counter.size;
    }();
    std::array<char, size + 1> text{};
    WritingSink writer{text.data()};
    Write{}(Row, writer);
    return text;
}

template <const auto& Row>
struct Derived {
    static_assert(Row.required <= Row.parameter_count, "an entry row requires more parameters than it declares");
    static_assert(defaults_match_required(Row),
                  "an entry row's defaults (\"name: type = default\") must be exactly its parameters after the "
                  "required ones");
    static_assert(every_parameter_annotated(Row), "every parameter of an entry row is written \"name: type\"");

    static constexpr auto display_name =
        render<Row>([](const auto& row, auto& sink) { write_display_name(row, sink); });
    static constexpr auto doc = render<Row>([](const auto& row, auto& sink) { write_doc(row, sink); });
    static constexpr auto name_text =
        render<Row>([](const auto& row, auto& sink) { write_parameter_names(row, sink); });
    static constexpr auto attribute_name = render<Row>([](const auto& row, auto& sink) { sink(row.name); });

    static constexpr std::array<const char*, Row.parameter_count> parameter_names = [] {
        std::array<const char*, Row.parameter_count> names{};
        std::size_t at = 0;
        for (std::size_t i = 0; i < Row.parameter_count; ++i) {
            names[i] = name_text.data() + at;
            at += parameter_name(Row.parameters[i]).size() + 1;
        }
        return names;
    }();
};

}  // namespace entry_detail

// "QueltClient.start_stream()": how argument errors name the callable.
template <const auto& Row>
inline constexpr const char* display_name = entry_detail::Derived<Row>::display_name.data();

// The docstring: text signature and summary.
template <const auto& Row>
inline constexpr const char* doc = entry_detail::Derived<Row>::doc.data();

// The attribute name, NUL-terminated (PyMethodDef's ml_name).
template <const auto& Row>
inline constexpr const char* attribute_name = entry_detail::Derived<Row>::attribute_name.data();

// The parameter names without their defaults, in order.
template <const auto& Row>
inline constexpr const std::array<const char*, Row.parameter_count>& parameter_names =
    entry_detail::Derived<Row>::parameter_names;

}  // namespace quelt::capi
