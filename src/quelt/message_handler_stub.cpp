// Stand-in until the signal pipeline's handler is built: decoded messages then
// only reach the parsers' broadcasts. Delete this file when the real
// handle_device_message is defined (a duplicate definition fails the link).
#include "quelt/message_handler.h"

namespace quelt::quelt {

void handle_device_message(std::string /*device_id*/, const ::quelt::proto::ProtoMessage& /*message*/) {}

}  // namespace quelt::quelt
