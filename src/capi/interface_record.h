#pragma once
// Interface description records: a machine-readable account of the module's
// Python interface for the outside stub generator (tools/stubgen.py).
//
// Four kinds of record: module functions, classes (name, docstring, module,
// properties), enumerations (members in declaration order) and method blocks
// (the constructor, methods and properties a class gets from one source file).
// Every record is a constant with static storage; a static initialiser in the
// file that defines it links it into the process-wide registry when the
// library is loaded, so the registry is complete before the module is
// imported. Nothing in the module reads the registry: only the exported
// `quelt_interface_records` (python/interface_records_export.cpp) walks it,
// when the generator asks, and renders types and defaults then.
//
// Function and method records are made from the entry rows (capi/entry_row.h)
// by the templates below, so a parameter's name, type and default are written
// once, in the row that also gives Python its text signature.
//
// Types are written in a short form: builtin names (str, int, float, bool,
// None), Any, Optional[T], Sequence[T], list[T], tuple[T, U] and the Python
// names of the module's classes and enumerations; the export renders them
// qualified ("typing.Optional[quelt_sdk._quelt_sdk.EegSampleRate]") with the
// modules to import. Nothing here needs Python.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>

#include "capi/entry_row.h"

namespace quelt::capi {

struct ParameterRecord {
    std::string_view name;
    std::string_view type;
    std::string_view default_text;  // Python text evaluated in the module's namespace
    bool has_default;
};

struct FunctionRecord {
    std::string_view name;
    std::span<const ParameterRecord> parameters;
    std::string_view result;
    std::string_view doc;
    std::string_view file;
    unsigned line;
    std::string_view module;  // empty: the generator's default module
};

enum class MethodKind { instance, static_method, constructor };

struct MethodRecord {
    std::string_view name;  // "__new__" for a constructor
    std::span<const ParameterRecord> parameters;
    std::string_view result;
    std::string_view doc;
    MethodKind kind;
};

struct PropertyRecord {
    std::string_view name;
    std::string_view type;
    std::string_view doc;
    bool writable;
};

// A class is identified by the qualified name its type is created with,
// "quelt_sdk._quelt_sdk.QueltClient" or "builtins.ScanResult"; the part
// before the last dot is its module, and "builtins" means it has none.
struct ClassRecord {
    std::string_view qualified_name;
    std::string_view doc;
    std::span<const PropertyRecord> read_only;
    std::span<const PropertyRecord> writable;
};

// One member of an enumeration: the live class's attribute and its value.
struct EnumMember {
    const char* name;
    std::uint8_t value;
};

struct EnumRecord {
    std::string_view qualified_name;
    std::string_view doc;
    std::span<const EnumMember> members;  // declaration order; members have no docstrings
};

struct MethodBlockRecord {
    std::string_view qualified_name;  // the class it adds to
    std::span<const PropertyRecord> properties;
    std::span<const MethodRecord* const> methods;
    std::string_view file;
    unsigned line;
};

// --- registry ---------------------------------------------------------------

enum class RecordKind { function, class_, enumeration, method_block };

// One link of the registry's list; each record's submission owns one.
struct RecordLink {
    RecordKind kind;
    const void* record;
    const RecordLink* next;
};

// The first submitted link (the list is in reverse submission order, which
// does not matter: readers sort by what they need).
const RecordLink* first_record();

// Adds a record when the library is loaded. Declare one per record at
// namespace scope, e.g. `const capi::RecordSubmission kSubmitted{kRecord};`.
class RecordSubmission {
public:
    explicit RecordSubmission(const FunctionRecord& record) : RecordSubmission(RecordKind::function, &record) {}
    explicit RecordSubmission(const ClassRecord& record) : RecordSubmission(RecordKind::class_, &record) {}
    explicit RecordSubmission(const EnumRecord& record) : RecordSubmission(RecordKind::enumeration, &record) {}
    explicit RecordSubmission(const MethodBlockRecord& record) : RecordSubmission(RecordKind::method_block, &record) {}
    RecordSubmission(const RecordSubmission&) = delete;
    RecordSubmission& operator=(const RecordSubmission&) = delete;

private:
    RecordSubmission(RecordKind kind, const void* record);
    RecordLink link_;
};

// --- rows without a record ----------------------------------------------------

// A row that reaches Python although no record describes it: a module
// function without `.described_in`, or a member of a class whose class record
// has no method block. These are not records (the record lists above stay as
// they are): the stub generator declares such a callable from its live text
// signature and takes the parameter and result types from this entry.
struct RowDescription {
    std::string_view owner;  // the class's Python name; empty for module functions
    std::string_view name;   // "__new__" for a constructor
    std::span<const ParameterRecord> parameters;
    std::string_view result;
};

struct RowLink {
    const RowDescription* row;
    const RowLink* next;
};

// The first listed row, in no particular order.
const RowLink* first_undescribed_row();

// Lists a row when the library is loaded, like RecordSubmission.
class RowListing {
public:
    explicit RowListing(const RowDescription& row);
    RowListing(const RowListing&) = delete;
    RowListing& operator=(const RowListing&) = delete;

private:
    RowLink link_;
};

// --- records made from entry rows -------------------------------------------

namespace record_detail {

template <const auto& Row>
struct FromRow {
    static constexpr std::array<ParameterRecord, Row.parameter_count> parameters = [] {
        std::array<ParameterRecord, Row.parameter_count> out{};
        for (std::size_t i = 0; i < Row.parameter_count; ++i) {
            const std::string_view p = Row.parameters[i];
            out[i] = ParameterRecord{entry_detail::parameter_name(p), entry_detail::parameter_type(p),
                                     entry_detail::default_text(p), entry_detail::has_default(p)};
        }
        return out;
    }();
};

constexpr MethodKind method_kind(Receiver receiver) {
    switch (receiver) {
        case Receiver::static_method: return MethodKind::static_method;
        case Receiver::constructor: return MethodKind::constructor;
        default: return MethodKind::instance;
    }
}

}  // namespace record_detail

// The record of a module function's row.
template <const auto& Row>
inline constexpr FunctionRecord function_record{
    Row.name, record_detail::FromRow<Row>::parameters, Row.result, Row.summary, Row.source.file, Row.line,
    Row.source.module};

// The record of a method's or constructor's row, for a method block. A
// constructor's summary is its class's docstring, which the class record
// carries; the constructor is described with its own docstring, if any.
template <const auto& Row>
inline constexpr MethodRecord method_record{
    Row.receiver == Receiver::constructor ? std::string_view("__new__") : Row.name,
    record_detail::FromRow<Row>::parameters, Row.result,
    Row.receiver == Receiver::constructor ? Row.constructor_doc : Row.summary,
    record_detail::method_kind(Row.receiver)};

// The entry of a row that no record describes.
template <const auto& Row>
inline constexpr RowDescription row_description{
    Row.owner, Row.receiver == Receiver::constructor ? std::string_view("__new__") : Row.name,
    record_detail::FromRow<Row>::parameters, Row.result};

// A module function's row submits its record when the row has one, and is
// listed as a row without a record otherwise; the function's table entry
// (capi/method.h) instantiates this, so every row that becomes a Python
// function is one or the other.
template <const auto& Row>
struct FunctionSubmission {
    static_assert(Row.receiver == Receiver::module_function);
    __attribute__((used)) static inline const RecordSubmission submitted{function_record<Row>};
};

// Instantiate `&UndescribedRow<Row>::listed` to list a row without a record.
template <const auto& Row>
struct UndescribedRow {
    __attribute__((used)) static inline const RowListing listed{row_description<Row>};
};

template <const auto& Row>
inline void submit_description() {
    if constexpr (Row.receiver == Receiver::module_function && Row.described) {
        (void)&FunctionSubmission<Row>::submitted;
    } else if constexpr (Row.receiver == Receiver::module_function) {
        (void)&UndescribedRow<Row>::listed;
    }
}

// The methods of a block, in the order given, one record per row.
template <const auto&... Rows>
inline constexpr std::array<const MethodRecord*, sizeof...(Rows)> method_records{&method_record<Rows>...};

// Properties from the table a class's getters and setters are made from:
// `describe` maps one table entry to its record.
template <class Entry, std::size_t N, class Describe>
consteval std::array<PropertyRecord, N> property_records(const Entry (&table)[N], Describe describe) {
    std::array<PropertyRecord, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = describe(table[i]);
    return out;
}

inline constexpr unsigned line_here(std::source_location here = std::source_location::current()) {
    return here.line();
}

}  // namespace quelt::capi
