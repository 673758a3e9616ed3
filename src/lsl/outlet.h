#pragma once
// LSL_STATE: the slot of the EEG stream's LSL outlet, which the EEG LSL
// worker pushes every batch's samples to.
//
// Nothing in the SDK opens an outlet, so the slot stays empty and the worker
// never starts; the outlet is an interface so that a state can be put in (and
// tested) without liblsl. The slot's mutex is held while a batch is pushed and
// only to look otherwise; a released state is logged after the mutex is let go.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quelt::lsl {

// An open outlet. Its owner closes it on destruction (lsl_destroy_outlet).
class Outlet {
public:
    virtual ~Outlet() = default;
    virtual std::size_t channel_count() const = 0;
    // One sample of channel_count() values (lsl_push_sample_dtp): 0 on
    // success, a negative LSL error code otherwise.
    virtual int push_sample(const double* values, double timestamp, bool pushthrough) = 0;
};

struct LslState {
    std::string stream_name;
    std::string stream_type;
    std::string source_id;
    std::size_t channel_count = 0;
    double sample_rate = 0.0;
    std::shared_ptr<Outlet> outlet;
    bool streaming = false;  // samples are to be pushed to `outlet`
};

struct LslStateSlot {
    std::mutex mutex;
    std::optional<LslState> state;
};

LslStateSlot& LSL_STATE();

bool lsl_state_present();

// Puts `state` into the slot (or empties it). The previous state is released
// after the mutex is let go: if it was streaming, its outlet handle is dropped
// and "LSL outlet stopped" is logged (info, target quelt_sdk::lsl).
void replace_lsl_state(std::optional<LslState> state);

}  // namespace quelt::lsl
