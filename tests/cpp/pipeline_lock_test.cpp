// The pipeline never logs or calls a hook while one of its locks is held. The
// log sink and the hooks here take a stand-in for the interpreter lock, and a
// second thread holds that lock while it calls the operations Python calls:
// a record written under a pipeline lock shows as a lock-order inversion under
// ThreadSanitizer, or as a deadlock, which the watchdog turns into a failure.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "pipeline_support.h"
#include "quelt/buffer_settings.h"
#include "quelt/eeg_config.h"
#include "quelt/eeg_path.h"
#include "quelt/imu.h"
#include "quelt/imu_calibration.h"
#include "quelt/leadoff.h"

namespace {

using namespace quelt::test;
namespace pl = ::quelt::quelt;
using namespace std::chrono_literals;

class LockDiscipline : public PipelineTest {
protected:
    void TearDown() override {
        LogCapture::set_write_lock(nullptr);
        hooks().gil.store(nullptr);
        PipelineTest::TearDown();
    }
};

TEST_F(LockDiscipline, NoRecordOrHookRunsUnderAPipelineLock) {
    static std::recursive_mutex gil;  // outlives any late hook run
    LogCapture capture;               // every level on
    LogCapture::set_write_lock(&gil);
    hooks().gil.store(&gil);
    hooks().set_eeg(true);
    hooks().set_impedance(true);
    pl::set_cfg(5, 1, 10);
    pl::configure_leadoff_check(true, 3, 1);
    pl::set_leadoff_switch_callback([](std::uint8_t, std::uint8_t, std::uint8_t) {
        std::lock_guard hold(gil);  // the client's switch callback takes it too
    });

    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
        if (!done) {
            std::fputs("pipeline lock test: deadlock (no progress for 60 s)\n", stderr);
            std::abort();
        }
    });
    std::thread python([&] {
        for (unsigned i = 0; !done; ++i) {
            {
                std::lock_guard hold(gil);
                (void)pl::get_eeg_buffer(0, false);
                (void)pl::get_eeg_buffer(2, true);
                (void)pl::get_imu_buffer(2, false);
                if (i % 16 == 0) (void)pl::get_imu_buffer(1, true);
                if (i % 16 == 8) pl::clear_leadoff_buffers();
                (void)pl::gyro_calibration_sample_count();
                (void)pl::mag_calibration_raw_samples();
                (void)pl::impedance_values();
                pl::begin_mag_calibration();
                (void)pl::finish_mag_calibration();
                pl::set_cfg(5, 1, 10);
            }
            std::this_thread::sleep_for(100us);  // lets the other holders in, as Python's switch interval does
        }
    });

    auto bad = [](std::uint32_t ts) { return ts % 4 == 0 ? Bytes(100, 0) : default_payload(ts); };
    for (std::uint32_t round = 0; round < 300; ++round) {
        const std::uint32_t ts = round * 10;
        feed(eeg_message(ts, 10, 0, bad));
        qp::MainApp config;
        config.eeg = qp::EegAcqResponse{};
        config.eeg->config = qp::EegConfig{1, static_cast<std::int32_t>(1 + round % 2), 1};
        feed(config);
        feed(eeg_message(ts, 10, pl::current_leadoff_chip(), bad));
        feed(imu_message(ts, true, true, true));
        if (round % 50 == 0) pl::begin_gyro_calibration();
        if (round % 50 == 25) (void)pl::finish_gyro_calibration();
    }
    done = true;
    python.join();
    watchdog.join();
    EXPECT_TRUE(eventually([] { return hooks().batch_count() > 0 && hooks().imu_count() > 0; }))
        << hooks().batch_count() << " batches, " << hooks().imu_count() << " IMU deliveries";
    std::lock_guard lock(hooks().mutex);
    EXPECT_FALSE(hooks().impedances.empty());
}

}  // namespace
