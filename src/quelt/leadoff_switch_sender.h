#pragma once
// The chip switch of a lead-off check run over a TCP link: the switch callback
// that QueltClient installs with set_leadoff_switch_callback. Each call writes
// the lead-off pair for the next chip (EEG off, then the lead-off configuration
// with acquisition on) to the client's headset.
//
// Threading: the pipeline calls the callback on the parser's thread. It takes
// neither the interpreter lock nor a lock of the system and only starts the
// task that writes the pair, on the runtime of the calling thread (the shared
// runtime outside any); the task waits for the client's lock.

#include <functional>
#include <string>

#include "quelt/leadoff.h"
#include "utils/tcp_client.h"

namespace quelt::quelt {

// Told the error text of a switch whose pair could not be written (the link's
// error, e.g. "No active connection"); called on the task's thread after the
// client's lock was let go.
using LeadoffSwitchFailure = std::function<void(const std::string& error_text)>;

LeadoffSwitchCallback tcp_leadoff_switch_sender(utils::TcpClientHandle client, LeadoffSwitchFailure report);

}  // namespace quelt::quelt
