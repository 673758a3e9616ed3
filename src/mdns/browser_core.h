#pragma once
// The mDNS service browser's logic, without sockets, threads or a clock of its
// own: the daemon feeds it commands, received responses and the time, and takes
// from it the events of each browse and the queries to send. Tests drive it the
// same way with made-up times.
//
// - Cache: the records heard of any service, browsed or not (PTR of a service
//   type, SRV/TXT of its instances, A/AAAA of their hosts), each with its TTL,
//   so that a browse started later finds what was announced before it. Capped
//   in records and instances, since anyone on the network can send answers:
//   when full, a record of a type nobody browses makes room, the one heard
//   longest ago first; records of browsed types are never pushed out (a
//   newcomer that finds no room is dropped). Records nobody browses are never
//   asked for again: they live out their TTL. A host keeps at most
//   MDNS_MAX_HOST_ADDRESSES addresses, the ones heard last. A goodbye (TTL 0)
//   or a cache-flush of an older record lets it expire a second later, so that
//   another responder can still contradict it; an expired PTR gives
//   ServiceRemoved exactly like a goodbye.
// - Resolution: PTR -> SRV and TXT -> A/AAAA of the SRV target. ServiceFound
//   when an instance appears, ServiceResolved when it has SRV and TXT and again
//   whenever what it resolves to changes.
// - Queries while a browse runs: the type's PTR question and the questions of
//   what is still missing, at once and then after 1 s, 2 s, 4 s ... up to
//   MDNS_QUERY_INTERVAL_CAP; a cached record again at 80, 85, 90 and 95 % of its
//   TTL (plus up to 2 %, fixed per record, so that browsers on several hosts do
//   not ask at the same instant). Known answers go with each question, with their
//   remaining TTL, when more than half of it is left.
//
// Not thread-safe: one owner (the daemon thread).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dns/message.h"
#include "mdns/browse_event.h"

namespace quelt::mdns {

using CoreClock = std::chrono::steady_clock;
using TimePoint = CoreClock::time_point;
using BrowseId = std::uint64_t;

// Addresses (A and AAAA records) kept per host name. A host has a handful: an IPv4 address, IPv6
// link-local, unique-local, global and temporary ones. Anyone on the link can announce thousands
// for it, and every one of them goes into each resolution of its services and into the scans'
// records of it. When a host has this many, a new address pushes out the one heard longest ago.
inline constexpr std::size_t MDNS_MAX_HOST_ADDRESSES = 16;

struct CoreLimits {
    std::size_t max_records = 2048;
    std::size_t max_instances = 256;
};

// An event for one browse. `close_after`: the browse ends with it, its queue closes.
struct Delivery {
    BrowseId browse = 0;
    BrowseEvent event;
    bool close_after = false;
};

// One query to send on every interface.
struct QueryPlan {
    std::vector<dns::Question> questions;
    std::vector<dns::ResourceRecord> known_answers;
};

class BrowserCore {
public:
    explicit BrowserCore(CoreLimits limits = {});

    // A new browse of `type`: SearchStarted, then ServiceFound (and ServiceResolved when
    // resolved) for each cached instance of the type; its queries start again at once.
    void start_browse(BrowseId id, const dns::Name& type, TimePoint now);
    // Every browse of `type` gets SearchStopped and ends.
    void stop_browses(const dns::Name& type);
    // The browse's receiver is gone: no more events for it.
    void forget_browse(BrowseId id);

    // A response received on the interface with this index (the scope of link-local addresses).
    // Queries and responses with a non-zero opcode or rcode are ignored.
    void handle_message(const dns::Message& message, unsigned interface_index, TimePoint now);
    // Expires records and gathers the questions due at `now` (see take_query).
    void advance(TimePoint now);

    std::vector<Delivery> take_deliveries();
    std::optional<QueryPlan> take_query();
    // When advance() has something to do next; TimePoint::max() when nothing is scheduled.
    TimePoint next_deadline() const;

    std::size_t record_count() const noexcept { return cache_.size(); }
    std::size_t instance_count() const noexcept { return instances_.size(); }

private:
    struct CacheEntry {
        dns::ResourceRecord record;
        unsigned interface_index = 0;
        TimePoint received;
        TimePoint expires;
        std::uint64_t arrival = 0;  // order of first arrival
        int refreshes_sent = 0;     // of the four refresh points; 4 when none is due
        std::uint64_t heard_in = 0;  // the received message that last announced it
    };
    // Owner name key, type, data identity.
    using RecordKey = std::tuple<std::string, std::uint16_t, std::string>;
    using QuestionKey = std::pair<std::string, std::uint16_t>;

    struct TypeState {
        dns::Name name;
        std::set<BrowseId> browses;
    };
    struct InstanceState {
        std::string type_key;
        dns::Name name;
        std::uint64_t order = 0;
        std::optional<ResolvedService> resolved;
    };
    struct QuestionState {
        dns::Name name;
        dns::RecordType type;
        TimePoint next;
        CoreClock::duration interval;
    };

    void upsert(const dns::ResourceRecord& record, unsigned interface_index, TimePoint now);
    // Makes room for one more record (`instance`: for one more instance) by pushing out what
    // nobody browses; false when there is nothing to push out.
    bool make_room(bool instance);
    // Makes room for one more address of the host: see MDNS_MAX_HOST_ADDRESSES.
    void make_room_for_address(const std::string& host_key);
    std::vector<RecordKey> eviction_candidates() const;
    // The type's state when it has at least one browse, else null.
    const TypeState* browsed_type(const std::string& type_key) const;
    void flush_older(const dns::ResourceRecord& record, unsigned interface_index, TimePoint now);
    void erase_entry(std::map<RecordKey, CacheEntry>::iterator it);
    void expire(TimePoint now);
    void touch(const std::string& owner_key, dns::RecordType type);
    void settle(TimePoint now);
    std::optional<ResolvedService> resolve(const InstanceState& instance) const;
    std::vector<const CacheEntry*> entries(const std::string& owner_key, dns::RecordType type) const;
    const CacheEntry* chosen_srv(const std::string& instance_key) const;
    void deliver(const std::string& type_key, const BrowseEvent& event);
    TimePoint refresh_point(const RecordKey& key, const CacheEntry& entry) const;
    void reconcile_questions(TimePoint now);

    CoreLimits limits_;
    std::map<RecordKey, CacheEntry> cache_;
    std::map<std::string, TypeState> types_;
    std::map<BrowseId, std::string> browses_;
    std::map<std::string, InstanceState> instances_;
    std::map<QuestionKey, QuestionState> questions_;
    std::set<QuestionKey> relevant_;  // records refreshed while browses run
    std::set<std::string> dirty_instances_;
    std::set<std::string> dirty_hosts_;
    // Records that may be pushed out to make room, the one heard longest ago first: worked
    // out once per received message when room is first needed, consumed from the front.
    std::vector<RecordKey> evictable_;
    std::size_t next_record_victim_ = 0;
    std::size_t next_instance_victim_ = 0;  // only PTR records count here
    bool evictable_known_ = false;
    std::uint64_t messages_ = 0;  // received messages so far
    std::uint64_t arrivals_ = 0;
    std::vector<Delivery> deliveries_;
    std::optional<QueryPlan> query_;
};

}  // namespace quelt::mdns
