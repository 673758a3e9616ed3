#pragma once
// Drives one libdbus connection from an Asio strand (internal to the layer).
//
// libdbus asks for its file descriptors to be watched and its timeouts to be
// run; each watch gets a descriptor on the strand and each timeout a steady
// timer there, and every message that arrives is dispatched on the strand in
// batches, so one busy connection never starves the runtime's other work.
//
// Threading: every method runs on the strand only. Handlers keep the loop
// alive, not the connection's owner; after detach() they do nothing.

#include <memory>

#include <asio.hpp>
#include <dbus/dbus.h>

#include "async/task.h"

namespace quelt::dbus::detail {

class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    // Messages dispatched per turn of the strand before it yields.
    static constexpr int DISPATCH_BATCH = 64;

    EventLoop(DBusConnection* connection, async::TaskStrand strand);

    // Registers the watch, timeout and dispatch-status functions (libdbus calls
    // the add functions at once for what it already has). False when out of memory.
    bool attach();
    // Unregisters them: libdbus removes every watch and timeout, and pending
    // handlers find nothing left to do.
    void detach();
    // Dispatches the queued messages, a batch at a time.
    void dispatch();

    const async::TaskStrand& strand() const noexcept { return strand_; }

private:
    struct Watch;
    struct Timeout;

    static dbus_bool_t on_add_watch(DBusWatch* watch, void* data);
    static void on_remove_watch(DBusWatch* watch, void* data);
    static void on_toggle_watch(DBusWatch* watch, void* data);
    static dbus_bool_t on_add_timeout(DBusTimeout* timeout, void* data);
    static void on_remove_timeout(DBusTimeout* timeout, void* data);
    static void on_toggle_timeout(DBusTimeout* timeout, void* data);
    static void on_dispatch_status(DBusConnection* connection, DBusDispatchStatus status, void* data);

    void arm_watch(const std::shared_ptr<Watch>& watch);
    void watch_ready(const std::shared_ptr<Watch>& watch);
    void arm_timeout(const std::shared_ptr<Timeout>& timeout);
    void post_dispatch();
    template <class F>
    void post(F fn);

    DBusConnection* const connection_;
    async::TaskStrand strand_;
    bool attached_ = false;
};

}  // namespace quelt::dbus::detail
