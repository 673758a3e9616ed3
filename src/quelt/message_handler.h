#pragma once
// Entry of the signal pipeline for decoded messages, installed as the message
// parsers' sink (proto/message_sink.h) at import. A parser calls it
// synchronously, on the thread that feeds the parser, once per decoded frame
// and in frame order, before it publishes the same message on its broadcast.
// It never fails, never blocks on a consumer and must not feed the parser that
// called it.
//
// Routing: firmware-update answers stop here (the update reads them from the
// parser's broadcast); EEG data becomes batches, lead-off data impedances
// (and is passed on), IMU data buffer rows and deliveries; every other message
// goes as JSON text (full form) with the device id to the "message" dispatcher.

#include <cstdint>
#include <string>

#include "proto/quelt/eeg_frame_reader.h"
#include "proto/quelt/proto_message.h"

namespace quelt::quelt {

void handle_device_message(std::string device_id, const ::quelt::proto::ProtoMessage& message);

// What handle_device_message does with an EEG data message for the EEG path,
// given the samples as read from the wire; installed as the parsers' EEG frame
// sink beside it.
void handle_eeg_frame(const ::quelt::proto::EegFrameView& frame);

// DEVICE_BATTERY_CALLBACK: a native hook called with the low 8 bits of every
// reported battery level, on the parser's thread. Empty unless set (null
// empties it).
using DeviceBatteryCallback = void (*)(std::uint8_t level);
void set_device_battery_callback(DeviceBatteryCallback callback);

}  // namespace quelt::quelt
