/*
 * Matches a call's positional and keyword arguments to a Signature's parameter slots, for both
 * Python calling conventions. Both entry points follow the same order: clear every slot to null,
 * reject more positional arguments than parameters, copy the positional ones, place each keyword
 * by name, then check that the first `required` slots are filled. Each error helper raises through
 * raise_type_error and does not return, so parsing stops at the first error. Slots hold borrowed
 * references taken from the call's own arguments.
 */
#include "capi/args.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/frame_path.h"
#include "capi/errors.h"

namespace quelt::capi {
namespace {

// With 1 of 3 parameters required and 4 arguments given, the text reads "takes from 1 to 3
// positional arguments but 4 were given"; when all parameters are required it names a single
// count.
[[noreturn]] void too_many_positional(const Signature& signature, Py_ssize_t given) {
    const std::size_t total = signature.parameters.size();
    const char* verb = given == 1 ? "was" : "were";
    if (signature.required == total) {
        raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", signature.display_name,
                                     total, given, verb));
    }
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 signature.display_name, signature.required, total, given, verb));
}

[[noreturn]] void missing_required(const Signature& signature, const std::vector<const char*>& missing) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i != 0) {
            // Three names give "'a', 'b', and 'c'" and two give "'a' and 'b'": the comma appears
            // only when more than two are missing.
            if (missing.size() > 2) names += ',';
            names += i + 1 == missing.size() ? " and " : " ";
        }
        names += fmt::format("'{}'", missing[i]);
    }
    raise_type_error(fmt::format("{} missing {} required positional {}: {}", signature.display_name,
                                 missing.size(), missing.size() == 1 ? "argument" : "arguments", names));
}

// Places one keyword argument; `name` is the keyword (a str).
void place_keyword(const Signature& signature, PyObject* name, PyObject* value, PyObject** out) {
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, signature.parameters[i]) == 0) {
            // A slot that is already set, by a positional argument or an earlier keyword, means
            // the same parameter was given twice.
            if (out[i] != nullptr) {
                raise_type_error(fmt::format("{} got multiple values for argument '{}'", signature.display_name,
                                             signature.parameters[i]));
            }
            out[i] = value;
            return;
        }
    }
    raise_type_error(
        fmt::format("{} got an unexpected keyword argument '{}'", signature.display_name, object_str(name)));
}

QUELT_FRAME_PATH void check_required(const Signature& signature, PyObject** out) {
    std::vector<const char*> missing;
    // Only the first `required` slots are checked; the later ones may stay null.
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (out[i] == nullptr) missing.push_back(signature.parameters[i]);
    }
    if (!missing.empty()) missing_required(signature, missing);
}

}  // namespace

QUELT_FRAME_PATH void parse_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames, PyObject** out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const std::size_t total = signature.parameters.size();
    // Clearing first matters, because place_keyword and check_required both read a null slot as
    // not given.
    for (std::size_t i = 0; i < total; ++i) out[i] = nullptr;
    // This is checked before copying, so positional arguments never write past the `total` slots
    // of `out`.
    if (static_cast<std::size_t>(nargs) > total) too_many_positional(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // In the fast convention the keyword values follow the positional ones in `args`, so the
        // k-th name matches args[nargs + k].
        for (Py_ssize_t k = 0; k < nkw; ++k) place_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
    check_required(signature, out);
}

void parse_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
    // A null tuple counts as no positional arguments.
    const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    const std::size_t total = signature.parameters.size();
    for (std::size_t i = 0; i < total; ++i) out[i] = nullptr;
    if (static_cast<std::size_t>(nargs) > total) too_many_positional(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            // Keys are checked to be str before place_keyword compares them as text.
            if (!PyUnicode_Check(key)) raise_type_error(fmt::format("{} keywords must be strings", signature.display_name));
            place_keyword(signature, key, value, out);
        }
    }
    check_required(signature, out);
}

}  // namespace quelt::capi
