// The test binary, like the extension module at import, hands every parser's
// decoded messages to the signal pipeline before any test runs.
#include "proto/message_sink.h"
#include "quelt/message_handler.h"

namespace {

const bool g_sink_installed = [] {
    quelt::proto::install_message_sink(&quelt::quelt::handle_device_message);
    quelt::proto::install_eeg_frame_sink(&quelt::quelt::handle_eeg_frame);
    return true;
}();

}  // namespace
