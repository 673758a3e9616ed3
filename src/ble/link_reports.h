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
//     which reports the link's end however it ends (below), and the record
//     remembers that it was left;
//   - a setup that went through is reported Connected only when the link it
//     subscribed on is still up at that moment (`link_up`: a link that dropped
//     and came back is not) and no Disconnected was reported since this
//     connection's Connecting; otherwise Disconnected. A Disconnected left to
//     it that ended an earlier link (heard after this Connecting) does not
//     stand in its way;
//   - a setup that failed reports Disconnected; one dropped before its end (its
//     task cancelled) reports Disconnected when the listener left it the link's
//     end, and nothing otherwise (the listener reports a later end);
//   - Disconnected is reported at most once per connection (between two
//     Connecting reports of the peripheral);
//   - Disconnecting, asked for by the program, is always reported.
//
// A decided report takes its place in the peripheral's line under the same
// lock and is delivered after the lock is released, on the blocking pool as
// every BLE callback, behind every report of the peripheral decided before it:
// a callback hears a peripheral's states in the order they were decided. A
// report waits only for those earlier reports of its own peripheral; nothing
// else waits for a report's callback but the task that delivers it:
//
//   - the connect and disconnect bodies deliver their report themselves when
//     the line is free, and otherwise hand it off and go on at once, so a
//     callback may call and wait for ble_connect or ble_disconnect of its own
//     peripheral (their reports follow once it returns);
//   - the listener always hands its reports off, so a callback that takes its
//     time holds up no scan result, adapter state or other peripheral;
//   - a handed-off report is delivered by a task of its own, in its turn.
//
// Threading: any thread. The record lock is held for a few lines: the decision,
// the `link_up` check (reads of the central's cache and of the setup's
// notification stream) and taking the place;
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

// The failure text of a setup whose link died while it ran (the device dropped
// it, or BlueZ left the bus), logged as "Failed to connect to peripheral: {}".
inline constexpr const char* LINK_LOST_DURING_SETUP = "Link lost during setup";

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
    // Waits for the place, then calls the callback (link_reports.cpp).
    friend asio::awaitable<void> deliver_in_turn(LinkReport report);
    friend asio::awaitable<void> deliver(LinkReport report);
    std::string peripheral_id_;
    hv_ble_core::ConnectionState state_ = hv_ble_core::ConnectionState::Disconnected;
    std::optional<async::TicketMutex::Ticket> place_;
};

// The connect and disconnect bodies' delivery: when every earlier report of the
// peripheral has been delivered, calls the callback on the blocking pool while
// the caller awaits it; otherwise hands the report off and returns at once.
asio::awaitable<void> deliver(LinkReport report);

// Starts a task of its own that delivers the report in its turn, and returns
// at once. A report no task could be started for gives its place up.
void hand_off(LinkReport report) noexcept;

struct SetupStart;

// One connection setup, from its Connecting to its end: succeeded() or failed(),
// once. A setup dropped before either (its task cancelled) ends then: when the
// listener left it the link's end, it logs "Failed to connect to peripheral:
// Link lost during setup" and reports Disconnected from a task of its own.
class ConnectionSetup {
public:
    ConnectionSetup(ConnectionSetup&& other) noexcept;
    ConnectionSetup& operator=(ConnectionSetup&&) = delete;
    ConnectionSetup(const ConnectionSetup&) = delete;
    ConnectionSetup& operator=(const ConnectionSetup&) = delete;
    ~ConnectionSetup();

    // The setup went through. Connected when `link_up()` holds now (the link the
    // setup subscribed on is still up) and no Disconnected was reported since
    // this Connecting; otherwise the link was lost during the setup:
    // Disconnected, or empty when that was reported. `link_up` runs under the
    // record's lock.
    LinkReport succeeded(const std::function<bool()>& link_up);
    // The setup failed: Disconnected, or empty when that was reported already.
    LinkReport failed();

private:
    friend SetupStart begin_setup(std::string peripheral_id);
    ConnectionSetup(std::string peripheral_id, std::uint64_t disconnects_before, std::uint64_t downs_left_before)
        : peripheral_id_(std::move(peripheral_id)),
          disconnects_before_(disconnects_before),
          downs_left_before_(downs_left_before),
          open_(true) {}
    // Ends the setup with `decide`'s report, under the record's lock; an empty
    // report when the setup had ended already.
    template <class Decide>
    LinkReport end(Decide decide);

    std::string peripheral_id_;
    std::uint64_t disconnects_before_ = 0;
    std::uint64_t downs_left_before_ = 0;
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
// Disconnected, unless a setup of the peripheral runs (the link's end is left
// to it and remembered) or this connection's Disconnected was reported already.
LinkReport link_down_report(std::string peripheral_id);

}  // namespace quelt::ble
