// The browse side of the mDNS browser: the receiver that a fake browser can make
// from any browse queue, the malformed-packet reports it logs on the receiving thread,
// and the texts of the events.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "mdns/service_browser.h"

namespace quelt::mdns {
namespace {

using namespace std::chrono_literals;

TEST(MdnsMalformedPacketTally, ReportsTheCountSinceTheLastReportAtMostOnceASecond) {
    MalformedPacketTally tally;
    const auto t0 = std::chrono::steady_clock::time_point{} + 100h;
    EXPECT_EQ(tally.take_report(t0), 0u);  // nothing dropped: nothing to report
    for (int i = 0; i < 3; ++i) tally.count_one();
    // No report has been taken yet, so the first one is due at once and carries all three drops.
    EXPECT_EQ(tally.take_report(t0), 3u);
    tally.count_one();
    tally.count_one();
    // Only 999 ms have passed since the last report, so the two new drops are held back.
    EXPECT_EQ(tally.take_report(t0 + 999ms), 0u);
    // A full second after the last report, the two held drops come out.
    EXPECT_EQ(tally.take_report(t0 + 1s), 2u);
    // Nothing has been counted since the last report, so the result is 0 even though a report
    // would be allowed.
    EXPECT_EQ(tally.take_report(t0 + 5s), 0u);
    // dropped() is the running total 3 + 2; taking a report does not reset it.
    EXPECT_EQ(tally.dropped(), 5u);
}

// Like a plain queue receive, but through BrowseReceiver, which may also log; nullopt results are
// kept as entries.
std::vector<std::optional<BrowseEvent>> receive_all(BrowseReceiver& receiver, std::size_t count) {
    asio::io_context io;
    std::vector<std::optional<BrowseEvent>> out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < count; ++i) out.push_back(co_await receiver.recv());
        },
        asio::detached);
    io.run();
    return out;
}

TEST(MdnsBrowseReceiver, DeliversInOrderThenEndsAndReportsDropsOnTheReceivingSide) {
    test::LogCapture logs;
    auto tally = std::make_shared<MalformedPacketTally>();
    auto [sender, queue] = browse_queue();
    // The tally is shared between the receiver and whoever counts drops, standing in for the
    // packet thread.
    BrowseReceiver receiver(std::move(queue), tally);
    ASSERT_TRUE(sender.send(SearchStarted{"_halvern-eeg._tcp.local."}));
    // The drops are counted between two sends but logged only when the receiver's recv runs, on
    // this thread.
    tally->count_one();
    tally->count_one();
    ASSERT_TRUE(sender.send(SearchStopped{"_halvern-eeg._tcp.local."}));
    { auto gone = std::move(sender); }

    const auto events = receive_all(receiver, 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(kind_name(*events[0]), "SearchStarted");
    EXPECT_EQ(kind_name(*events[1]), "SearchStopped");
    EXPECT_FALSE(events[2].has_value());
    // Three receives within a second: one report.
    EXPECT_EQ(logs.messages("quelt_sdk::mdns::browser", log::Level::Debug),
              (std::vector<std::string>{"dropped 2 malformed mDNS packets"}));

    // A receiver made by a fake browser has nothing to report.
    auto [fake_sender, fake_queue] = browse_queue();
    // Built without a tally, so receiving from it must not log anything.
    BrowseReceiver fake(std::move(fake_queue));
    { auto gone = std::move(fake_sender); }
    EXPECT_FALSE(receive_all(fake, 1).at(0).has_value());
}

TEST(MdnsBrowseEvent, KindNamesAndDiagnosticTexts) {
    ResolvedService service;
    service.fullname = "Headset 1._halvern-eeg._tcp.local.";
    service.hostname = "headset-1.local.";
    service.port = 7000;
    // A global IPv6 address without a scope is printed with no suffix in the text below.
    service.addresses = {asio::ip::make_address("10.0.0.7"), asio::ip::make_address("2001:db8::1")};
    // In the expected text a TXT key without a value is shown bare, and the bytes 0xFF and '\\'
    // are escaped as \x with two lower-case hex digits.
    service.txt.items = {{"sn", std::vector<std::uint8_t>{'A', '1'}}, {"flag", std::nullopt},
                         {"raw", std::vector<std::uint8_t>{0xFF, '\\'}}};
    const struct {
        BrowseEvent event;
        const char* kind;
        const char* text;
    } cases[] = {
        {SearchStarted{"_t._tcp.local."}, "SearchStarted", "SearchStarted service_type=_t._tcp.local."},
        {ServiceFound{"_t._tcp.local.", "a._t._tcp.local."}, "ServiceFound",
         "ServiceFound service_type=_t._tcp.local. fullname=a._t._tcp.local."},
        {ServiceResolved{service}, "ServiceResolved",
         "ServiceResolved fullname=Headset 1._halvern-eeg._tcp.local. hostname=headset-1.local. port=7000 "
         "addresses=[10.0.0.7, 2001:db8::1] txt=[sn=A1, flag, raw=\\xff\\x5c]"},
        {ServiceRemoved{"_t._tcp.local.", "a._t._tcp.local."}, "ServiceRemoved",
         "ServiceRemoved service_type=_t._tcp.local. fullname=a._t._tcp.local."},
        {SearchStopped{"_t._tcp.local."}, "SearchStopped", "SearchStopped service_type=_t._tcp.local."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_name(c.event), c.kind);
        EXPECT_EQ(describe(c.event), c.text);
    }
    // find matches keys regardless of letter case and returns the item with its stored spelling,
    // or nullptr when no key matches.
    EXPECT_EQ(service.txt.find("SN")->key, "sn");
    EXPECT_EQ(service.txt.find("missing"), nullptr);
}

}  // namespace
}  // namespace quelt::mdns
