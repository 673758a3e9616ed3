// The event queue of one browse: what it keeps of instances its receiver has not
// read yet (so that a host changing in every packet cannot grow it), and its end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mdns/browse_queue.h"

namespace quelt::mdns {
namespace {

const std::string kType = "_halvern-eeg._tcp.local.";

// A full name is the label followed by the type, so text() can recover the label as everything
// before the first dot.
BrowseEvent found(const std::string& label) { return ServiceFound{kType, label + "." + kType}; }
BrowseEvent removed(const std::string& label) { return ServiceRemoved{kType, label + "." + kType}; }
// The port tells resolutions of one instance apart.
BrowseEvent resolved(const std::string& label, std::uint16_t port) {
    ResolvedService service;
    service.fullname = label + "." + kType;
    service.port = port;
    return ServiceResolved{service};
}

// Renders an event as its kind plus the instance label, adding ":port" for a resolution, or "end"
// for the nullopt that follows the last event once the sender is gone.
std::string text(const std::optional<BrowseEvent>& event) {
    if (!event) return "end";
    std::string out(kind_name(*event));
    if (const auto* f = std::get_if<ServiceFound>(&*event)) out += " " + f->fullname.substr(0, f->fullname.find('.'));
    if (const auto* r = std::get_if<ServiceRemoved>(&*event)) out += " " + r->fullname.substr(0, r->fullname.find('.'));
    if (const auto* r = std::get_if<ServiceResolved>(&*event)) {
        out += " " + r->service.fullname.substr(0, r->service.fullname.find('.')) + ":" + std::to_string(r->service.port);
    }
    return out;
}

// Receives `count` events (or ends) on a local context; the queue must hold them already.
std::vector<std::string> receive(BrowseQueueReceiver& receiver, std::size_t count) {
    asio::io_context io;
    std::vector<std::string> out;
    // The coroutine runs on this thread inside io.run, which returns once it has finished or has
    // nothing left to wait on.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < count; ++i) out.push_back(text(co_await receiver.recv()));
        },
        asio::detached);
    io.run();
    return out;
}

TEST(MdnsBrowseQueue, KeepsOfEachUnreadInstanceOnlyWhatIsStillNews) {
    // In each case, `sent` is queued, `read_between` events are read, then `then` is queued and
    // the sender is destroyed. The final read therefore ends with "end".
    const struct {
        const char* label;
        std::vector<BrowseEvent> sent;
        std::size_t read_between;  // events read before `then` is sent
        std::vector<BrowseEvent> then;
        std::vector<std::string> read;  // everything read, in order, up to the end
    } cases[] = {
        {"a newer resolution replaces the unread one and is queued last",
         {SearchStarted{kType}, found("a"), resolved("a", 1), found("b"), resolved("a", 2), resolved("b", 1),
          resolved("a", 3)},
         0,
         {},
         {"SearchStarted", "ServiceFound a", "ServiceFound b", "ServiceResolved b:1", "ServiceResolved a:3", "end"}},
        {"a resolution read is not replaced: the next one is queued",
         {found("a"), resolved("a", 1)},
         2,
         {resolved("a", 2), resolved("a", 3)},
         {"ServiceFound a", "ServiceResolved a:1", "ServiceResolved a:3", "end"}},
        {"an instance that came and went unread leaves nothing",
         {found("a"), resolved("a", 1), found("b"), removed("a")},
         0,
         {},
         {"ServiceFound b", "end"}},
        {"once its ServiceFound was read, the removal and what follows are kept in order",
         {found("a")},
         1,
         {resolved("a", 1), removed("a"), found("a"), resolved("a", 2), resolved("a", 3), SearchStopped{kType}},
         {"ServiceFound a", "ServiceResolved a:1", "ServiceRemoved a", "ServiceFound a", "ServiceResolved a:3",
          "SearchStopped", "end"}},
        {"found again unread after a removal that is kept",
         {found("a")},
         1,
         {removed("a"), found("a"), resolved("a", 1), removed("a"), found("b")},
         {"ServiceFound a", "ServiceRemoved a", "ServiceFound b", "end"}},
    };
    // Worked case one: of seven events sent, a:1 and a:2 are each replaced by a newer resolution
    // of a, and a:3 moves behind b:1. That leaves five events plus "end".
    for (const auto& c : cases) {
        auto [sender, receiver] = browse_queue();
        // send returns true whenever the receiver exists, even for an event the queue later
        // collapses away, such as removed("a") when a was never read.
        for (const BrowseEvent& event : c.sent) EXPECT_TRUE(sender.send(event)) << c.label;
        std::vector<std::string> read = receive(receiver, c.read_between);
        for (const BrowseEvent& event : c.then) EXPECT_TRUE(sender.send(event)) << c.label;
        { auto gone = std::move(sender); }
        // The remaining count includes the final "end", so every case's `read` list ends with it.
        for (const std::string& more : receive(receiver, c.read.size() - read.size())) read.push_back(more);
        EXPECT_EQ(read, c.read) << c.label;
    }
}

TEST(MdnsBrowseQueue, AGoneReceiverRefusesWhatFollows) {
    auto [sender, receiver] = browse_queue();
    EXPECT_TRUE(sender.send(found("a")));
    EXPECT_FALSE(sender.is_closed());
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.send(resolved("a", 1)));
}

}  // namespace
}  // namespace quelt::mdns
