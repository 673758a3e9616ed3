#pragma once
// The event queue of one browse: the daemon thread sends, the browsing task receives.
//
// Sending never waits and never finds the queue full: the daemon must never wait for a browsing
// task (it would stall every other browse and the stop requests). What keeps the queue bounded
// whatever the network sends, with a receiver that does not read (a scan whose callback is busy),
// is what it keeps of each instance that its receiver has not read yet:
// - a ServiceResolved replaces the unread ServiceResolved of the same instance (that one is dropped,
//   the new one is queued last), so a host that changes its addresses or TXT in every packet leaves
//   one resolution waiting, the latest;
// - an instance that comes and goes before its ServiceFound was read leaves nothing: its
//   ServiceFound, ServiceResolved and ServiceRemoved are dropped together.
// With the browser's caps on instances and on addresses per host, that bounds every queue.
//
// The receiver sees the end after what is queued once the sender is gone; a receiver that is gone
// makes send() refuse. recv() is used by one task at a time and honours per-operation cancellation
// without losing an event.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "async/detail/parked.h"
#include "mdns/browse_event.h"

namespace quelt::mdns {

namespace detail {

struct BrowseQueueState {
    using Position = std::list<BrowseEvent>::iterator;
    // The unread events of one instance that a later event may drop.
    struct Unread {
        std::optional<Position> found;
        std::optional<Position> resolved;
    };

    // Queues `event` by the rules above; what it drops goes to `dropped` (destroyed after the lock).
    void push(BrowseEvent event, std::list<BrowseEvent>& dropped);
    // The first event; `items` is not empty.
    BrowseEvent pop();

    std::mutex mutex;
    std::list<BrowseEvent> items;
    std::map<std::string, Unread> unread;  // by the instance's full name
    bool sender_gone = false;
    bool receiver_gone = false;
    async::detail::WaitList<async::detail::Unit> waiters;
};

}  // namespace detail

class BrowseSender;
class BrowseQueueReceiver;
// A new queue: its sending and its receiving end.
std::pair<BrowseSender, BrowseQueueReceiver> browse_queue();

// The daemon's end of one browse's queue. Move-only; destroying it ends the queue.
class BrowseSender {
public:
    BrowseSender(BrowseSender&& other) noexcept = default;
    BrowseSender& operator=(BrowseSender&& other) noexcept;
    ~BrowseSender();

    // Queues `event`; false when the receiver is gone (the event is dropped). Any thread.
    bool send(BrowseEvent event) const;
    bool is_closed() const;

private:
    friend std::pair<BrowseSender, BrowseQueueReceiver> browse_queue();
    explicit BrowseSender(std::shared_ptr<detail::BrowseQueueState> state) : state_(std::move(state)) {}
    void leave() noexcept;

    std::shared_ptr<detail::BrowseQueueState> state_;
};

// The browsing task's end. Move-only; destroying it drops what is queued and refuses what follows.
class BrowseQueueReceiver {
public:
    BrowseQueueReceiver(BrowseQueueReceiver&& other) noexcept = default;
    BrowseQueueReceiver& operator=(BrowseQueueReceiver&& other) noexcept;
    ~BrowseQueueReceiver();

    // The next event; nullopt once the queue is empty and the sender is gone.
    asio::awaitable<std::optional<BrowseEvent>> recv();

private:
    friend std::pair<BrowseSender, BrowseQueueReceiver> browse_queue();
    explicit BrowseQueueReceiver(std::shared_ptr<detail::BrowseQueueState> state) : state_(std::move(state)) {}
    void leave() noexcept;

    std::shared_ptr<detail::BrowseQueueState> state_;
};

}  // namespace quelt::mdns
