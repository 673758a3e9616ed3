// The scans of mDNS discovery against a fake browser: match rules, records,
// skipped services, what ends a scan, the one continuous scan and its callback.

#include "utils/mdns.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "hv_ble_core/runtime.h"
#include "log_capture.h"
#include "utils/duration_text.h"
#include "utils/mdns_service_text.h"

namespace {

using namespace std::chrono_literals;
using quelt::mdns::BrowseEvent;
using quelt::mdns::ResolvedService;
using quelt::mdns::TxtProperty;
using quelt::test::LogCapture;
namespace utils = quelt::utils;
namespace mdns = quelt::mdns;
namespace rt = quelt::hv_ble_core::runtime;

// Log target that the scan records are filtered by; the record counts and orders below only look
// at records under this target.
const std::string kMdnsTarget = "quelt_sdk::utils::mdns";
// Service type appended to each instance name; resolved() builds fullname as name + "." + kType,
// so expected names are written the same way.
const std::string kType(utils::MDNS_SERVICE_TYPE);

// Polls done every millisecond for up to ten seconds and returns false on timeout, so a missing
// event fails the ASSERT_TRUE around it instead of hanging the test.
template <class F>
bool scanned_eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Copies the characters into bytes without a terminator, as TXT values are stored.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A nullopt value gives a key with no value, which differs from an empty value (an empty vector);
// the tests rely on telling these apart.
TxtProperty prop(std::string key, std::optional<std::string_view> value) {
    TxtProperty p{std::move(key), std::nullopt};
    if (value) p.value = bytes(*value);
    return p;
}

// A resolved instance "<name>._halvern-eeg._tcp.local." on host "<name>.local."
// with one address (none for an empty text) and the TXT properties given.
BrowseEvent resolved(const std::string& name, const std::string& address, std::uint16_t port,
                     std::vector<TxtProperty> txt = {}) {
    ResolvedService service;
    service.fullname = name + "." + kType;
    service.hostname = name + ".local.";
    service.port = port;
    // An empty address text leaves the list empty, the case the scans log as "No address found"
    // and then skip.
    if (!address.empty()) service.addresses.push_back(asio::ip::make_address(address));
    service.txt.items = std::move(txt);
    return mdns::ServiceResolved{std::move(service)};
}

// The browser's side of the fake: what each new browse receives first, the
// live queues, and injected failures. Shared with the test, which publishes.
struct FakeNetwork {
    // Guards every field below; the browser, the daemon's factory, helper threads and the test
    // body all use it.
    std::mutex mutex;
    std::vector<BrowseEvent> cached;            // sent to every new browse after SearchStarted
    std::vector<mdns::BrowseSender> live;  // one per browse not yet stopped
    std::vector<std::string> start_errors;       // failures of the next starts, in order
    // While set, every browse fails with this text and is not counted in browses.
    std::optional<std::string> browse_error;
    // While set, stop_browse fails with this text and leaves every live queue open.
    std::optional<std::string> stop_error;
    // Counts every call of the daemon's factory, failed ones included.
    int starts = 0;
    // Counts successful browses only; tests poll it to know a scan is subscribed before they
    // publish.
    int browses = 0;

    // Reaches only browses already live, which is why tests wait for browse_count before
    // publishing; send results are ignored, so a queue whose receiver is gone is skipped.
    void publish(const BrowseEvent& event) {
        std::lock_guard lock(mutex);
        for (const auto& sender : live) (void)sender.send(event);
    }
    // A SearchStopped that does not close anything.
    void publish_stop_event() { publish(mdns::SearchStopped{kType}); }
    // True while some live queue still has its receiver; AbortingItEndsItsSubscription uses it to
    // see a cancelled scan drop its receiver.
    bool any_open() {
        std::lock_guard lock(mutex);
        for (const auto& sender : live) {
            if (!sender.is_closed()) return true;
        }
        return false;
    }
    int browse_count() {
        std::lock_guard lock(mutex);
        return browses;
    }
};

class FakeBrowser final : public mdns::Browser {
public:
    explicit FakeBrowser(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}

    // SearchStarted and then every cached event are queued before the receiver is returned, all
    // under the lock, so a scan sees them first and in that order, and no publish can slip in
    // between.
    quelt::base::Expected<mdns::BrowseReceiver, std::string> browse(std::string_view type) override {
        std::lock_guard lock(net_->mutex);
        if (net_->browse_error) return quelt::base::unexpected(*net_->browse_error);
        ++net_->browses;
        auto [sender, receiver] = mdns::browse_queue();
        (void)sender.send(mdns::SearchStarted{std::string(type)});
        for (const auto& event : net_->cached) (void)sender.send(event);
        net_->live.push_back(std::move(sender));
        return mdns::BrowseReceiver(std::move(receiver));
    }

    // Ends every live browse whatever the type, so one stop ends a single scan and a continuous
    // scan together; each gets SearchStopped before its queue closes.
    quelt::base::Expected<void, std::string> stop_browse(std::string_view type) override {
        std::vector<mdns::BrowseSender> ended;
        {
            std::lock_guard lock(net_->mutex);
            // Returns before taking the senders, so a failed stop leaves the browses running.
            if (net_->stop_error) return quelt::base::unexpected(*net_->stop_error);
            ended.swap(net_->live);
        }
        // Sent outside the lock; the senders in ended are then destroyed on return, and receivers
        // see the disconnect after the SearchStopped.
        for (const auto& sender : ended) (void)sender.send(mdns::SearchStopped{std::string(type)});
        return {};  // dropping the senders closes the queues
    }

private:
    std::shared_ptr<FakeNetwork> net_;
};

// One discovery state over a fake network. Heap-held and never freed: detached
// scan tasks may still look at it when a test ends.
struct Discovery {
    // Shared by the factory lambda below and every FakeBrowser it creates, so the test sees and
    // steers all of them through one object.
    std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
    // Counts each start and consumes the front of start_errors when there is one, failing that
    // start with it; a later start with the list empty succeeds with a new FakeBrowser.
    utils::MdnsDaemon daemon{[net = net]() -> quelt::base::Expected<std::unique_ptr<mdns::Browser>, std::string> {
        std::string error;
        {
            std::lock_guard lock(net->mutex);
            ++net->starts;
            if (!net->start_errors.empty()) {
                error = net->start_errors.front();
                net->start_errors.erase(net->start_errors.begin());
            }
        }
        // The error is moved out of the locked block so the lock is not held while returning.
        if (!error.empty()) return quelt::base::unexpected(error);
        return std::unique_ptr<mdns::Browser>(new FakeBrowser(net));
    }};
    utils::MdnsScanCallbackSlot callback;
    utils::MdnsContinuousScan continuous;

    // Bundles references to the daemon, the callback slot and the continuous-scan state; every
    // scan and stop body in these tests gets its state only through this.
    utils::MdnsScanContext context() { return {daemon, callback, continuous}; }

    static Discovery& make() {
        static auto& all = *new std::vector<Discovery*>;  // keeps them reachable for the leak checker
        static std::mutex all_mutex;
        // Guards the registry, which is shared by every caller of make.
        std::lock_guard lock(all_mutex);
        all.push_back(new Discovery);
        return *all.back();
    }
};

// What a callback saw, and on which kind of thread.
struct Seen {
    std::mutex mutex;
    std::vector<utils::MdnsScanResult> results;
    bool off_the_pool = false;

    // Builds a callback that appends each result under the mutex; the runtime is read before the
    // optional pause, and off_the_pool is set, and stays set, once any call runs outside a
    // blocking-pool thread.
    utils::MdnsScanCallbackRef callback(std::chrono::milliseconds pause = 0ms) {
        return std::make_shared<const utils::MdnsScanCallback>([this, pause](const utils::MdnsScanResult& r) {
            auto* runtime = quelt::async::Runtime::current();
            // A pause makes the callback slow, so later results queue up behind it and the
            // ordering test has a backlog to check.
            if (pause > 0ms) std::this_thread::sleep_for(pause);
            std::lock_guard lock(mutex);
            if (runtime == nullptr || !runtime->is_blocking_thread()) off_the_pool = true;
            results.push_back(r);
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return results.size();
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& r : results) out.push_back(r.fullname);
        return out;
    }
};

using ScanOutcome = quelt::base::Expected<utils::MdnsFound, std::string>;

// Runs the scan body to completion on the runtime; on success, first holds the address text and
// second the port.
ScanOutcome single_scan(Discovery& d, std::optional<std::string> with_sn) {
    return rt::block_on(utils::mdns_start_scan_body(std::move(with_sn), d.context()));
}

std::size_t count_of(const LogCapture& logs, const std::string& message) { return logs.count(message); }

// ---- texts ---------------------------------------------------------------

TEST(MdnsTexts, DurationsUseTheLargestWholeUnit) {
    const struct {
        std::chrono::nanoseconds in;
        const char* text;
    } cases[] = {
        {0ns, "0ns"},          {999ns, "999ns"},     {1'000ns, "1µs"},        {12'500ns, "12.5µs"},
        {830ms, "830ms"},      {1'250ms, "1.25s"},   {1'000'000'001ns, "1.000000001s"},
        {1'500'000ns, "1.5ms"}, {61s, "61s"},
    };
    // Streams the raw nanosecond count on failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(utils::duration_text(c.in), c.text) << c.in.count();
}

// The expected texts show that with_scope false drops the scope, with_scope true writes the
// interface name when one is found and the numeric index otherwise, and IPv6 is written in
// compressed form, e.g. "2001:db8::0:1" becomes "2001:db8::1".
TEST(MdnsTexts, AddressesWithAndWithoutScope) {
    auto scoped = asio::ip::make_address_v6("fe80::1");
    // The expected "%lo" assumes interface index 1 is named lo on the machine running the test.
    scoped.scope_id(1);  // the loopback interface
    const asio::ip::address unknown_scope = [] {
        auto a = asio::ip::make_address_v6("fe80::2");
        a.scope_id(987654);  // no such interface: the index is written
        return asio::ip::address(a);
    }();
    const struct {
        asio::ip::address address;
        bool with_scope;
        const char* text;
    } cases[] = {
        {asio::ip::make_address("192.168.7.20"), true, "192.168.7.20"},
        {asio::ip::make_address("2001:db8::0:1"), true, "2001:db8::1"},
        {scoped, false, "fe80::1"},
        {scoped, true, "fe80::1%lo"},
        {unknown_scope, true, "fe80::2%987654"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::mdns_address_text(c.address, c.with_scope), c.text);
}

// An absent value, an empty value, bytes that are not UTF-8 and a null pointer all give "", so
// callers cannot tell these cases apart.
TEST(MdnsTexts, TxtValueTextIsTheUtf8ValueOrEmpty) {
    const TxtProperty with_value = prop("sn", "Ä1");
    const TxtProperty no_value = prop("sn", std::nullopt);
    const TxtProperty empty_value = prop("sn", "");
    TxtProperty not_utf8{"sn", std::vector<std::uint8_t>{'A', 0xff, '1'}};
    EXPECT_EQ(utils::txt_value_text(&with_value), "Ä1");
    EXPECT_EQ(utils::txt_value_text(&no_value), "");
    EXPECT_EQ(utils::txt_value_text(&empty_value), "");
    EXPECT_EQ(utils::txt_value_text(&not_utf8), "");
    EXPECT_EQ(utils::txt_value_text(nullptr), "");
}

// ---- single scan -----------------------------------------------------------

// Which service a single scan takes, given the services cached by the browser
// in order. Every browse ends with its queue closed after them.
TEST(MdnsSingleScan, MatchRules) {
    // Builds a TXT list holding only the sn key with the given value.
    const auto sn = [](std::string_view v) { return std::vector<TxtProperty>{prop("sn", v)}; };
    const struct {
        const char* label;
        std::optional<std::string> with_sn;
        std::vector<BrowseEvent> services;
        std::optional<std::string> taken;  // its address; nullopt: "No service found"
    } cases[] = {
        {"any service: the first with an address", std::nullopt,
         {resolved("bare", "", 1), resolved("a2", "10.0.0.2", 2, sn("A2"))}, "10.0.0.2"},
        {"another sn is skipped", "A1",
         {resolved("a2", "10.0.0.2", 2, sn("A2")), resolved("a1", "10.0.0.1", 1, sn("A1"))}, "10.0.0.1"},
        {"no sn matches", "A1", {resolved("a2", "10.0.0.2", 2, sn("A2")), resolved("none", "10.0.0.3", 3)},
         "10.0.0.3"},
        {"byte for byte: capitals differ", "A1", {resolved("a1", "10.0.0.1", 1, sn("a1"))}, std::nullopt},
        {"capitals still take a service without sn", "A1",
         {resolved("a1", "10.0.0.1", 1, sn("a1")), resolved("none", "10.0.0.3", 3)}, "10.0.0.3"},
        {"sn without a value is the empty serial", "",
         {resolved("a1", "10.0.0.1", 1, sn("A1")), resolved("novalue", "10.0.0.4", 4, {prop("sn", std::nullopt)})},
         "10.0.0.4"},
        {"sn without a value does not match a serial", "A1",
         {resolved("novalue", "10.0.0.4", 4, {prop("sn", std::nullopt)})}, std::nullopt},
        {"sn not UTF-8 is the empty serial", "",
         {resolved("bad", "10.0.0.5", 5, {TxtProperty{"sn", std::vector<std::uint8_t>{0xff, 0xfe}}})}, "10.0.0.5"},
        {"keys are found whatever their case", "A1", {resolved("caps", "10.0.0.6", 6, {prop("SN", "A1")})},
         "10.0.0.6"},
        {"keys in capitals still count as an sn", "A2", {resolved("caps", "10.0.0.6", 6, {prop("SN", "A1")})},
         std::nullopt},
        {"a service without an address is skipped even when it matches", "A1",
         {resolved("a1", "", 1, sn("A1"))}, std::nullopt},
    };
    // Each case gets a fresh Discovery, so cached events, starts and browses never carry over from
    // an earlier case.
    for (const auto& c : cases) {
        Discovery& d = Discovery::make();
        d.net->cached = c.services;
        // This SearchStopped alone does not end the scan, as SearchStoppedAloneDoesNotEndIt shows;
        // the closer thread below is what ends a scan that takes nothing.
        d.net->cached.push_back(mdns::SearchStopped{kType});
        // Close every browse right after its cached events.
        std::thread closer([&d] {
            scanned_eventually([&] { return d.net->browse_count() == 1; });
            std::vector<mdns::BrowseSender> live;
            std::lock_guard lock(d.net->mutex);
            live.swap(d.net->live);
        });
        const ScanOutcome outcome = single_scan(d, c.with_sn);
        // Joined before any assertion can return, since destroying a joinable std::thread
        // terminates the program.
        closer.join();
        if (c.taken) {
            ASSERT_TRUE(outcome) << c.label << ": " << outcome.error();
            EXPECT_EQ(outcome->first, *c.taken) << c.label;
        } else {
            ASSERT_FALSE(outcome) << c.label;
            EXPECT_EQ(outcome.error(), "No service found") << c.label;
        }
    }
}

// Cached events: a ServiceFound, a resolved service without an address, then the service that
// matches serial A1.
TEST(MdnsSingleScan, RecordsOfAResolvedService) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    ResolvedService service;
    service.fullname = "h1." + kType;
    service.hostname = "h1.local.";
    service.port = 8080;
    auto scoped = asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(1);
    service.addresses = {asio::ip::make_address("10.1.2.3"), scoped};
    service.txt.items = {prop("model", "Q32"), prop("sn", "A1")};
    d.net->cached = {mdns::ServiceFound{kType, service.fullname}, resolved("bare", "", 9),
                     mdns::ServiceResolved{service}};
    const ScanOutcome outcome = single_scan(d, "A1");
    ASSERT_TRUE(outcome) << outcome.error();
    // The first address in the list is the one returned, here the IPv4 one ahead of the scoped
    // IPv6.
    EXPECT_EQ(outcome.value(), (utils::MdnsFound{"10.1.2.3", 8080}));

    const auto messages = logs.messages(kMdnsTarget);
    // Exactly ten records: the start, one timestamped line per event with the elapsed time in
    // duration_text form, the warning for the address-less service, and the winner's addresses,
    // model and sn.
    ASSERT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages[0], "Starting mdns scan");
    const std::regex at_started("At [0-9.]+(ns|µs|ms|s): SearchStarted.*");
    const std::regex at_found("At [0-9.]+(ns|µs|ms|s): ServiceFound.*h1\\._halvern-eeg\\._tcp\\.local\\..*");
    EXPECT_TRUE(std::regex_match(messages[1], at_started)) << messages[1];
    EXPECT_TRUE(std::regex_match(messages[2], at_found)) << messages[2];
    const std::regex bare("At [0-9.]+(ns|µs|ms|s): Resolved a new service: \nbare\\._halvern-eeg\\._tcp\\.local\\.\n"
                          " host: bare\\.local\\.\n port: 9");
    EXPECT_TRUE(std::regex_match(messages[3], bare)) << messages[3];
    EXPECT_EQ(messages[4], "No address found for service: bare." + kType);
    const std::regex h1("At [0-9.]+(ns|µs|ms|s): Resolved a new service: \nh1\\._halvern-eeg\\._tcp\\.local\\.\n"
                        " host: h1\\.local\\.\n port: 8080");
    EXPECT_TRUE(std::regex_match(messages[5], h1)) << messages[5];
    EXPECT_EQ(messages[6], "Resolved Address: 10.1.2.3");
    EXPECT_EQ(messages[7], "Resolved Address: fe80::1");  // the single scan writes no scope
    EXPECT_EQ(messages[8], "Model: Q32");
    EXPECT_EQ(messages[9], "SN: A1");

    const auto levels = logs.records();
    std::vector<quelt::log::Level> seen;
    for (const auto& r : levels) {
        if (r.target == kMdnsTarget) seen.push_back(r.level);
    }
    using L = quelt::log::Level;
    // Timestamped event lines are Debug, the missing address is Warn, and the start and the
    // winner's details are Info.
    EXPECT_EQ(seen, (std::vector<L>{L::Info, L::Debug, L::Debug, L::Debug, L::Warn, L::Debug, L::Info, L::Info,
                                    L::Info, L::Info}));
}

TEST(MdnsSingleScan, WithoutSerialLogsNoModelOrSnAndWritesNoScope) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    auto scoped = asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(1);
    ResolvedService service;
    service.fullname = "v6." + kType;
    // No hostname is set and the scan still succeeds.
    service.port = 7;
    service.addresses = {scoped};
    service.txt.items = {prop("model", "Q32"), prop("sn", "A1")};
    d.net->cached = {mdns::ServiceResolved{service}};
    const ScanOutcome outcome = single_scan(d, std::nullopt);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome.value(), (utils::MdnsFound{"fe80::1", 7}));
    EXPECT_EQ(count_of(logs, "Model: Q32"), 0u);
    EXPECT_EQ(count_of(logs, "SN: A1"), 0u);
}

// The scan is spawned so the test can feed it events while it waits.
TEST(MdnsSingleScan, SearchStoppedAloneDoesNotEndIt) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    auto scan = rt::spawn_with_handle(
        [&d]() { return utils::mdns_start_scan_body(std::nullopt, d.context()); });
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 1; }));
    d.net->publish_stop_event();
    // Waiting for the SearchStopped record makes sure the scan has handled it before the late
    // service is published.
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "SearchStopped") == 1; }));
    d.net->publish(resolved("late", "10.0.0.9", 99));
    // The outer result is the task's join and the inner one is the scan's outcome.
    auto joined = rt::block_on(scan.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(joined.value());
    EXPECT_EQ(joined.value().value(), (utils::MdnsFound{"10.0.0.9", 99}));
}

TEST(MdnsSingleScan, BrowseFailureAndStartFailureAreItsErrorAndTheStartIsRetried) {
    Discovery& d = Discovery::make();
    // The first start fails, and the scan returns that text as its error.
    d.net->start_errors = {"no multicast interface"};
    const ScanOutcome first = single_scan(d, std::nullopt);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "no multicast interface");

    d.net->browse_error = "browse refused";
    const ScanOutcome second = single_scan(d, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "browse refused");
    // Two starts: the failed start was not kept, so the second scan called the factory again; its
    // browser is then kept even though browsing failed.
    EXPECT_EQ(d.net->starts, 2);  // the failed start was tried again, the good one is kept

    d.net->browse_error.reset();
    // This scan ends as soon as it takes the service, without any queue being closed.
    d.net->cached = {resolved("ok", "10.0.0.1", 1)};
    EXPECT_TRUE(single_scan(d, std::nullopt));
    // Still two starts: the browser from the second scan was kept.
    EXPECT_EQ(d.net->starts, 2);
}

TEST(MdnsSingleScan, AbortingItEndsItsSubscription) {
    Discovery& d = Discovery::make();
    auto scan = rt::spawn_with_handle(
        [&d]() { return utils::mdns_start_scan_body(std::nullopt, d.context()); });
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 1; }));
    // Checked before the abort, so the closed queue afterwards is due to the abort alone.
    EXPECT_TRUE(d.net->any_open());
    scan.abort_handle().abort();
    auto joined = rt::block_on(scan.join());
    ASSERT_FALSE(joined);
    // The join reports cancellation rather than a scan outcome.
    EXPECT_TRUE(joined.error().is_cancelled());
    EXPECT_FALSE(d.net->any_open());  // the receiver is gone: the browser sees the queue closed
}

// ---- continuous scan and stop ------------------------------------------------

TEST(MdnsContinuousScan, ResultsReachTheCallbackInOrderOnTheBlockingPool) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    Seen seen;
    // The two-millisecond pause keeps the callback slower than publishing, so the twenty results
    // build up a queue whose order is then checked.
    d.callback.exchange(seen.callback(2ms));
    auto scoped = asio::ip::make_address_v6("fe80::1");
    scoped.scope_id(1);
    ResolvedService v6;
    v6.fullname = "v6." + kType;
    v6.hostname = "v6.local.";
    v6.port = 8080;
    v6.addresses = {scoped};
    // Keys are found whatever their case and only the first sn counts: the valueless "sn" gives an
    // empty serial and "Sn" is ignored, while MODEL supplies the model.
    v6.txt.items = {prop("MODEL", "Q32"), prop("sn", std::nullopt), prop("Sn", "ignored: duplicate")};
    // The address-less service gets a warning and never reaches the callback.
    d.net->cached = {resolved("bare", "", 1), mdns::ServiceResolved{v6}};

    // Starts the scan and returns without waiting for it; the scan runs in the background.
    utils::mdns_start_scan_multi_body(d.context());
    std::vector<std::string> expected = {"v6." + kType};
    for (int i = 0; i < 20; ++i) {
        const std::string name = "h" + std::to_string(i);
        // Publishing before the browse exists would reach no queue, so each publish waits for it
        // first.
        ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 1; }));
        d.net->publish(resolved(name, "10.0.0." + std::to_string(i + 1), 4000, {prop("sn", name)}));
        expected.push_back(name + "." + kType);
    }
    ASSERT_TRUE(scanned_eventually([&] { return seen.count() == expected.size(); }));
    EXPECT_EQ(seen.names(), expected);
    // Every call ran on a blocking-pool thread of the runtime.
    EXPECT_FALSE(seen.off_the_pool);
    {
        std::lock_guard lock(seen.mutex);
        const utils::MdnsScanResult& first = seen.results.front();
        EXPECT_EQ(first.hostname, "v6.local.");
        // Unlike the single scan, the continuous scan writes the scope, in the result and in its
        // address record.
        EXPECT_EQ(first.addr, "fe80::1%lo");
        EXPECT_EQ(first.port, 8080);
        EXPECT_EQ(first.sn, "");
        EXPECT_EQ(first.model, "Q32");
        EXPECT_EQ(seen.results.back().sn, "h19");
        // A service without a model key gets an empty model.
        EXPECT_EQ(seen.results.back().model, "");
    }
    EXPECT_EQ(count_of(logs, "No address found for service: bare." + kType), 1u);
    EXPECT_EQ(count_of(logs, "Resolved Address: fe80::1%lo"), 1u);
    EXPECT_EQ(count_of(logs, "Model: Q32"), 1u);
    // The valueless sn is still logged, as an empty SN record.
    EXPECT_EQ(count_of(logs, "SN: "), 1u);

    // Other events: "At <seconds with three decimals>s: <kind>".
    d.net->publish(mdns::ServiceRemoved{kType, "h1." + kType});
    d.net->publish(mdns::ServiceFound{kType, "h1." + kType});
    ASSERT_TRUE(scanned_eventually([&] {
        const auto m = logs.messages(kMdnsTarget, quelt::log::Level::Debug);
        return std::count_if(m.begin(), m.end(), [](const std::string& s) {
                   // The match covers the whole message, so these lines carry no service name,
                   // unlike the single scan's event lines.
                   return std::regex_match(s, std::regex("At [0-9]+\\.[0-9]{3}s: Service(Found|Removed)"));
               }) == 2;
    }));
    const auto debug = logs.messages(kMdnsTarget, quelt::log::Level::Debug);
    // The first Debug record is the start that actually began a scan.
    EXPECT_EQ(debug.front(), "Starting mdns scan with callback");
    EXPECT_TRUE(std::regex_match(debug[1], std::regex("At [0-9]+\\.[0-9]{3}s: SearchStarted"))) << debug[1];

    utils::mdns_stop_scan_body(d.context());
    // The stop record comes from the background scan as it ends, so it is waited for.
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 1; }));
}

TEST(MdnsContinuousScan, SearchStoppedAloneDoesNotEndIt) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    Seen seen;
    d.callback.exchange(seen.callback());
    utils::mdns_start_scan_multi_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 1; }));
    d.net->publish_stop_event();
    // A result published after the SearchStopped still reaches the callback, and no stop record is
    // written.
    d.net->publish(resolved("after", "10.0.0.1", 1));
    ASSERT_TRUE(scanned_eventually([&] { return seen.count() == 1; }));
    EXPECT_EQ(count_of(logs, "mdns scan stopped"), 0u);
    utils::mdns_stop_scan_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 1; }));
}

TEST(MdnsStop, EndsBothKindsOfScanWithTheirRecords) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    Seen seen;
    d.callback.exchange(seen.callback());
    auto single = rt::spawn_with_handle(
        [&d]() { return utils::mdns_start_scan_body(std::string("nobody"), d.context()); });
    utils::mdns_start_scan_multi_body(d.context());
    // Two browses, one from each scan, both on the daemon's one browser.
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 2; }));

    utils::mdns_stop_scan_body(d.context());
    auto joined = rt::block_on(single.join());
    ASSERT_TRUE(joined);
    ASSERT_FALSE(joined.value());
    // The single scan whose queue was closed by the stop ends with "No service found".
    EXPECT_EQ(joined.value().error(), "No service found");
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 1; }));
    // The stop also empties the callback slot.
    EXPECT_EQ(d.callback.load(), nullptr);
    EXPECT_EQ(count_of(logs, "Stopping mdns scan"), 1u);
    EXPECT_EQ(count_of(logs, "Clearing mdns scan result callback"), 1u);
    EXPECT_EQ(count_of(logs, "SearchStopped"), 2u);
    // Each of the two browses logs its SearchStopped and then the closed queue as "Receiver
    // disconnected".
    EXPECT_EQ(count_of(logs, "Receiver disconnected"), 2u);

    // Stopping again, with nothing running, still logs its two records.
    utils::mdns_stop_scan_body(d.context());
    EXPECT_EQ(count_of(logs, "Stopping mdns scan"), 2u);
    EXPECT_EQ(count_of(logs, "Clearing mdns scan result callback"), 2u);

    // And a failed stop is a warning only.
    d.net->stop_error = "socket gone";
    utils::mdns_stop_scan_body(d.context());
    // The record is the prefix followed by the browser's error text.
    EXPECT_EQ(count_of(logs, "Failed to stop browsing: socket gone"), 1u);
}

TEST(MdnsContinuousScan, QueueLostWithoutSearchStoppedIsAFailedReceive) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    // No callback is stored, and the scan runs anyway.
    utils::mdns_start_scan_multi_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 1; }));
    {
        // Dropping the senders closes the queue with no SearchStopped before it.
        std::vector<mdns::BrowseSender> dropped;
        std::lock_guard lock(d.net->mutex);
        dropped.swap(d.net->live);
    }
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 1; }));
    EXPECT_EQ(count_of(logs, "Error receiving event: Disconnected"), 1u);
    // Without a SearchStopped first, the closed queue is logged as a failed receive, not as
    // "Receiver disconnected".
    EXPECT_EQ(count_of(logs, "Receiver disconnected"), 0u);
}

TEST(MdnsContinuousScan, SecondStartOnlySwapsTheCallback) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    Seen first, second;
    d.callback.exchange(first.callback());
    utils::mdns_start_scan_multi_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 1; }));
    d.net->publish(resolved("one", "10.0.0.1", 1));
    ASSERT_TRUE(scanned_eventually([&] { return first.count() == 1; }));

    // The test swaps the slot itself; the running scan picks up the new callback, and the result
    // below reaches second only.
    d.callback.exchange(second.callback());
    utils::mdns_start_scan_multi_body(d.context());
    // Every start logs "Starting mdns scan"; only a start that actually begins a scan adds "with
    // callback", so this second start begins none.
    EXPECT_EQ(count_of(logs, "Starting mdns scan"), 2u);
    d.net->publish(resolved("two", "10.0.0.2", 2));
    ASSERT_TRUE(scanned_eventually([&] { return second.count() == 1; }));
    EXPECT_EQ(d.net->browse_count(), 1);  // still the one scan: nothing reaches a callback twice
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(count_of(logs, "Starting mdns scan with callback"), 1u);

    // After a stop, a start begins a new scan; the old one delivers nothing more.
    utils::mdns_stop_scan_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 1; }));
    // The stop emptied the slot, so a callback is stored again before the next start.
    d.callback.exchange(second.callback());
    utils::mdns_start_scan_multi_body(d.context());
    // A second browse: after a stop, a start begins a new scan.
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 2; }));
    d.net->publish(resolved("three", "10.0.0.3", 3));
    ASSERT_TRUE(scanned_eventually([&] { return second.count() == 2; }));
    utils::mdns_stop_scan_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 2; }));
    EXPECT_EQ(second.names(), (std::vector<std::string>{"two." + kType, "three." + kType}));
}

TEST(MdnsContinuousScan, FailedBrowseIsLoggedAndTheNextStartTriesAgain) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    d.net->start_errors = {"no socket"};
    // The factory fails this start; the scan logs "Failed to browse" with the error and ends at
    // once.
    utils::mdns_start_scan_multi_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 1; }));
    const auto messages = logs.messages(kMdnsTarget);
    EXPECT_EQ(messages, (std::vector<std::string>{"Starting mdns scan", "Starting mdns scan with callback",
                                                  "Failed to browse: no socket", "mdns scan stopped"}));

    // The start error was consumed, so this start succeeds with a new browser.
    utils::mdns_start_scan_multi_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 1; }));
    utils::mdns_stop_scan_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 2; }));
}

// A result still queued for a scan that a stop has let go is not delivered:
// neither to the emptied slot nor to a callback stored for the next scan.
TEST(MdnsContinuousScan, NothingIsDeliveredAfterTheStop) {
    LogCapture logs;
    Discovery& d = Discovery::make();
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool gate_open = false;
    Seen seen;
    auto inner = seen.callback();
    // Records the result, then blocks on the gate, so the old scan stays inside its first delivery
    // until the gate opens; the gate has to be opened before the test returns, because the
    // callback refers to these locals.
    d.callback.exchange(std::make_shared<const utils::MdnsScanCallback>([&](const utils::MdnsScanResult& r) {
        (*inner)(r);
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return gate_open; });
    }));
    utils::mdns_start_scan_multi_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 1; }));
    d.net->publish(resolved("one", "10.0.0.1", 1));
    // From here on the callback is blocked in its wait.
    ASSERT_TRUE(scanned_eventually([&] { return seen.count() == 1; }));
    // Published while the old scan is blocked, so it is still waiting when the stop comes.
    d.net->publish(resolved("two", "10.0.0.2", 2));
    utils::mdns_stop_scan_body(d.context());
    Seen later;
    d.callback.exchange(later.callback());
    utils::mdns_start_scan_multi_body(d.context());
    // A new scan with a new callback is running before the old one is released.
    ASSERT_TRUE(scanned_eventually([&] { return d.net->browse_count() == 2; }));
    {
        std::lock_guard lock(gate_mutex);
        gate_open = true;
    }
    gate_cv.notify_all();
    // Once released, the old scan ends and writes its stop record.
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 1; }));
    EXPECT_EQ(count_of(logs, "Resolved Address: 10.0.0.2"), 1u);  // resolved and logged by the old scan
    EXPECT_EQ(seen.count(), 1u);
    // The new scan did not receive the old scan's queued result either.
    EXPECT_EQ(later.count(), 0u);
    // Stops the new scan too, and its own stop record is waited for.
    utils::mdns_stop_scan_body(d.context());
    ASSERT_TRUE(scanned_eventually([&] { return count_of(logs, "mdns scan stopped") == 2; }));
}

}  // namespace
