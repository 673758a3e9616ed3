// The browser's logic with made-up times: which events each browse gets and
// which queries go out when, without sockets or threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dns/message.h"
#include "mdns/browser_core.h"
#include "mdns/service_browser.h"

namespace quelt::mdns {
namespace {

using namespace std::chrono_literals;
using dns::RecordType;
using dns::ResourceRecord;

constexpr const char* kServiceType = "_halvern-eeg._tcp.local.";
// Every message is handled as if heard on this interface; link-local addresses must come back
// scoped to it.
constexpr unsigned kIfIndex = 3;

// All test times are offsets from one fixed point 1000 h after the clock's epoch.
TimePoint at(std::chrono::milliseconds offset) { return TimePoint{} + 1000h + offset; }
dns::Name name(const std::string& text) { return dns::Name::from_text(text).value(); }
std::string instance(const std::string& label) { return label + "." + kServiceType; }

// PTR records are shared (cache-flush off) with a default TTL of 4500 s; SRV, TXT and address
// records below are unique (cache-flush on).
ResourceRecord ptr(const std::string& label, std::uint32_t ttl = 4500) {
    return {name(kServiceType), dns::kClassIn, false, ttl, dns::PtrData{name(instance(label))}};
}
ResourceRecord srv(const std::string& label, const std::string& host, std::uint16_t port, std::uint32_t ttl = 120) {
    return {name(instance(label)), dns::kClassIn, true, ttl, dns::SrvData{0, 0, port, name(host)}};
}
ResourceRecord txt(const std::string& label, std::vector<std::string> strings, std::uint32_t ttl = 4500) {
    return {name(instance(label)), dns::kClassIn, true, ttl, dns::TxtData{std::move(strings)}};
}
ResourceRecord address(const std::string& host, const std::string& text, std::uint32_t ttl = 120, bool flush = true) {
    const asio::ip::address parsed = asio::ip::make_address(text);
    if (parsed.is_v4()) return {name(host), dns::kClassIn, flush, ttl, dns::AData{parsed.to_v4().to_bytes()}};
    return {name(host), dns::kClassIn, flush, ttl, dns::AaaaData{parsed.to_v6().to_bytes()}};
}
// The response flag is required: IgnoresWhatIsNotAnAnswerAboutAService shows that a message with
// it cleared is dropped.
dns::Message response(std::vector<ResourceRecord> answers, std::vector<ResourceRecord> additionals = {}) {
    dns::Message m;
    m.header.response = true;
    m.header.authoritative = true;
    m.answers = std::move(answers);
    m.additionals = std::move(additionals);
    return m;
}
// A full announcement of one instance.
dns::Message announce(const std::string& label, const std::string& host, std::vector<std::string> addresses,
                      std::uint32_t ttl = 120) {
    // Port 7000 and the TXT pairs sn=<label> and model=Q32 are the values later tests check.
    std::vector<ResourceRecord> extra{srv(label, host, 7000, ttl), txt(label, {"sn=" + label, "model=Q32"}, ttl)};
    for (const std::string& a : addresses) extra.push_back(address(host, a, ttl));
    return response({ptr(label, ttl)}, extra);
}

// Renders deliveries as "browse:Kind", with "!" when close_after marks a browse's last event, as
// in "1:SearchStopped!".
std::string kinds(const std::vector<Delivery>& deliveries) {
    std::string out;
    for (const Delivery& d : deliveries) {
        if (!out.empty()) out += " ";
        out += std::to_string(d.browse) + ":" + std::string(kind_name(d.event)) + (d.close_after ? "!" : "");
    }
    return out;
}

const ResolvedService& resolved(const Delivery& d) { return std::get<ServiceResolved>(d.event).service; }

// Renders each question as name/type number: 12 is PTR, 16 TXT, 33 SRV, 1 A and 28 AAAA.
std::vector<std::string> question_texts(const QueryPlan& plan) {
    std::vector<std::string> out;
    for (const dns::Question& q : plan.questions) out.push_back(q.name.text() + "/" + std::to_string(static_cast<int>(q.type)));
    return out;
}

TEST(MdnsBrowserCore, FindsAndResolvesWithAddressesInOrderAndTxt) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    EXPECT_EQ(kinds(core.take_deliveries()), "1:SearchStarted");

    // The records come in mixed order in the additional section. In the TXT, "sn=second" repeats
    // SN regardless of case and is dropped, and "=novalue" and "" have no key and are dropped too.
    // That leaves four items: SN, model, empty and raw.
    dns::Message m = response(
        {ptr("Headset 1")},
        {address("h1.local.", "fe80::1"), address("h1.local.", "192.168.1.20"), srv("Headset 1", "h1.local.", 7000),
         txt("Headset 1", {"SN=abc", "model", "empty=", "sn=second", "=novalue", "", "raw=\xFF\x01"}),
         address("h1.local.", "2001:db8::5"), address("h1.local.", "10.0.0.9")});
    // A single message carrying PTR, SRV and TXT yields both ServiceFound and ServiceResolved at
    // once.
    core.handle_message(m, kIfIndex, at(100ms));
    const std::vector<Delivery> got = core.take_deliveries();
    ASSERT_EQ(kinds(got), "1:ServiceFound 1:ServiceResolved");
    EXPECT_EQ(std::get<ServiceFound>(got[0].event).fullname, "Headset 1._halvern-eeg._tcp.local.");
    EXPECT_EQ(std::get<ServiceFound>(got[0].event).service_type, kServiceType);
    const ResolvedService& s = resolved(got[1]);
    EXPECT_EQ(s.fullname, "Headset 1._halvern-eeg._tcp.local.");
    EXPECT_EQ(s.hostname, "h1.local.");
    EXPECT_EQ(s.port, 7000);
    std::vector<std::string> addresses;
    for (const auto& a : s.addresses) {
        // The scope as its number (the address's own text would name the interface).
        addresses.push_back(a.is_v4() ? a.to_string()
                                      : asio::ip::address_v6(a.to_v6().to_bytes()).to_string() +
                                            (a.to_v6().scope_id() ? "%" + std::to_string(a.to_v6().scope_id()) : ""));
    }
    // IPv4 first, then IPv6, each in arrival order; the link-local one scoped to the interface.
    EXPECT_EQ(addresses, (std::vector<std::string>{"192.168.1.20", "10.0.0.9", "fe80::1%3", "2001:db8::5"}));
    // fe80::1 is link-local and takes kIfIndex as its scope; 2001:db8::5 is global and keeps scope
    // 0.
    EXPECT_EQ(s.addresses[2].to_v6().scope_id(), kIfIndex);
    EXPECT_EQ(s.addresses[3].to_v6().scope_id(), 0u);

    ASSERT_NE(s.txt.find("sn"), nullptr);
    EXPECT_EQ(s.txt.find("sn")->key, "SN");
    EXPECT_EQ(*s.txt.find("Sn")->value, (std::vector<std::uint8_t>{'a', 'b', 'c'}));  // the first of duplicates
    EXPECT_FALSE(s.txt.find("MODEL")->value.has_value());
    EXPECT_TRUE(s.txt.find("empty")->value->empty());
    EXPECT_EQ(*s.txt.find("raw")->value, (std::vector<std::uint8_t>{0xFF, 0x01}));
    EXPECT_EQ(s.txt.items.size(), 4u);
    EXPECT_EQ(s.txt.find("absent"), nullptr);

    // The same announcement again changes nothing: no event.
    core.handle_message(m, kIfIndex, at(200ms));
    EXPECT_EQ(kinds(core.take_deliveries()), "");
}

TEST(MdnsBrowserCore, ResolvesDownTheChainAndAsksForWhatIsMissing) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    // The first PTR query is due at the moment the browse starts.
    core.advance(at(0ms));
    EXPECT_EQ(question_texts(core.take_query().value()), (std::vector<std::string>{std::string(kServiceType) + "/12"}));
    core.take_deliveries();

    core.handle_message(response({ptr("A")}), kIfIndex, at(10ms));
    EXPECT_EQ(kinds(core.take_deliveries()), "1:ServiceFound");
    core.advance(at(10ms));
    // Once the instance is found, its SRV (33) and TXT (16) are asked for; the list is sorted
    // because the question order is not fixed.
    auto q = question_texts(core.take_query().value());
    std::sort(q.begin(), q.end());
    EXPECT_EQ(q, (std::vector<std::string>{instance("A") + "/16", instance("A") + "/33"}));

    // SRV and TXT without any address: resolved with an empty address set, and the host asked for.
    core.handle_message(response({srv("A", "a.local.", 9), txt("A", {"sn=1"})}), kIfIndex, at(20ms));
    auto got = core.take_deliveries();
    ASSERT_EQ(kinds(got), "1:ServiceResolved");
    EXPECT_TRUE(resolved(got[0]).addresses.empty());
    core.advance(at(20ms));
    q = question_texts(core.take_query().value());
    std::sort(q.begin(), q.end());
    // With the host name known but no address cached, both A (1) and AAAA (28) of the host are
    // asked for.
    EXPECT_EQ(q, (std::vector<std::string>{"a.local./1", "a.local./28"}));

    core.handle_message(response({address("a.local.", "10.1.1.1")}), kIfIndex, at(30ms));
    got = core.take_deliveries();
    ASSERT_EQ(kinds(got), "1:ServiceResolved");
    ASSERT_EQ(resolved(got[0]).addresses.size(), 1u);
    // Nothing is missing any more: only the type's own back-off remains.
    core.advance(at(1000ms));
    // At 1 s the type is due again, which is the first back-off step.
    EXPECT_EQ(question_texts(core.take_query().value()), (std::vector<std::string>{std::string(kServiceType) + "/12"}));
}

TEST(MdnsBrowserCore, QueriesBackOffUpToTheCap) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    std::vector<std::chrono::seconds> sent;
    TimePoint now = at(0ms);
    // Steps from deadline to deadline through an hour of fake time and records when each query
    // goes out.
    while (now < at(std::chrono::hours(1))) {
        core.advance(now);
        if (auto plan = core.take_query()) {
            // Periodic queries ask for multicast replies; the unicast-response bit stays clear.
            EXPECT_FALSE(plan->questions[0].unicast_response);
            sent.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - at(0ms)));
        }
        now = core.next_deadline();
    }
    ASSERT_GE(sent.size(), 10u);
    // The gaps double (1, 2, 4, 8, 16, 32 s) up to 63 s. After that, each gap equals
    // MDNS_QUERY_INTERVAL_CAP, which is 60 s going by 123 and 183.
    const std::vector<std::chrono::seconds> first{0s, 1s, 3s, 7s, 15s, 31s, 63s, 123s, 183s};
    EXPECT_EQ(std::vector<std::chrono::seconds>(sent.begin(), sent.begin() + 9), first);
    for (std::size_t i = 7; i < sent.size(); ++i) EXPECT_EQ(sent[i] - sent[i - 1], MDNS_QUERY_INTERVAL_CAP);

    // A new browse of the type starts the back-off again.
    core.start_browse(2, name(kServiceType), now);
    core.advance(now);
    EXPECT_TRUE(core.take_query().has_value());
    // The restarted back-off puts the next query one second later.
    EXPECT_EQ(core.next_deadline(), now + 1s);
}

TEST(MdnsBrowserCore, KnownAnswersCarryTheirRemainingTtlWhileMoreThanHalfIsLeft) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    core.advance(at(0ms));
    core.take_query();
    // "Long" has a full announcement with TTL 100; "Short" has only a PTR with TTL 10. Both are
    // heard at 0 s.
    core.handle_message(announce("Long", "l.local.", {"10.0.0.1"}, 100), kIfIndex, at(0ms));
    core.handle_message(response({ptr("Short", 10)}), kIfIndex, at(0ms));
    // At 1 s, one second of each TTL has passed, so the known answers carry 99 and 9.
    core.advance(at(1000ms));
    QueryPlan plan = core.take_query().value();
    EXPECT_EQ(question_texts(plan).at(0), std::string(kServiceType) + "/12");  // then SRV and TXT of "Short"
    std::vector<std::string> known;
    for (const ResourceRecord& r : plan.known_answers) {
        if (r.type() == RecordType::PTR) {
            known.push_back(std::get<dns::PtrData>(r.data).target.text() + " ttl " + std::to_string(r.ttl));
            // Known PTR answers are shared records and go without the cache-flush bit.
            EXPECT_FALSE(r.cache_flush);
        }
    }
    EXPECT_EQ(known, (std::vector<std::string>{instance("Long") + " ttl 99", instance("Short") + " ttl 9"}));

    // At 6 s "Short" has less than half its TTL left: it is no longer a known answer.
    core.advance(at(6000ms));  // the type is due again (asked at 0 s, 1 s, then 3 s late)
    plan = core.take_query().value();
    EXPECT_EQ(question_texts(plan).at(0), std::string(kServiceType) + "/12");
    known.clear();
    for (const ResourceRecord& r : plan.known_answers) {
        if (r.type() == RecordType::PTR) known.push_back(std::get<dns::PtrData>(r.data).target.text());
    }
    // At 6 s "Short" has 4 of its 10 s left, below half, while "Long" has 94 of 100 and stays.
    EXPECT_EQ(known, (std::vector<std::string>{instance("Long")}));
}

TEST(MdnsBrowserCore, RefreshesCachedRecordsLateInTheirTtlThenExpires) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    // Every record of "R" has a TTL of 100 s, so seconds after 0 read directly as percent of the
    // TTL.
    core.handle_message(announce("R", "r.local.", {"10.0.0.1"}, 100), kIfIndex, at(0ms));
    core.take_deliveries();

    // Collect when each record is asked again, stepping through the deadlines.
    std::map<std::string, std::vector<double>> asked;
    TimePoint now = at(0ms);
    bool removed = false;
    // Each pass advances to the core's next deadline, collects the query, and checks for the
    // removal.
    while (!removed) {
        core.advance(now);
        if (auto plan = core.take_query()) {
            for (const dns::Question& q : plan->questions) {
                asked[q.name.text() + "/" + std::to_string(static_cast<int>(q.type))].push_back(
                    std::chrono::duration<double>(now - at(0ms)).count());
            }
        }
        for (const Delivery& d : core.take_deliveries()) {
            if (std::holds_alternative<ServiceRemoved>(d.event)) {
                removed = true;
                EXPECT_EQ(std::get<ServiceRemoved>(d.event).fullname, instance("R"));
                // The instance goes at exactly 100 s, when its records expire.
                EXPECT_EQ(now, at(100s));
            }
        }
        now = core.next_deadline();
        // Fails instead of looping on if a deadline ever passes 100 s without a removal.
        ASSERT_TRUE(removed || now <= at(100s));
    }
    // SRV, TXT and A are each asked exactly four times, in windows starting at 80, 85, 90 and 95
    // s, each 2 s wide.
    for (const std::string& key : {instance("R") + "/33", instance("R") + "/16", std::string("r.local./1")}) {
        const std::vector<double>& times = asked[key];
        ASSERT_EQ(times.size(), 4u) << key;
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(times[i], 80.0 + 5 * i) << key;
            EXPECT_LE(times[i], 82.0 + 5 * i) << key;
        }
    }
    // Expiry empties both the record cache and the instance table.
    EXPECT_EQ(core.record_count(), 0u);
    EXPECT_EQ(core.instance_count(), 0u);
}

TEST(MdnsBrowserCore, NoRefreshWithoutABrowseButTheCacheServesTheNextOne) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    core.handle_message(announce("C", "c.local.", {"10.0.0.3"}), kIfIndex, at(0ms));
    // Stopping the only browse ends it with close_after, shown by the "!".
    core.stop_browses(name(kServiceType));
    EXPECT_EQ(kinds(core.take_deliveries()), "1:SearchStarted 1:ServiceFound 1:ServiceResolved 1:SearchStopped!");
    core.advance(at(0ms));
    core.take_query();
    // Nothing to ask until the records expire.
    EXPECT_EQ(core.next_deadline(), at(120s));

    // A browse started at 5 s is served from the cache at once, without waiting for any reply.
    core.start_browse(2, name(kServiceType), at(5s));
    const auto got = core.take_deliveries();
    ASSERT_EQ(kinds(got), "2:SearchStarted 2:ServiceFound 2:ServiceResolved");
    EXPECT_EQ(resolved(got[2]).addresses.at(0).to_string(), "10.0.0.3");
}

TEST(MdnsBrowserCore, GoodbyeRemovesASecondLaterUnlessAnnouncedAgain) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    core.handle_message(announce("G", "g.local.", {"10.0.0.4"}), kIfIndex, at(0ms));
    core.take_deliveries();

    // A TTL of 0 is a goodbye: nothing happens at once, and removal is scheduled one second later.
    core.handle_message(response({ptr("G", 0)}), kIfIndex, at(10s));
    core.advance(at(10s));
    EXPECT_EQ(kinds(core.take_deliveries()), "");
    // The announcement at 10.5 s arrives before that second is up and cancels the pending removal.
    core.handle_message(announce("G", "g.local.", {"10.0.0.4"}), kIfIndex, at(10500ms));
    core.advance(at(11s));
    EXPECT_EQ(kinds(core.take_deliveries()), "");  // contradicted in time

    core.handle_message(response({ptr("G", 0)}), kIfIndex, at(20s));
    // One millisecond before the second is up nothing is delivered; at 21 s the instance is
    // removed.
    core.advance(at(20999ms));
    EXPECT_EQ(kinds(core.take_deliveries()), "");
    core.advance(at(21s));
    const auto got = core.take_deliveries();
    ASSERT_EQ(kinds(got), "1:ServiceRemoved");
    EXPECT_EQ(std::get<ServiceRemoved>(got[0].event).service_type, kServiceType);
    EXPECT_EQ(std::get<ServiceRemoved>(got[0].event).fullname, instance("G"));
}

TEST(MdnsBrowserCore, CacheFlushReplacesOlderAddressesOfTheLink) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    core.handle_message(announce("F", "f.local.", {"10.0.0.1"}), kIfIndex, at(0ms));
    core.take_deliveries();
    // A cache-flush address heard at 5 s marks the host's older address on this interface to
    // expire one second later.
    core.handle_message(response({address("f.local.", "10.0.0.2")}), kIfIndex, at(5s));
    auto got = core.take_deliveries();
    ASSERT_EQ(kinds(got), "1:ServiceResolved");
    EXPECT_EQ(resolved(got[0]).addresses.size(), 2u);  // the old one lives one more second
    // At 6 s the old address expires, and the service resolves again with only 10.0.0.2.
    core.advance(at(6s));
    got = core.take_deliveries();
    ASSERT_EQ(kinds(got), "1:ServiceResolved");
    ASSERT_EQ(resolved(got[0]).addresses.size(), 1u);
    EXPECT_EQ(resolved(got[0]).addresses[0].to_string(), "10.0.0.2");
}

TEST(MdnsBrowserCore, StopEndsEveryBrowseOfTheTypeOnly) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    // Type names compare regardless of letter case and trailing dot, so browse 3 matches browse
    // 1's type while browse 2 has another type.
    core.start_browse(2, name("_OTHER._tcp.local"), at(0ms));
    core.start_browse(3, name("_halvern-EEG._TCP.local."), at(0ms));
    core.take_deliveries();
    core.stop_browses(name(kServiceType));
    // Both browses of the type end, each with close_after, and browse 2 is untouched.
    EXPECT_EQ(kinds(core.take_deliveries()), "1:SearchStopped! 3:SearchStopped!");
    core.stop_browses(name(kServiceType));  // nothing left to stop
    EXPECT_EQ(kinds(core.take_deliveries()), "");

    // forget_browse drops browse 2 without delivering anything; records of its type are still
    // cached.
    core.forget_browse(2);
    core.handle_message(response({{name("_other._tcp.local."), dns::kClassIn, false, 100,
                                   dns::PtrData{name("x._other._tcp.local.")}}}),
                        kIfIndex, at(1s));
    EXPECT_EQ(kinds(core.take_deliveries()), "");
    EXPECT_EQ(core.instance_count(), 1u);  // still cached for a later browse
}

TEST(MdnsBrowserCore, IgnoresWhatIsNotAnAnswerAboutAService) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    core.take_deliveries();
    // Each message below is a full announcement or record with one defect; none may deliver an
    // event or leave a record in the cache.
    dns::Message query = announce("Q", "q.local.", {"10.0.0.1"});
    query.header.response = false;
    dns::Message bad_rcode = announce("Q", "q.local.", {"10.0.0.1"});
    // rcode 3 is a name error.
    bad_rcode.header.rcode = 3;
    ResourceRecord chaos = ptr("Q");
    // Class 3 is CHAOS rather than IN.
    chaos.rrclass = 3;
    const std::vector<dns::Message> ignored{
        query, bad_rcode, response({chaos}),
        // A PTR of the type to something that is not an instance of it.
        response({{name(kServiceType), dns::kClassIn, false, 100, dns::PtrData{name("evil.example.")}}}),
        // PTR records that list no instance of a service: the list of types, a subtype, a reverse mapping.
        response({{name("_services._dns-sd._udp.local."), dns::kClassIn, false, 100, dns::PtrData{name(kServiceType)}}}),
        response({{name("_q._sub._x._tcp.local."), dns::kClassIn, false, 100, dns::PtrData{name("a._x._tcp.local.")}}}),
        response({{name("4.0.0.10.in-addr.arpa."), dns::kClassIn, false, 100,
                   dns::PtrData{name("x.4.0.0.10.in-addr.arpa.")}}}),
        // SRV/TXT/A of unknown owners.
        response({srv("Nobody", "n.local.", 1), txt("Nobody", {"a=b"}), address("n.local.", "10.9.9.9")})};
    for (const dns::Message& m : ignored) core.handle_message(m, kIfIndex, at(1s));
    EXPECT_EQ(kinds(core.take_deliveries()), "");
    EXPECT_EQ(core.record_count(), 0u);
}

TEST(MdnsBrowserCore, WhatWasHeardBeforeAnyBrowseServesTheFirstOneAtOnce) {
    BrowserCore core;
    // Heard before any browse exists, the records are cached but nothing is delivered.
    core.handle_message(announce("Early", "e.local.", {"10.0.0.7", "fe80::7"}), kIfIndex, at(0ms));
    core.handle_message(announce("Brief", "b.local.", {"10.0.0.8"}, 10), kIfIndex, at(0ms));
    core.handle_message(announce("Gone", "g.local.", {"10.0.0.9"}), kIfIndex, at(0ms));
    // A goodbye for "Gone" at 2 s makes it expire at 3 s.
    core.handle_message(response({ptr("Gone", 0)}), kIfIndex, at(2s));
    // Another service's announcement is kept as well, for a browse of its own type.
    core.handle_message(response({{name("_other._udp.local."), dns::kClassIn, false, 100,
                                   dns::PtrData{name("o._other._udp.local.")}},
                                  {name("o._other._udp.local."), dns::kClassIn, true, 100,
                                   dns::SrvData{0, 0, 5, name("o.local.")}},
                                  {name("o._other._udp.local."), dns::kClassIn, true, 100, dns::TxtData{{"k=v"}}}}),
                        kIfIndex, at(2s));
    EXPECT_EQ(kinds(core.take_deliveries()), "");
    // The four instances are Early, Brief, Gone and the other type's "o".
    EXPECT_EQ(core.instance_count(), 4u);

    // Nobody browses: nothing is asked, neither at once nor late in a record's TTL; the records
    // only expire ("Gone" a second after its goodbye, "Brief" at 10 s).
    std::vector<TimePoint> wakes;
    for (TimePoint now = at(2s); now <= at(30s); now = core.next_deadline()) {
        core.advance(now);
        EXPECT_FALSE(core.take_query().has_value());
        wakes.push_back(now);
    }
    // Besides the start at 2 s, the only wake-ups are the goodbye's expiry at 3 s and Brief's at
    // 10 s; the next deadline after that lies past 30 s.
    EXPECT_EQ(wakes, (std::vector<TimePoint>{at(2s), at(3s), at(10s)}));
    EXPECT_EQ(kinds(core.take_deliveries()), "");
    // Early and "o" remain.
    EXPECT_EQ(core.instance_count(), 2u);

    // The browse's type spelled in other letter cases: its events carry its own spelling.
    const std::string spelled = "_HALVERN-eeg._tcp.local.";
    core.start_browse(1, name(spelled), at(30s));
    const auto got = core.take_deliveries();
    ASSERT_EQ(kinds(got), "1:SearchStarted 1:ServiceFound 1:ServiceResolved");
    // Events carry the browse's own spelling of the type, while fullname keeps the records'
    // spelling.
    EXPECT_EQ(std::get<ServiceFound>(got[1].event).service_type, spelled);
    EXPECT_EQ(std::get<ServiceFound>(got[1].event).fullname, instance("Early"));
    const ResolvedService& s = resolved(got[2]);
    EXPECT_EQ(s.hostname, "e.local.");
    EXPECT_EQ(s.port, 7000);
    ASSERT_EQ(s.addresses.size(), 2u);
    EXPECT_EQ(s.addresses[0].to_string(), "10.0.0.7");
    // fe80::7 keeps the scope of the interface it was heard on.
    EXPECT_EQ(s.addresses[1].to_v6().scope_id(), kIfIndex);
    EXPECT_EQ(*s.txt.find("sn")->value, (std::vector<std::uint8_t>{'E', 'a', 'r', 'l', 'y'}));

    // From now on the browse refreshes what it was handed, late in its TTL (120 s, heard at 0 s).
    std::set<std::string> asked;
    for (TimePoint now = at(30s); now <= at(100s); now = core.next_deadline()) {
        core.advance(now);
        if (auto plan = core.take_query()) {
            for (std::string q : question_texts(*plan)) {
                // Asked in the browse's spelling and in the records' own.
                std::transform(q.begin(), q.end(), q.begin(), dns::ascii_lower);
                asked.insert(q);
            }
        }
    }
    // Early's records were heard at 0 s with a TTL of 120 s, so by the earlier test's pattern
    // their refresh falls near 96 s, inside this 100 s loop; the PTR of the type is asked as well.
    EXPECT_EQ(asked, (std::set<std::string>{std::string(kServiceType) + "/12", "early._halvern-eeg._tcp.local./16",
                                            "early._halvern-eeg._tcp.local./33", "e.local./1", "e.local./28"}));

    // "o" was heard at 2 s with a TTL of 100 s, so it is still cached at 98 s.
    core.start_browse(2, name("_other._udp.local."), at(98s));
    EXPECT_EQ(kinds(core.take_deliveries()), "2:SearchStarted 2:ServiceFound 2:ServiceResolved");
}

TEST(MdnsBrowserCore, ExpiredRecordsAreNotHandedToANewBrowse) {
    // Whether or not the daemon got to expire them before the browse arrived.
    for (const bool advanced : {true, false}) {
        BrowserCore core;
        // "Old" expires at 60 s, exactly when the browse starts; "New" lasts until 90 s.
        core.handle_message(announce("Old", "o.local.", {"10.0.0.1"}, 60), kIfIndex, at(0ms));
        core.handle_message(announce("New", "n.local.", {"10.0.0.2"}, 60), kIfIndex, at(30s));
        // When false, the core still holds the stale records, and start_browse itself must skip
        // them.
        if (advanced) core.advance(at(60s));
        core.start_browse(1, name(kServiceType), at(60s));
        const auto got = core.take_deliveries();
        ASSERT_EQ(kinds(got), "1:SearchStarted 1:ServiceFound 1:ServiceResolved") << advanced;
        EXPECT_EQ(std::get<ServiceFound>(got[1].event).fullname, instance("New")) << advanced;
        // In both runs "Old" is gone from the cache by the time the browse has started.
        EXPECT_EQ(core.instance_count(), 1u) << advanced;
    }
}

TEST(MdnsBrowserCore, UnbrowsedTypesMakeRoomForBrowsedOnesButNeverTheReverse) {
    // Allows at most 60 records and 8 instances, as the assertions below check.
    BrowserCore core(CoreLimits{60, 8});
    core.start_browse(1, name(kServiceType), at(0ms));
    // Three browsed instances of five records each (PTR, SRV, TXT and one A) give 15 records and 3
    // instances.
    for (const char* label : {"Kept1", "Kept2", "Kept3"}) {
        core.handle_message(announce(label, std::string(label) + ".local.", {"10.0.0.1"}), kIfIndex, at(0ms));
    }
    core.take_deliveries();

    // A flood of announcements of types nobody browses, each a new type with an instance and a host
    // (four records), later ones with longer TTLs: the caps hold, the browse loses nothing, and
    // what was heard most recently stays.
    const auto other = [](int i) { return "_flood" + std::to_string(i) + "._tcp.local."; };
    for (int i = 0; i < 200; ++i) {
        const std::string type = other(i), inst = "x." + type, host = "f" + std::to_string(i) + ".local.";
        // TTLs grow with i and each type arrives 1 ms after the last, so later types are both
        // newer and longer-lived.
        const auto ttl = static_cast<std::uint32_t>(1000 + i);
        core.handle_message(response({{name(type), dns::kClassIn, false, ttl, dns::PtrData{name(inst)}}},
                                     {{name(inst), dns::kClassIn, true, ttl, dns::SrvData{0, 0, 1, name(host)}},
                                      {name(inst), dns::kClassIn, true, ttl, dns::TxtData{{"i=" + std::to_string(i)}}},
                                      address(host, "10.2.0.1", ttl)}),
                            kIfIndex, at(std::chrono::milliseconds(1000 + i)));
        ASSERT_LE(core.record_count(), 60u);
        ASSERT_LE(core.instance_count(), 8u);
    }
    // Instances sit at the cap of 8: the three browsed ones plus five unbrowsed ones.
    EXPECT_EQ(core.instance_count(), 8u);
    EXPECT_EQ(kinds(core.take_deliveries()), "");  // no ServiceRemoved for the browse

    core.start_browse(2, name(other(199)), at(2s));
    EXPECT_EQ(kinds(core.take_deliveries()), "2:SearchStarted 2:ServiceFound 2:ServiceResolved");
    core.start_browse(3, name(other(0)), at(2s));
    // other(0) was evicted long ago, so its browse gets only SearchStarted.
    EXPECT_EQ(kinds(core.take_deliveries()), "3:SearchStarted");
    core.stop_browses(name(other(199)));
    core.stop_browses(name(other(0)));
    core.take_deliveries();

    // A new instance of the browsed type pushes out the unbrowsed ones it needs room from.
    core.handle_message(announce("Late", "late.local.", {"10.0.0.4"}), kIfIndex, at(3s));
    // Room is made by evicting unbrowsed instances, so "Late" becomes the fourth browsed instance.
    EXPECT_EQ(kinds(core.take_deliveries()), "1:ServiceFound 1:ServiceResolved");
    core.start_browse(4, name(kServiceType), at(3s));
    EXPECT_EQ(kinds(core.take_deliveries()),
              "4:SearchStarted 4:ServiceFound 4:ServiceResolved 4:ServiceFound 4:ServiceResolved "
              "4:ServiceFound 4:ServiceResolved 4:ServiceFound 4:ServiceResolved");

    // Once the browsed type fills the caps, other types find no room at all.
    for (int i = 0; i < 6; ++i) {
        // These push out the four unbrowsed instances that remain, after which the browsed type
        // holds all 8 slots.
        const std::string label = "More" + std::to_string(i);
        core.handle_message(announce(label, label + ".local.", {"10.0.0.5"}), kIfIndex, at(4s));
    }
    EXPECT_EQ(core.instance_count(), 8u);
    core.take_deliveries();
    const std::string last = other(500);
    core.handle_message(response({{name(last), dns::kClassIn, false, 100, dns::PtrData{name("y." + last)}}}),
                        kIfIndex, at(5s));
    // A new unbrowsed type cannot evict browsed instances: the count stays at 8, and browse 5
    // finds nothing.
    EXPECT_EQ(core.instance_count(), 8u);
    core.start_browse(5, name(last), at(5s));
    EXPECT_EQ(kinds(core.take_deliveries()), "5:SearchStarted");
}

TEST(MdnsBrowserCore, CachesAreCapped) {
    // Allows at most 100 records and 10 instances.
    BrowserCore core(CoreLimits{100, 10});
    core.start_browse(1, name(kServiceType), at(0ms));
    core.take_deliveries();
    for (int i = 0; i < 30; ++i) {
        core.handle_message(announce("I" + std::to_string(i), "h" + std::to_string(i) + ".local.", {"10.0.0.1"}),
                            kIfIndex, at(1s));
    }
    // Thirty announcements arrive but only ten instances are kept, and each kept one produced
    // exactly one ServiceFound.
    EXPECT_EQ(core.instance_count(), 10u);
    std::size_t found = 0;
    for (const Delivery& d : core.take_deliveries()) found += std::holds_alternative<ServiceFound>(d.event);
    EXPECT_EQ(found, 10u);

    // Spread over the ten hosts, so that it is the cache that is full, not a host.
    std::vector<ResourceRecord> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(address("h" + std::to_string(i % 10) + ".local.", "10.1." + std::to_string(i / 200) + "." +
                                                                             std::to_string(i % 200)));
    }
    core.handle_message(response(many), kIfIndex, at(2s));
    // 50 records were already cached (ten instances of five) and 200 are offered; the cache stops
    // at exactly 100.
    EXPECT_EQ(core.record_count(), 100u);
}

TEST(MdnsBrowserCore, AHostKeepsTheAddressesHeardLast) {
    BrowserCore core;
    core.start_browse(1, name(kServiceType), at(0ms));
    // Gives distinct addresses 10.0.(i/250).(i%250+1); for example i = 2090 gives 10.0.8.91.
    const auto v4 = [](int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
    std::vector<std::string> first;
    for (int i = 0; i < 2000; ++i) first.push_back(v4(i));
    // One announcement of 2000 addresses; every ServiceResolved must still list at most
    // MDNS_MAX_HOST_ADDRESSES.
    core.handle_message(announce("H", "h.local.", first), kIfIndex, at(100ms));
    // A new address and a goodbye for an old one in every packet, as a hostile host may send.
    for (int i = 2000; i < 2100; ++i) {
        // Each packet adds v4(i) and sends a goodbye (TTL 0) for v4(i - 2000).
        core.handle_message(response({address("h.local.", v4(i)), address("h.local.", v4(i - 2000), 0)}), kIfIndex,
                            at(200ms + std::chrono::milliseconds(i)));
    }
    // One already held, announced again, is heard last too.
    core.handle_message(response({address("h.local.", v4(2090)), address("h.local.", "fe80::1")}), kIfIndex, at(3s));
    std::vector<Delivery> got = core.take_deliveries();
    ASSERT_FALSE(got.empty());
    ASSERT_TRUE(std::holds_alternative<ServiceResolved>(got.back().event));
    std::vector<std::string> held;
    for (const auto& a : resolved(got.back()).addresses) held.push_back(a.is_v4() ? a.to_string() : "v6");
    std::vector<std::string> expected;
    // Expected: v4(2100 - cap + 1) through v4(2099) in order, then the IPv6 one, which is cap
    // addresses in all.
    for (int i = 2100 - MDNS_MAX_HOST_ADDRESSES + 1; i < 2100; ++i) expected.push_back(v4(i));
    expected.push_back("v6");
    EXPECT_EQ(held, expected);
    for (const Delivery& d : got) {
        if (const auto* r = std::get_if<ServiceResolved>(&d.event)) {
            EXPECT_LE(r->service.addresses.size(), MDNS_MAX_HOST_ADDRESSES);
        }
    }
    // After 2100 IPv4 addresses plus goodbyes, the cache holds no more than four records beyond
    // the address cap.
    EXPECT_LE(core.record_count(), 4 + MDNS_MAX_HOST_ADDRESSES);
}

}  // namespace
}  // namespace quelt::mdns
