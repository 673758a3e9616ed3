#pragma once
// The module functions of EDF+ recording: start_edf_recording,
// stop_edf_recording, is_edf_recording and add_edf_annotation. Each
// definition is one row of the module's registration table.

#include <Python.h>

namespace quelt::python {

extern PyMethodDef start_edf_recording_def;
extern PyMethodDef stop_edf_recording_def;
extern PyMethodDef is_edf_recording_def;
extern PyMethodDef add_edf_annotation_def;

}  // namespace quelt::python
