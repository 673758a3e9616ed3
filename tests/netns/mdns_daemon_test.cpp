// The mDNS daemon on real sockets, answered by a tiny responder of the test's
// own. Multicast and port 5353 must never be used on the host's network: this
// binary runs only inside the network namespace that tests/tools/in_netns.sh
// makes (loopback with a multicast route, veth pair q0/q1), and checks that it
// is there before opening anything.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../cpp/log_capture.h"
#include "dns/message_reader.h"
#include "dns/message_writer.h"
#include "mdns/service_browser.h"

namespace quelt::mdns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kType = "_halvern-eeg._tcp.local.";
constexpr auto kDeadline = 15s;  // generous: a loaded 2-core machine keeps it

std::set<std::string> interface_names() {
    std::set<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return names;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) names.insert(item->ifa_name);
    freeifaddrs(list);
    return names;
}

// Only the interfaces in_netns.sh leaves there: anything else means this is not the test's own
// namespace.
bool in_test_namespace(const std::set<std::string>& expected) {
    const char* flag = std::getenv("QUELT_IN_TEST_NETNS");
    return flag != nullptr && std::string(flag) == "1" && interface_names() == expected;
}

// An io_context that lives until the process ends, like the runtimes of the SDK: the daemon
// thread may still be inside its last post to it (waking the receiving task) when that task has
// already finished, so the context must not go away with the task.
asio::io_context& lasting_io_context() {
    static std::mutex mutex;
    static std::deque<asio::io_context> contexts;
    std::lock_guard lock(mutex);
    return contexts.emplace_back();
}

// Every event of one browse, received by a task on its own io_context thread.
class EventPump {
public:
    explicit EventPump(BrowseReceiver receiver)
        : io_(lasting_io_context()), thread_([this, receiver = std::move(receiver)]() mutable {
              asio::co_spawn(io_, pump(std::move(receiver)),
                             asio::bind_cancellation_slot(cancel_.slot(), [](std::exception_ptr) {}));
              io_.run();
          }) {}
    // Ends the task's wait (a test that failed before the queue closed), then the thread.
    ~EventPump() {
        asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
        thread_.join();
    }

    // The first not yet taken event that `match` accepts, waiting at most kDeadline.
    std::optional<BrowseEvent> wait(const std::function<bool(const BrowseEvent&)>& match) {
        std::unique_lock lock(mutex_);
        std::optional<BrowseEvent> found;
        changed_.wait_until(lock, Clock::now() + kDeadline, [&] {
            while (!events_.empty()) {
                BrowseEvent event = std::move(events_.front());
                events_.pop_front();
                if (match(event)) {
                    found = std::move(event);
                    return true;
                }
            }
            return closed_;
        });
        return found;
    }
    template <class Kind>
    std::optional<Kind> wait_for() {
        auto event = wait([](const BrowseEvent& e) { return std::holds_alternative<Kind>(e); });
        if (!event) return std::nullopt;
        return std::get<Kind>(std::move(*event));
    }
    bool wait_closed() {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, Clock::now() + kDeadline, [&] { return closed_; });
    }

private:
    asio::awaitable<void> pump(BrowseReceiver receiver) {
        while (std::optional<BrowseEvent> event = co_await receiver.recv()) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(*event));
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    asio::io_context& io_;
    asio::cancellation_signal cancel_;  // used on the pump's thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<BrowseEvent> events_;
    bool closed_ = false;
    std::thread thread_;
};

// A responder socket on port 5353 (next to the daemon's, as a real responder would be).
class Responder {
public:
    Responder(int family, unsigned interface_index) : family_(family), interface_index_(interface_index) {
        fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        if (family == AF_INET) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(5353);
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
            ip_mreqn group{};
            group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
            group.imr_ifindex = static_cast<int>(interface_index);
            EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
            EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group), 0);
        } else {
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(5353);
            EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
            ipv6_mreq group{};
            inet_pton(AF_INET6, "ff02::fb", &group.ipv6mr_multiaddr);
            group.ipv6mr_interface = interface_index;
            EXPECT_EQ(setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group), 0);
            const int index = static_cast<int>(interface_index);
            EXPECT_EQ(setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index), 0);
        }
    }
    ~Responder() { ::close(fd_); }

    // Waits for a query asking for the PTR records of the type.
    bool wait_for_browse_query() {
        const auto until = Clock::now() + kDeadline;
        std::vector<std::uint8_t> buffer(9000);
        while (Clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
            if (got <= 0) continue;
            auto message = dns::read_message(std::span(buffer.data(), static_cast<std::size_t>(got)));
            if (!message || message->header.response) continue;
            for (const dns::Question& q : message->questions) {
                if (q.type == dns::RecordType::PTR && q.name.text() == kType && !q.unicast_response) return true;
            }
        }
        return false;
    }

    void send(const std::vector<std::uint8_t>& packet) {
        ssize_t sent;
        if (family_ == AF_INET) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(5353);
            to.sin_addr.s_addr = inet_addr("224.0.0.251");
            sent = sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(5353);
            inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
            to.sin6_scope_id = interface_index_;
            sent = sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        EXPECT_EQ(sent, static_cast<ssize_t>(packet.size())) << std::strerror(errno);
    }
    void send(const dns::Message& message) { send(dns::write_message(message).value()); }

private:
    int fd_ = -1;
    int family_;
    unsigned interface_index_;
};

dns::Name name(const std::string& text) { return dns::Name::from_text(text).value(); }

// The answer for instance "Headset 7" on host "headset-7.local.", with `ttl` on every record.
dns::Message announcement(std::uint32_t ttl, const std::vector<dns::ResourceRecord>& addresses) {
    dns::Message m;
    m.header.response = true;
    m.header.authoritative = true;
    const dns::Name instance = name(std::string("Headset 7.") + kType);
    const dns::Name host = name("headset-7.local.");
    m.answers.push_back({name(kType), dns::kClassIn, false, ttl, dns::PtrData{instance}});
    m.additionals.push_back({instance, dns::kClassIn, true, ttl, dns::SrvData{0, 0, 7000, host}});
    m.additionals.push_back({instance, dns::kClassIn, true, ttl, dns::TxtData{{"sn=QX-0007", "model=Q32"}}});
    for (dns::ResourceRecord record : addresses) {
        record.name = host;
        record.ttl = ttl;
        m.additionals.push_back(record);
    }
    return m;
}

dns::ResourceRecord a_record(const char* text) {
    return {{}, dns::kClassIn, true, 0, dns::AData{asio::ip::make_address_v4(text).to_bytes()}};
}
dns::ResourceRecord aaaa_record(const asio::ip::address_v6& address) {
    return {{}, dns::kClassIn, true, 0, dns::AaaaData{address.to_bytes()}};
}

// The link-local address of an interface.
asio::ip::address_v6 link_local_of(const char* interface) {
    ifaddrs* list = nullptr;
    getifaddrs(&list);
    asio::ip::address_v6 found;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET6 || std::string(item->ifa_name) != interface) continue;
        sockaddr_in6 address;
        std::memcpy(&address, item->ifa_addr, sizeof address);
        std::array<unsigned char, 16> bytes;
        std::memcpy(bytes.data(), &address.sin6_addr, 16);
        found = asio::ip::address_v6(bytes);
    }
    freeifaddrs(list);
    return found;
}

class MdnsDaemonNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_test_namespace({"lo", "q0", "q1"})) {
            FAIL() << "run this test through tests/tools/in_netns.sh: it must not touch the host's network";
        }
    }
};

// In a namespace with nothing set up (in_netns.sh --bare), where loopback is down.
class MdnsDaemonBareNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_test_namespace({"lo"})) {
            FAIL() << "run this test through tests/tools/in_netns.sh --bare: it must not touch the host's network";
        }
    }
};

TEST_F(MdnsDaemonBareNetns, StartingWithoutAnyInterfaceIsAnErrorText) {
    auto daemon = ServiceDaemon::start();
    ASSERT_FALSE(daemon.has_value());
    EXPECT_EQ(daemon.error(), "no multicast-capable network interface");
}

TEST_F(MdnsDaemonNetns, FindsResolvesAndRemovesAServiceAndStops) {
    test::LogCapture logs;
    auto daemon = ServiceDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    const unsigned q0 = if_nametoindex("q0"), q1 = if_nametoindex("q1");
    Responder v4(AF_INET, if_nametoindex("lo"));
    Responder v6(AF_INET6, q0);

    auto receiver = (*daemon)->browse(kType);
    ASSERT_TRUE(receiver.has_value()) << receiver.error();
    EventPump events(std::move(receiver).value());
    ASSERT_TRUE(events.wait_for<SearchStarted>().has_value());

    // The daemon's own query, answered over IPv4 (loopback) with the service and over IPv6 on
    // the veth with a link-local address.
    ASSERT_TRUE(v4.wait_for_browse_query());
    const asio::ip::address_v6 link_local = link_local_of("q0");
    ASSERT_FALSE(link_local.is_unspecified());
    v4.send(announcement(120, {a_record("10.20.30.40")}));
    auto found = events.wait_for<ServiceFound>();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->fullname, std::string("Headset 7.") + kType);
    auto first = events.wait_for<ServiceResolved>();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->service.hostname, "headset-7.local.");
    EXPECT_EQ(first->service.port, 7000);
    ASSERT_NE(first->service.txt.find("SN"), nullptr);
    EXPECT_EQ(*first->service.txt.find("SN")->value, (std::vector<std::uint8_t>{'Q', 'X', '-', '0', '0', '0', '7'}));
    ASSERT_EQ(first->service.addresses.size(), 1u);
    EXPECT_EQ(first->service.addresses[0].to_string(), "10.20.30.40");

    v6.send(announcement(120, {aaaa_record(link_local)}));
    auto scoped = events.wait([&](const BrowseEvent& e) {
        const auto* r = std::get_if<ServiceResolved>(&e);
        return r != nullptr && r->service.addresses.size() >= 2;
    });
    ASSERT_TRUE(scoped.has_value());
    const ResolvedService& service = std::get<ServiceResolved>(*scoped).service;
    EXPECT_EQ(service.addresses[0].to_string(), "10.20.30.40");  // IPv4 first
    ASSERT_TRUE(service.addresses[1].is_v6());
    EXPECT_EQ(asio::ip::address_v6(service.addresses[1].to_v6().to_bytes()), link_local);
    // Received on the veth pair: the scope is the end it came in on.
    const unsigned scope = service.addresses[1].to_v6().scope_id();
    EXPECT_TRUE(scope == q0 || scope == q1) << scope;

    // A malformed packet is dropped and counted; the daemon goes on.
    v4.send(std::vector<std::uint8_t>{0, 0, 0x84, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0xC0, 0x0C});
    const auto until = Clock::now() + kDeadline;
    while ((*daemon)->malformed_packets() == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ((*daemon)->malformed_packets(), 1u);

    // Goodbye: removed (a second later, unless contradicted).
    v4.send(announcement(0, {a_record("10.20.30.40")}));
    v6.send(announcement(0, {aaaa_record(link_local)}));
    auto removed = events.wait_for<ServiceRemoved>();
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->fullname, std::string("Headset 7.") + kType);
    EXPECT_EQ(removed->service_type, kType);
    // The drop was reported from the browse side when the next event was received.
    EXPECT_EQ(logs.messages("quelt_sdk::mdns::browser", log::Level::Debug),
              (std::vector<std::string>{"dropped 1 malformed mDNS packets"}));

    ASSERT_TRUE((*daemon)->stop_browse(kType).has_value());
    ASSERT_TRUE(events.wait_for<SearchStopped>().has_value());
    EXPECT_TRUE(events.wait_closed());
}

TEST_F(MdnsDaemonNetns, ANewBrowseGetsTheCachedInstanceAndAGoneReceiverIsForgotten) {
    auto daemon = ServiceDaemon::start();
    ASSERT_TRUE(daemon.has_value()) << daemon.error();
    Responder v4(AF_INET, if_nametoindex("lo"));
    {
        auto receiver = (*daemon)->browse(kType);
        ASSERT_TRUE(receiver.has_value());
        EventPump events(std::move(receiver).value());
        ASSERT_TRUE(v4.wait_for_browse_query());
        v4.send(announcement(120, {a_record("10.20.30.41")}));
        ASSERT_TRUE(events.wait_for<ServiceResolved>().has_value());
        ASSERT_TRUE((*daemon)->stop_browse(kType).has_value());
        EXPECT_TRUE(events.wait_closed());
    }
    // A browse whose receiver is dropped at once: the daemon forgets it without harm.
    ASSERT_TRUE((*daemon)->browse(kType).has_value());

    auto receiver = (*daemon)->browse("_HALVERN-EEG._tcp.local");
    ASSERT_TRUE(receiver.has_value());
    EventPump events(std::move(receiver).value());
    auto resolved = events.wait_for<ServiceResolved>();
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->service.addresses.at(0).to_string(), "10.20.30.41");
    EXPECT_FALSE((*daemon)->browse("bad..type").has_value());
    daemon->reset();  // the daemon going away ends every browse's queue
    EXPECT_TRUE(events.wait_closed());
}

}  // namespace
}  // namespace quelt::mdns
