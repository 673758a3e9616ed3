/*
 * Holds the two sinks as process-wide atomic function pointers. A compare-exchange from null makes
 * the first installation final, and acquire loads let the frame path read the sinks without a
 * lock.
 */
#include "proto/message_sink.h"

#include <atomic>

#include "base/frame_path.h"

namespace quelt::proto {
namespace {

std::atomic<MessageSink> g_sink{nullptr};
std::atomic<EegFrameSink> g_eeg_frame_sink{nullptr};

}  // namespace

void install_message_sink(MessageSink sink) {
    MessageSink expected = nullptr;
    // When a sink is already set, the exchange fails and leaves it in place.
    g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

QUELT_FRAME_PATH MessageSink installed_message_sink() { return g_sink.load(std::memory_order_acquire); }

void install_eeg_frame_sink(EegFrameSink sink) {
    EegFrameSink expected = nullptr;
    g_eeg_frame_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

QUELT_FRAME_PATH EegFrameSink installed_eeg_frame_sink() { return g_eeg_frame_sink.load(std::memory_order_acquire); }

}  // namespace quelt::proto
