/*
 * Acts as the org.bluez service on a private bus for tests. It keeps one mutex-guarded map of
 * objects, interfaces and properties, and answers method calls on a dispatch thread that it owns.
 * Test threads change the map through add_object, remove_interfaces, set_properties and notify.
 * Each of these updates the map under the lock, releases the lock, then queues the matching
 * signal. Incoming calls go from on_message into handle_call, which records them, applies any
 * pending fail_next error, and otherwise answers by member name; that thread writes signals and
 * replies in the order they were queued.
 */
#include "fake_bluez_peer.h"

#include <stdexcept>

#include "dbus/codec.h"

namespace quelt::test {
namespace {

// Requested with DO_NOT_QUEUE, so the constructor fails at once if another connection already owns
// it.
constexpr const char* BLUEZ = "org.bluez";
constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
// Longest single wait of read_write_dispatch; it bounds how long the destructor waits for the
// thread and how long a queued signal stays unwritten.
constexpr int DISPATCH_POLL_MS = 10;

dbus::ObjectPath path_of(const std::string& text) { return dbus::ObjectPath::checked(text); }

}  // namespace

// Builds the a{sa{sv}} value for one object, interface name to property map, in map order.
dbus::Value interfaces_value(const dbus::InterfaceMap& interfaces) {
    std::vector<dbus::DictEntry> entries;
    for (const auto& [name, properties] : interfaces) {
        entries.push_back({dbus::Value::string(name), dbus::Value::property_map(properties)});
    }
    return dbus::Value::dict("s", "a{sv}", std::move(entries));
}

// Builds the a{oa{sa{sv}}} body of a GetManagedObjects reply by nesting interfaces_value under
// each path.
dbus::Value managed_objects_value(const dbus::ManagedObjects& objects) {
    std::vector<dbus::DictEntry> entries;
    for (const auto& [path, interfaces] : objects) {
        entries.push_back({dbus::Value::object_path(path), interfaces_value(interfaces)});
    }
    return dbus::Value::dict("o", "a{sa{sv}}", std::move(entries));
}

FakeBluez::FakeBluez(const std::string& address) {
    // The connection is used by the dispatch thread and by test threads, so libdbus locking is
    // enabled before it is opened.
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    // A private connection is not on the bus until dbus_bus_register sends Hello; either failure
    // reports libdbus's message, or "unknown" when none was set.
    if (connection_ == nullptr || !dbus_bus_register(connection_, &error)) {
        std::string text = dbus_error_is_set(&error) ? error.message : "unknown";
        dbus_error_free(&error);
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
        throw std::runtime_error("fake BlueZ cannot connect: " + text);
    }
    // A lost bus must not end the test process; the loop below simply stops when dispatch returns
    // false.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    // Any reply other than PRIMARY_OWNER throws; no thread runs yet, so closing needs no join.
    if (dbus_bus_request_name(connection_, BLUEZ, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_error_free(&error);
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        throw std::runtime_error("fake BlueZ cannot own org.bluez");
    }
    // Installed before the thread starts so no call is dispatched unhandled; this object is the
    // user data, which is why copying is deleted.
    dbus_connection_add_filter(connection_, &FakeBluez::on_message, this, nullptr);
    thread_ = std::thread([this] {
        while (!stop_.load() && dbus_connection_read_write_dispatch(connection_, DISPATCH_POLL_MS)) {
        }
    });
}

FakeBluez::~FakeBluez() {
    // Stopping and joining first guarantees on_message cannot run while the filter is removed and
    // the connection released.
    stop_.store(true);
    thread_.join();
    dbus_connection_remove_filter(connection_, &FakeBluez::on_message, this);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

// Flushes by itself because the given connection is not served by this class's dispatch loop.
void FakeBluez::send_signal(DBusConnection* connection, const std::string& path, const std::string& interface,
                            const std::string& member, const std::vector<dbus::Value>& args) {
    auto message = dbus::detail::build_signal(path_of(path), interface, member, args);
    if (!message) throw std::runtime_error("cannot build signal " + member);
    dbus_connection_send(connection, message->get(), nullptr);
    dbus_connection_flush(connection);
}

void FakeBluez::emit(const std::string& path, const std::string& interface, const std::string& member,
                     const std::vector<dbus::Value>& args) {
    auto message = dbus::detail::build_signal(path_of(path), interface, member, args);
    if (!message) throw std::runtime_error("cannot build signal " + member);
    // Queued only: the dispatch thread writes it (in order with the replies) within one poll.
    // A flush here would wait for the connection's I/O path, which that thread takes back at
    // once after every poll, and could wait for ever.
    dbus_connection_send(connection_, message->get(), nullptr);
}

void FakeBluez::emit_properties_changed(const std::string& path, const std::string& interface,
                                        const dbus::PropertyMap& changed) {
    // The last argument is the empty invalidated list; every change is sent with its value.
    emit(path, PROPERTIES, "PropertiesChanged",
         {dbus::Value::string(interface), dbus::Value::property_map(changed), dbus::Value::strings({})});
}

void FakeBluez::add_object(const std::string& path, const dbus::InterfaceMap& interfaces) {
    {
        std::lock_guard lock(mutex_);
        // Merges: a given interface's map replaces the earlier one of that name, while other
        // interfaces at the path stay.
        for (const auto& [name, properties] : interfaces) objects_[path_of(path)][name] = properties;
    }
    // InterfacesAdded lists only the interfaces passed in, not the merged set, from the root path.
    emit("/", OBJECT_MANAGER, "InterfacesAdded", {dbus::Value::object_path(path_of(path)), interfaces_value(interfaces)});
}

void FakeBluez::remove_interfaces(const std::string& path, const std::vector<std::string>& interfaces) {
    {
        std::lock_guard lock(mutex_);
        for (const std::string& name : interfaces) objects_[path_of(path)].erase(name);
        // Names not present are ignored; a path left with no interfaces is dropped so
        // GetManagedObjects stops listing it, yet the signal names every interface given.
        if (objects_[path_of(path)].empty()) objects_.erase(path_of(path));
    }
    emit("/", OBJECT_MANAGER, "InterfacesRemoved", {dbus::Value::object_path(path_of(path)), dbus::Value::strings(interfaces)});
}

void FakeBluez::set_properties(const std::string& path, const std::string& interface, const dbus::PropertyMap& changed) {
    {
        std::lock_guard lock(mutex_);
        // Per-property merge: properties absent from `changed` keep their values; path and
        // interface are created if missing.
        for (const auto& [name, value] : changed) objects_[path_of(path)][interface][name] = value;
    }
    emit_properties_changed(path, interface, changed);
}

void FakeBluez::notify(const std::string& characteristic_path, const dbus::Bytes& value) {
    // Stored as well as signalled, so a later ReadValue of this characteristic returns these
    // bytes.
    set_properties(characteristic_path, "org.bluez.GattCharacteristic1", {{"Value", dbus::Value::bytes(value)}});
}

void FakeBluez::set_gatt(const std::string& device_path, const dbus::ManagedObjects& objects) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier set; nothing enters the object map until Connect is called on this
    // exact path string.
    gatt_[device_path] = objects;
}

void FakeBluez::fail_next(const std::string& member, const std::string& error_name, const std::string& message) {
    std::lock_guard lock(mutex_);
    // One pending failure per member, matched on member alone across all paths; a second fail_next
    // before use overwrites the first.
    failures_[member] = {error_name, message};
}

std::vector<FakeBluez::Call> FakeBluez::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FakeBluez::Call> FakeBluez::calls(const std::string& member) const {
    std::vector<Call> found;
    // Moving is fine: every element belongs to the copy returned by calls().
    for (Call& call : calls()) {
        if (call.member == member) found.push_back(std::move(call));
    }
    return found;
}

bool FakeBluez::wait_for(const std::function<bool(const std::vector<Call>&)>& done,
                         std::chrono::milliseconds timeout) const {
    // done is checked before the deadline, so a zero timeout still tests once; polling is every 5
    // ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(calls())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

DBusHandlerResult FakeBluez::on_message(DBusConnection*, DBusMessage* message, void* data) {
    // Signals and replies pass on unhandled; every method call, whatever its path or interface,
    // goes to handle_call.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    static_cast<FakeBluez*>(data)->handle_call(message);
    return DBUS_HANDLER_RESULT_HANDLED;
}

void FakeBluez::reply(DBusMessage* call, const std::vector<dbus::Value>& args) {
    DBusMessage* answer = dbus_message_new_method_return(call);
    DBusMessageIter iter;
    dbus_message_iter_init_append(answer, &iter);
    for (const dbus::Value& arg : args) dbus::detail::append_value(&iter, arg);
    dbus_connection_send(connection_, answer, nullptr);
    dbus_message_unref(answer);
}

void FakeBluez::handle_call(DBusMessage* raw) {
    // Each call is recorded before a failure is applied, so failed attempts show in calls();
    // taking and erasing under one lock uses each failure once.
    dbus::Message call = dbus::detail::decode_message(raw);
    std::optional<std::pair<std::string, std::string>> failure;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(Call{call.path, call.interface, call.member, call.args});
        auto it = failures_.find(call.member);
        if (it != failures_.end()) {
            failure = it->second;
            failures_.erase(it);
        }
    }
    if (failure) {
        // Queued only; this path returns before the final flush, so the dispatch loop writes it.
        DBusMessage* error = dbus_message_new_error(raw, failure->first.c_str(), failure->second.c_str());
        dbus_connection_send(connection_, error, nullptr);
        dbus_message_unref(error);
        return;
    }
    if (call.member == "GetManagedObjects") {
        dbus::ManagedObjects objects;
        {
            std::lock_guard lock(mutex_);
            objects = objects_;
        }
        reply(raw, {managed_objects_value(objects)});
    } else if (call.member == "Connect") {
        dbus::ManagedObjects gatt;
        {
            std::lock_guard lock(mutex_);
            // A device with no set_gatt gets an empty set. The lock is dropped before
            // set_properties and add_object, which lock the same non-recursive mutex.
            gatt = gatt_[call.path];
        }
        // BlueZ's order: connected, the services appear, then they are resolved, then the reply.
        set_properties(call.path, "org.bluez.Device1", {{"Connected", dbus::Value::boolean(true)}});
        // One InterfacesAdded per GATT path, all between the Connected and ServicesResolved
        // changes.
        for (const auto& [path, interfaces] : gatt) add_object(path.str(), interfaces);
        set_properties(call.path, "org.bluez.Device1", {{"ServicesResolved", dbus::Value::boolean(true)}});
        reply(raw, {});
    } else if (call.member == "Disconnect") {
        // Both go false in one PropertiesChanged; the GATT objects Connect added stay in the map.
        set_properties(call.path, "org.bluez.Device1",
                       {{"ServicesResolved", dbus::Value::boolean(false)}, {"Connected", dbus::Value::boolean(false)}});
        reply(raw, {});
    } else if (call.member == "ReadValue") {
        dbus::Bytes value;
        {
            std::lock_guard lock(mutex_);
            // A missing path, interface or Value, or a non-bytes Value, replies with empty bytes.
            const auto& properties = objects_[path_of(call.path)]["org.bluez.GattCharacteristic1"];
            auto it = properties.find("Value");
            if (it != properties.end() && it->second.as_bytes()) value = *it->second.as_bytes();
        }
        reply(raw, {dbus::Value::bytes(value)});
    } else {
        reply(raw, {});  // SetDiscoveryFilter, StartDiscovery, StopDiscovery, StartNotify, WriteValue
    }
    // Writes the reply together with signals queued before it, such as Connect's, in queue order.
    dbus_connection_flush(connection_);
}

}  // namespace quelt::test
