#include <Python.h>

static PyModuleDef_Slot g_slots[] = {{0, nullptr}};
static PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_quelt_sdk", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr};
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__quelt_sdk() { return PyModuleDef_Init(&g_def); }
