/*
 * Writes frames to a peripheral through a per-peripheral ticket line. prepare_write takes a ticket
 * from the line of its id text. run_write later waits on that ticket, resolves the peripheral and
 * its write characteristic, and writes the chunks while holding the turn. write_value chains the
 * two for awaiting callers, and ble_dfu_write_task takes the ticket synchronously before spawning
 * the run. Errors end in a log record only.
 */
#include "ble/write_value.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/expected.h"
#include "base/no_destructor.h"
#include "ble/connection.h"
#include "ble/lib_log_target.h"
#include "ble/peripheral_id.h"
#include "ble/records.h"
#include "ble/slots.h"
#include "ble/uuids.h"
#include "ble/write_chunks.h"
#include "hv_ble_core/runtime.h"
#include "log/log.h"

namespace quelt::ble {
namespace {

// One line per peripheral id text, kept for the life of the process (a few per headset).
struct WriteLines {
    std::mutex mutex;
    // Entries are created on first use and never erased, so every write for one id text shares one
    // TicketMutex.
    std::map<std::string, std::shared_ptr<async::TicketMutex>, std::less<>> by_peripheral;
};

std::shared_ptr<async::TicketMutex> line_of(const std::string& peripheral_id) {
    static auto& lines = base::no_destructor<WriteLines>();
    std::lock_guard lock(lines.mutex);
    auto& line = lines.by_peripheral[peripheral_id];
    // operator[] inserts a null pointer for a new id, which is replaced here; a repeated id gets
    // the existing line.
    if (!line) line = std::make_shared<async::TicketMutex>();
    return line;
}

// What a record may show of the bytes.
std::string shown(const PendingWrite& write, std::string (*form)(std::span<const std::uint8_t>)) {
    // Only the length is shown for a secret frame, for example "<12 bytes withheld>", whatever
    // form was asked for.
    if (write.secrecy == Secrecy::Secret) return fmt::format("<{} bytes withheld>", write.data.size());
    return form(write.data);
}

asio::awaitable<base::Expected<void, std::string>> write_chunks_to(const bluez::Adapter& adapter,
                                                                   const PendingWrite& write) {
    using Failed = base::Expected<void, std::string>;
    const std::string id_debug = peripheral_id_debug(write.peripheral_id);
    QLOG_TRACE(kBleLibLogTarget, "Writing value to peripheral: {}, data: {}", id_debug, shown(write, &decimal_list));

    // A text the object-path grammar rejects is reported as not found rather than passed to BlueZ.
    std::optional<bluez::PeripheralId> id = peripheral_id_from_text(write.peripheral_id);
    if (!id) co_return Failed(base::unexpected(fmt::format("Peripheral not found: {}", id_debug)));
    bluez::Result<bluez::Peripheral> peripheral = adapter.peripheral(*id);
    if (!peripheral) co_return Failed(base::unexpected(dbus::to_string(peripheral.error())));
    std::optional<bluez::PeripheralProperties> props = peripheral->properties();
    // Waiting for the services of a peripheral that is not connected would only time out.
    if (!props || !props->connected) co_return Failed(base::unexpected(fmt::format("Peripheral not connected: {}", id_debug)));
    bluez::Result<void> resolved = co_await peripheral->discover_services();
    if (!resolved) co_return Failed(base::unexpected(dbus::to_string(resolved.error())));

    const bluez::CharacteristicProperty wanted =
        write.without_response ? bluez::PROPERTY_WRITE_WITHOUT_RESPONSE : bluez::PROPERTY_WRITE;
    const std::vector<bluez::Characteristic> all = peripheral->characteristics();
    const auto& services = BLE_WRITE_SERVICE_UUIDS();
    // Takes the first characteristic, in the order characteristics() returns them, that has the
    // wanted write property and belongs to one of the data services.
    auto tx = std::find_if(all.begin(), all.end(), [&](const bluez::Characteristic& c) {
        return c.has(wanted) && std::find(services.begin(), services.end(), c.service_uuid) != services.end();
    });
    if (tx == all.end()) {
        co_return Failed(base::unexpected(fmt::format("Write characteristic not found for peripheral: {}", id_debug)));
    }
    const bluez::WriteType type = write.without_response ? bluez::WriteType::WithoutResponse : bluez::WriteType::WithResponse;
    // Each chunk is awaited before the next. A failure stops the frame there: earlier chunks stay
    // written and later ones are never sent.
    for (std::span<const std::uint8_t> chunk : ble::write_chunks(write.data)) {
        bluez::Result<void> written = co_await peripheral->write(*tx, chunk, type);
        if (!written) co_return Failed(base::unexpected(dbus::to_string(written.error())));
    }
    co_return Failed{};
}

}  // namespace

PendingWrite prepare_write(std::string peripheral_id, std::vector<std::uint8_t> data, bool without_response,
                           Secrecy secrecy) {
    // The ticket is taken on the caller's thread before any await, so the line follows the order
    // of prepare_write calls, not the order in which the runs are scheduled.
    async::TicketMutex::Ticket place = line_of(peripheral_id)->take_ticket();
    return PendingWrite{std::move(peripheral_id), std::move(data), without_response, secrecy, std::move(place)};
}

asio::awaitable<void> run_write(PendingWrite write) {
    std::optional<bluez::Adapter> adapter = central_adapter();
    if (!adapter) {
        QLOG_ERROR(kBleLibLogTarget, "No central adapter available.");
        co_return;  // the place is given up with `write`
    }
    QLOG_TRACE(kBleLibLogTarget, "write_value, peripheral_id: {}, data: {}", peripheral_id_debug(write.peripheral_id),
               shown(write, &hex_list));
    QLOG_TRACE(kBleLibLogTarget, "Writing value to peripheral...");
    // Held across the chunk writes: this frame's chunks leave before the next frame's.
    async::TicketMutex::Guard turn = co_await write.place.acquire();
    base::Expected<void, std::string> written = co_await write_chunks_to(*adapter, write);
    if (!written) QLOG_ERROR(kBleLibLogTarget, "Write value process failed: {}", written.error());
}

asio::awaitable<void> write_value(std::string peripheral_id, std::vector<std::uint8_t> data, bool without_response,
                                  Secrecy secrecy) {
    PendingWrite write = prepare_write(std::move(peripheral_id), std::move(data), without_response, secrecy);
    co_await run_write(std::move(write));
}

void ble_dfu_write_task(std::string peripheral_id, std::vector<std::uint8_t> frame) {
    // The ticket is taken before spawn, so frames queued by successive calls leave in call order.
    // The spawned body holds the write through a shared_ptr and moves it out when it runs.
    auto body = [write = std::make_shared<PendingWrite>(prepare_write(std::move(peripheral_id), std::move(frame), true))] {
        return run_write(std::move(*write));
    };
    hv_ble_core::runtime::spawn(std::move(body));
}

}  // namespace quelt::ble
