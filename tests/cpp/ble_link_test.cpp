// The BLE domain (scan, connection setup, notifications, writes) against a
// BlueZ stand-in on a private bus. The BLE link's state is process-wide, so
// the test without an adapter comes first and every other one initialises it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ble/connection.h"
#include "ble/link_reports.h"
#include "ble/records.h"
#include "ble/scan.h"
#include "ble/slots.h"
#include "ble/write_value.h"
#include "fake_bluez_peer.h"
#include "hv_ble_core/callbacks.h"
#include "hv_ble_core/runtime.h"
#include "log_capture.h"
#include "dbus_test_bus.h"

namespace {

using namespace quelt::ble;
using quelt::dbus::Value;
using quelt::hv_ble_core::CentralAdapterState;
using quelt::hv_ble_core::ConnectionState;
using quelt::hv_ble_core::runtime::block_on;
using quelt::test::FakeBluez;
using quelt::test::LogCapture;
namespace callbacks = quelt::hv_ble_core::callbacks;

// Bounds every wait in this file, so an expectation that is never met fails after 20 seconds
// instead of hanging the run.
constexpr auto DEADLINE = std::chrono::seconds(20);
// The BLE library's records carry this target, and message checks filter captures by it.
const std::string TARGET = "quelt_sdk::ble::lib";

// SetUp registers both adapters, hci1 first, and asserts that initialisation still picks hci0.
const std::string ADAPTER0 = "/org/bluez/hci0";
const std::string ADAPTER1 = "/org/bluez/hci1";
const std::string KRVN_ID = "hci0/dev_12_34_56_78_9A_DE";
// Ids take the form adapter/dev_address, and path_of turns one into its object path under
// /org/bluez.
const std::string YELMO_ID = "hci0/dev_12_34_56_78_9A_DF";
const std::string PLAIN_ID = "hci0/dev_12_34_56_78_9A_E0";
const std::string HEADSET_ID = "hci0/dev_AA_BB_CC_DD_EE_01";
const std::string HEADLESS_ID = "hci0/dev_AA_BB_CC_DD_EE_02";
// Service UUIDs advertised by the two device families. A scanned device carrying one is logged
// with is_krvn or is_yelmo set.
const char* KRVN_MARK = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";
const char* YELMO_MARK = "4de50001-a20c-ae01-bf63-0242ac130002";

// Only prefixes the id, with no checking, so ill-formed ids give ill-formed paths in the failure
// tests.
std::string path_of(const std::string& id) { return "/org/bluez/" + id; }

// Values a callback delivered, waited for with a deadline.
template <class T>
class Recorder {
public:
    // Callbacks call add from whatever thread delivers them, while the test thread reads through
    // values and wait_for.
    void add(T value) {
        // Notified under the lock: a waiter that sees the value may destroy the
        // recorder as soon as it returns.
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so callers can read it while callbacks keep adding.
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    // Waits until at least `count` values arrived; gives what arrived.
    std::vector<T> wait_for(std::size_t count) const {
        std::unique_lock lock(mutex_);
        // The predicate covers values added before the wait began, as well as spurious wakeups.
        // After DEADLINE it returns whatever arrived, so callers must check the size.
        changed_.wait_for(lock, DEADLINE, [&] { return values_.size() >= count; });
        return values_;
    }

private:
    // Guards values_, and is mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> values_;
};

// Address and Name feed the adapter's log line, for example "hci0 [00:00:00:00:00:01] \"host\"" in
// the initialisation test.
quelt::dbus::InterfaceMap adapter(const std::string& address) {
    return {{"org.bluez.Adapter1",
             {{"Address", Value::string(address)}, {"Name", Value::string("host")}, {"Powered", Value::boolean(true)}}}};
}

// Every device reports RSSI -60, which each expected ScanResult repeats. Without a name no Name
// property is set, and the scan log shows "name: None".
quelt::dbus::InterfaceMap device(std::optional<std::string> name, std::vector<std::string> uuids,
                                 quelt::dbus::U16ValueMap manufacturer_data) {
    quelt::dbus::PropertyMap props{{"RSSI", Value::int16(-60)},
                                   {"UUIDs", Value::strings(uuids)},
                                   {"ManufacturerData", Value::u16_value_map(manufacturer_data)}};
    if (name) props["Name"] = Value::string(*name);
    return {{"org.bluez.Device1", props}};
}

// A headset's GATT: the data service (notify, and write when `with_write`),
// the battery, and a device-information service with some strings.
quelt::dbus::ManagedObjects headset_gatt(const std::string& id, bool with_write) {
    // Objects sit under the device path as serviceNNNN/charNNNN, matching rx_path, tx_path and
    // battery_path below. The connect test reads the battery value 0x5A as level 90. The 0xFF byte
    // in one information string is not valid UTF-8, and the two information strings without a
    // characteristic arrive empty.
    const std::string device_path = path_of(id);
    auto path = [](const std::string& text) { return quelt::dbus::ObjectPath::checked(text); };
    auto service = [&](const char* uuid) {
        return quelt::dbus::InterfaceMap{{"org.bluez.GattService1", {{"UUID", Value::string(uuid)}}}};
    };
    auto characteristic = [&](const std::string& service_path, const char* uuid, std::vector<std::string> flags,
                              quelt::dbus::Bytes value) {
        return quelt::dbus::InterfaceMap{{"org.bluez.GattCharacteristic1",
                                          {{"UUID", Value::string(uuid)},
                                           {"Service", Value::object_path(path(service_path))},
                                           {"Flags", Value::strings(flags)},
                                           {"Value", Value::bytes(value)}}}};
    };
    const std::string data = device_path + "/service0010";
    const std::string battery = device_path + "/service0020";
    const std::string info = device_path + "/service0030";
    quelt::dbus::ManagedObjects objects{
        {path(data), service(KRVN_MARK)},
        {path(data + "/char0011"), characteristic(data, "0d740003-d26f-4dbb-95e8-a4f5c55c57a9", {"notify"}, {})},
        {path(battery), service("0000180f-0000-1000-8000-00805f9b34fb")},
        {path(battery + "/char0021"),
         characteristic(battery, "00002a19-0000-1000-8000-00805f9b34fb", {"read", "notify"}, {0x5A})},
        {path(info), service("0000180a-0000-1000-8000-00805f9b34fb")},
        {path(info + "/char0031"), characteristic(info, "00002a29-0000-1000-8000-00805f9b34fb", {"read"}, {'Q', 'x'})},
        {path(info + "/char0032"),
         characteristic(info, "00002a24-0000-1000-8000-00805f9b34fb", {"read"}, {'M', 0xFF, '1'})},
        {path(info + "/char0034"), characteristic(info, "00002a26-0000-1000-8000-00805f9b34fb", {"read"}, {'1', '.', '2'})},
    };
    // Without the write characteristic the connect setup fails with "Write characteristic not
    // found", which the failed-setup test relies on.
    if (with_write) {
        objects[path(data + "/char0014")] =
            characteristic(data, "0d740002-d26f-4dbb-95e8-a4f5c55c57a9", {"write-without-response", "write"}, {});
    }
    return objects;
}

// Each of these paths matches an object built in headset_gatt, and notify and the write checks
// address them.
std::string rx_path(const std::string& id) { return path_of(id) + "/service0010/char0011"; }
std::string tx_path(const std::string& id) { return path_of(id) + "/service0010/char0014"; }
std::string battery_path(const std::string& id) { return path_of(id) + "/service0020/char0021"; }

bool contains(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// The first argument of each recorded WriteValue call holds that chunk's bytes.
std::vector<std::size_t> chunk_sizes(const std::vector<FakeBluez::Call>& writes) {
    std::vector<std::size_t> sizes;
    for (const FakeBluez::Call& call : writes) sizes.push_back(call.args.at(0).as_bytes()->size());
    return sizes;
}

struct StateReport {
    std::string id;
    ConnectionState state;
    friend bool operator==(const StateReport&, const StateReport&) = default;
    // Lets gtest print a mismatched report readably, with the state shown as its number.
    friend void PrintTo(const StateReport& r, std::ostream* os) {
        *os << "{" << r.id << ", " << static_cast<int>(r.state) << "}";
    }
};

// Installs recording callables in every slot and empties them afterwards.
class BleLink : public ::testing::Test {
protected:
    // Each callable copies the id view and the data span into owned values before recording them.
    void SetUp() override {
        callbacks::CONNECTION_STATE_CALLBACK().set(
            [this](std::string_view id, ConnectionState state) { states.add({std::string(id), state}); });
        callbacks::ADAPTER_STATE_CALLBACK().set([this](CentralAdapterState state) { adapter_states.add(state); });
        callbacks::RECEIVED_DATA_CALLBACK().set([this](std::string_view id, std::span<const std::uint8_t> data) {
            received.add({std::string(id), std::vector<std::uint8_t>(data.begin(), data.end())});
        });
        callbacks::BATTERY_LEVEL_CALLBACK().set([this](std::string_view, std::uint8_t level) { battery.add(level); });
    }
    // Slots and scan state are process-wide, so everything a test installs is removed here. A scan
    // left running would make the next test's start fail with "Scan already running.".
    void TearDown() override {
        callbacks::CONNECTION_STATE_CALLBACK().clear();
        callbacks::ADAPTER_STATE_CALLBACK().clear();
        callbacks::RECEIVED_DATA_CALLBACK().clear();
        callbacks::BATTERY_LEVEL_CALLBACK().clear();
        DEVICE_INFO_CALLBACK().clear();
        stop_scan();
    }

    // Polls instead of using wait_for because the recorder also holds reports for other ids. Each
    // pass rebuilds the filtered list and stops once count reports for id are present or DEADLINE
    // has passed.
    std::vector<StateReport> states_of(const std::string& id, std::size_t count) {
        std::vector<StateReport> found;
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (std::chrono::steady_clock::now() < deadline) {
            found.clear();
            for (const StateReport& report : states.values()) {
                if (report.id == id) found.push_back(report);
            }
            if (found.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return found;
    }

    // Members, not locals of a test: the slots holding callables that record
    // into them are emptied in TearDown, after a test body's locals are gone.
    Recorder<ScanResult> discovered;
    Recorder<ScanResult> results;
    Recorder<BLEDeviceInfo> infos;
    Recorder<StateReport> states;
    Recorder<CentralAdapterState> adapter_states;
    Recorder<std::pair<std::string, std::vector<std::uint8_t>>> received;
    Recorder<std::uint8_t> battery;
};

// Runs before any adapter is initialised. Connect, disconnect and write each log "No central
// adapter available." once, three in all, and connect reports no state.
TEST_F(BleLink, WithoutAnAdapterNothingIsSentAndTheScanFlagIsNotStuck) {
    LogCapture capture;
    auto started = start_scan_with_uuids({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "BLE adapter not initialized. Call ble_init_adapter() first.");
    // A refused start clears the scanning flag again.
    EXPECT_FALSE(SCAN_STATE().is_scanning.load());
    // Not stuck: a second start meets the same answer, not "Scan already running.".
    EXPECT_EQ(start_scan_with_uuids({}).error(), "BLE adapter not initialized. Call ble_init_adapter() first.");
    block_on(connect_ble(HEADSET_ID));
    block_on(disconnect_ble(HEADSET_ID));
    block_on(write_value(HEADSET_ID, {1, 2, 3}, true));
    EXPECT_EQ(capture.count("No central adapter available."), 3u);
    EXPECT_TRUE(states.values().empty());
}

// One private bus per suite; each test brings its own BlueZ stand-in and
// initialises the adapter on it.
class BleLinkOnBus : public BleLink {
protected:
    // This raw pointer owns the released bus until TearDownTestSuite deletes it. A null bus makes
    // every test skip in SetUp.
    static void SetUpTestSuite() { bus_ = quelt::test::PrivateBus::start().release(); }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        if (bus_ == nullptr) GTEST_SKIP() << "dbus-daemon is not available";
        BleLink::SetUp();
        // Emplaced per test, so each test starts with no devices and an empty call log.
        bluez.emplace(bus_->address());
        bluez->add_object(ADAPTER1, adapter("00:00:00:00:00:02"));
        bluez->add_object(ADAPTER0, adapter("00:00:00:00:00:01"));
        // Called in every test because adapter state is process-wide; the initialisation test
        // covers repeating it.
        block_on(init_adapter());
        ASSERT_TRUE(central_adapter().has_value());
        ASSERT_EQ(central_adapter()->path().str(), ADAPTER0);
    }

    // Adds a device and waits (bounded) until the central's cache has it, as
    // BlueZ's own devices are known long before anyone connects to them.
    void add_known_device(const std::string& id, const quelt::dbus::InterfaceMap& interfaces) {
        bluez->add_object(path_of(id), interfaces);
        const auto known = [&] {
            auto path = quelt::dbus::ObjectPath::parse(path_of(id));
            return path && central_adapter()->peripheral(quelt::bluez::PeripheralId{*path}).has_value();
        };
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        // Polls every 2 ms until the adapter's cache knows the path or DEADLINE passes. The
        // assertion below then names the id that never appeared.
        while (!known() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(known()) << id;
    }

    // Returns once the listener has handled every event of BlueZ's signals so
    // far: it handles them in order, and a power report sent now comes after.
    void listener_barrier() {
        // The report count before the change; the barrier passes only once one more report than
        // this has arrived.
        const std::size_t seen = adapter_states.values().size();
        bluez->set_properties(ADAPTER0, "org.bluez.Adapter1", {{"Powered", Value::boolean(true)}});
        ASSERT_GT(adapter_states.wait_for(seen + 1).size(), seen);
    }

    static quelt::test::PrivateBus* bus_;
    std::optional<FakeBluez> bluez;
};

quelt::test::PrivateBus* BleLinkOnBus::bus_ = nullptr;

// Three devices are added. One is nameless with the first family's UUID under company id 0x484C,
// one is named with the second family's UUID, and one has data under 0x4C48 but no family UUID.
TEST_F(BleLinkOnBus, ScanResultsForBothFamiliesAndBothCompanyIds) {
    LogCapture capture;
    DEVICE_DISCOVERED_CALLBACK().set([&](const ScanResult& result) { discovered.add(result); });
    SCAN_RESULT_CALLBACK().set([&](const ScanResult& result) { results.add(result); });
    ASSERT_TRUE(start_scan_with_uuids({}));
    EXPECT_EQ(start_scan_with_uuids({}).error(), "Scan already running.");
    ASSERT_TRUE(SCAN_STATE().is_scanning.load());

    bluez->add_object(path_of(KRVN_ID), device(std::nullopt, {KRVN_MARK}, {{0x484C, Value::bytes({0x57, 0x01})}}));
    bluez->add_object(path_of(YELMO_ID),
                     device("Yelmo", {YELMO_MARK}, {{0x4C48, Value::bytes({0, 0, 0, 0, 0, 0, 60, 1})}}));
    bluez->add_object(path_of(PLAIN_ID), device(std::nullopt, {}, {{0x4C48, Value::bytes({0x57, 0x01})}}));

    // Discovered results arrive in the order the devices were added. A nameless device gets a name
    // built from the last two address bytes of its id, while its scan result says "N/A".
    std::vector<ScanResult> found = discovered.wait_for(3);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (ScanResult{KRVN_ID, "Tamrix [EEG-9A_DE]", -60, false, 0}));
    EXPECT_EQ(found[1], (ScanResult{YELMO_ID, "Yelmo", -60, false, 0}));
    EXPECT_EQ(found[2], (ScanResult{PLAIN_ID, "Tamrix [EEG-9A_E0]", -60, false, 0}));
    std::vector<ScanResult> scanned = results.wait_for(3);
    ASSERT_EQ(scanned.size(), 3u);
    EXPECT_EQ(scanned[0], (ScanResult{KRVN_ID, "N/A", -60, true, 87}));
    EXPECT_EQ(scanned[1], (ScanResult{YELMO_ID, "Yelmo", -60, true, 60}));
    // The device without a family UUID is reported as not in pairing mode with battery 0, even
    // though its manufacturer data equals the first device's.
    EXPECT_EQ(scanned[2], (ScanResult{PLAIN_ID, "N/A", -60, false, 0}));

    const std::vector<std::string> messages = capture.messages(TARGET);
    EXPECT_TRUE(contains(messages, "is_krvn: true, is_yelmo: false"));
    EXPECT_TRUE(contains(messages, "is_krvn: false, is_yelmo: true"));
    EXPECT_TRUE(contains(messages, "Device address: \"" + KRVN_ID +
                                       "\", name: None, RSSI: -60, is_in_pairing_mode: true, battery_level: 87"));
    EXPECT_TRUE(contains(messages, "Device address: \"" + YELMO_ID +
                                       "\", name: Some(\"Yelmo\"), RSSI: -60, is_in_pairing_mode: true, battery_level: 60"));

    // Stopping clears both scan callbacks and sends StopDiscovery exactly once.
    stop_scan();
    EXPECT_FALSE(SCAN_STATE().is_scanning.load());
    EXPECT_EQ(DEVICE_DISCOVERED_CALLBACK().get(), nullptr);
    EXPECT_EQ(SCAN_RESULT_CALLBACK().get(), nullptr);
    EXPECT_EQ(bluez->calls("StopDiscovery").size(), 1u);
}

TEST_F(BleLinkOnBus, RefusedStartResetsTheFlagAndInProgressCountsAsStarted) {
    LogCapture capture;
    // fail_next makes the next StartDiscovery return this D-Bus error, which comes back as "name:
    // message".
    bluez->fail_next("StartDiscovery", "org.bluez.Error.NotReady", "Resource Not Ready");
    auto refused = start_scan_with_uuids({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "org.bluez.Error.NotReady: Resource Not Ready");
    EXPECT_FALSE(SCAN_STATE().is_scanning.load());
    EXPECT_TRUE(contains(capture.messages(TARGET, quelt::log::Level::Warn),
                         "Failed to start scan: org.bluez.Error.NotReady: Resource Not Ready"));

    // InProgress counts as a started scan, so the start succeeds and the flag is set.
    bluez->fail_next("StartDiscovery", "org.bluez.Error.InProgress", "Operation already in progress");
    EXPECT_TRUE(start_scan_with_uuids({}));
    EXPECT_TRUE(SCAN_STATE().is_scanning.load());
    EXPECT_TRUE(contains(capture.messages(TARGET), "start_scan_with_uuids: []"));

    // The filter's UUIDs are logged and sent lower-case hyphenated.
    stop_scan();
    // parse accepts braces and upper case, yet the filter carries YELMO_MARK's lower-case form.
    const auto upper = *quelt::bluez::Uuid::parse("{4DE50001-A20C-AE01-BF63-0242AC130002}");
    ASSERT_TRUE(start_scan_with_uuids({upper}));
    EXPECT_TRUE(contains(capture.messages(TARGET), std::string("start_scan_with_uuids: [") + YELMO_MARK + "]"));
    EXPECT_EQ(bluez->calls("SetDiscoveryFilter").back().args.at(0).as_property_map()->at("UUIDs").as_strings(),
              std::vector<std::string>{YELMO_MARK});
}

TEST_F(BleLinkOnBus, StopScanFromInsideAScanCallbackReturns) {
    // The callable stops the scan before recording, so a recorded result shows stop_scan returned
    // from inside the scan callback.
    SCAN_RESULT_CALLBACK().set([&](const ScanResult& result) {
        stop_scan();
        results.add(result);
    });
    ASSERT_TRUE(start_scan_with_uuids({}));
    bluez->add_object(path_of(KRVN_ID), device(std::nullopt, {KRVN_MARK}, {{0x484C, Value::bytes({0x57, 0x01})}}));
    ASSERT_EQ(results.wait_for(1).size(), 1u);
    EXPECT_FALSE(SCAN_STATE().is_scanning.load());
    // Stopping from the callback still sends StopDiscovery only once.
    EXPECT_EQ(bluez->calls("StopDiscovery").size(), 1u);
}

TEST_F(BleLinkOnBus, AdapterInitialisationRecordsAndOneListenerAfterARepeat) {
    LogCapture capture;
    // This is a second initialisation after SetUp's. The capture began after SetUp, so it sees
    // only this one's records, hence a single "Central adapter initialized.".
    block_on(init_adapter());
    const std::vector<std::string> messages = capture.messages(TARGET);
    EXPECT_TRUE(contains(messages, "Using adapter: \"hci0 [00:00:00:00:00:01] \\\"host\\\"\""));
    EXPECT_TRUE(contains(messages, "Other adapter: \"hci1 [00:00:00:00:00:02] \\\"host\\\"\""));
    EXPECT_EQ(capture.count("Central adapter initialized."), 1u);

    // Two initialisations, one listener: each power change is reported once.
    bluez->set_properties(ADAPTER0, "org.bluez.Adapter1", {{"Powered", Value::boolean(false)}});
    // With a duplicate listener each change would be recorded twice, and the list below would not
    // be exactly PoweredOff, PoweredOn.
    ASSERT_EQ(adapter_states.wait_for(1).size(), 1u);
    bluez->set_properties(ADAPTER0, "org.bluez.Adapter1", {{"Powered", Value::boolean(true)}});
    adapter_states.wait_for(2);
    EXPECT_EQ(adapter_states.values(),
              (std::vector<CentralAdapterState>{CentralAdapterState::PoweredOff, CentralAdapterState::PoweredOn}));
}

TEST_F(BleLinkOnBus, ConnectSetupNotificationsDeviceInfoAndDisconnect) {
    LogCapture capture;
    // Set here rather than in SetUp; TearDown clears DEVICE_INFO_CALLBACK as well.
    DEVICE_INFO_CALLBACK().set([&](std::string_view, const BLEDeviceInfo& info) { infos.add(info); });
    add_known_device(HEADSET_ID, device("Headset", {KRVN_MARK}, {}));
    bluez->set_gatt(path_of(HEADSET_ID), headset_gatt(HEADSET_ID, true));

    block_on(connect_ble(HEADSET_ID));
    // states_of waits for both reports instead of reading the recorder once.
    EXPECT_EQ(states_of(HEADSET_ID, 2),
              (std::vector<StateReport>{{HEADSET_ID, ConnectionState::Connecting}, {HEADSET_ID, ConnectionState::Connected}}));
    ASSERT_EQ(infos.values().size(), 1u);
    // Missing strings are empty; ill-formed UTF-8 arrives with U+FFFD.
    EXPECT_EQ(infos.values()[0], (BLEDeviceInfo{"Qx", "M\xEF\xBF\xBD" "1", "", "", "1.2"}));
    const std::vector<std::string> messages = capture.messages(TARGET);
    EXPECT_TRUE(contains(messages, "Read battery level: 90"));
    EXPECT_TRUE(contains(messages, "Successfully connected to peripheral: \"" + HEADSET_ID + "\""));
    // Two subscriptions, for data and battery, the only characteristics with a notify flag.
    EXPECT_EQ(bluez->calls("StartNotify").size(), 2u);  // data and battery

    bluez->notify(rx_path(HEADSET_ID), {1, 2, 3});
    // An empty battery notification yields no level, so battery records only 90.
    bluez->notify(battery_path(HEADSET_ID), {});  // skipped
    bluez->notify(battery_path(HEADSET_ID), {0x5A});
    EXPECT_EQ(battery.wait_for(1), std::vector<std::uint8_t>{90});
    ASSERT_EQ(received.wait_for(1).size(), 1u);
    EXPECT_EQ(received.values()[0].second, (std::vector<std::uint8_t>{1, 2, 3}));

    // A second connect replaces the notification task: one delivery per notification.
    block_on(connect_ble(HEADSET_ID));
    // If the first notification task had survived the reconnect, each of 4, 5 and 6 would be
    // received twice.
    bluez->notify(rx_path(HEADSET_ID), {4});
    bluez->notify(rx_path(HEADSET_ID), {5});
    bluez->notify(rx_path(HEADSET_ID), {6});
    received.wait_for(4);
    std::vector<std::vector<std::uint8_t>> values;
    for (const auto& [id, bytes] : received.values()) values.push_back(bytes);
    EXPECT_EQ(values, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4}, {5}, {6}}));

    block_on(disconnect_ble(HEADSET_ID));
    // Disconnecting from the call, Disconnected from BlueZ's signal through the listener.
    const std::vector<StateReport> all = states_of(HEADSET_ID, 6);
    // Six reports: Connecting and Connected from each of the two connects, then Disconnecting and
    // Disconnected at indices 4 and 5.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[4].state, ConnectionState::Disconnecting);
    EXPECT_EQ(all[5].state, ConnectionState::Disconnected);
    EXPECT_TRUE(contains(capture.messages(TARGET),
                         "Successfully disconnected from peripheral: PeripheralId(\"" + path_of(HEADSET_ID) + "\")"));
}

TEST_F(BleLinkOnBus, WritesAreChunkedAndFramesNeverInterleave) {
    add_known_device(HEADSET_ID, device("Headset", {KRVN_MARK}, {}));
    bluez->set_gatt(path_of(HEADSET_ID), headset_gatt(HEADSET_ID, true));
    block_on(connect_ble(HEADSET_ID));
    ASSERT_EQ(states_of(HEADSET_ID, 2).back().state, ConnectionState::Connected);

    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
    };
    // Chunks hold at most 20 bytes. A 45-byte value goes as 20, 20 and 5, exactly 20 bytes goes as
    // one chunk, and an empty value sends nothing.
    for (const Case& c : std::vector<Case>{{45, {20, 20, 5}}, {20, {20}}, {0, {}}}) {
        const std::size_t before = bluez->calls("WriteValue").size();
        block_on(write_value(HEADSET_ID, std::vector<std::uint8_t>(c.size, 7), true));
        std::vector<FakeBluez::Call> writes = bluez->calls("WriteValue");
        // Drops the calls of earlier cases so that only this write's chunks are compared.
        writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(chunk_sizes(writes), c.chunks) << c.size;
        for (const FakeBluez::Call& call : writes) {
            EXPECT_EQ(call.path, tx_path(HEADSET_ID));
            // The true flag sends chunks with BlueZ's "command" write type.
            EXPECT_EQ(*call.args.at(1).as_property_map()->at("type").as_string(), "command");
        }
    }

    // Requested A then B; B's task starts first: A's chunks still all go first.
    const std::size_t before = bluez->calls("WriteValue").size();
    // The order between writes is fixed here, when they are prepared, not when run_write starts.
    PendingWrite a = prepare_write(HEADSET_ID, std::vector<std::uint8_t>(45, 0xA), true);
    PendingWrite b = prepare_write(HEADSET_ID, std::vector<std::uint8_t>(30, 0xB), true);
    // Each spawned callable holds its write through a shared_ptr and moves it into run_write when
    // it runs.
    auto run_b = [write = std::make_shared<PendingWrite>(std::move(b))] { return run_write(std::move(*write)); };
    auto run_a = [write = std::make_shared<PendingWrite>(std::move(a))] { return run_write(std::move(*write)); };
    // b is spawned first, but a was prepared first, so a's three chunks of 0xA must precede b's
    // two chunks of 0xB (30 bytes as 20 and 10).
    quelt::hv_ble_core::runtime::spawn(std::move(run_b));
    quelt::hv_ble_core::runtime::spawn(std::move(run_a));
    // Waits for the five new chunks, three from a and two from b, before reading their first
    // bytes.
    ASSERT_TRUE(bluez->wait_for([&](const auto& calls) {
        return std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.member == "WriteValue"; }) >=
               static_cast<std::ptrdiff_t>(before + 5);
    }));
    std::vector<FakeBluez::Call> writes = bluez->calls("WriteValue");
    std::vector<std::uint8_t> first_bytes;
    for (std::size_t i = before; i < writes.size(); ++i) first_bytes.push_back(writes[i].args.at(0).as_bytes()->front());
    EXPECT_EQ(first_bytes, (std::vector<std::uint8_t>{0xA, 0xA, 0xA, 0xB, 0xB}));
}

TEST_F(BleLinkOnBus, SecretFramesNeverReachARecord) {
    add_known_device(HEADSET_ID, device("Headset", {KRVN_MARK}, {}));
    bluez->set_gatt(path_of(HEADSET_ID), headset_gatt(HEADSET_ID, true));
    block_on(connect_ble(HEADSET_ID));
    ASSERT_EQ(states_of(HEADSET_ID, 2).back().state, ConnectionState::Connected);
    // Started after the connect, so only the write's records are checked.
    LogCapture capture;  // every level, trace included
    const std::string password = "hunter2-secret";
    std::vector<std::uint8_t> frame(password.begin(), password.end());
    block_on(write_value(HEADSET_ID, frame, true, Secrecy::Secret));
    // The 14-byte frame fits one 20-byte chunk, and no other write was made on this test's fresh
    // BlueZ.
    ASSERT_EQ(bluez->calls("WriteValue").size(), 1u);
    for (const auto& record : capture.records()) {
        // The frame must not appear in any form: not as a decimal list, a hex list or its text.
        EXPECT_EQ(record.message.find(decimal_list(frame)), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(hex_list(frame)), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(password), std::string::npos) << record.message;
    }
    // The write itself is still logged, just without its bytes.
    EXPECT_TRUE(contains(capture.messages(TARGET), "Writing value to peripheral..."));
}

TEST_F(BleLinkOnBus, FailedSetupsDisconnectAndReportDisconnected) {
    LogCapture capture;
    add_known_device(HEADLESS_ID, device("Headset", {KRVN_MARK}, {}));
    bluez->set_gatt(path_of(HEADLESS_ID), headset_gatt(HEADLESS_ID, false));
    // The GATT lacks the write characteristic, so the setup fails after the link comes up.
    block_on(connect_ble(HEADLESS_ID));
    // Disconnected once, from the failed setup: when BlueZ then reports the
    // disconnection the setup asked for, the listener has nothing to add.
    listener_barrier();
    EXPECT_EQ(states_of(HEADLESS_ID, 2),
              (std::vector<StateReport>{{HEADLESS_ID, ConnectionState::Connecting},
                                        {HEADLESS_ID, ConnectionState::Disconnected}}));
    EXPECT_TRUE(contains(capture.messages(TARGET), "Failed to connect to peripheral: Write characteristic not found"));
    // The half-set-up link is not left behind.
    EXPECT_EQ(bluez->calls("Disconnect").size(), 1u);

    // Ids that are no object path, or name no device, are peripherals not found; nothing is sent.
    struct Case {
        // Each case is only an id string.
        std::string id;
    };
    // "bad id!" and "hci0//dev" are not valid object paths and "" is empty, while the last is a
    // valid path with no device behind it.
    for (const Case& c : std::vector<Case>{{"bad id!"}, {"hci0//dev"}, {""}, {"hci0/dev_00_00_00_00_00_00"}}) {
        const std::size_t calls_before = bluez->calls().size();
        block_on(connect_ble(c.id));
        // Even an id that is not a path gets Connecting and then Disconnected, reported under the
        // id as given.
        EXPECT_EQ(states_of(c.id, 2),
                  (std::vector<StateReport>{{c.id, ConnectionState::Connecting}, {c.id, ConnectionState::Disconnected}}))
            << c.id;
        block_on(disconnect_ble(c.id));
        block_on(write_value(c.id, {1, 2}, true));
        // None of connect, disconnect or write puts anything on the bus for these ids.
        EXPECT_EQ(bluez->calls().size(), calls_before) << c.id;
    }
    const std::vector<std::string> errors = capture.messages(TARGET, quelt::log::Level::Error);
    // The error names the path as built from the id, even when that path is invalid.
    EXPECT_TRUE(contains(errors, "Failed to connect to peripheral: quelt.bluez.Error.NotFound: Peripheral not found: "
                                 "PeripheralId(\"/org/bluez/bad id!\")"));
    EXPECT_TRUE(contains(errors, "Write value process failed: Peripheral not found: PeripheralId(\"/org/bluez/bad id!\")"));
}

// The rules of one peripheral's reported states, driven step by step: each
// step decides its report now and delivers it before the next step.
TEST_F(BleLink, ReportedStatesFollowTheLinkWhateverTheOrderOfTheReporters) {
    // Steps drive the reporting functions directly, with no bus. Each step's call decides its
    // report, which is delivered before the next step runs.
    enum class Step {
        Begin,          // connect_ble: Connecting, a setup begins
        LinkDown,       // the listener: BlueZ reports the link gone
        EndLinkUp,      // the newest setup went through, the link it subscribed on is up
        EndLinkDown,    // the newest setup went through, the link it subscribed on died meanwhile
        Fail,           // the newest setup failed
        Drop,           // the newest setup's task is cancelled
        Disconnecting,  // disconnect_ble
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<ConnectionState> heard;
    };
    using S = Step;
    using C = ConnectionState;
    // Worked case: in "a Disconnected since its Connecting refuses Connected", the second Begin's
    // setup is the newest, so Fail ends it with Disconnected. EndLinkUp then ends the first setup,
    // whose Connecting came before that Disconnected, so nothing more is heard.
    const std::vector<Case> cases{
        {"the link dies during the setup", {S::Begin, S::LinkDown, S::EndLinkDown, S::LinkDown},
         {C::Connecting, C::Disconnected}},
        {"the link dies after Connected", {S::Begin, S::EndLinkUp, S::LinkDown, S::LinkDown},
         {C::Connecting, C::Connected, C::Disconnected}},
        {"an earlier link's end heard during the setup", {S::Begin, S::LinkDown, S::EndLinkUp},
         {C::Connecting, C::Connected}},
        {"a failed setup, then the disconnection it asked for", {S::Begin, S::Fail, S::LinkDown},
         {C::Connecting, C::Disconnected}},
        {"a lost setup, then a reconnect", {S::Begin, S::EndLinkDown, S::Begin, S::EndLinkUp, S::LinkDown},
         {C::Connecting, C::Disconnected, C::Connecting, C::Connected, C::Disconnected}},
        {"a Disconnected since its Connecting refuses Connected", {S::Begin, S::Begin, S::Fail, S::EndLinkUp},
         {C::Connecting, C::Connecting, C::Disconnected}},
        {"a cancelled setup leaves the link's end to the listener", {S::Begin, S::Drop, S::LinkDown},
         {C::Connecting, C::Disconnected}},
        {"a setup cancelled after the listener left it the link's end reports it",
         {S::Begin, S::LinkDown, S::Drop, S::Begin, S::EndLinkUp},
         {C::Connecting, C::Disconnected, C::Connecting, C::Connected}},
        {"a disconnect asked for", {S::Begin, S::EndLinkUp, S::Disconnecting, S::LinkDown, S::Disconnecting},
         {C::Connecting, C::Connected, C::Disconnecting, C::Disconnected, C::Disconnecting}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // hci9 plus a per-case suffix gives each case its own id, so states_of keeps cases apart
        // in the shared recorder.
        const std::string id = "hci9/dev_00_00_00_00_00_" + std::to_string(10 + i);
        // Used as a stack: every ending step takes the newest setup still open.
        std::vector<ConnectionSetup> setups;
        for (Step step : c.steps) {
            LinkReport report;
            if (step == Step::Begin) {
                SetupStart start = begin_setup(id);
                setups.push_back(std::move(start.setup));
                report = std::move(start.connecting);
            } else if (step == Step::LinkDown) {
                report = link_down_report(id);
            } else if (step == Step::Disconnecting) {
                report = disconnecting_report(id);
            } else {
                // For Drop, the setup is destroyed at the end of this block with no end called,
                // and report stays default. The cases show it adds nothing heard.
                ConnectionSetup setup = std::move(setups.back());
                setups.pop_back();
                // The lambda tells succeeded whether the link it subscribed on is still up.
                if (step == Step::EndLinkUp) report = setup.succeeded([] { return true; });
                if (step == Step::EndLinkDown) report = setup.succeeded([] { return false; });
                if (step == Step::Fail) report = setup.failed();
                // Step::Drop: the setup goes without an end.
            }
            // Awaited before the next step, so reports are delivered in step order.
            block_on(deliver(std::move(report)));
        }
        std::vector<ConnectionState> heard;
        for (const StateReport& report : states_of(id, c.heard.size())) heard.push_back(report.state);
        EXPECT_EQ(heard, c.heard) << c.name;
    }
}

// Reports reach the callback in the order they were decided, whichever
// delivery runs first: the listener's Disconnected, decided after the setup's
// Connected, waits for it.
TEST_F(BleLink, ReportsAreHeardInTheOrderTheyWereDecided) {
    const std::string id = "hci9/dev_00_00_00_00_01_00";
    // The setup's Connected is decided before the listener's Disconnected, but it is delivered
    // only after that delivery is spawned.
    SetupStart start = begin_setup(id);
    block_on(deliver(std::move(start.connecting)));
    LinkReport connected = start.setup.succeeded([] { return true; });
    auto listener = [down = std::make_shared<LinkReport>(link_down_report(id))] { return deliver(std::move(*down)); };
    quelt::hv_ble_core::runtime::spawn(std::move(listener));
    // Gives the spawned delivery time to run first if it were allowed to; it must still be
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(states_of(id, 1).size(), 1u);  // Connecting only: Disconnected waits its turn
    block_on(deliver(std::move(connected)));
    EXPECT_EQ(states_of(id, 3), (std::vector<StateReport>{{id, ConnectionState::Connecting},
                                                          {id, ConnectionState::Connected},
                                                          {id, ConnectionState::Disconnected}}));
}

// A callback may wait for a report of its own peripheral decided while it
// runs (a call it makes and waits for): that report waits for the callback's
// return, the decision and its caller do not.
TEST_F(BleLink, ACallbackNeverWaitsForALaterReportOfItsOwnPeripheral) {
    // Replaces SetUp's connection callable with one that still records into states, and on
    // Connected also makes a disconnect call of its own and waits up to a second for it.
    const std::string id = "hci9/dev_00_00_00_00_02_00";
    // Shared with the callable: the slot keeps it until TearDown.
    auto call_returned_in_time = std::make_shared<Recorder<bool>>();
    callbacks::CONNECTION_STATE_CALLBACK().set([this, id, call_returned_in_time](std::string_view peripheral,
                                                                                 ConnectionState state) {
        states.add({std::string(peripheral), state});
        // Only Connected starts the nested call, so the Connecting and Disconnecting reports pass
        // straight through.
        if (state != ConnectionState::Connected) return;
        auto returned = std::make_shared<std::promise<void>>();
        std::future<void> done = returned->get_future();
        auto disconnect_call = [id, returned]() -> asio::awaitable<void> {
            co_await deliver(disconnecting_report(id));
            returned->set_value();
        };
        // The spawned call decides a Disconnecting report while this callable runs. That report
        // waits for the callable to return, but the call's deliver must not.
        quelt::hv_ble_core::runtime::spawn(std::move(disconnect_call));
        // Records true only if the call returned within one second while this callable was still
        // running.
        call_returned_in_time->add(done.wait_for(std::chrono::seconds(1)) == std::future_status::ready);
    });
    SetupStart start = begin_setup(id);
    block_on(deliver(std::move(start.connecting)));
    block_on(deliver(start.setup.succeeded([] { return true; })));
    EXPECT_EQ(call_returned_in_time->wait_for(1), std::vector<bool>{true});
    // Disconnecting is heard after Connected, once the callable has returned.
    EXPECT_EQ(states_of(id, 3), (std::vector<StateReport>{{id, ConnectionState::Connecting},
                                                          {id, ConnectionState::Connected},
                                                          {id, ConnectionState::Disconnecting}}));
}

}  // namespace
