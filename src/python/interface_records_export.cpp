// The exported reader of the interface description records
// (capi/interface_record.h): `quelt_interface_records()` renders every record,
// and beside them the rows that no record describes, as JSON for the outside
// stub generator (tools/stubgen.py), which calls it
// through ctypes.PyDLL with the interpreter lock held. Types are rendered
// qualified, with the modules a stub must import; defaults are made into
// Python objects and written as their repr where that repr stands for the
// value, "..." otherwise. The module itself never calls it, and it adds no
// Python-visible name.

#include <Python.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "capi/call_frame.h"
#include "capi/convert.h"
#include "capi/errors.h"
#include "capi/interface_record.h"
#include "capi/pyref.h"

namespace quelt::python {
namespace {

using capi::PyRef;

// Module whose dictionary serves as the namespace for evaluating defaults; importing it runs the
// module's own initialisation first.
constexpr const char* kModuleName = "quelt_sdk._quelt_sdk";

// "quelt_sdk._quelt_sdk.QueltClient" -> {"quelt_sdk._quelt_sdk", "QueltClient"}.
std::pair<std::string_view, std::string_view> split_qualified(std::string_view qualified) {
    // With no dot, rfind gives npos, and both substr(0, npos) and substr(npos + 1) yield the whole
    // text, so "int" splits into {"int", "int"}.
    const std::size_t dot = qualified.rfind('.');
    return {qualified.substr(0, dot), qualified.substr(dot + 1)};
}

// The module a record gives for a class: none for classes named in builtins.
std::string_view module_of(std::string_view qualified) {
    auto [module, name] = split_qualified(qualified);
    // For example, "builtins.LogLevel" gives an empty module. optional_text later writes that as
    // None, and TypeRenderer writes the class under its bare name.
    return module == "builtins" ? std::string_view{} : module;
}

// A rendered annotation together with the modules its qualified names come from. The std::set
// keeps each module once and in sorted order, so the JSON import list is stable.
struct RenderedType {
    std::string text;
    std::set<std::string> imports;
};

// Renders the short type form of the records. Class names resolve through the
// class and enumeration records; an unknown name is an error, so a misspelt
// type in a row fails the generator instead of writing a wrong stub.
class TypeRenderer {
public:
    // Maps each class or enumeration short name to its module, with an empty module for builtins.
    // std::less<> lets find take a string_view without building a std::string.
    explicit TypeRenderer(std::map<std::string, std::string, std::less<>> class_modules)
        : class_modules_(std::move(class_modules)) {}

    // The whole text must be exactly one type. Anything left after the outermost type, as in
    // "int]" or "int, str", fails.
    RenderedType render(std::string_view type) const {
        RenderedType out;
        std::string_view rest = type;
        out.text = render_one(rest, out.imports);
        if (!trim(rest).empty()) fail(type);
        return out;
    }

private:
    // Only leading spaces are removed; render_one strips trailing spaces from the head itself.
    static std::string_view trim(std::string_view text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        return text;
    }

    [[noreturn]] static void fail(std::string_view type) {
        capi::raise_runtime_error(std::string("cannot render the annotated type '") + std::string(type) + "'");
    }

    // Consumes one type from the front of `rest` and advances it past that type; the head runs up
    // to the first '[', ']' or ','. For example, "Optional[Sequence[float]]" recurses to
    // "typing.Optional[typing.Sequence[builtins.float]]" with the imports {builtins, typing}.
    std::string render_one(std::string_view& rest, std::set<std::string>& imports) const {
        rest = trim(rest);
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != '[' && rest[end] != ']' && rest[end] != ',') ++end;
        std::string_view head = rest.substr(0, end);
        while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
        rest.remove_prefix(end);
        std::string text = render_name(head, imports);
        if (!rest.empty() && rest.front() == '[') {
            rest.remove_prefix(1);
            text += '[';
            // Arguments are separated by ", " in the output whatever spacing the record used.
            for (bool first = true;; first = false) {
                if (!first) text += ", ";
                text += render_one(rest, imports);
                rest = trim(rest);
                // Running out of text before a ']' means the bracket was never closed.
                if (rest.empty()) fail(head);
                if (rest.front() == ']') break;
                if (rest.front() != ',') fail(head);
                rest.remove_prefix(1);
            }
            // Drops the ']' that ended the argument list, so the caller sees what follows it.
            rest.remove_prefix(1);
            text += ']';
        }
        return text;
    }

    std::string render_name(std::string_view name, std::set<std::string>& imports) const {
        // None and tuple pass through unqualified and add no import.
        if (name == "None") return "None";
        if (name == "tuple") return "tuple";
        if (name == "str" || name == "int" || name == "float" || name == "bool" || name == "list") {
            imports.insert("builtins");
            return "builtins." + std::string(name);
        }
        if (name == "Any" || name == "Optional" || name == "Sequence") {
            imports.insert("typing");
            return "typing." + std::string(name);
        }
        // Names not handled above must come from a class or enumeration record; otherwise the
        // generator fails here.
        auto found = class_modules_.find(name);
        if (found == class_modules_.end()) fail(name);
        // Classes that the records place in builtins are written bare, with no import.
        if (found->second.empty()) return std::string(name);
        imports.insert(found->second);
        return found->second + "." + std::string(name);
    }

    std::map<std::string, std::string, std::less<>> class_modules_;
};

// Turns a view into a new Python str through the shared converter.
PyObject* text(std::string_view value) { return capi::from_text(value); }

// The value is stolen before the call, so it is released whether or not the dict accepts it. This
// lets callers pass freshly made objects inline.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned = PyRef::steal(value);
    capi::check(PyDict_SetItemString(dict, key, owned.get()));
}

// Same ownership rule as set_item: the list gains its own reference and the stolen one is dropped.
void append(PyObject* list, PyObject* value) {
    PyRef owned = PyRef::steal(value);
    capi::check(PyList_Append(list, owned.get()));
}

// An empty text becomes None, matching how a class without a module is written.
PyObject* optional_text(std::string_view value) { return value.empty() ? Py_NewRef(Py_None) : text(value); }

// Renders defaults: the text is evaluated in the module's namespace; the
// value's repr is written when the value is of a built-in literal type, or
// when evaluating that repr with nothing but the builtins gives an equal
// value back. Enumeration members, whose repr names a class the stub's
// reader would have to import, are written as "...".
class DefaultRenderer {
public:
    // Defaults are evaluated in the module's own dictionary, so names the module defines resolve.
    // The bare globals hold only __builtins__, for the round-trip check.
    DefaultRenderer() {
        PyRef module = PyRef::steal(capi::check(PyImport_ImportModule(kModuleName)));
        namespace_ = PyRef::borrow(capi::check(PyModule_GetDict(module.get())));
        PyRef builtins = PyRef::steal(capi::check(PyImport_ImportModule("builtins")));
        bare_globals_ = PyRef::steal(capi::check(PyDict_New()));
        capi::check(PyDict_SetItemString(bare_globals_.get(), "__builtins__", builtins.get()));
    }

    // For example, the default text "1.5" evaluates to an exact float and is written as "1.5". A
    // value that is neither a literal type nor reproduced by its repr is written as "...".
    std::string render(std::string_view default_text) const {
        const std::string source(default_text);
        PyRef value = PyRef::steal(
            capi::check(PyRun_String(source.c_str(), Py_eval_input, namespace_.get(), namespace_.get())));
        PyRef repr = PyRef::steal(capi::check(PyObject_Repr(value.get())));
        const std::string repr_text = capi::to_text(repr.get());
        if (is_literal_type(value.get()) || evaluates_back(repr_text, value.get())) return repr_text;
        return "...";
    }

private:
    // The checks are exact, so subclasses of int or str do not count here. They must pass the
    // round trip instead.
    static bool is_literal_type(PyObject* value) {
        return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
               PyComplex_CheckExact(value) || PyUnicode_CheckExact(value) || PyBytes_CheckExact(value);
    }

    // A fresh locals dict per call keeps one evaluation's names from reaching another. Any failure
    // to evaluate or to compare counts as the repr not standing for the value, and the error is
    // cleared so rendering continues. For example, the tuple (1, 2) renders as "(1, 2)", which
    // evaluates back equal.
    bool evaluates_back(const std::string& repr_text, PyObject* value) const {
        PyRef locals = PyRef::steal(capi::check(PyDict_New()));
        PyObject* again = PyRun_String(repr_text.c_str(), Py_eval_input, bare_globals_.get(), locals.get());
        if (again == nullptr) {
            PyErr_Clear();
            return false;
        }
        PyRef owned = PyRef::steal(again);
        const int equal = PyObject_RichCompareBool(owned.get(), value, Py_EQ);
        if (equal < 0) {
            PyErr_Clear();
            return false;
        }
        return equal == 1;
    }

    PyRef namespace_;
    PyRef bare_globals_;
};

// Both renderers travel together to every object builder, so one name map and one module namespace
// serve the whole export.
struct Renderers {
    const TypeRenderer& types;
    const DefaultRenderer& defaults;
};

// Produces {"name": text, "imports": sorted modules}, for example {"name": "builtins.int",
// "imports": ["builtins"]}.
PyObject* type_object(const Renderers& r, std::string_view type) {
    RenderedType rendered = r.types.render(type);
    PyRef dict = PyRef::steal(capi::check(PyDict_New()));
    set_item(dict.get(), "name", text(rendered.text));
    PyRef imports = PyRef::steal(capi::check(PyList_New(0)));
    for (const std::string& module : rendered.imports) append(imports.get(), text(module));
    set_item(dict.get(), "imports", imports.release());
    return dict.release();
}

PyObject* parameters_object(const Renderers& r, std::span<const capi::ParameterRecord> parameters) {
    PyRef list = PyRef::steal(capi::check(PyList_New(0)));
    for (const capi::ParameterRecord& p : parameters) {
        PyRef dict = PyRef::steal(capi::check(PyDict_New()));
        set_item(dict.get(), "name", text(p.name));
        set_item(dict.get(), "type", type_object(r, p.type));
        // A parameter without a default writes None. One with a default writes the rendered repr
        // or "...".
        set_item(dict.get(), "default", p.has_default ? text(r.defaults.render(p.default_text)) : Py_NewRef(Py_None));
        append(list.get(), dict.release());
    }
    return list.release();
}

PyObject* properties_object(const Renderers& r, std::span<const capi::PropertyRecord> properties) {
    PyRef list = PyRef::steal(capi::check(PyList_New(0)));
    for (const capi::PropertyRecord& p : properties) {
        PyRef dict = PyRef::steal(capi::check(PyDict_New()));
        set_item(dict.get(), "name", text(p.name));
        set_item(dict.get(), "type", type_object(r, p.type));
        set_item(dict.get(), "doc", text(p.doc));
        set_item(dict.get(), "writable", PyBool_FromLong(p.writable));
        append(list.get(), dict.release());
    }
    return list.release();
}

// Any kind not listed, instance methods included, is reported as "instance".
const char* kind_name(capi::MethodKind kind) {
    switch (kind) {
        case capi::MethodKind::static_method: return "static";
        case capi::MethodKind::constructor: return "constructor";
        default: return "instance";
    }
}

PyObject* function_object(const Renderers& r, const capi::FunctionRecord& f) {
    PyRef dict = PyRef::steal(capi::check(PyDict_New()));
    set_item(dict.get(), "name", text(f.name));
    set_item(dict.get(), "parameters", parameters_object(r, f.parameters));
    set_item(dict.get(), "result", type_object(r, f.result));
    set_item(dict.get(), "doc", text(f.doc));
    set_item(dict.get(), "file", text(f.file));
    // The source line is exported as a Python int, next to the file it belongs to.
    set_item(dict.get(), "line", capi::check(PyLong_FromUnsignedLong(f.line)));
    // A function with an empty module text gets None.
    set_item(dict.get(), "module", optional_text(f.module));
    return dict.release();
}

PyObject* class_object(const Renderers& r, const capi::ClassRecord& c) {
    PyRef dict = PyRef::steal(capi::check(PyDict_New()));
    // The short name is the part after the last dot of the qualified name.
    set_item(dict.get(), "name", text(split_qualified(c.qualified_name).second));
    set_item(dict.get(), "qualified_name", text(c.qualified_name));
    set_item(dict.get(), "doc", text(c.doc));
    set_item(dict.get(), "module", optional_text(module_of(c.qualified_name)));
    set_item(dict.get(), "read_only", properties_object(r, c.read_only));
    set_item(dict.get(), "writable", properties_object(r, c.writable));
    return dict.release();
}

PyObject* enum_object(const capi::EnumRecord& e) {
    PyRef dict = PyRef::steal(capi::check(PyDict_New()));
    set_item(dict.get(), "name", text(split_qualified(e.qualified_name).second));
    set_item(dict.get(), "qualified_name", text(e.qualified_name));
    set_item(dict.get(), "doc", text(e.doc));
    set_item(dict.get(), "module", optional_text(module_of(e.qualified_name)));
    PyRef members = PyRef::steal(capi::check(PyList_New(0)));
    for (const capi::EnumMember& m : e.members) {
        PyRef member = PyRef::steal(capi::check(PyDict_New()));
        set_item(member.get(), "name", text(m.name));
        // Enumeration members carry no documentation in the records, so their doc is an empty
        // string.
        set_item(member.get(), "doc", text(""));
        // The member's numeric value goes out as a Python int.
        set_item(member.get(), "value", capi::check(PyLong_FromUnsignedLong(m.value)));
        append(members.get(), member.release());
    }
    set_item(dict.get(), "members", members.release());
    return dict.release();
}

PyObject* method_block_object(const Renderers& r, const capi::MethodBlockRecord& b) {
    PyRef dict = PyRef::steal(capi::check(PyDict_New()));
    set_item(dict.get(), "qualified_name", text(b.qualified_name));
    set_item(dict.get(), "properties", properties_object(r, b.properties));
    PyRef methods = PyRef::steal(capi::check(PyList_New(0)));
    // Method rows are held by pointer in the block. Each becomes its own dict with a kind string
    // instead of the enum.
    for (const capi::MethodRecord* m : b.methods) {
        PyRef method = PyRef::steal(capi::check(PyDict_New()));
        set_item(method.get(), "name", text(m->name));
        set_item(method.get(), "kind", text(kind_name(m->kind)));
        set_item(method.get(), "parameters", parameters_object(r, m->parameters));
        set_item(method.get(), "result", type_object(r, m->result));
        set_item(method.get(), "doc", text(m->doc));
        append(methods.get(), method.release());
    }
    set_item(dict.get(), "methods", methods.release());
    set_item(dict.get(), "file", text(b.file));
    set_item(dict.get(), "line", capi::check(PyLong_FromUnsignedLong(b.line)));
    return dict.release();
}

// A row without a description record still gets its owner (None when empty), name, parameters and
// result, so the generator can tell which rows lack one.
PyObject* undescribed_row_object(const Renderers& r, const capi::RowDescription& row) {
    PyRef dict = PyRef::steal(capi::check(PyDict_New()));
    set_item(dict.get(), "owner", optional_text(row.owner));
    set_item(dict.get(), "name", text(row.name));
    set_item(dict.get(), "parameters", parameters_object(r, row.parameters));
    set_item(dict.get(), "result", type_object(r, row.result));
    return dict.release();
}

// Makes two passes over the linked records. The first collects every class and enumeration name,
// so the second can resolve a type declared anywhere in the list, whatever order the records were
// linked in.
PyObject* render_records() {
    std::map<std::string, std::string, std::less<>> class_modules;
    for (const capi::RecordLink* link = capi::first_record(); link != nullptr; link = link->next) {
        std::string_view qualified;
        if (link->kind == capi::RecordKind::class_) {
            qualified = static_cast<const capi::ClassRecord*>(link->record)->qualified_name;
        } else if (link->kind == capi::RecordKind::enumeration) {
            qualified = static_cast<const capi::EnumRecord*>(link->record)->qualified_name;
        } else {
            continue;
        }
        // emplace keeps the first module seen when two records share a short name.
        class_modules.emplace(std::string(split_qualified(qualified).second), std::string(module_of(qualified)));
    }
    const TypeRenderer types(std::move(class_modules));
    // Constructing this imports the module, so it needs the interpreter lock like everything else
    // here.
    const DefaultRenderer defaults;
    const Renderers r{types, defaults};

    PyRef functions = PyRef::steal(capi::check(PyList_New(0)));
    PyRef classes = PyRef::steal(capi::check(PyList_New(0)));
    PyRef enums = PyRef::steal(capi::check(PyList_New(0)));
    PyRef blocks = PyRef::steal(capi::check(PyList_New(0)));
    for (const capi::RecordLink* link = capi::first_record(); link != nullptr; link = link->next) {
        // Each of the four record kinds goes to its own list.
        switch (link->kind) {
            case capi::RecordKind::function:
                append(functions.get(), function_object(r, *static_cast<const capi::FunctionRecord*>(link->record)));
                break;
            case capi::RecordKind::class_:
                append(classes.get(), class_object(r, *static_cast<const capi::ClassRecord*>(link->record)));
                break;
            case capi::RecordKind::enumeration:
                append(enums.get(), enum_object(*static_cast<const capi::EnumRecord*>(link->record)));
                break;
            case capi::RecordKind::method_block:
                append(blocks.get(),
                       method_block_object(r, *static_cast<const capi::MethodBlockRecord*>(link->record)));
                break;
        }
    }
    PyRef rows = PyRef::steal(capi::check(PyList_New(0)));
    // The undescribed rows come from a separate linked list, walked after all records.
    for (const capi::RowLink* link = capi::first_undescribed_row(); link != nullptr; link = link->next) {
        append(rows.get(), undescribed_row_object(r, *link->row));
    }
    PyRef all = PyRef::steal(capi::check(PyDict_New()));
    set_item(all.get(), "functions", functions.release());
    set_item(all.get(), "classes", classes.release());
    set_item(all.get(), "enumerations", enums.release());
    set_item(all.get(), "method_blocks", blocks.release());
    set_item(all.get(), "undescribed_rows", rows.release());

    // Serialisation goes through Python's json.dumps rather than a hand-written encoder, so
    // strings are escaped by the standard library.
    PyRef json = PyRef::steal(capi::check(PyImport_ImportModule("json")));
    PyRef dumps = PyRef::steal(capi::check(PyObject_GetAttrString(json.get(), "dumps")));
    PyRef args = PyRef::steal(capi::check(PyTuple_Pack(1, all.get())));
    PyRef kwargs = PyRef::steal(capi::check(PyDict_New()));
    set_item(kwargs.get(), "ensure_ascii", Py_NewRef(Py_False));
    // Sorted keys give every dict a fixed key order across runs; the list order still follows the
    // record lists.
    set_item(kwargs.get(), "sort_keys", Py_NewRef(Py_True));
    return capi::check(PyObject_Call(dumps.get(), args.get(), kwargs.get()));
}

}  // namespace
}  // namespace quelt::python

extern "C" {

// Every description record, and the rows without one ("undescribed_rows"), as
// a JSON str (new reference), or null with a Python exception set. The caller
// holds the interpreter lock (ctypes.PyDLL). Lists are in no particular order.
__attribute__((visibility("default"))) PyObject* quelt_interface_records() {
    return quelt::capi::object_frame([]() -> PyObject* { return quelt::python::render_records(); });
}
}
