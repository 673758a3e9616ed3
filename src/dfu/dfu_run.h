#pragma once
// dfu_run_loop: one update from the start request to Success or Error. The
// coroutine owns the manager for the whole run and is its only user: it reads
// the headset's answers from `messages` (subscribed by the caller before the
// call, so no answer can be missed) and watches the silence deadline of the
// current state in the same loop, so the answer reader and the time-out
// watcher never race and no lock is held while callbacks run. Cancelling the
// coroutine stops both. Runs on any Asio executor.

#include <chrono>
#include <functional>
#include <string>

#include <asio.hpp>

#include "base/expected.h"
#include "dfu/dfu_manager.h"
#include "dfu/model.h"
#include "proto/msg_parser.h"

namespace quelt::dfu {

// Whether the link to the headset is gone for good. Asked while the headset
// is silent, at least every DFU_LINK_CHECK_INTERVAL, in every state but
// Rebooting: a lost link ends the update as the end of the answer stream
// does, without waiting for the silence time-out.
using DfuLinkCheck = std::function<asio::awaitable<bool>()>;
inline constexpr std::chrono::seconds DFU_LINK_CHECK_INTERVAL{1};

// Success, or the reason the update failed: the start request's error, or
// "DFU 流程错误，状态: Error".
asio::awaitable<base::Expected<void, std::string>> dfu_run_loop(DfuManager& manager, FirmwareImage image,
                                                                proto::MessageReceiver messages,
                                                                DfuLinkCheck link_lost = {});

}  // namespace quelt::dfu
