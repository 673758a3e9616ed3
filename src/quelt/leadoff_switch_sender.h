#pragma once
// The chip switch of a lead-off check run over a TCP link: the switch callback
// that QueltClient installs with set_leadoff_switch_callback. Each call writes
// the lead-off pair for the next chip (EEG off, then the lead-off configuration
// with acquisition on) to the client's headset.
//
// Order of writes: each call takes its place in the client's FIFO lock and the
// pair's two message ids at once, on the calling thread, and hands them to the
// task that writes the pair. The pipeline calls the switch as soon as a window
// is complete, so a command requested after that (disable_impedance_detection_mode,
// say) goes out after the switch; were the place taken when the task starts,
// the command could overtake the switch and leave the headset measuring lead-off.
//
// Threading: the pipeline calls the callback on the parser's thread. It takes
// neither the interpreter lock nor a lock of the system (taking a place only
// enters the FIFO lock's line) and starts the task that writes the pair on the
// runtime of the calling thread (the shared runtime outside any).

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
