#include "python/float_recycler.h"

#include <vector>

#include "base/no_destructor.h"

namespace quelt::python {
namespace {

std::vector<PyObject*>& KEPT_FLOATS() {
    // Never destroyed: the kept floats outlive the interpreter's finalisation.
    static auto& kept = base::no_destructor<std::vector<PyObject*>>();
    return kept;
}

}  // namespace

PyObject* recycled_float(double value) {
    std::vector<PyObject*>& kept = KEPT_FLOATS();
    if (kept.empty()) return PyFloat_FromDouble(value);
    PyObject* object = kept.back();
    kept.pop_back();
    // Only this cache refers to it (see take_back_floats): setting its value
    // is making a new float without the allocation.
    reinterpret_cast<PyFloatObject*>(object)->ob_fval = value;
    return object;
}

void take_back_floats(PyObject* list) {
    // Another reference to the list would let Python code see it emptied.
    if (!PyList_CheckExact(list) || Py_REFCNT(list) != 1) return;
    std::vector<PyObject*>& kept = KEPT_FLOATS();
    const Py_ssize_t size = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < size && kept.size() < KEPT_FLOATS_MAX; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        // A float the callback kept (or that another list shares) stays as it is.
        if (item == nullptr || !PyFloat_CheckExact(item) || Py_REFCNT(item) != 1) continue;
        kept.push_back(item);
        PyList_SET_ITEM(list, i, nullptr);
    }
}

std::size_t kept_float_count() { return KEPT_FLOATS().size(); }

}  // namespace quelt::python
