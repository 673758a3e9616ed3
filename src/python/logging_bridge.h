#pragma once
// Forwards records of the logging facade to Python's `logging`.
//
// One logger per target ("quelt_sdk::utils::tcp_client" -> logger
// "quelt_sdk.utils.tcp_client"), levels error..debug as 40/30/20/10; trace
// never crosses (the ceiling is debug). Each target's logger and its level are
// sampled on its first forwarded record and cached for the process, so records
// below the cached level are dropped without taking the interpreter lock.

#include <Python.h>

namespace quelt::python {

// Imports `logging` and installs the bridge as the facade's sink, with the
// facade's maximum level set to debug. Requires the interpreter lock.
// Raises the panic exception when `logging` cannot be imported or a sink is
// already installed in this process.
void install_logging_bridge();

}  // namespace quelt::python
