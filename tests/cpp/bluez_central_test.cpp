// The BlueZ central against a BlueZ stand-in on a private bus.
#include "bluez/central.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/timeout.h"
#include "fake_bluez_peer.h"
#include "hv_ble_core/runtime.h"
#include "dbus_test_bus.h"

namespace {

using namespace quelt::bluez;
using quelt::dbus::Value;
using quelt::test::FakeBluez;
using quelt::test::PrivateBus;
using quelt::hv_ble_core::runtime::block_on;

// Bounds every awaited event or notification, so a missing one fails the test after 20 seconds
// instead of hanging it.
constexpr auto EVENT_DEADLINE = std::chrono::seconds(20);

const std::string HCI0_PATH = "/org/bluez/hci0";
const std::string HCI1_PATH = "/org/bluez/hci1";
// The peripheral's object path. The service, characteristic and battery paths below are built
// under it, so path order puts RX before TX before BATTERY.
const std::string DEVICE_PATH = "/org/bluez/hci0/dev_12_34_56_78_9A_BC";
const std::string SERVICE = DEVICE_PATH + "/service0010";
const std::string RX = SERVICE + "/char0011";
const std::string TX = SERVICE + "/char0014";
const std::string BATTERY_SERVICE_PATH = DEVICE_PATH + "/service0020";
const std::string BATTERY = BATTERY_SERVICE_PATH + "/char0021";
// The lowercase form that the discovery filter and the characteristic records are expected to
// carry.
const char* DATA_SERVICE_UUID = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9";

// Interface map of an adapter object. The Powered flag decides between AdapterState::PoweredOn and
// PoweredOff.
quelt::dbus::InterfaceMap adapter(const std::string& address, bool powered) {
    return {{"org.bluez.Adapter1",
             {{"Address", Value::string(address)}, {"Name", Value::string("host")}, {"Powered", Value::boolean(powered)}}}};
}

quelt::dbus::ManagedObjects headset_gatt() {
    auto path = [](const std::string& text) { return quelt::dbus::ObjectPath::checked(text); };
    // Each characteristic points back to its service through the Service property.
    auto characteristic = [&](const std::string& service, const char* uuid, std::vector<std::string> flags) {
        return quelt::dbus::InterfaceMap{{"org.bluez.GattCharacteristic1",
                                          {{"UUID", Value::string(uuid)},
                                           {"Service", Value::object_path(path(service))},
                                           {"Flags", Value::strings(flags)},
                                           {"Value", Value::bytes({0x5A})}}}};
    };
    return {
        {path(SERVICE), {{"org.bluez.GattService1", {{"UUID", Value::string(DATA_SERVICE_UUID)}}}}},
        {path(TX), characteristic(SERVICE, "0d740002-d26f-4dbb-95e8-a4f5c55c57a9", {"write-without-response", "write"})},
        {path(RX), characteristic(SERVICE, "0d740003-d26f-4dbb-95e8-a4f5c55c57a9", {"notify"})},
        {path(BATTERY_SERVICE_PATH), {{"org.bluez.GattService1", {{"UUID", Value::string("0000180f-0000-1000-8000-00805f9b34fb")}}}}},
        {path(BATTERY), characteristic(BATTERY_SERVICE_PATH, "00002a19-0000-1000-8000-00805f9b34fb", {"read", "notify"})},
    };
}

// Both a timeout and the end of the stream yield nullopt. The outer optional of with_timeout is
// empty only on timeout.
asio::awaitable<std::optional<CentralEvent>> next_event(EventStream stream) {
    std::optional<std::optional<CentralEvent>> event = co_await quelt::async::with_timeout(stream.next(), EVENT_DEADLINE);
    co_return event ? *event : std::nullopt;
}

// Renders the event with debug_string so that a mismatch shows readable text. "<no event>" stands
// for a timeout or an ended stream.
std::string next_text(EventStream& stream) {
    std::optional<CentralEvent> event = block_on(next_event(stream));
    return event ? debug_string(*event) : std::string("<no event>");
}

// Same as next_event, for notifications. An ended stream, as after a disconnect, yields nullopt.
asio::awaitable<std::optional<Notification>> next_notification(NotificationStream stream) {
    auto notification = co_await quelt::async::with_timeout(stream.next(), EVENT_DEADLINE);
    co_return notification ? *notification : std::nullopt;
}

// One private bus per suite; each test brings its own BlueZ stand-in.
class BluezCentral : public ::testing::Test {
protected:
    // One dbus-daemon serves the whole suite. A null result from start() leaves bus_ null, and
    // SetUp then skips every test. The raw pointer is deleted in TearDownTestSuite.
    static void SetUpTestSuite() { bus_ = PrivateBus::start().release(); }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        if (bus_ == nullptr) GTEST_SKIP() << "dbus-daemon is not available";
        bluez.emplace(bus_->address());
    }

    static PrivateBus* bus_;
    // Held in an optional so that a test can destroy it, to make BlueZ leave, and emplace a new
    // owner later.
    std::optional<FakeBluez> bluez;

    // hci0 with one headset, whose Connect adds the objects of headset_gatt().
    void add_headset() {
        bluez->add_object(HCI0_PATH, adapter("00:00:00:00:00:01", true));
        bluez->add_object(DEVICE_PATH, {{"org.bluez.Device1", {{"Name", Value::string("Headset")}}}});
        bluez->set_gatt(DEVICE_PATH, headset_gatt());
    }

    // A failed connect throws with the D-Bus error text, which aborts the test with that message.
    Central connect() {
        Result<Central> central = block_on(Central::connect());
        if (!central) throw std::runtime_error(quelt::dbus::to_string(central.error()));
        return *central;
    }
};

// The adapters are added in reverse order and come back sorted by object path. describe() gives
// the name, the address in brackets and the quoted Name.
TEST_F(BluezCentral, AdaptersInPathOrderAndTheirDescriptions) {
    bluez->add_object(HCI1_PATH, adapter("00:00:00:00:00:02", true));
    bluez->add_object(HCI0_PATH, adapter("00:00:00:00:00:01", false));
    Central central = connect();
    std::vector<Adapter> adapters = central.adapters();
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].path().str(), HCI0_PATH);
    EXPECT_EQ(adapters[1].path().str(), HCI1_PATH);
    EXPECT_EQ(*adapters[0].describe(), "hci0 [00:00:00:00:00:01] \"host\"");
    EXPECT_EQ(adapters[0].state(), AdapterState::PoweredOff);
    EXPECT_EQ(adapters[1].state(), AdapterState::PoweredOn);
}

// Definition of the suite's static bus pointer. It stays null until SetUpTestSuite runs.
PrivateBus* BluezCentral::bus_ = nullptr;

TEST(BluezCentralWithoutBluez, ConnectFailsWhenNobodyOwnsTheName) {
    std::unique_ptr<PrivateBus> bus = PrivateBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
    Result<Central> central = block_on(Central::connect());
    ASSERT_FALSE(central);
    EXPECT_EQ(central.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner");
}

TEST_F(BluezCentral, DiscoveryFilterAndBluezRefusals) {
    bluez->add_object(HCI0_PATH, adapter("00:00:00:00:00:01", true));
    Central central = connect();
    Adapter hci0 = central.adapters().at(0);
    // Given in uppercase, this UUID is expected in lowercase in the filter.
    const Uuid upper = *Uuid::parse("0D740001-D26F-4DBB-95E8-A4F5C55C57A9");
    ASSERT_TRUE(block_on(hci0.start_discovery({upper})));

    // start_discovery sends one SetDiscoveryFilter with UUIDs, Transport "le" and DuplicateData
    // true, then one StartDiscovery.
    std::vector<FakeBluez::Call> filters = bluez->calls("SetDiscoveryFilter");
    ASSERT_EQ(filters.size(), 1u);
    std::optional<quelt::dbus::PropertyMap> filter = filters[0].args.at(0).as_property_map();
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->at("UUIDs").as_strings(), std::vector<std::string>{DATA_SERVICE_UUID});
    EXPECT_EQ(*filter->at("Transport").as_string(), "le");
    EXPECT_EQ(filter->at("DuplicateData").as_bool(), true);
    EXPECT_EQ(bluez->calls("StartDiscovery").size(), 1u);

    // fail_next makes only the next call of that method fail. InProgress is recognised by
    // is_in_progress; NotReady is not.
    bluez->fail_next("StartDiscovery", "org.bluez.Error.InProgress", "Operation already in progress");
    Result<void> again = block_on(hci0.start_discovery({}));
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_in_progress(again.error()));
    bluez->fail_next("StartDiscovery", "org.bluez.Error.NotReady", "Resource Not Ready");
    Result<void> refused = block_on(hci0.start_discovery({}));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(is_in_progress(refused.error()));
    // to_string joins the error name and message with ": ".
    EXPECT_EQ(quelt::dbus::to_string(refused.error()), "org.bluez.Error.NotReady: Resource Not Ready");
    // An empty list asks for no service filter.
    EXPECT_EQ(bluez->calls("SetDiscoveryFilter").back().args.at(0).as_property_map()->at("UUIDs").as_strings(),
              std::vector<std::string>{});
    ASSERT_TRUE(block_on(hci0.stop_discovery()));
    EXPECT_EQ(bluez->calls("StopDiscovery").size(), 1u);
}

// Each BlueZ signal is turned into an event only after the cache holds the change, so the cache
// can be queried as soon as the event arrives.
TEST_F(BluezCentral, EventsFollowBluezSignalsWithTheCacheAlreadyUpdated) {
    bluez->add_object(HCI0_PATH, adapter("00:00:00:00:00:01", true));
    Central central = connect();
    Adapter hci0 = central.adapters().at(0);
    EventStream events = hci0.events();
    const std::string id = "PeripheralId(\"" + DEVICE_PATH + "\")";

    // Adding the object yields DeviceDiscovered and then ManufacturerDataAdvertisement, which
    // prints the company in hex and its bytes in decimal.
    bluez->add_object(DEVICE_PATH, {{"org.bluez.Device1",
                               {{"Name", Value::string("Headset")},
                                {"RSSI", Value::int16(-61)},
                                {"ManufacturerData", Value::u16_value_map({{0x4C48, Value::bytes({0x57, 1})}})}}}});
    EXPECT_EQ(next_text(events), "DeviceDiscovered(" + id + ")");
    // The event is emitted after the cache took the object in.
    Result<Peripheral> peripheral = hci0.peripheral(PeripheralId{quelt::dbus::ObjectPath::checked(DEVICE_PATH)});
    ASSERT_TRUE(peripheral);
    EXPECT_EQ(peripheral->properties()->local_name, "Headset");
    EXPECT_EQ(peripheral->properties()->rssi, -61);
    EXPECT_EQ(next_text(events), "ManufacturerDataAdvertisement(" + id + ", {0x4c48: [87, 1]})");

    // A signal from a bus client that does not own org.bluez is ignored.
    {
        DBusError error;
        dbus_error_init(&error);
        // A second, unprivileged client on the same bus. Its Powered=false signal must not produce
        // StateUpdate, which the next expected event being DeviceUpdated confirms.
        DBusConnection* intruder = dbus_connection_open_private(bus_->address().c_str(), &error);
        ASSERT_NE(intruder, nullptr);
        ASSERT_TRUE(dbus_bus_register(intruder, &error));
        FakeBluez::send_signal(intruder, HCI0_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                               {Value::string("org.bluez.Adapter1"), Value::property_map({{"Powered", Value::boolean(false)}}),
                                Value::strings({})});
        dbus_connection_close(intruder);
        dbus_connection_unref(intruder);
    }
    // A change of RSSI yields DeviceUpdated. A change of Powered yields StateUpdate, and a change
    // of Connected yields DeviceConnected or DeviceDisconnected.
    bluez->set_properties(DEVICE_PATH, "org.bluez.Device1", {{"RSSI", Value::int16(-50)}});
    EXPECT_EQ(next_text(events), "DeviceUpdated(" + id + ")");
    EXPECT_EQ(peripheral->properties()->rssi, -50);
    bluez->set_properties(HCI0_PATH, "org.bluez.Adapter1", {{"Powered", Value::boolean(false)}});
    EXPECT_EQ(next_text(events), "StateUpdate(PoweredOff)");
    EXPECT_EQ(hci0.state(), AdapterState::PoweredOff);
    bluez->set_properties(DEVICE_PATH, "org.bluez.Device1", {{"Connected", Value::boolean(true)}});
    EXPECT_EQ(next_text(events), "DeviceConnected(" + id + ")");
    bluez->set_properties(DEVICE_PATH, "org.bluez.Device1", {{"Connected", Value::boolean(false)}});
    EXPECT_EQ(next_text(events), "DeviceDisconnected(" + id + ")");
}

// The device already exists when the central connects. DeviceDiscovered comes from its first RSSI
// update after start_discovery, not from an object being added.
TEST_F(BluezCentral, KnownDeviceIsDiscoveredAtItsFirstRssiOfADiscovery) {
    bluez->add_object(HCI0_PATH, adapter("00:00:00:00:00:01", true));
    bluez->add_object(DEVICE_PATH, {{"org.bluez.Device1", {{"Name", Value::string("Headset")}}}});
    Central central = connect();
    Adapter hci0 = central.adapters().at(0);
    EventStream events = hci0.events();
    ASSERT_TRUE(block_on(hci0.start_discovery({})));
    bluez->set_properties(DEVICE_PATH, "org.bluez.Device1", {{"RSSI", Value::int16(-70)}});
    EXPECT_EQ(next_text(events), "DeviceDiscovered(PeripheralId(\"" + DEVICE_PATH + "\"))");
}

TEST_F(BluezCentral, ConnectResolvesServicesThenNotifiesReadsAndWrites) {
    add_headset();
    Central central = connect();
    Adapter hci0 = central.adapters().at(0);
    Peripheral peripheral = *hci0.peripheral(PeripheralId{quelt::dbus::ObjectPath::checked(DEVICE_PATH)});

    ASSERT_TRUE(block_on(peripheral.connect()));
    ASSERT_TRUE(block_on(peripheral.discover_services()));
    std::vector<Characteristic> all = peripheral.characteristics();
    ASSERT_EQ(all.size(), 3u);
    // Object-path order.
    EXPECT_EQ(all[0].path.str(), RX);
    EXPECT_EQ(all[1].path.str(), TX);
    EXPECT_EQ(all[2].path.str(), BATTERY);
    EXPECT_EQ(all[0].service_uuid.to_string(), DATA_SERVICE_UUID);
    // The BlueZ flag strings are mapped to property bits.
    EXPECT_EQ(all[0].properties, PROPERTY_NOTIFY);
    EXPECT_EQ(all[1].properties, PROPERTY_WRITE | PROPERTY_WRITE_WITHOUT_RESPONSE);
    EXPECT_EQ(debug_string(all[1]),
              "Characteristic { uuid: 0d740002-d26f-4dbb-95e8-a4f5c55c57a9, service_uuid: "
              "0d740001-d26f-4dbb-95e8-a4f5c55c57a9, properties: [write-without-response, write] }");

    // Notifications of the battery characteristic reach this stream too, though only RX was
    // subscribed. They arrive in the order they were sent.
    NotificationStream notifications = peripheral.notifications();
    ASSERT_TRUE(block_on(peripheral.subscribe(all[0])));
    bluez->notify(RX, {1, 2, 3});
    bluez->notify(BATTERY, {0x5A});
    std::optional<Notification> first = block_on(next_notification(notifications));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->uuid.to_string(), "0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
    EXPECT_EQ(first->value, (Bytes{1, 2, 3}));
    std::optional<Notification> second = block_on(next_notification(notifications));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->value, Bytes{0x5A});

    Result<Bytes> level = block_on(peripheral.read(all[2]));
    ASSERT_TRUE(level);
    EXPECT_EQ(*level, Bytes{0x5A});

    const std::vector<std::uint8_t> frame{9, 8, 7};
    // WithoutResponse is sent as write type "command" and WithResponse as "request". Each call
    // makes one WriteValue on TX carrying the frame's bytes.
    ASSERT_TRUE(block_on(peripheral.write(all[1], frame, WriteType::WithoutResponse)));
    ASSERT_TRUE(block_on(peripheral.write(all[1], frame, WriteType::WithResponse)));
    std::vector<FakeBluez::Call> writes = bluez->calls("WriteValue");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].path, TX);
    EXPECT_EQ(*writes[0].args.at(0).as_bytes(), Bytes(frame.begin(), frame.end()));
    EXPECT_EQ(*writes[0].args.at(1).as_property_map()->at("type").as_string(), "command");
    EXPECT_EQ(*writes[1].args.at(1).as_property_map()->at("type").as_string(), "request");

    // A disconnection ends the notification stream.
    ASSERT_TRUE(block_on(peripheral.disconnect()));
    EXPECT_FALSE(block_on(next_notification(notifications)).has_value());
}

TEST_F(BluezCentral, BluezLeavingEndsItsConnectionsAndTheCentralFollowsItsReturn) {
    add_headset();
    Central central = connect();
    Adapter hci0 = central.adapters().at(0);
    const PeripheralId id{quelt::dbus::ObjectPath::checked(DEVICE_PATH)};
    Peripheral peripheral = *hci0.peripheral(id);
    ASSERT_TRUE(block_on(peripheral.connect()));
    ASSERT_TRUE(block_on(peripheral.discover_services()));
    NotificationStream notifications = peripheral.notifications();
    ASSERT_TRUE(block_on(peripheral.subscribe(peripheral.characteristics().at(0))));
    EventStream events = hci0.events();

    // A crash sends no signal of its own: only the bus says that the name lost its owner.
    bluez.reset();
    EXPECT_EQ(next_text(events), "BluezLost");
    EXPECT_EQ(next_text(events), "DeviceDisconnected(PeripheralId(\"" + DEVICE_PATH + "\"))");
    EXPECT_FALSE(block_on(next_notification(notifications)).has_value());
    EXPECT_FALSE(hci0.peripheral(id));

    // The next owner's objects reach the same central.
    bluez.emplace(bus_->address());
    add_headset();
    EXPECT_EQ(next_text(events), "DeviceDiscovered(PeripheralId(\"" + DEVICE_PATH + "\"))");
    EXPECT_TRUE(hci0.peripheral(id));
}

// A path that is not in the cache gives the error name quelt.bluez.Error.NotFound, without a D-Bus
// round trip being needed for the check.
TEST_F(BluezCentral, UnknownPeripheralIsNotFound) {
    bluez->add_object(HCI0_PATH, adapter("00:00:00:00:00:01", true));
    Central central = connect();
    Result<Peripheral> missing =
        central.adapters().at(0).peripheral(PeripheralId{quelt::dbus::ObjectPath::checked("/org/bluez/hci0/dev_00")});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().name, "quelt.bluez.Error.NotFound");
}

}  // namespace
