/*
 * Implements the browse queue's shared state and its two ends, which share one BrowseQueueState
 * behind its mutex. The unread map keeps list iterators of each instance's still-queued
 * ServiceFound and ServiceResolved, so push can splice them out. Dropped events and woken waiters
 * are collected under the lock and destroyed or resumed after it. Each end marks itself gone in
 * leave(), on destruction or move-assignment.
 */
#include "mdns/browse_queue.h"

#include <variant>

namespace quelt::mdns {

namespace {

using async::detail::ParkedPtr;
using async::detail::Unit;

// The instance an event is about, or null (SearchStarted, SearchStopped).
const std::string* instance_of(const BrowseEvent& event) {
    if (const auto* found = std::get_if<ServiceFound>(&event)) return &found->fullname;
    if (const auto* resolved = std::get_if<ServiceResolved>(&event)) return &resolved->service.fullname;
    if (const auto* removed = std::get_if<ServiceRemoved>(&event)) return &removed->fullname;
    return nullptr;
}

}  // namespace

namespace detail {

void BrowseQueueState::push(BrowseEvent event, std::list<BrowseEvent>& dropped) {
    const std::string* instance = instance_of(event);
    // Search events skip the unread bookkeeping: they are never replaced or dropped.
    if (instance == nullptr) {
        items.push_back(std::move(event));
        return;
    }
    auto it = unread.find(*instance);
    // splice moves the node into dropped without invalidating the other stored iterators, because
    // std::list nodes stay put.
    const auto drop = [&](std::optional<Position>& position) {
        if (position) dropped.splice(dropped.end(), items, *position);
        position.reset();
    };
    if (std::holds_alternative<ServiceRemoved>(event)) {
        if (it != unread.end()) {
            // A ServiceFound still queued means the receiver never saw this instance, so found,
            // resolved and removed all vanish together.
            const bool came_and_went_unseen = it->second.found.has_value();
            if (came_and_went_unseen) {
                drop(it->second.found);
                drop(it->second.resolved);
            }
            // Otherwise an unread resolution stays ahead of the removal, no longer to be replaced:
            // a later one is of the instance found again.
            unread.erase(it);
            if (came_and_went_unseen) return;
        }
        items.push_back(std::move(event));
        return;
    }
    if (it == unread.end()) it = unread.try_emplace(*instance).first;
    const bool resolution = std::holds_alternative<ServiceResolved>(event);
    // Only a resolution replaces its predecessor; a second ServiceFound is queued beside the first
    // and only the newer position is kept.
    if (resolution) drop(it->second.resolved);
    items.push_back(std::move(event));
    (resolution ? it->second.resolved : it->second.found) = std::prev(items.end());
}

BrowseEvent BrowseQueueState::pop() {
    // A stored position pointing at the front is cleared before the node is erased, so no dangling
    // iterator remains; the map entry goes once both positions are empty.
    if (const std::string* instance = instance_of(items.front())) {
        auto it = unread.find(*instance);
        if (it != unread.end()) {
            for (std::optional<Position>* position : {&it->second.found, &it->second.resolved}) {
                if (*position == items.begin()) position->reset();
            }
            if (!it->second.found && !it->second.resolved) unread.erase(it);
        }
    }
    BrowseEvent event = std::move(items.front());
    items.pop_front();
    return event;
}

}  // namespace detail

std::pair<BrowseSender, BrowseQueueReceiver> browse_queue() {
    auto state = std::make_shared<detail::BrowseQueueState>();
    return {BrowseSender(state), BrowseQueueReceiver(state)};
}

BrowseSender& BrowseSender::operator=(BrowseSender&& other) noexcept {
    if (this != &other) {
        leave();
        state_ = std::move(other.state_);
    }
    return *this;
}

BrowseSender::~BrowseSender() { leave(); }

void BrowseSender::leave() noexcept {
    if (!state_) return;
    async::detail::mark_sender_gone(*state_);
    state_.reset();
}

bool BrowseSender::send(BrowseEvent event) const {
    std::list<BrowseEvent> dropped;  // destroyed after the lock is released
    std::list<ParkedPtr<Unit>> woken;
    {
        std::lock_guard lock(state_->mutex);
        // When the receiver is gone, nothing is queued and the event dies with the argument.
        if (state_->receiver_gone) return false;
        state_->push(std::move(event), dropped);
        // Parked receivers are taken under the lock but resumed after it, so their completion
        // never runs with the mutex held.
        woken = state_->waiters.take_all();
    }
    async::detail::complete_all(woken, Unit{});
    return true;
}

bool BrowseSender::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
}

BrowseQueueReceiver& BrowseQueueReceiver::operator=(BrowseQueueReceiver&& other) noexcept {
    if (this != &other) {
        leave();
        state_ = std::move(other.state_);
    }
    return *this;
}

BrowseQueueReceiver::~BrowseQueueReceiver() { leave(); }

void BrowseQueueReceiver::leave() noexcept {
    if (!state_) return;
    std::list<BrowseEvent> dropped;  // destroyed after the lock is released
    {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        // Queued events are swapped out and destroyed after unlocking; the unread positions
        // pointed into that list, so they are cleared with it.
        dropped.swap(state_->items);
        state_->unread.clear();
    }
    state_.reset();
}

asio::awaitable<std::optional<BrowseEvent>> BrowseQueueReceiver::recv() {
    for (;;) {
        std::optional<BrowseEvent> event;
        {
            std::lock_guard lock(state_->mutex);
            // Queued events are delivered before the end is reported, even when the sender is
            // already gone.
            if (!state_->items.empty()) {
                event = state_->pop();
            } else if (state_->sender_gone) {
                break;
            }
        }
        if (event) co_return event;
        // The lambda reports readiness when events are queued or the sender is gone. After parking
        // returns, the loop takes the lock and rechecks rather than trusting the wake-up.
        co_await async::detail::park<Unit>(state_, &detail::BrowseQueueState::waiters,
                                           [&]() -> std::optional<Unit> {
                                               if (!state_->items.empty() || state_->sender_gone) return Unit{};
                                               return std::nullopt;
                                           });
    }
    co_return std::nullopt;
}

}  // namespace quelt::mdns
