#pragma once
// Module functions over the signal pipeline's buffers and buffer settings:
// set_cfg, the three clear functions and the two buffer readers. Each
// definition is one row of the module's registration table.

#include <Python.h>

namespace quelt::python {

extern PyMethodDef set_cfg_def;
extern PyMethodDef clear_eeg_buffer_def;
extern PyMethodDef clear_imu_buffer_def;
extern PyMethodDef clear_imp_eeg_buffers_def;
extern PyMethodDef get_eeg_buffer_def;
extern PyMethodDef get_imu_buffer_def;

}  // namespace quelt::python
