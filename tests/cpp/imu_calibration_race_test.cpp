// Ending an IMU calibration while parser threads keep collecting: once the end
// has returned, no sample may land in the list any more, so every sample of the
// collection is in what the end took and the count reads 0.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generated/quelt_proto.h"
#include "quelt/imu_calibration.h"

namespace {

using namespace std::chrono_literals;
namespace pl = quelt::quelt;
namespace qp = quelt::generated::quelt_proto;

constexpr int kCollectors = 2;
constexpr int kRounds = 2000;

// Threads that feed samples with gyroscope and magnetometer values, as fast as
// they can, until destroyed; each counts the calls it has completed.
class Collectors {
public:
    Collectors() {
        for (int i = 0; i < kCollectors; ++i) {
            threads_.emplace_back([this, i] {
                qp::ImuData sample;
                sample.gyro = qp::ImuValue{1.0f, 2.0f, 3.0f, 0};
                sample.mag = qp::ImuValue{4.0f, 5.0f, 6.0f, 0};
                while (!stop_.load()) {
                    pl::collect_calibration_samples(sample);
                    calls_[i].fetch_add(1);
                }
            });
        }
    }
    ~Collectors() {
        stop_.store(true);
        for (std::thread& t : threads_) t.join();
    }

    // Waits until every thread has completed two more calls: any call that had
    // begun before now has ended. It sleeps between looks rather than yields: on
    // a machine with as many cores as collectors, a waiter spinning on yield
    // keeps a core from them, and each round then waits on the scheduler.
    bool wait_for_calls_in_flight() {
        std::size_t seen[kCollectors];
        for (int i = 0; i < kCollectors; ++i) seen[i] = calls_[i].load();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (int i = 0; i < kCollectors; ++i) {
            while (calls_[i].load() < seen[i] + 2) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(50us);
            }
        }
        return true;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> calls_[kCollectors] = {};
    std::vector<std::thread> threads_;
};

TEST(ImuCalibrationRace, NoSampleLandsAfterTheCollectionEnded) {
    struct Case {
        std::string name;
        std::function<void()> begin;
        std::function<std::size_t()> end;  // the number of samples it handed back
        std::function<std::size_t()> count;
        bool hands_samples_back;
    };
    const Case cases[] = {
        {"gyro stop", pl::begin_gyro_calibration,
         [] {
             (void)pl::finish_gyro_calibration();
             return std::size_t{0};
         },
         pl::gyro_calibration_sample_count, false},
        {"mag stop", pl::begin_mag_calibration,
         [] {
             (void)pl::finish_mag_calibration();
             return std::size_t{0};
         },
         pl::mag_calibration_sample_count, false},
        {"mag pop", pl::begin_mag_calibration,
         [] { return pl::finish_mag_calibration_with_samples().samples.size(); },
         pl::mag_calibration_sample_count, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collectors collectors;
        std::size_t taken = 0;
        for (int round = 0; round < kRounds; ++round) {
            c.begin();
            ASSERT_TRUE(collectors.wait_for_calls_in_flight());
            taken += c.end();
            ASSERT_TRUE(collectors.wait_for_calls_in_flight());
            ASSERT_EQ(c.count(), 0u) << "round " << round;
        }
        // Each round every collector completed a whole call within the collection.
        if (c.hands_samples_back) {
            EXPECT_GE(taken, static_cast<std::size_t>(kRounds * kCollectors));
        }
        EXPECT_TRUE(pl::mag_calibration_raw_samples().empty());
    }
}

}  // namespace
