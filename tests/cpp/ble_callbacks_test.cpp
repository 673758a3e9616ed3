/*
 * Exercises hv_ble_core's process-wide callback slots. It checks the debug names and numeric
 * values of the two link-state enums, the records logged when a report finds no callable, and how
 * an installed callable is run and replaced. Reports go through run_connection_state_callback and
 * run_adapter_state_callback, which log under one target and then call whatever the slot holds.
 * The slots are global, so each registry test clears them first or last to keep callables from
 * leaking into other tests.
 */
#include "hv_ble_core/callbacks.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using namespace quelt::hv_ble_core;
using namespace quelt::hv_ble_core::callbacks;
using quelt::log::Level;

// Every record the two run functions emit carries this target.
const std::string kCallbacksTarget = "hv_ble_core::callbacks";

TEST(LinkStates, DebugNamesAndValues) {
    struct Case {
        ConnectionState state;
        int value;
        const char* name;
    };
    for (const Case& c : {Case{ConnectionState::Connecting, 0, "Connecting"}, Case{ConnectionState::Connected, 1, "Connected"},
                          Case{ConnectionState::Disconnecting, 2, "Disconnecting"},
                          Case{ConnectionState::Disconnected, 3, "Disconnected"}}) {
        EXPECT_EQ(static_cast<int>(c.state), c.value);
        // The fmt formatter prints the enumerator's name, not its number.
        EXPECT_EQ(fmt::format("{}", c.state), c.name);
    }
    struct AdapterCase {
        CentralAdapterState state;
        int value;
        const char* name;
    };
    for (const AdapterCase& c : {AdapterCase{CentralAdapterState::Unknown, 0, "Unknown"},
                                 AdapterCase{CentralAdapterState::PoweredOn, 1, "PoweredOn"},
                                 AdapterCase{CentralAdapterState::PoweredOff, 2, "PoweredOff"}}) {
        EXPECT_EQ(static_cast<int>(c.state), c.value);
        EXPECT_EQ(fmt::format("{}", c.state), c.name);
    }
}

TEST(CallbackRegistry, ReportsWithoutCallables) {
    // Cleared first, since an earlier test may have left callables installed.
    CONNECTION_STATE_CALLBACK().clear();
    ADAPTER_STATE_CALLBACK().clear();
    quelt::test::LogCapture logs;
    run_connection_state_callback("hci0/dev_AA_BB", ConnectionState::Disconnected);
    run_adapter_state_callback(CentralAdapterState::PoweredOff);
    auto records = logs.records();
    // There are three records. Without a callable, the connection report logs one Debug record and
    // nothing more. The adapter report logs at Info and then at Error, because its slot is empty.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, Level::Debug);
    EXPECT_EQ(records[0].message, "run_connection_state_callback: hci0/dev_AA_BB, Disconnected");
    EXPECT_EQ(records[1].level, Level::Info);
    EXPECT_EQ(records[1].message, "run_adapter_state_callback: PoweredOff");
    EXPECT_EQ(records[2].level, Level::Error);
    EXPECT_EQ(records[2].message, "Adapter state callback is not set");
    for (const auto& r : records) EXPECT_EQ(r.target, kCallbacksTarget);
}

TEST(CallbackRegistry, CallableRunsUnlockedAndReplacementTakesEffectNextReport) {
    std::vector<std::string> calls;
    CONNECTION_STATE_CALLBACK().set([&](std::string_view id, ConnectionState state) {
        calls.push_back(fmt::format("first {} {}", id, state));
        // Re-installing from inside the callable would deadlock if the slot's
        // lock were held during the call.
        CONNECTION_STATE_CALLBACK().set([&](std::string_view id2, ConnectionState state2) {
            calls.push_back(fmt::format("second {} {}", id2, state2));
        });
    });
    // The first report runs the first callable, which swaps in the second. The next report runs
    // only the replacement, so each report is heard exactly once.
    run_connection_state_callback("dev_1", ConnectionState::Connecting);
    run_connection_state_callback("dev_1", ConnectionState::Connected);
    EXPECT_EQ(calls, (std::vector<std::string>{"first dev_1 Connecting", "second dev_1 Connected"}));

    std::vector<CentralAdapterState> states;
    ADAPTER_STATE_CALLBACK().set([&](CentralAdapterState s) { states.push_back(s); });
    quelt::test::LogCapture logs;
    run_adapter_state_callback(CentralAdapterState::PoweredOn);
    EXPECT_EQ(states, (std::vector<CentralAdapterState>{CentralAdapterState::PoweredOn}));
    // With a callable set, the adapter report no longer logs the missing-callable error.
    EXPECT_EQ(logs.count("Adapter state callback is not set"), 0u);

    // Cleared before the locals these callables write into go out of scope, which also leaves
    // empty slots for later tests.
    CONNECTION_STATE_CALLBACK().clear();
    ADAPTER_STATE_CALLBACK().clear();
    EXPECT_EQ(CONNECTION_STATE_CALLBACK().get(), nullptr);
}

}  // namespace
