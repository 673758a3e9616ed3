#pragma once
// The four data-callback slots (EEG, impedance, IMU, message), their setters
// and the invokers that turn pipeline data into Python arguments.

#include <Python.h>

#include "quelt/data_callbacks.h"

namespace quelt::python {

extern PyMethodDef set_msg_resp_callback_def;
extern PyMethodDef set_eeg_data_callback_def;
extern PyMethodDef set_imu_data_callback_def;
extern PyMethodDef set_imp_data_callback_def;

// Invokers: each takes the interpreter lock itself.
void call_py_eeg_data_callback(quelt::AfeEegBatch batch);
void call_py_imu_data_callback(quelt::ImuRows rows);
void call_py_msg_resp_callback(quelt::MessageText message);
// The impedance callback, run on the parser's thread; exceptions are dropped silently.
void call_py_imp_data_callback(std::uint8_t chip, const quelt::Impedances& values);

// Connects the invokers to the signal pipeline, and the pipeline to every
// message parser (the message sink). Called once at import.
void install_data_callbacks();

}  // namespace quelt::python
