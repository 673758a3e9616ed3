/*
 * Runs the mDNS browser's daemon thread, which owns the multicast sockets, an epoll loop and an
 * eventfd, and feeds a BrowserCore with commands, received datagrams and the clock. Other threads
 * call browse and stop_browse, which queue commands under the mutex and wake the loop through the
 * eventfd. On each pass the loop runs the queued commands and reads the datagrams, then advances
 * the core, hands its deliveries to each browse's sender and sends its query on every joined
 * interface. However the thread ends, later requests are refused and every sender is dropped.
 */
#include "mdns/daemon_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

#include "async/fault_boundary.h"
#include "dns/message_reader.h"
#include "dns/message_writer.h"

namespace quelt::mdns {

namespace {

// Largest multicast DNS message (RFC 6762 17); a longer datagram is dropped as malformed.
constexpr std::size_t kMaxDatagramBytes = 9000;
// Datagrams read per wake-up and socket before commands get their turn again.
constexpr int kReceiveBurst = 64;

// Joins the caller's text with strerror of the current errno, so it must be called right after the
// failing call, before anything else can change errno.
std::string system_error_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int timeout_ms(TimePoint now, TimePoint deadline) {
    if (deadline == TimePoint::max()) return -1;
    if (deadline <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
}

}  // namespace

// Builds the daemon step by step and returns the first failure as text. One address family is
// enough, but at least one interface must have joined the group before the thread starts.
base::Expected<std::unique_ptr<DaemonThread>, std::string> DaemonThread::start() {
    std::unique_ptr<DaemonThread> daemon(new DaemonThread());
    daemon->receive_buffer_.resize(kMaxDatagramBytes);
    auto interfaces = multicast_interfaces();
    if (!interfaces) return base::unexpected(std::move(interfaces).error());
    if (interfaces->empty()) return base::unexpected(std::string("no multicast-capable network interface"));

    auto v4 = MulticastSocket::open(IpFamily::V4);
    auto v6 = MulticastSocket::open(IpFamily::V6);
    // Only when both families fail does start give up, and the message then carries both errors.
    if (!v4 && !v6) return base::unexpected("cannot open an mDNS socket: " + v4.error() + "; " + v6.error());
    if (v4) daemon->v4_.emplace(std::move(v4).value());
    if (v6) daemon->v6_.emplace(std::move(v6).value());
    // Joins the group on each interface's families; the check below needs at least one successful
    // join.
    daemon->refresh_interfaces();
    bool member = false;
    for (const auto& [index, membership] : daemon->joined_) member = member || membership.v4 || membership.v6;
    if (!member) return base::unexpected(std::string("cannot join the mDNS group on any network interface"));

    daemon->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (daemon->epoll_fd_ < 0) return base::unexpected(system_error_text("cannot create the mDNS daemon's event loop"));
    daemon->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (daemon->wake_fd_ < 0) return base::unexpected(system_error_text("cannot create the mDNS daemon's event loop"));
    // Each descriptor is registered with its fd as the event data so the loop can tell them apart;
    // a family whose socket did not open is -1 and is skipped.
    for (int fd : {daemon->wake_fd_, daemon->v4_ ? daemon->v4_->fd() : -1, daemon->v6_ ? daemon->v6_->fd() : -1}) {
        if (fd < 0) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(daemon->epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
            return base::unexpected(system_error_text("cannot create the mDNS daemon's event loop"));
        }
    }
    try {
        DaemonThread* raw = daemon.get();
        // The thread gets a raw pointer; the destructor joins the thread before the members go, so
        // the pointer stays valid while run executes.
        daemon->thread_ = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& error) {
        return base::unexpected(std::string("cannot start the mDNS daemon thread: ") + error.what());
    }
    return daemon;
}

// Shutdown makes run_commands return false and the loop end. If the daemon has already ended, the
// enqueue is refused, but the thread is already finishing, so join still returns.
DaemonThread::~DaemonThread() {
    if (thread_.joinable()) {
        (void)enqueue(Command{Command::Kind::Shutdown, {}, 0, std::nullopt});
        thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// Refused once the thread has ended, with the fault text when there is one. Browse ids are
// assigned under the mutex, so every browse gets a distinct, rising id. The eventfd is written
// after the lock is released.
base::Expected<void, std::string> DaemonThread::enqueue(Command command) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return base::unexpected(fault_.empty() ? std::string("the mDNS daemon has stopped")
                                                   : "the mDNS daemon has stopped: " + fault_);
        }
        if (command.kind == Command::Kind::Browse) command.id = next_id_++;
        commands_.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);  // full counter: already awake
    return {};
}

// A type that does not parse is reported at once, without touching the daemon; the receiver shares
// the daemon's tally of dropped datagrams.
base::Expected<BrowseReceiver, std::string> DaemonThread::browse(std::string_view service_type) {
    auto type = dns::Name::from_text(service_type);
    if (!type) return base::unexpected("invalid service type \"" + std::string(service_type) + "\": " + type.error());
    // A queue that never fills: the daemon must never wait for a browsing task (it would stall every
    // other browse and the stop requests). It keeps of each unread instance only its latest news.
    auto [sender, receiver] = browse_queue();
    auto queued = enqueue(Command{Command::Kind::Browse, std::move(type).value(), 0, std::move(sender)});
    if (!queued) return base::unexpected(std::move(queued).error());
    return BrowseReceiver(std::move(receiver), tally_);
}

base::Expected<void, std::string> DaemonThread::stop_browse(std::string_view service_type) {
    auto type = dns::Name::from_text(service_type);
    if (!type) return base::unexpected("invalid service type \"" + std::string(service_type) + "\": " + type.error());
    // A daemon that has stopped has already ended every browse: nothing is left to stop.
    (void)enqueue(Command{Command::Kind::Stop, std::move(type).value(), 0, std::nullopt});
    return {};
}

// The fault handler only stores the exception text in ending; Ending's destructor then publishes
// it as fault_ under the mutex and drops the commands still queued. senders_ is cleared outside
// the lock because only this thread uses it.
void DaemonThread::run() {
    // Whatever ends the thread (shutdown, fault, forced unwind), later requests are refused and
    // every browse's queue ends, so that no scan waits for a daemon that is gone.
    struct Ending {
        DaemonThread& daemon;
        std::string fault;
        ~Ending() {
            std::deque<Command> left;
            {
                std::lock_guard lock(daemon.mutex_);
                daemon.ended_ = true;
                daemon.fault_.swap(fault);
                left.swap(daemon.commands_);
            }
            daemon.senders_.clear();
        }
    } ending{*this, {}};
    async::run_at_fault_boundary([this] { loop(); },
                                 [&ending](const std::exception* error) noexcept {
                                     try {
                                         ending.fault = error != nullptr ? error->what() : "unknown exception";
                                     } catch (const std::exception&) {
                                         // No memory for the text: the daemon still reports that it stopped.
                                     }
                                 });
}

// Each pass waits for the eventfd, a socket, or the core's next deadline; EINTR counts as nothing
// ready. advance, deliver and send_query run on every pass, including one that only timed out.
void DaemonThread::loop() {
    std::array<epoll_event, 8> events;
    for (;;) {
        const int ready = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                                     timeout_ms(CoreClock::now(), core_.next_deadline()));
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wake_fd_) {
                std::uint64_t count;
                // Reading resets the eventfd counter, so several enqueues before one wake-up are
                // handled as a single batch.
                [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
                if (!run_commands()) return;
            } else if (v4_ && fd == v4_->fd()) {
                receive_all(*v4_);
            } else if (v6_ && fd == v6_->fd()) {
                receive_all(*v6_);
            }
        }
        core_.advance(CoreClock::now());
        deliver();
        send_query();
    }
}

// The queue is swapped out under the lock so callers never wait for core work. Shutdown returns at
// once and leaves any later commands of the batch unrun. The final deliver sends SearchStarted and
// the cached instances before the loop waits again.
bool DaemonThread::run_commands() {
    std::deque<Command> commands;
    {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
    }
    for (Command& command : commands) {
        switch (command.kind) {
            case Command::Kind::Browse:
                // Interfaces are refreshed on each browse so that one appearing since the last
                // refresh is joined before the browse's queries go out.
                refresh_interfaces();
                senders_.emplace(command.id, std::move(*command.sender));
                core_.start_browse(command.id, command.type, CoreClock::now());
                break;
            case Command::Kind::Stop:
                core_.stop_browses(command.type);
                break;
            case Command::Kind::Shutdown:
                return false;
        }
    }
    deliver();
    return true;
}

// Reads at most kReceiveBurst datagrams per call, so a flood on one socket cannot starve commands;
// what is left stays readable and is reported by the next epoll_wait. Truncated or unparsable
// datagrams are counted in the tally and skipped.
void DaemonThread::receive_all(MulticastSocket& socket) {
    for (int i = 0; i < kReceiveBurst; ++i) {
        const std::optional<Datagram> datagram = socket.receive(receive_buffer_);
        if (!datagram) return;
        // Multicast DNS responses come from port 5353 (RFC 6762 6); anything else is not one.
        if (datagram->source_port != kMdnsPort) continue;
        if (datagram->truncated) {
            tally_->count_one();
            continue;
        }
        // Only the received datagram's size is parsed, not the whole buffer.
        auto message = dns::read_message(std::span(receive_buffer_.data(), datagram->size));
        if (!message) {
            tally_->count_one();
            continue;
        }
        core_.handle_message(*message, datagram->interface_index, CoreClock::now());
    }
}

// Deliveries for a browse without a sender, already closed or forgotten, are dropped.
void DaemonThread::deliver() {
    for (Delivery& delivery : core_.take_deliveries()) {
        auto it = senders_.find(delivery.browse);
        if (it == senders_.end()) continue;
        if (!it->second.send(std::move(delivery.event))) {
            // The receiver is gone (a cancelled scan): forget the browse.
            core_.forget_browse(delivery.browse);
            senders_.erase(it);
            continue;
        }
        if (delivery.close_after) senders_.erase(it);  // the receiver sees the end after this event
    }
}

// One plan may become several packets, and each goes to every joined interface on each family
// joined there.
void DaemonThread::send_query() {
    const std::optional<QueryPlan> plan = core_.take_query();
    if (!plan) return;
    for (const std::vector<std::uint8_t>& packet : dns::write_queries(plan->questions, plan->known_answers)) {
        for (const auto& [index, membership] : joined_) {
            // A failed send (an interface going away) is retried by the back-off.
            if (membership.v4) (void)v4_->send(packet, index);
            if (membership.v6) (void)v6_->send(packet, index);
        }
    }
}

// Rebuilds the membership map from the current interface list. Existing joins are kept, a family
// not yet joined is tried when the interface has an address of that family, and groups are left on
// interfaces that disappeared. A failed join stays false and is tried again on the next refresh.
void DaemonThread::refresh_interfaces() {
    auto interfaces = multicast_interfaces();
    if (!interfaces) return;  // keep the interfaces known so far
    std::map<unsigned, Membership> next;
    for (NetworkInterface& interface : *interfaces) {
        Membership membership;
        if (auto old = joined_.find(interface.index); old != joined_.end()) {
            membership.v4 = old->second.v4;
            membership.v6 = old->second.v6;
        }
        if (!membership.v4 && v4_ && !interface.ipv4.empty()) membership.v4 = v4_->join(interface.index).has_value();
        if (!membership.v6 && v6_ && !interface.ipv6.empty()) membership.v6 = v6_->join(interface.index).has_value();
        membership.interface = std::move(interface);
        next.emplace(membership.interface.index, std::move(membership));
    }
    for (const auto& [index, membership] : joined_) {
        if (next.count(index)) continue;
        if (membership.v4) v4_->leave(index);
        if (membership.v6) v6_->leave(index);
    }
    joined_ = std::move(next);
}

}  // namespace quelt::mdns
