#pragma once
// The receiver of every decoded message, installed once at start-up by the
// layer that owns the signal pipeline, so that the protocol code does not
// depend on the pipeline. Every parser not told to publish only calls it
// synchronously, on the thread that feeds the parser, once per decoded frame
// and in frame order, before it publishes the same message on its broadcast.
//
// The sink is installed before any data can flow and read lock-free
// afterwards. With no sink installed, messages only go to the broadcasts.
//
// The same layer may install an EEG frame sink beside it: the message sink's
// handling of an EEG data message, taking the samples as read from the wire
// (proto/quelt/eeg_frame_reader.h). A parser whose broadcast nobody reads hands
// such frames to it and builds no message at all; it must do exactly what the
// message sink does with the decoded message.

#include <string>

#include "proto/quelt/eeg_frame_reader.h"
#include "proto/quelt/proto_message.h"

namespace quelt::proto {

using MessageSink = void (*)(std::string device_id, const ProtoMessage& message);

// Installs the sink; the first installation wins (later ones are ignored, null included).
void install_message_sink(MessageSink sink);
// The installed sink, or null.
MessageSink installed_message_sink();

using EegFrameSink = void (*)(const EegFrameView& frame);

// Installs the EEG frame sink; the first installation wins, as above.
void install_eeg_frame_sink(EegFrameSink sink);
// The installed EEG frame sink, or null.
EegFrameSink installed_eeg_frame_sink();

}  // namespace quelt::proto
