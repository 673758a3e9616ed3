/*
 * Drives a libdbus connection from an asio strand by turning libdbus's watch, timeout and
 * dispatch-status callbacks into descriptor waits, steady timers and posted dispatches. Their
 * handlers call back into libdbus and then dispatch queued messages. attach() installs the
 * callbacks and posts a first dispatch; detach() removes them and clears attached_, after which
 * dispatches, watch handlers and timer handlers return without touching libdbus. Each Watch and
 * Timeout is owned by a shared_ptr boxed in libdbus's data slot, with copies held by pending
 * handlers, so an entry outlives libdbus's removal until those handlers run. The removed flags and
 * Timeout::generation turn such late handlers into no-ops.
 */
#include "dbus/event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "async/fault_boundary.h"
#include "log/log.h"

namespace quelt::dbus::detail {

namespace {

constexpr std::string_view kEventLoopLogTarget = "quelt_sdk::dbus::event_loop";

// What is ready on `fd` right now, without waiting.
short ready_events(int fd, short wanted) {
    // A zero timeout never blocks; EINTR is retried, and an error or nothing ready gives 0.
    pollfd request{fd, wanted, 0};
    int result = 0;
    do {
        result = ::poll(&request, 1, 0);
    } while (result < 0 && errno == EINTR);
    return result > 0 ? request.revents : 0;
}

short poll_events_for(unsigned int watch_flags) {
    short events = 0;
    if ((watch_flags & DBUS_WATCH_READABLE) != 0) events |= POLLIN;
    if ((watch_flags & DBUS_WATCH_WRITABLE) != 0) events |= POLLOUT;
    return events;
}

unsigned int watch_flags_for(short revents) {
    unsigned int flags = 0;
    if ((revents & POLLIN) != 0) flags |= DBUS_WATCH_READABLE;
    if ((revents & POLLOUT) != 0) flags |= DBUS_WATCH_WRITABLE;
    // Hangup and error are passed on even though no wait asked for them, so libdbus can notice a
    // dead socket.
    if ((revents & POLLHUP) != 0) flags |= DBUS_WATCH_HANGUP;
    if ((revents & (POLLERR | POLLNVAL)) != 0) flags |= DBUS_WATCH_ERROR;
    return flags;
}

// Frees the box for either a Watch or a Timeout entry when libdbus drops the data.
template <class T>
void delete_watch_box(void* box) {
    delete static_cast<std::shared_ptr<T>*>(box);
}

}  // namespace

// A watched descriptor. The descriptor is a duplicate of libdbus's, so that a
// read watch and a write watch on the same socket each have their own
// registration with the reactor; it is closed when libdbus removes the watch.
struct EventLoop::Watch {
    Watch(DBusWatch* watch, asio::posix::stream_descriptor descriptor)
        : watch(watch), descriptor(std::move(descriptor)) {}

    DBusWatch* const watch;
    asio::posix::stream_descriptor descriptor;
    bool removed = false;
    // Set while a wait of that kind is queued, so arm_watch never queues a second one.
    bool waiting_read = false;
    bool waiting_write = false;
};

struct EventLoop::Timeout {
    Timeout(DBusTimeout* timeout, asio::steady_timer timer) : timeout(timeout), timer(std::move(timer)) {}

    DBusTimeout* const timeout;
    asio::steady_timer timer;
    bool removed = false;
    std::uint64_t generation = 0;  // a handler from an older arming does nothing
};

EventLoop::EventLoop(DBusConnection* connection, async::TaskStrand strand)
    : connection_(connection), strand_(std::move(strand)) {}

template <class F>
void EventLoop::post(F fn) {
    // The captured `self` keeps the loop alive until the work runs; exceptions are logged, not
    // propagated to the strand.
    asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
        async::run_at_fault_boundary(fn, [](const std::exception* error) {
            QLOG_ERROR(kEventLoopLogTarget, "D-Bus event loop fault: {}",
                       error != nullptr ? error->what() : "unknown exception");
        });
    });
}

bool EventLoop::attach() {
    attached_ = true;
    // ok covers only the watch and timeout setup; the dispatch-status setter returns nothing to
    // check.
    const bool ok = dbus_connection_set_watch_functions(connection_, &on_add_watch, &on_remove_watch, &on_toggle_watch,
                                                        this, nullptr) &&
                    dbus_connection_set_timeout_functions(connection_, &on_add_timeout, &on_remove_timeout,
                                                          &on_toggle_timeout, this, nullptr);
    dbus_connection_set_dispatch_status_function(connection_, &on_dispatch_status, this, nullptr);
    post_dispatch();  // messages read during the handshake
    return ok;
}

void EventLoop::detach() {
    if (!attached_) return;
    dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
    dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
    attached_ = false;
}

void EventLoop::dispatch() {
    if (!attached_) return;
    // At most DISPATCH_BATCH messages per turn; the loop stops early once no data remains.
    for (int i = 0; i < DISPATCH_BATCH; ++i) {
        // attached_ is tested on each round because a handler run by dispatch may detach the loop.
        if (!attached_ || dbus_connection_dispatch(connection_) != DBUS_DISPATCH_DATA_REMAINS) return;
    }
    post_dispatch();  // more to do: yield to the strand's other work first
}

void EventLoop::post_dispatch() {
    post([this] { dispatch(); });
}

// ---- watches

dbus_bool_t EventLoop::on_add_watch(DBusWatch* watch, void* data) {
    auto* self = static_cast<EventLoop*>(data);
    // Returning FALSE on a failed dup tells libdbus the watch could not be added.
    const int fd = ::dup(dbus_watch_get_unix_fd(watch));
    if (fd < 0) return FALSE;
    std::shared_ptr<Watch> entry;
    try {
        entry = std::make_shared<Watch>(watch, asio::posix::stream_descriptor(self->strand_, fd));
    } catch (const std::exception& error) {
        ::close(fd);
        QLOG_WARN(kEventLoopLogTarget, "cannot watch the D-Bus socket: {}", error.what());
        return FALSE;
    }
    // The box keeps the entry alive for the remove and toggle callbacks; libdbus frees it through
    // delete_watch_box.
    dbus_watch_set_data(watch, new std::shared_ptr<Watch>(entry), &delete_watch_box<Watch>);
    self->arm_watch(entry);
    return TRUE;
}

void EventLoop::on_remove_watch(DBusWatch* watch, void*) {
    auto* box = static_cast<std::shared_ptr<Watch>*>(dbus_watch_get_data(watch));
    if (box == nullptr) return;
    Watch& entry = **box;
    entry.removed = true;
    asio::error_code ignored;
    // Closing makes the queued waits complete; their handlers find `removed` set and stop.
    entry.descriptor.close(ignored);  // ends the pending waits
}

void EventLoop::on_toggle_watch(DBusWatch* watch, void* data) {
    auto* box = static_cast<std::shared_ptr<Watch>*>(dbus_watch_get_data(watch));
    if (box == nullptr) return;
    if (dbus_watch_get_enabled(watch)) {
        static_cast<EventLoop*>(data)->arm_watch(*box);
    } else {
        // Cancelling completes the queued waits; watch_ready then sees the watch disabled and
        // returns.
        asio::error_code ignored;
        (*box)->descriptor.cancel(ignored);
    }
}

void EventLoop::arm_watch(const std::shared_ptr<Watch>& entry) {
    if (entry->removed || !dbus_watch_get_enabled(entry->watch)) return;
    const unsigned int flags = dbus_watch_get_flags(entry->watch);
    // Builds a completion handler for one kind of wait; the member pointer names which waiting
    // flag to clear. The error code is ignored because watch_ready polls the descriptor itself.
    auto on_ready = [self = shared_from_this(), entry](bool Watch::*waiting) {
        return [self, entry, waiting](const asio::error_code&) {
            entry.get()->*waiting = false;
            async::run_at_fault_boundary([&] { self->watch_ready(entry); },
                                         [](const std::exception* error) {
                                             QLOG_ERROR(kEventLoopLogTarget, "D-Bus watch fault: {}",
                                                        error != nullptr ? error->what() : "unknown exception");
                                         });
        };
    };
    if ((flags & DBUS_WATCH_READABLE) != 0 && !entry->waiting_read) {
        entry->waiting_read = true;
        entry->descriptor.async_wait(asio::posix::descriptor_base::wait_read, on_ready(&Watch::waiting_read));
    }
    if ((flags & DBUS_WATCH_WRITABLE) != 0 && !entry->waiting_write) {
        entry->waiting_write = true;
        entry->descriptor.async_wait(asio::posix::descriptor_base::wait_write, on_ready(&Watch::waiting_write));
    }
    // Asio's reactor is edge-triggered and its waits do not look at the
    // descriptor first: readiness that came before the waits were queued would
    // not wake them. Look now, and wake them at once if something is ready.
    if (ready_events(entry->descriptor.native_handle(), poll_events_for(flags)) != 0) {
        asio::error_code ignored;
        // Cancelling makes both waits complete now, and their handlers poll and handle what is
        // ready.
        entry->descriptor.cancel(ignored);
    }
}

void EventLoop::watch_ready(const std::shared_ptr<Watch>& entry) {
    // Completions that arrive after detach, removal or disabling do nothing.
    if (!attached_ || entry->removed || !dbus_watch_get_enabled(entry->watch)) return;
    const short revents =
        ready_events(entry->descriptor.native_handle(), poll_events_for(dbus_watch_get_flags(entry->watch)));
    // A wake with nothing ready, such as one from cancel, just arms the waits again.
    if (revents == 0) {
        arm_watch(entry);
        return;
    }
    dbus_watch_handle(entry->watch, watch_flags_for(revents));  // may remove or toggle this watch
    dispatch();
    // Look again on the next turn: libdbus reads a bounded amount per call.
    if (!entry->removed) post([this, entry] { watch_ready(entry); });
}

// ---- timeouts

dbus_bool_t EventLoop::on_add_timeout(DBusTimeout* timeout, void* data) {
    auto* self = static_cast<EventLoop*>(data);
    std::shared_ptr<Timeout> entry;
    try {
        entry = std::make_shared<Timeout>(timeout, asio::steady_timer(self->strand_));
    } catch (const std::exception&) {
        return FALSE;
    }
    dbus_timeout_set_data(timeout, new std::shared_ptr<Timeout>(entry), &delete_watch_box<Timeout>);
    self->arm_timeout(entry);
    return TRUE;
}

void EventLoop::on_remove_timeout(DBusTimeout* timeout, void*) {
    auto* box = static_cast<std::shared_ptr<Timeout>*>(dbus_timeout_get_data(timeout));
    if (box == nullptr) return;
    (*box)->removed = true;
    // Cancel cannot stop a completion already queued; the generation bump makes it do nothing.
    ++(*box)->generation;
    (*box)->timer.cancel();
}

void EventLoop::on_toggle_timeout(DBusTimeout* timeout, void* data) {
    auto* box = static_cast<std::shared_ptr<Timeout>*>(dbus_timeout_get_data(timeout));
    if (box == nullptr) return;
    // The timer is re-armed for a full interval; arm_timeout returns at once if the timeout was
    // disabled.
    ++(*box)->generation;
    (*box)->timer.cancel();
    static_cast<EventLoop*>(data)->arm_timeout(*box);
}

void EventLoop::arm_timeout(const std::shared_ptr<Timeout>& entry) {
    if (entry->removed || !dbus_timeout_get_enabled(entry->timeout)) return;
    // Each arming takes a fresh generation: armed at 3, a toggle bumps to 4 and re-arms at 5, so
    // the handler holding 3 returns.
    const std::uint64_t generation = ++entry->generation;
    entry->timer.expires_after(std::chrono::milliseconds(dbus_timeout_get_interval(entry->timeout)));
    entry->timer.async_wait([self = shared_from_this(), entry, generation](const asio::error_code& ec) {
        // `ec` covers a cancelled wait, and the generation check covers a completion queued before
        // a later cancel or re-arm.
        if (ec || entry->removed || generation != entry->generation || !self->attached_) return;
        async::run_at_fault_boundary(
            [&] {
                if (!dbus_timeout_get_enabled(entry->timeout)) return;
                dbus_timeout_handle(entry->timeout);  // may remove this timeout
                self->dispatch();
                // libdbus timeouts repeat until they are removed or disabled.
                if (!entry->removed && generation == entry->generation) self->arm_timeout(entry);
            },
            [](const std::exception* error) {
                QLOG_ERROR(kEventLoopLogTarget, "D-Bus timeout fault: {}",
                           error != nullptr ? error->what() : "unknown exception");
            });
    });
}

// ---- dispatch status

void EventLoop::on_dispatch_status(DBusConnection*, DBusDispatchStatus status, void* data) {
    // Called with libdbus's connection lock held: only schedule the work here.
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<EventLoop*>(data)->post_dispatch();
}

}  // namespace quelt::dbus::detail
