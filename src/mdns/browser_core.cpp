/*
 * Keeps an mDNS record cache and the browses over it. A caller feeds packets to handle_message,
 * calls advance at next_deadline to expire records and plan questions, and drains take_deliveries
 * and take_query. Records are cached only when they chain from a browsed or service-type PTR,
 * through SRV/TXT, to host addresses, within the limits on records and instances. Changes mark
 * instances or hosts dirty. settle re-resolves the dirty ones, delivers changed resolutions in
 * discovery order and recomputes wanted questions, which back off from one second while cached
 * records are re-asked at four points of their TTL.
 */
#include "mdns/browser_core.h"

#include <algorithm>
#include <functional>

#include "mdns/service_browser.h"
#include "mdns/txt_properties.h"

namespace quelt::mdns {

namespace {

using dns::RecordType;

// Gap before the first repeat of a new question; each later repeat doubles it, up to
// MDNS_QUERY_INTERVAL_CAP.
constexpr CoreClock::duration kFirstInterval = std::chrono::seconds(1);
// A goodbye, or an older record flushed by a cache-flush answer, lives this much longer.
constexpr CoreClock::duration kGoodbyeDelay = std::chrono::seconds(1);
// Refresh queries go out at 80, 85, 90 and 95 % of a TTL; setting refreshes_sent to this count
// stops a record's refreshes.
constexpr int kRefreshPoints = 4;

std::uint16_t type_code(RecordType type) { return static_cast<std::uint16_t>(type); }

// Tests fe80::/10: the first byte is 0xFE and the top two bits of the second are 10.
bool is_link_local(const dns::AaaaData& data) { return data.address[0] == 0xFE && (data.address[1] & 0xC0) == 0x80; }

// What tells two records of one owner and type apart. A link-local IPv6 address means
// something else on each interface, so the interface is part of it.
std::string data_identity(const dns::RecordData& data, unsigned interface_index) {
    struct Identity {
        unsigned interface_index;
        std::string operator()(const dns::AData& d) const { return std::string(d.address.begin(), d.address.end()); }
        std::string operator()(const dns::AaaaData& d) const {
            std::string out(d.address.begin(), d.address.end());
            // e.g. fe80::1 heard on interface 3 and on interface 5 becomes two cache entries.
            if (is_link_local(d)) out += "%" + std::to_string(interface_index);
            return out;
        }
        std::string operator()(const dns::PtrData& d) const { return d.target.key(); }
        std::string operator()(const dns::SrvData& d) const {
            // Every SRV field is part of the identity, so a changed port or priority makes a new
            // record beside the old one, not an update.
            return std::to_string(d.priority) + "/" + std::to_string(d.weight) + "/" + std::to_string(d.port) + "/" +
                   d.target.key();
        }
        std::string operator()(const dns::TxtData& d) const {
            std::string out;
            for (const std::string& s : d.strings) {
                // Length-prefixing each string keeps ["ab","c"] and ["a","bc"] distinct.
                out += static_cast<char>(s.size());
                out += s;
            }
            return out;
        }
    };
    return std::visit(Identity{interface_index}, data);
}

// "_name._tcp.<domain>" or "_name._udp.<domain>": the owner of the PTR records that list a
// service's instances. Other PTR records (reverse mappings, the list of service types,
// subtypes) name no instance and are not cached unless a browse asks for that name.
bool is_service_type(const dns::Name& name) {
    const std::vector<std::string>& labels = name.labels();
    // labels[0].size() > 1 rejects a bare "_"; e.g. _http._tcp.local. passes,
    // 1.0.168.192.in-addr.arpa. does not.
    return labels.size() >= 3 && labels[0].size() > 1 && labels[0][0] == '_' &&
           (dns::ascii_iequal(labels[1], "_tcp") || dns::ascii_iequal(labels[1], "_udp"));
}

}  // namespace

BrowserCore::BrowserCore(CoreLimits limits) : limits_(limits) {}

void BrowserCore::start_browse(BrowseId id, const dns::Name& type, TimePoint now) {
    // What expired at `now` is not handed out, even when advance() has not run yet.
    expire(now);
    // Settling before the replay lets cached instances carry their current resolution, not a stale
    // one.
    settle(now);
    const std::string type_key = type.key();
    // A type already known keeps its stored name; a second browse of it just joins the browse set.
    auto [it, created] = types_.try_emplace(type_key, TypeState{type, {}});
    it->second.browses.insert(id);
    browses_[id] = type_key;
    const std::string type_text = it->second.name.text();
    deliveries_.push_back({id, SearchStarted{type_text}, false});

    std::vector<const InstanceState*> cached;
    for (const auto& [key, instance] : instances_) {
        if (instance.type_key == type_key) cached.push_back(&instance);
    }
    // Replayed in discovery order, where order is the arrival counter taken when the instance's
    // PTR was cached.
    std::sort(cached.begin(), cached.end(), [](const auto* a, const auto* b) { return a->order < b->order; });
    for (const InstanceState* instance : cached) {
        deliveries_.push_back({id, ServiceFound{type_text, instance->name.text()}, false});
        if (instance->resolved) deliveries_.push_back({id, ServiceResolved{*instance->resolved}, false});
    }
    // A new browse wants fresh answers: its type is asked again from the start of the back-off.
    questions_.erase(QuestionKey{type_key, type_code(RecordType::PTR)});
    // This second settle recreates the erased PTR question with the first interval, due now.
    settle(now);
}

// Each browse of the type gets a final SearchStopped delivery marked true and is unregistered; the
// type and its cached instances stay.
void BrowserCore::stop_browses(const dns::Name& type) {
    auto it = types_.find(type.key());
    if (it == types_.end()) return;
    for (BrowseId id : it->second.browses) {
        deliveries_.push_back({id, SearchStopped{it->second.name.text()}, true});
        browses_.erase(id);
    }
    it->second.browses.clear();
}

// Unregisters one browse without emitting any event; an unknown id is ignored.
void BrowserCore::forget_browse(BrowseId id) {
    auto it = browses_.find(id);
    if (it == browses_.end()) return;
    types_[it->second].browses.erase(id);
    browses_.erase(it);
}

void BrowserCore::handle_message(const dns::Message& message, unsigned interface_index, TimePoint now) {
    // Only standard responses without error are used; queries and error replies are ignored.
    if (!message.header.response || message.header.opcode != 0 || message.header.rcode != 0) return;
    ++messages_;
    // A new message invalidates the eviction list built for the previous one.
    evictable_known_ = false;
    std::vector<const dns::ResourceRecord*> records;
    // Authority records are not read, only class IN answers and additionals.
    for (const auto* section : {&message.answers, &message.additionals}) {
        for (const dns::ResourceRecord& record : *section) {
            if (record.rrclass == dns::kClassIn) records.push_back(&record);
        }
    }
    // Down the resolution chain, so that an answer's additional records find the
    // instance or host that the same packet introduced.
    for (const dns::ResourceRecord* record : records) {
        const auto* ptr = std::get_if<dns::PtrData>(&record->data);
        // A PTR is cached only when its target lies under its owner and the owner is a known type
        // or looks like a service type.
        if (ptr && ptr->target.is_child_of(record->name) &&
            (types_.count(record->name.key()) || is_service_type(record->name))) {
            upsert(*record, interface_index, now);
        }
    }
    // SRV and TXT are kept only for instances known at this point, including those this packet
    // just added.
    for (const dns::ResourceRecord* record : records) {
        const RecordType type = record->type();
        if ((type == RecordType::SRV || type == RecordType::TXT) && instances_.count(record->name.key())) {
            upsert(*record, interface_index, now);
        }
    }
    // The hosts are the chosen SRV targets after this packet's SRV records have been applied.
    std::set<std::string> hosts;
    for (const auto& [key, instance] : instances_) {
        if (const CacheEntry* srv = chosen_srv(key)) hosts.insert(std::get<dns::SrvData>(srv->record.data).target.key());
    }
    for (const dns::ResourceRecord* record : records) {
        const RecordType type = record->type();
        if ((type == RecordType::A || type == RecordType::AAAA) && hosts.count(record->name.key())) {
            upsert(*record, interface_index, now);
        }
    }
    // Runs after every upsert, so this packet's own records, received at now, are spared by
    // flush_older's one-second age check.
    for (const dns::ResourceRecord* record : records) {
        if (record->cache_flush && record->ttl != 0) flush_older(*record, interface_index, now);
    }
    // The candidate list serves only this message; the next one rebuilds it.
    evictable_.clear();
    settle(now);
}

void BrowserCore::upsert(const dns::ResourceRecord& record, unsigned interface_index, TimePoint now) {
    // The key is owner, type code and data identity, so each distinct rdata of an owner and type
    // gets its own entry.
    RecordKey key{record.name.key(), type_code(record.type()), data_identity(record.data, interface_index)};
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        CacheEntry& entry = it->second;
        // A goodbye (TTL 0) does not erase: it caps expiry at one second from now and marks every
        // refresh point as passed.
        if (record.ttl == 0) {
            entry.expires = std::min(entry.expires, now + kGoodbyeDelay);
            entry.refreshes_sent = kRefreshPoints;
            return;
        }
        entry.record = record;
        entry.interface_index = interface_index;
        entry.received = now;
        entry.expires = now + std::chrono::seconds(record.ttl);
        entry.refreshes_sent = 0;
        entry.heard_in = messages_;
        touch(std::get<0>(key), record.type());  // the data may differ in letter case
        return;
    }
    // A goodbye for a record that was never cached is ignored.
    if (record.ttl == 0) return;
    // For a new address, the host's oldest addresses are evicted until one below
    // MDNS_MAX_HOST_ADDRESSES remain, before the general room check.
    if (record.type() == RecordType::A || record.type() == RecordType::AAAA) make_room_for_address(std::get<0>(key));
    const auto* ptr = std::get_if<dns::PtrData>(&record.data);
    const bool new_instance = ptr && !instances_.count(ptr->target.key());
    // A new instance needs an instance slot; if no PTR can be evicted, the record is refused.
    while (new_instance && instances_.size() >= limits_.max_instances) {
        if (!make_room(true)) return;
    }
    // If nothing is evictable, the record is dropped rather than exceeding max_records.
    while (cache_.size() >= limits_.max_records) {
        if (!make_room(false)) return;
    }

    // ++arrivals_ gives each cached record a unique, increasing arrival; the same value becomes
    // the new instance's order below.
    CacheEntry entry{record, interface_index, now, now + std::chrono::seconds(record.ttl), ++arrivals_, 0, messages_};
    cache_.emplace(key, std::move(entry));
    touch(std::get<0>(key), record.type());
    if (new_instance) {
        const std::string instance_key = ptr->target.key();
        const std::string& type_key = std::get<0>(key);
        instances_.emplace(instance_key, InstanceState{type_key, ptr->target, arrivals_, std::nullopt});
        // ServiceFound goes only to running browses; marking the instance dirty lets settle try to
        // resolve it.
        if (const TypeState* type = browsed_type(type_key)) {
            deliver(type_key, ServiceFound{type->name.text(), ptr->target.text()});
        }
        dirty_instances_.insert(instance_key);
    }
}

// A type counts as browsed only while it has at least one browse; an entry with none yields null.
const BrowserCore::TypeState* BrowserCore::browsed_type(const std::string& type_key) const {
    auto it = types_.find(type_key);
    return it != types_.end() && !it->second.browses.empty() ? &it->second : nullptr;
}

std::vector<BrowserCore::RecordKey> BrowserCore::eviction_candidates() const {
    // Owners whose records a running browse needs: its type, the type's instances and their hosts.
    std::set<std::string> needed;
    for (const auto& [type_key, type] : types_) {
        if (!type.browses.empty()) needed.insert(type_key);
    }
    for (const auto& [key, instance] : instances_) {
        if (!browsed_type(instance.type_key)) continue;
        needed.insert(key);
        for (const CacheEntry* srv : entries(key, RecordType::SRV)) {
            needed.insert(std::get<dns::SrvData>(srv->record.data).target.key());
        }
    }
    // Records of the message being handled do not push each other out: a flood cannot
    // replace what it brought itself, and an announcement keeps its own PTR.
    std::vector<std::pair<const RecordKey*, const CacheEntry*>> candidates;
    // Eligible entries were heard in an earlier message and have an owner no browse needs; the
    // oldest received come first, with arrival breaking ties.
    for (const auto& [key, entry] : cache_) {
        if (entry.heard_in != messages_ && !needed.count(std::get<0>(key))) candidates.emplace_back(&key, &entry);
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second->received, a.second->arrival) < std::tie(b.second->received, b.second->arrival);
    });
    std::vector<RecordKey> out;
    out.reserve(candidates.size());
    for (const auto& candidate : candidates) out.push_back(*candidate.first);
    return out;
}

bool BrowserCore::make_room(bool instance) {
    // The list is computed once per message and walked with separate cursors for instance and
    // general eviction.
    if (!evictable_known_) {
        evictable_ = eviction_candidates();
        next_record_victim_ = 0;
        next_instance_victim_ = 0;
        evictable_known_ = true;
    }
    std::size_t& next = instance ? next_instance_victim_ : next_record_victim_;
    while (next < evictable_.size()) {
        const RecordKey& key = evictable_[next++];
        // Instance eviction takes only PTR records, because erasing one removes its instance.
        if (instance && std::get<1>(key) != type_code(RecordType::PTR)) continue;
        auto it = cache_.find(key);
        // Already gone, or announced again by this very message.
        if (it == cache_.end() || it->second.heard_in == messages_) continue;
        erase_entry(it);  // a PTR takes its instance with it
        return true;
    }
    return false;
}

void BrowserCore::make_room_for_address(const std::string& host_key) {
    std::vector<std::map<RecordKey, CacheEntry>::iterator> held;
    for (RecordType type : {RecordType::A, RecordType::AAAA}) {
        const std::uint16_t code = type_code(type);
        for (auto it = cache_.lower_bound(RecordKey{host_key, code, ""});
             it != cache_.end() && std::get<0>(it->first) == host_key && std::get<1>(it->first) == code; ++it) {
            held.push_back(it);
        }
    }
    const auto heard_before = [](const auto& a, const auto& b) {
        return std::tie(a->second.received, a->second.arrival) < std::tie(b->second.received, b->second.arrival);
    };
    std::sort(held.begin(), held.end(), heard_before);
    // e.g. with a cap of 4 and 5 addresses held, the two oldest go, leaving 3 plus the new one.
    for (std::size_t i = 0; i + MDNS_MAX_HOST_ADDRESSES <= held.size(); ++i) erase_entry(held[i]);
}

void BrowserCore::flush_older(const dns::ResourceRecord& record, unsigned interface_index, TimePoint now) {
    // Records of the same owner and type from the same link that are more than a second old
    // are replaced by this answer: they expire a second from now unless announced again.
    const std::string owner = record.name.key();
    const std::uint16_t type = type_code(record.type());
    for (auto it = cache_.lower_bound(RecordKey{owner, type, ""});
         it != cache_.end() && std::get<0>(it->first) == owner && std::get<1>(it->first) == type; ++it) {
        CacheEntry& entry = it->second;
        // e.g. an entry received at 10 s is flushed by an answer at 11 s but not by one at 10.5 s.
        if (entry.interface_index == interface_index && entry.received + kGoodbyeDelay <= now) {
            entry.expires = std::min(entry.expires, now + kGoodbyeDelay);
            entry.refreshes_sent = kRefreshPoints;
        }
    }
}

void BrowserCore::erase_entry(std::map<RecordKey, CacheEntry>::iterator it) {
    const RecordType type = it->second.record.type();
    // Marking the owner dirty makes settle re-resolve the affected instance without this record.
    touch(std::get<0>(it->first), type);
    // Erasing a PTR removes its instance and tells running browses ServiceRemoved; the instance's
    // SRV and TXT entries stay cached.
    if (const auto* ptr = std::get_if<dns::PtrData>(&it->second.record.data)) {
        auto instance = instances_.find(ptr->target.key());
        if (instance != instances_.end()) {
            if (const TypeState* type = browsed_type(instance->second.type_key)) {
                deliver(instance->second.type_key, ServiceRemoved{type->name.text(), instance->second.name.text()});
            }
            dirty_instances_.erase(instance->first);
            instances_.erase(instance);
        }
    }
    cache_.erase(it);
}

// PTR records are not marked here; upsert marks new instances dirty directly.
void BrowserCore::touch(const std::string& owner_key, RecordType type) {
    if (type == RecordType::SRV || type == RecordType::TXT) dirty_instances_.insert(owner_key);
    if (type == RecordType::A || type == RecordType::AAAA) dirty_hosts_.insert(owner_key);
}

std::vector<const BrowserCore::CacheEntry*> BrowserCore::entries(const std::string& owner_key, RecordType type) const {
    std::vector<const CacheEntry*> out;
    const std::uint16_t code = type_code(type);
    for (auto it = cache_.lower_bound(RecordKey{owner_key, code, ""});
         it != cache_.end() && std::get<0>(it->first) == owner_key && std::get<1>(it->first) == code; ++it) {
        out.push_back(&it->second);
    }
    // Sorted by arrival, so the last TXT entry is the newest one cached and SRV priority ties go
    // to the earliest.
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->arrival < b->arrival; });
    return out;
}

const BrowserCore::CacheEntry* BrowserCore::chosen_srv(const std::string& instance_key) const {
    // The most preferred target (lowest priority); of equals, the first announced.
    const CacheEntry* chosen = nullptr;
    for (const CacheEntry* entry : entries(instance_key, RecordType::SRV)) {
        // Strict < keeps the first of equal priorities; the weight is not consulted.
        if (!chosen || std::get<dns::SrvData>(entry->record.data).priority <
                           std::get<dns::SrvData>(chosen->record.data).priority) {
            chosen = entry;
        }
    }
    return chosen;
}

std::optional<ResolvedService> BrowserCore::resolve(const InstanceState& instance) const {
    const std::string instance_key = instance.name.key();
    const CacheEntry* srv_entry = chosen_srv(instance_key);
    const std::vector<const CacheEntry*> txts = entries(instance_key, RecordType::TXT);
    // An instance resolves only when it has both an SRV and a TXT; its address list may still be
    // empty.
    if (!srv_entry || txts.empty()) return std::nullopt;
    const auto& srv = std::get<dns::SrvData>(srv_entry->record.data);

    ResolvedService service;
    service.fullname = instance.name.text();
    service.hostname = srv.target.text();
    service.port = srv.port;
    service.txt = parse_txt(std::get<dns::TxtData>(txts.back()->record.data).strings);  // the latest
    const std::string host_key = srv.target.key();
    for (const CacheEntry* entry : entries(host_key, RecordType::A)) {
        service.addresses.emplace_back(asio::ip::address_v4(std::get<dns::AData>(entry->record.data).address));
    }
    for (const CacheEntry* entry : entries(host_key, RecordType::AAAA)) {
        const auto& data = std::get<dns::AaaaData>(entry->record.data);
        // A link-local AAAA carries the scope id of the interface it was heard on; other IPv6
        // addresses get scope 0.
        service.addresses.emplace_back(
            asio::ip::address_v6(data.address, is_link_local(data) ? entry->interface_index : 0));
    }
    return service;
}

void BrowserCore::deliver(const std::string& type_key, const BrowseEvent& event) {
    auto it = types_.find(type_key);
    if (it == types_.end()) return;
    for (BrowseId id : it->second.browses) deliveries_.push_back({id, event, false});
}

void BrowserCore::settle(TimePoint now) {
    // A changed host marks every instance whose chosen SRV points at it, since one host can serve
    // several instances.
    if (!dirty_hosts_.empty()) {
        for (const auto& [key, instance] : instances_) {
            const CacheEntry* srv = chosen_srv(key);
            if (srv && dirty_hosts_.count(std::get<dns::SrvData>(srv->record.data).target.key())) {
                dirty_instances_.insert(key);
            }
        }
        dirty_hosts_.clear();
    }
    std::vector<InstanceState*> changed;
    for (const std::string& key : dirty_instances_) {
        auto it = instances_.find(key);
        if (it != instances_.end()) changed.push_back(&it->second);
    }
    dirty_instances_.clear();
    // Instances are handled in discovery order, so deliveries keep the order in which instances
    // were found.
    std::sort(changed.begin(), changed.end(), [](const auto* a, const auto* b) { return a->order < b->order; });
    for (InstanceState* instance : changed) {
        std::optional<ResolvedService> resolved = resolve(*instance);
        // Compared by value, so e.g. a refresh with identical data sends nothing.
        if (resolved == instance->resolved) continue;
        instance->resolved = std::move(resolved);
        // An instance that loses its resolution just stores nullopt; no event is sent for it.
        if (instance->resolved) deliver(instance->type_key, ServiceResolved{*instance->resolved});
    }
    reconcile_questions(now);
}

void BrowserCore::reconcile_questions(TimePoint now) {
    std::map<QuestionKey, std::pair<dns::Name, RecordType>> wanted;
    // relevant_ holds the owner and type pairs whose cached records are refreshed before they
    // expire.
    relevant_.clear();
    const auto want = [&](const dns::Name& name, RecordType type) {
        wanted.try_emplace(QuestionKey{name.key(), type_code(type)}, name, type);
    };
    for (const auto& [type_key, type] : types_) {
        if (type.browses.empty()) continue;
        want(type.name, RecordType::PTR);
        relevant_.insert({type_key, type_code(RecordType::PTR)});
    }
    for (const auto& [key, instance] : instances_) {
        if (!browsed_type(instance.type_key)) continue;
        relevant_.insert({key, type_code(RecordType::SRV)});
        relevant_.insert({key, type_code(RecordType::TXT)});
        const CacheEntry* srv = chosen_srv(key);
        // A missing SRV or TXT is asked for; once an SRV exists, its target's addresses become
        // relevant.
        if (!srv) want(instance.name, RecordType::SRV);
        if (entries(key, RecordType::TXT).empty()) want(instance.name, RecordType::TXT);
        if (!srv) continue;
        const dns::Name& host = std::get<dns::SrvData>(srv->record.data).target;
        const std::string host_key = host.key();
        relevant_.insert({host_key, type_code(RecordType::A)});
        relevant_.insert({host_key, type_code(RecordType::AAAA)});
        // Addresses are asked only when the host has neither A nor AAAA, and then both types are
        // asked together.
        if (entries(host_key, RecordType::A).empty() && entries(host_key, RecordType::AAAA).empty()) {
            want(host, RecordType::A);
            want(host, RecordType::AAAA);
        }
    }
    for (auto it = questions_.begin(); it != questions_.end();) {
        // Questions no longer wanted are dropped, so one wanted again later starts over at the
        // first interval.
        it = wanted.count(it->first) ? std::next(it) : questions_.erase(it);
    }
    for (auto& [key, question] : wanted) {
        // try_emplace keeps an existing question's back-off; a new question is due now.
        questions_.try_emplace(key, QuestionState{question.first, question.second, now, kFirstInterval});
    }
}

TimePoint BrowserCore::refresh_point(const RecordKey& key, const CacheEntry& entry) const {
    // 80, 85, 90 or 95 % of the TTL, plus 0-2 % fixed by the record's identity.
    const std::size_t spread = std::hash<std::string>{}(std::get<0>(key) + std::get<2>(key)) % 21;
    const std::int64_t permille = 800 + 50 * entry.refreshes_sent + static_cast<std::int64_t>(spread);
    const std::int64_t ttl_ms = static_cast<std::int64_t>(entry.record.ttl) * 1000;
    return entry.received + std::chrono::milliseconds(ttl_ms * permille / 1000);
}

void BrowserCore::expire(TimePoint now) {
    for (auto it = cache_.begin(); it != cache_.end();) {
        // next is taken first because erase_entry invalidates it.
        auto next = std::next(it);
        if (it->second.expires <= now) erase_entry(it);
        it = next;
    }
}

void BrowserCore::advance(TimePoint now) {
    expire(now);
    settle(now);

    std::set<QuestionKey> asked;
    std::vector<dns::Question> questions;
    const auto ask = [&](const dns::Name& name, RecordType type) {
        // asked removes duplicates by name and type, so a back-off question and a refresh of the
        // same pair go out once.
        if (asked.insert(QuestionKey{name.key(), type_code(type)}).second) {
            questions.push_back(dns::Question{name, type, dns::kClassIn, false});
        }
    };
    for (auto& [key, question] : questions_) {
        if (question.next > now) continue;
        ask(question.name, question.type);
        // Each sending doubles the gap: 1 s, 2 s, 4 s and so on, up to MDNS_QUERY_INTERVAL_CAP.
        question.next = now + question.interval;
        question.interval = std::min<CoreClock::duration>(question.interval * 2, MDNS_QUERY_INTERVAL_CAP);
    }
    for (auto& [key, entry] : cache_) {
        // Only records of relevant pairs with refresh points still unspent are considered.
        if (entry.refreshes_sent >= kRefreshPoints || !relevant_.count({std::get<0>(key), std::get<1>(key)})) continue;
        bool due = false;
        while (entry.refreshes_sent < kRefreshPoints && refresh_point(key, entry) <= now) {
            ++entry.refreshes_sent;  // points passed together give one question
            due = true;
        }
        if (due) ask(entry.record.name, entry.record.type());
    }
    if (questions.empty()) return;

    // A plan not yet taken is extended, not replaced, so questions from two advances before
    // take_query go out together.
    QueryPlan plan = query_ ? std::move(*query_) : QueryPlan{};
    for (const dns::Question& question : questions) {
        plan.questions.push_back(question);
        // Known answers: what is cached for the question with more than half its TTL left.
        for (const CacheEntry* entry : entries(question.name.key(), question.type)) {
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(entry->expires - now);
            // A known answer needs more than half its TTL left; e.g. TTL 120 with 60 s left is
            // skipped. Goodbyes and flushed entries are never sent.
            if (entry->refreshes_sent >= kRefreshPoints || left.count() * 2 <= entry->record.ttl) continue;
            dns::ResourceRecord answer = entry->record;
            answer.cache_flush = false;
            answer.ttl = static_cast<std::uint32_t>(left.count());
            // The same name and data can sit in several entries, e.g. one per interface, and is
            // listed once.
            const bool repeated = std::any_of(plan.known_answers.begin(), plan.known_answers.end(),
                                              [&](const dns::ResourceRecord& r) {
                                                  return r.name == answer.name && r.data == answer.data;
                                              });
            if (!repeated) plan.known_answers.push_back(std::move(answer));
        }
    }
    query_ = std::move(plan);
}

std::vector<Delivery> BrowserCore::take_deliveries() { return std::exchange(deliveries_, {}); }

std::optional<QueryPlan> BrowserCore::take_query() { return std::exchange(query_, std::nullopt); }

// The earliest question due time, expiry or pending refresh point of a relevant record; max() when
// there is none.
TimePoint BrowserCore::next_deadline() const {
    TimePoint deadline = TimePoint::max();
    for (const auto& [key, question] : questions_) deadline = std::min(deadline, question.next);
    for (const auto& [key, entry] : cache_) {
        deadline = std::min(deadline, entry.expires);
        if (entry.refreshes_sent < kRefreshPoints && relevant_.count({std::get<0>(key), std::get<1>(key)})) {
            deadline = std::min(deadline, refresh_point(key, entry));
        }
    }
    return deadline;
}

}  // namespace quelt::mdns
