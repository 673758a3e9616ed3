#pragma once
// The one ordering point of a peripheral's reported connection states.
//
// Three paths report a peripheral's link: the connection setup (Connecting,
// then Connected or Disconnected), the central event listener (Disconnected
// when BlueZ reports the link gone, BlueZ leaving the bus included) and the
// disconnect call (Disconnecting). Left to race, a link that dies while it is
// set up could be heard as Disconnected, then Connected. So each peripheral has
// one record, and every report of it is decided under that record's lock:
//
//   - Connecting begins a connection and is always reported;
//   - while a setup runs, the listener's Disconnected is left to the setup,
//     which finds at its end whether the link is still up;
//   - Connected is reported only when the link is up at that moment and no
//     Disconnected was reported since this connection's Connecting; a setup
//     that finds its link gone reports Disconnected instead;
//   - Disconnected is reported at most once per connection (between two
//     Connecting reports of the peripheral);
//   - Disconnecting, asked for by the program, is always reported.
//
// A decided report takes its place in the peripheral's line under the same
// lock and is delivered after the lock is released (on the blocking pool, as
// every BLE callback), behind every report decided before it: a callback hears
// a peripheral's states in the order they were decided.
//
// Threading: any thread. The record lock is held for a few lines: the decision,
// the `link_up` check (a read of the central's cache) and taking the place;
// never while logging or calling back. Records live as long as the process (a
// few bytes per peripheral id ever reported).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "async/ticket_mutex.h"
#include "hv_ble_core/link_states.h"

namespace quelt::ble {

// A report decided under the record's lock, holding its place in the line. An
// empty one (a report the rules leave out) delivers nothing.
class LinkReport {
public:
    LinkReport() = default;
    LinkReport(std::string peripheral_id, hv_ble_core::ConnectionState state, async::TicketMutex::Ticket place)
        : peripheral_id_(std::move(peripheral_id)), state_(state), place_(std::move(place)) {}

    bool empty() const noexcept { return !place_.has_value(); }
    // The state it reports, when not empty.
    hv_ble_core::ConnectionState state() const noexcept { return state_; }

private:
    friend asio::awaitable<void> deliver(LinkReport report);
    std::string peripheral_id_;
    hv_ble_core::ConnectionState state_ = hv_ble_core::ConnectionState::Disconnected;
    std::optional<async::TicketMutex::Ticket> place_;
};

// Waits for the report's place in its peripheral's line, then calls the
// connection-state callback on the blocking pool. An empty report returns at once.
asio::awaitable<void> deliver(LinkReport report);

struct SetupStart;

// One connection setup, from its Connecting to its end: succeeded() or failed(),
// once. A setup dropped before either (its task cancelled) ends without a
// report, and the listener reports the link's end again.
class ConnectionSetup {
public:
    ConnectionSetup(ConnectionSetup&& other) noexcept;
    ConnectionSetup& operator=(ConnectionSetup&&) = delete;
    ConnectionSetup(const ConnectionSetup&) = delete;
    ConnectionSetup& operator=(const ConnectionSetup&) = delete;
    ~ConnectionSetup();

    // The setup went through. Connected when `link_up()` holds now and no
    // Disconnected was reported since this Connecting; otherwise the link was
    // lost during the setup: Disconnected, or empty when that was reported.
    // `link_up` runs under the record's lock.
    LinkReport succeeded(const std::function<bool()>& link_up);
    // The setup failed: Disconnected, or empty when that was reported already.
    LinkReport failed();

private:
    friend SetupStart begin_setup(std::string peripheral_id);
    ConnectionSetup(std::string peripheral_id, std::uint64_t disconnects_before)
        : peripheral_id_(std::move(peripheral_id)), disconnects_before_(disconnects_before), open_(true) {}
    // Ends the setup with `decide`'s report, under the record's lock; an empty
    // report when the setup had ended already.
    template <class Decide>
    LinkReport end(Decide decide);

    std::string peripheral_id_;
    std::uint64_t disconnects_before_ = 0;
    bool open_ = false;
};

struct SetupStart {
    ConnectionSetup setup;
    LinkReport connecting;
};

// Begins a setup of the peripheral, with its Connecting report.
SetupStart begin_setup(std::string peripheral_id);

// Disconnecting, asked for by the program.
LinkReport disconnecting_report(std::string peripheral_id);

// The listener's word that BlueZ no longer has the peripheral connected:
// Disconnected, unless a setup of the peripheral runs (it reports the link's
// end itself) or this connection's Disconnected was reported already.
LinkReport link_down_report(std::string peripheral_id);

}  // namespace quelt::ble
