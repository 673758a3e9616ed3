#pragma once
// Entry of the signal pipeline for decoded messages. The message parser calls
// it synchronously, on the thread that feeds the parser, once per decoded frame
// and in frame order, before it publishes the same message on its broadcast.
// It never fails and must not feed the parser that called it.

#include <string>

#include "proto/quelt/proto_message.h"

namespace quelt::quelt {

void handle_device_message(std::string device_id, const ::quelt::proto::ProtoMessage& message);

}  // namespace quelt::quelt
