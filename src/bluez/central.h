#pragma once
// The BLE central over BlueZ: a connection to BlueZ's owner on the system bus,
// its adapters, their discovery and central events, and the peripherals with
// their GATT characteristics.
//
// One signal pump per central reads every signal BlueZ sends (one match rule,
// sender='org.bluez', so the order of object and property signals is kept),
// applies it to the object cache and only then emits the central events and
// notifications it causes. When org.bluez loses its owner, the cache is
// emptied (a connected peripheral gets its DeviceDisconnected, every
// notification stream ends) and the central follows the next owner, whose
// objects arrive as they are added. Lookups and property reads answer from that cache;
// calls go to BlueZ and wait for its reply (DBUS_CALL_TIMEOUT, Connect
// DBUS_CONNECT_TIMEOUT).
//
// Handles (Central, Adapter, Peripheral, the streams) are cheap copies of a
// shared reference; the central's connection closes when the last one is gone
// or close() is called, which ends the pump and every stream.
//
// Threading: every method may be called from any thread; awaitables resume on
// the awaiting coroutine's executor. No lock is held while logging or awaiting.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/expected.h"
#include "bluez/central_event.h"
#include "bluez/properties.h"
#include "bluez/uuid.h"
#include "dbus/message.h"
#include "dbus/object_path.h"

namespace quelt::bluez {

using Error = dbus::Error;
template <class T>
using Result = base::Expected<T, Error>;

// Advertisement events an event stream keeps before it drops the oldest one
// (a scan among many devices can outpace a slow consumer; state events are
// never dropped).
inline constexpr std::size_t ADVERTISEMENT_QUEUE_CAPACITY = 256;

// True for BlueZ's "Operation already in progress" (a discovery that runs already).
bool is_in_progress(const Error& error) noexcept;

// One value a characteristic notified.
struct Notification {
    Uuid uuid;
    Bytes value;
};

enum class WriteType {
    WithResponse,     // BlueZ type "request": the peripheral acknowledges
    WithoutResponse,  // BlueZ type "command"
};

namespace detail {
class CentralState;
template <class T>
struct StreamChannel;
}  // namespace detail

// The central events of one adapter, in the order BlueZ's signals came.
// next() is awaited by one task at a time.
class EventStream {
public:
    // The next event; nullopt once the stream is closed or the central ends.
    asio::awaitable<std::optional<CentralEvent>> next();
    // Ends the stream: the events still queued are delivered, then next() gives nullopt.
    void close();
    // Advertisement events dropped so far because the consumer fell behind.
    std::uint64_t dropped() const;

private:
    friend class Adapter;
    EventStream(std::shared_ptr<detail::CentralState> state,
                std::shared_ptr<detail::StreamChannel<CentralEvent>> channel);
    std::shared_ptr<detail::CentralState> state_;
    std::shared_ptr<detail::StreamChannel<CentralEvent>> channel_;
};

// The notifications of one peripheral's characteristics, in arrival order,
// none dropped. Ends when the peripheral disconnects or disappears.
class NotificationStream {
public:
    asio::awaitable<std::optional<Notification>> next();
    void close();
    // Whether the stream has ended (the notifications still queued are delivered):
    // the peripheral disconnected or disappeared, BlueZ left, or close().
    bool ended() const;

private:
    friend class Peripheral;
    NotificationStream(std::shared_ptr<detail::CentralState> state,
                       std::shared_ptr<detail::StreamChannel<Notification>> channel);
    std::shared_ptr<detail::CentralState> state_;
    std::shared_ptr<detail::StreamChannel<Notification>> channel_;
};

class Peripheral {
public:
    const PeripheralId& id() const noexcept { return id_; }

    // The peripheral's Device1 properties, or nullopt when BlueZ no longer has it.
    std::optional<PeripheralProperties> properties() const;
    // Whether BlueZ is on the bus now, as the connection follows its name: ahead
    // of the cache, which learns that BlueZ left only when the signal pump gets
    // there (a reply can overtake that; the owner the connection follows cannot).
    asio::awaitable<bool> bluez_present() const;

    // Connects (Device1.Connect, DBUS_CONNECT_TIMEOUT).
    asio::awaitable<Result<void>> connect();
    // Waits until BlueZ has resolved the GATT services, at most DBUS_CONNECT_TIMEOUT;
    // fails when the peripheral disconnects or disappears meanwhile.
    asio::awaitable<Result<void>> discover_services();
    // The resolved characteristics, in object-path order.
    std::vector<Characteristic> characteristics() const;

    // Registers a notification stream for this peripheral. Register it before
    // subscribe() so that no early notification is lost.
    NotificationStream notifications();
    // StartNotify.
    asio::awaitable<Result<void>> subscribe(const Characteristic& characteristic);
    // ReadValue.
    asio::awaitable<Result<Bytes>> read(const Characteristic& characteristic);
    // WriteValue of `value` as one write.
    asio::awaitable<Result<void>> write(const Characteristic& characteristic, std::span<const std::uint8_t> value,
                                        WriteType type);
    // Device1.Disconnect.
    asio::awaitable<Result<void>> disconnect();

private:
    friend class Adapter;
    Peripheral(std::shared_ptr<detail::CentralState> state, PeripheralId id);
    std::shared_ptr<detail::CentralState> state_;
    PeripheralId id_;
};

class Adapter {
public:
    const dbus::ObjectPath& path() const noexcept { return path_; }

    // A text that names the adapter: its path, address and name
    // ("hci0 [00:11:22:33:44:55] \"host\""). Fails when BlueZ no longer has it.
    Result<std::string> describe() const;
    // Adapter1.Powered as a state (Unknown when BlueZ does not say).
    AdapterState state() const;

    // SetDiscoveryFilter (the services as lower-case hyphenated UUIDs, none for
    // no filter; Transport "le"; DuplicateData true, so that every
    // advertisement is seen), then StartDiscovery. BlueZ's refusal is the
    // error; is_in_progress() tells a discovery that runs already.
    asio::awaitable<Result<void>> start_discovery(const std::vector<Uuid>& services);
    asio::awaitable<Result<void>> stop_discovery();

    // A new stream of the central events of this adapter and its devices.
    EventStream events();

    // The peripheral with this identifier, if BlueZ knows it as a device.
    Result<Peripheral> peripheral(const PeripheralId& id) const;

private:
    friend class Central;
    Adapter(std::shared_ptr<detail::CentralState> state, dbus::ObjectPath path);
    std::shared_ptr<detail::CentralState> state_;
    dbus::ObjectPath path_;
};

class Central {
public:
    // Connects to the system bus, follows org.bluez's owner, subscribes to its
    // signals, loads its objects (GetManagedObjects) and starts the signal pump.
    static asio::awaitable<Result<Central>> connect();

    // The adapters in object-path order.
    std::vector<Adapter> adapters() const;
    // Closes the connection: every stream ends, later calls fail.
    void close();

private:
    explicit Central(std::shared_ptr<detail::CentralState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CentralState> state_;
};

}  // namespace quelt::bluez
