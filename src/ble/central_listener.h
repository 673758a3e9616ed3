#pragma once
// The central event listener: one long-lived task per initialised adapter
// that turns central events into scan results for the device-discovered and
// scan-result callbacks, disconnections into connection-state reports (by the
// rules of ble/link_reports.h) and power changes into adapter-state reports.
// BlueZ leaving the bus resets the scanning flag (its DeviceDisconnected events
// follow).
//
// Events are handled one at a time, in arrival order, each completely
// (including the callback it calls, on the blocking pool) before the next;
// only a connection-state report is handed off to be delivered in its turn
// (ble/link_reports.h), so that a connection-state callback that takes its
// time, or waits for a BLE call, holds up no other event.

#include <asio.hpp>

#include <optional>

#include "ble/records.h"
#include "bluez/central.h"

namespace quelt::ble {

asio::awaitable<void> central_event_listener(bluez::Adapter adapter, bluez::EventStream events);

// The two step lists of a scan: the result of a discovered device (display-name
// rule), and of a manufacturer-data advertisement (family marks and layouts,
// with its records). Both read the peripheral's properties from the central's
// cache. Nullopt when the peripheral or its properties are gone (the event is
// dropped without a record).
std::optional<ScanResult> discovered_device_result(const bluez::Adapter& adapter, const bluez::PeripheralId& id);
std::optional<ScanResult> advertisement_result(const bluez::Adapter& adapter,
                                               const bluez::ManufacturerDataAdvertisement& event);

}  // namespace quelt::ble
