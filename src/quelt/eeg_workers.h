#pragma once
// The two consumers of AFE_EEG_CHANNEL: the user-callback worker, which hands
// each batch to the Python EEG callback on the blocking pool (one call at a
// time, in batch order; once the worker is stopped, a call that runs ends and
// no other starts), and the LSL worker, which pushes each sample to the outlet
// in LSL_STATE.
//
// The EEG path calls the ensure operations at every batch cut, before it
// publishes the batch, so a worker started by a cut receives that cut's batch.
// A worker runs on the runtime of the thread that started it (the shared
// runtime for a plain Python thread). Each worker slot has its own mutex,
// held only inside its ensure operation; logging happens after it is let go.

#include <asio.hpp>

#include "async/broadcast.h"
#include "quelt/afe_eeg_batch.h"

namespace quelt::quelt {

// enable: start the worker unless one is running (a worker that has ended is
// replaced); !enable: abort a running worker. Records "AFE/EEG user callback
// worker started" / "... stopped" (LSL: "AFE/EEG LSL worker started" / "... stopped").
void ensure_eeg_callback_worker(bool enable);
void ensure_eeg_lsl_worker(bool enable);

// True while a worker's handle sits in its slot and the task has not ended.
bool eeg_callback_worker_running();
bool eeg_lsl_worker_running();

asio::awaitable<void> eeg_lsl_worker(async::BroadcastReceiver<AfeEegBatch> receiver);

// Pushes one batch to the outlet in LSL_STATE, under the slot's mutex. Every
// failure (no state, not streaming, mismatched lists, an LSL error) is dropped
// without a record; a sample whose value count differs from the outlet's
// channel count is skipped.
void push_batch_to_lsl(const AfeEegBatch& batch);

}  // namespace quelt::quelt
