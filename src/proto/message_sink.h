#pragma once
// The receiver of every decoded message, installed once at start-up by the
// layer that owns the signal pipeline, so that the protocol code does not
// depend on the pipeline. Every parser not told to publish only calls it
// synchronously, on the thread that feeds the parser, once per decoded frame
// and in frame order, before it publishes the same message on its broadcast.
//
// The sink is installed before any data can flow and read lock-free
// afterwards. With no sink installed, messages only go to the broadcasts.

#include <string>

#include "proto/quelt/proto_message.h"

namespace quelt::proto {

using MessageSink = void (*)(std::string device_id, const ProtoMessage& message);

// Installs the sink; the first installation wins (later ones are ignored, null included).
void install_message_sink(MessageSink sink);
// The installed sink, or null.
MessageSink installed_message_sink();

}  // namespace quelt::proto
