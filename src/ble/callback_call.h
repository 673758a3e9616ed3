#pragma once
// Runs a user callable from a BLE task: on the blocking pool of the task's
// runtime, while the task awaits it. So the callables (which take the Python
// interpreter lock) keep the order and back-pressure of the task that calls
// them, no runtime worker ever waits for the interpreter lock, and nothing
// runs them on the D-Bus strand.
//
// A C++ exception from the callable is logged and ends there; the task goes on.

#include <asio.hpp>
#include <functional>

namespace quelt::ble {

asio::awaitable<void> call_on_blocking_pool(std::function<void()> call);

}  // namespace quelt::ble
