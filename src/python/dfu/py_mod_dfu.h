#pragma once
// The firmware update's module functions: tcp_start_dfu, ble_start_dfu and the two setters of
// the update's Python callbacks (state texts, progress).

#include <Python.h>

namespace quelt::python {

extern PyMethodDef set_dfu_state_py_callback_def;
extern PyMethodDef set_dfu_progress_py_callback_def;
extern PyMethodDef tcp_start_dfu_def;
extern PyMethodDef ble_start_dfu_def;

}  // namespace quelt::python
