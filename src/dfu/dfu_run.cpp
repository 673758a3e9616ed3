/*
 * Drives one update to a terminal state. After the start, each turn waits for the next headset
 * message for no longer than the time left before the manager's silence deadline, or the
 * link-check interval when a check is given. Messages, lag and the end of the stream go to the
 * manager. Once the manager is finished, Success gives an empty result and any other state gives
 * an error text naming that state.
 */
#include "dfu/dfu_run.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "async/timeout.h"
#include "log/log.h"

namespace quelt::dfu {

namespace {
constexpr std::string_view kDfuRunLogTarget = "quelt_sdk::dfu::dfu_manager";
}  // namespace

asio::awaitable<base::Expected<void, std::string>> dfu_run_loop(DfuManager& manager, FirmwareImage image,
                                                                proto::MessageReceiver messages,
                                                                DfuLinkCheck link_lost) {
    // A refused start returns its text before any read; nothing was sent.
    if (auto refused = manager.start(std::move(image), DfuClock::now())) co_return base::unexpected(*refused);

    QLOG_DEBUG(kDfuRunLogTarget, "Starting read");
    while (!manager.finished()) {
        // Recomputed every turn, because progress moves the deadline and a state change switches
        // between the answer and reboot time-outs.
        auto wait = manager.silence_deadline() - DfuClock::now();
        // Already past the deadline: check_silence ends the update in Error, so the loop condition
        // then stops it.
        if (wait <= DfuClock::duration::zero()) {
            manager.check_silence(DfuClock::now());
            continue;
        }
        // With a 60 s deadline and a link check, each receive waits at most 1 s, so a lost link is
        // noticed within about a second.
        if (link_lost) wait = std::min<DfuClock::duration>(wait, DFU_LINK_CHECK_INTERVAL);
        auto got = co_await async::with_timeout(messages.recv(), wait);
        if (!got.has_value()) {
            // Silence so far: the deadline is checked at the top, the link here.
            // A headset that installs its image restarts and may drop the link
            // meanwhile, to announce REBOOTED on a new one: not while Rebooting.
            if (link_lost && manager.state() != DfuState::Rebooting && co_await link_lost()) {
                manager.handle_stream_end();
            }
            continue;
        }
        if (got->has_value()) {
            manager.handle_message(got->value(), DfuClock::now());
            continue;
        }
        const auto& error = got->error();
        // Lost answers and a closed stream both end the update in Error through the manager.
        if (error.is_lagged()) {
            manager.handle_lagged(error.missed());
        } else {
            manager.handle_stream_end();
        }
        QLOG_DEBUG(kDfuRunLogTarget, "Read completed");
    }

    if (manager.state() == DfuState::Success) {
        QLOG_DEBUG(kDfuRunLogTarget, "状态为 Success，退出循环");
        QLOG_INFO(kDfuRunLogTarget, "DFU 流程成功完成");
        co_return base::Expected<void, std::string>();
    }
    QLOG_WARN(kDfuRunLogTarget, "状态为 Error，退出循环");
    co_return base::unexpected(fmt::format("DFU 流程错误，状态: {}", dfu_state_name(manager.state())));
}

}  // namespace quelt::dfu
