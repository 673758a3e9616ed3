/*
 * Tests EventMapper, which turns BlueZ object-manager signals (InterfacesAdded, PropertiesChanged,
 * InterfacesRemoved) and discovery_started calls into lists of CentralEvent. The lists are
 * compared as debug_string texts against strings built from the shared fixtures. The mapper
 * remembers whether each device was already announced in the current discovery, so every case
 * starts from a fresh mapper. The file also checks that ObjectCache applies added, changed,
 * invalidated and removed properties. It also checks that the property readers drop each wrongly
 * typed value instead of rejecting the whole map.
 */
#include "bluez/event_mapper.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bluez/object_cache.h"

namespace {

using namespace quelt::bluez;
using quelt::dbus::InterfaceMap;
using quelt::dbus::ObjectPath;
using quelt::dbus::PropertyMap;
using quelt::dbus::Value;

// DEVICE sits below ADAPTER in the path tree, and the paths_with check in the ObjectCache test
// depends on that.
const ObjectPath DEVICE = ObjectPath::checked("/org/bluez/hci0/dev_12_34_56_78_9A_BC");
const ObjectPath ADAPTER = ObjectPath::checked("/org/bluez/hci0");
const char* BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb";

// Comparing texts instead of events makes a failed expectation print both sides in a readable
// form.
std::vector<std::string> texts(const std::vector<CentralEvent>& events) {
    std::vector<std::string> out;
    for (const CentralEvent& event : events) out.push_back(debug_string(event));
    return out;
}

// These three payloads feed both the InterfacesAdded and the PropertiesChanged tests; MDA, SDA and
// SA are their expected event texts, with the u16 key printed as lower-case hex.
Value manufacturer_data() { return Value::u16_value_map({{0x4C48, Value::bytes({87, 1})}}); }
Value service_data() { return Value::property_map({{BATTERY_SERVICE, Value::bytes({90})}}); }
Value uuids() { return Value::strings({BATTERY_SERVICE}); }

// A peripheral id prints as the quoted device object path, so every expected event text embeds it.
const std::string ID = "PeripheralId(\"/org/bluez/hci0/dev_12_34_56_78_9A_BC\")";
const std::string MDA = "ManufacturerDataAdvertisement(" + ID + ", {0x4c48: [87, 1]})";
const std::string SDA = "ServiceDataAdvertisement(" + ID + ", {0000180f-0000-1000-8000-00805f9b34fb: [90]})";
const std::string SA = "ServicesAdvertisement(" + ID + ", [0000180f-0000-1000-8000-00805f9b34fb])";

TEST(BluezEventMapper, DevicePropertyChangesMapToEvents) {
    struct Case {
        const char* name;
        PropertyMap changed;
        std::vector<std::string> events;
    };
    // Each advertisement property maps to its own event, and Connected picks connect or disconnect
    // by its boolean. Any other property gives DeviceUpdated, and several of them in one signal
    // still give one. A property with the wrong Value type yields nothing, not even an update.
    const std::vector<Case> cases = {
        {"manufacturer data", {{"ManufacturerData", manufacturer_data()}}, {MDA}},
        {"service data", {{"ServiceData", service_data()}}, {SDA}},
        {"uuids", {{"UUIDs", uuids()}}, {SA}},
        {"connected", {{"Connected", Value::boolean(true)}}, {"DeviceConnected(" + ID + ")"}},
        {"disconnected", {{"Connected", Value::boolean(false)}}, {"DeviceDisconnected(" + ID + ")"}},
        {"other property", {{"Name", Value::string("Tamrix")}}, {"DeviceUpdated(" + ID + ")"}},
        {"several others give one update",
         {{"Name", Value::string("Tamrix")}, {"Alias", Value::string("x")}},
         {"DeviceUpdated(" + ID + ")"}},
        {"wrongly typed manufacturer data is ignored", {{"ManufacturerData", Value::string("x")}}, {}},
        {"wrongly typed connected is ignored", {{"Connected", Value::int32(1)}}, {}},
    };
    // A new mapper per case keeps the announcement state of one case out of the next.
    for (const Case& c : cases) {
        EventMapper mapper;
        // The device is already announced, so an RSSI would be a plain update.
        (void)mapper.interfaces_added(DEVICE, {{"org.bluez.Device1", {}}});
        // Streaming the case name labels which row failed.
        EXPECT_EQ(texts(mapper.properties_changed(DEVICE, "org.bluez.Device1", c.changed)), c.events) << c.name;
    }
}

TEST(BluezEventMapper, AddedDeviceIsDiscoveredThenItsAdvertisements) {
    EventMapper mapper;
    InterfaceMap added{{"org.bluez.Device1",
                        {{"Address", Value::string("12:34:56:78:9A:BC")},
                         {"ManufacturerData", manufacturer_data()},
                         {"ServiceData", service_data()},
                         {"UUIDs", uuids()}}}};
    // DeviceDiscovered comes first and the advertisements follow in a fixed order; Address alone
    // adds no event.
    EXPECT_EQ(texts(mapper.interfaces_added(DEVICE, added)),
              (std::vector<std::string>{"DeviceDiscovered(" + ID + ")", MDA, SDA, SA}));
    // Objects other than devices are not announced.
    EXPECT_TRUE(mapper.interfaces_added(ADAPTER, {{"org.bluez.Adapter1", {}}}).empty());
}

TEST(BluezEventMapper, KnownDeviceIsDiscoveredAtItsFirstRssiOfADiscovery) {
    EventMapper mapper;
    const PropertyMap rssi{{"RSSI", Value::int16(-60)}};
    const std::vector<std::string> discovered{"DeviceDiscovered(" + ID + ")"};
    const std::vector<std::string> updated{"DeviceUpdated(" + ID + ")"};
    // Known from GetManagedObjects, never announced: the first RSSI announces it.
    EXPECT_EQ(texts(mapper.properties_changed(DEVICE, "org.bluez.Device1", rssi)), discovered);
    // With no discovery_started in between, the device counts as announced, so a second RSSI is
    // only an update.
    EXPECT_EQ(texts(mapper.properties_changed(DEVICE, "org.bluez.Device1", rssi)), updated);
    // A new discovery announces it once more.
    mapper.discovery_started();
    EXPECT_EQ(texts(mapper.properties_changed(DEVICE, "org.bluez.Device1", rssi)), discovered);
    // Removed and added again: announced by the InterfacesAdded.
    (void)mapper.interfaces_removed(DEVICE, {"org.bluez.Device1"});
    EXPECT_EQ(texts(mapper.interfaces_added(DEVICE, {{"org.bluez.Device1", {}}})), discovered);
    // The InterfacesAdded already announced it in this discovery, so the RSSI does not announce it
    // again.
    EXPECT_EQ(texts(mapper.properties_changed(DEVICE, "org.bluez.Device1", rssi)), updated);
    // The RSSI with an advertisement in the same signal: announced, then the advertisement.
    mapper.discovery_started();
    // The announcement comes before the advertisement event, whatever order the two properties
    // have in the map.
    PropertyMap both{{"RSSI", Value::int16(-50)}, {"ManufacturerData", manufacturer_data()}};
    EXPECT_EQ(texts(mapper.properties_changed(DEVICE, "org.bluez.Device1", both)),
              (std::vector<std::string>{"DeviceDiscovered(" + ID + ")", MDA}));
}

// Only a boolean Powered changes state; a Powered of another type and any other adapter property,
// Discovering included, give no event.
TEST(BluezEventMapper, AdapterPoweredMapsToStateUpdates) {
    struct Case {
        PropertyMap changed;
        std::vector<std::string> events;
    };
    for (const Case& c : std::vector<Case>{
             {{{"Powered", Value::boolean(true)}}, {"StateUpdate(PoweredOn)"}},
             {{{"Powered", Value::boolean(false)}}, {"StateUpdate(PoweredOff)"}},
             {{{"Powered", Value::string("on")}}, {}},
             {{{"Discovering", Value::boolean(true)}}, {}},
         }) {
        EventMapper mapper;
        EXPECT_EQ(texts(mapper.properties_changed(ADAPTER, "org.bluez.Adapter1", c.changed)), c.events);
    }
}

// The device is seeded with two properties so that one change and one invalidation can be told
// apart.
TEST(BluezObjectCache, AppliesAddedRemovedAndChangedProperties) {
    ObjectCache cache;
    cache.add_interfaces(DEVICE, {{"org.bluez.Device1", {{"RSSI", Value::int16(-70)}, {"Name", Value::string("a")}}}});
    cache.add_interfaces(ADAPTER, {{"org.bluez.Adapter1", {}}});
    // The last argument lists invalidated property names, which are removed, while changed values
    // replace the held ones.
    cache.change_properties(DEVICE, "org.bluez.Device1", {{"RSSI", Value::int16(-40)}}, {"Name"});
    const PropertyMap* device = cache.properties(DEVICE, "org.bluez.Device1");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->at("RSSI"), Value::int16(-40));
    EXPECT_FALSE(device->contains("Name"));
    // A change for an interface not held waits for its InterfacesAdded.
    cache.change_properties(DEVICE, "org.bluez.Battery1", {{"Percentage", Value::byte(5)}}, {});
    EXPECT_EQ(cache.properties(DEVICE, "org.bluez.Battery1"), nullptr);
    // Asking with ADAPTER as the second argument finds DEVICE, whose path lies below it.
    EXPECT_EQ(cache.paths_with("org.bluez.Device1", ADAPTER), std::vector<ObjectPath>{DEVICE});
    cache.remove_interfaces(DEVICE, {"org.bluez.Device1"});
    EXPECT_EQ(cache.properties(DEVICE, "org.bluez.Device1"), nullptr);
    EXPECT_TRUE(cache.paths_with("org.bluez.Device1").empty());
    // The device held only Device1, so removing it drops the whole object and leaves just the
    // adapter.
    EXPECT_EQ(cache.objects().size(), 1u);
}

// Fields of the wrong type are left out one by one. In lists and maps each entry is checked by
// itself, so the bad UUID text and the string-valued manufacturer key 2 are dropped while the rest
// stays.
TEST(BluezProperties, WronglyTypedValuesAreLeftOut) {
    const PropertyMap device{
        {"Name", Value::int32(5)},
        {"RSSI", Value::int32(-50)},  // BlueZ sends n; anything else is not trusted
        {"UUIDs", Value::strings({BATTERY_SERVICE, "garbage"})},
        {"ManufacturerData", Value::u16_value_map({{1, Value::bytes({1})}, {2, Value::string("x")}})},
        {"Connected", Value::boolean(true)},
    };
    PeripheralProperties props = read_peripheral_properties(device);
    EXPECT_FALSE(props.local_name.has_value());
    EXPECT_FALSE(props.rssi.has_value());
    ASSERT_EQ(props.services.size(), 1u);
    EXPECT_EQ(props.services[0].to_string(), BATTERY_SERVICE);
    EXPECT_EQ(props.manufacturer_data, (ManufacturerData{{1, {1}}}));
    EXPECT_TRUE(props.connected);
}

TEST(BluezProperties, CharacteristicFlagsMapToPropertyBits) {
    // Each known flag name sets its bit, and the bits are ORed together.
    EXPECT_EQ(read_characteristic_flags(Value::strings({"read", "notify"})), PROPERTY_READ | PROPERTY_NOTIFY);
    EXPECT_EQ(read_characteristic_flags(Value::strings({"write-without-response", "write", "unknown"})),
              PROPERTY_WRITE_WITHOUT_RESPONSE | PROPERTY_WRITE);
    // Unknown flag names are skipped, and a value that is a single string rather than a list gives
    // no bits at all.
    EXPECT_EQ(read_characteristic_flags(Value::string("notify")), 0);
}

}  // namespace
