/*
 * Buffers decoded IMU samples under one mutex and hands them on in fixed-size batches, as rows of
 * doubles. handle_imu_data feeds the calibration collectors first and then appends the sample.
 * Once imu_delivery_len() samples are held, it moves the oldest batch out under the lock, then
 * builds and sends the rows after the lock is released. get_imu_buffer takes from the newest end
 * instead, so a reader and a delivery never hand out the same sample twice.
 */
#include "quelt/imu.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "quelt/buffer_settings.h"
#include "quelt/imu_calibration.h"

namespace quelt::quelt {
namespace {

namespace qp = generated::quelt_proto;

struct ImuBuffer {
    std::mutex mutex;
    std::vector<qp::ImuData> samples;
};

// One process-wide buffer, built on the first call; initialising a function-local static is
// thread-safe in C++.
ImuBuffer& IMU_BUFFER() {
    static auto& buffer = base::no_destructor<ImuBuffer>();
    return buffer;
}

// An absent triple adds nothing rather than placeholders, so the row gets shorter.
void append_triple(ImuRow& row, const std::optional<qp::ImuValue>& value) {
    if (!value) return;
    row.push_back(value->cord_x);
    row.push_back(value->cord_y);
    row.push_back(value->cord_z);
}

ImuRows rows_of(const std::vector<qp::ImuData>& samples) {
    ImuRows rows;
    rows.reserve(samples.size());
    for (const qp::ImuData& sample : samples) rows.push_back(imu_row(sample));
    return rows;
}

}  // namespace

ImuRow imu_row(const qp::ImuData& sample) {
    ImuRow row;
    // Ten is the timestamp plus three full triples, the most a row can hold.
    row.reserve(10);
    // Exact: a float would round counters above 2^24.
    row.push_back(static_cast<double>(sample.timestamp));
    append_triple(row, sample.accel);
    append_triple(row, sample.gyro);
    append_triple(row, sample.mag);
    return row;
}

void handle_imu_data(const qp::ImuData& sample) {
    collect_calibration_samples(sample);
    std::vector<qp::ImuData> delivered;
    {
        ImuBuffer& buffer = IMU_BUFFER();
        std::lock_guard lock(buffer.mutex);
        buffer.samples.push_back(sample);
        // This is read on every call, so a new delivery length applies from the next sample. With
        // n = 4 and 5 buffered, 4 leave and 1 stays.
        const std::size_t n = imu_delivery_len();
        if (buffer.samples.size() < n) return;
        const auto end = buffer.samples.begin() + static_cast<std::ptrdiff_t>(n);
        // Moved rather than copied, because the same range is erased right after.
        delivered.assign(std::make_move_iterator(buffer.samples.begin()), std::make_move_iterator(end));
        buffer.samples.erase(buffer.samples.begin(), end);
    }
    // A full queue drops the delivery (with a warning); the samples are gone either way.
    IMU_DISPATCHER().send(rows_of(delivered));
}

ImuRows get_imu_buffer(std::size_t take, bool clean) {
    std::vector<qp::ImuData> copies;
    {
        ImuBuffer& buffer = IMU_BUFFER();
        std::lock_guard lock(buffer.mutex);
        // With take 2 and 6 buffered, the last two samples are returned, oldest first; with take 5
        // and 3 buffered, all three are returned.
        const std::size_t n = std::min(take, buffer.samples.size());
        const auto begin = buffer.samples.end() - static_cast<std::ptrdiff_t>(n);
        copies.assign(std::make_move_iterator(begin), std::make_move_iterator(buffer.samples.end()));
        if (clean) {
            // The older samples that are not returned are dropped as well.
            buffer.samples.clear();
        } else {
            buffer.samples.erase(begin, buffer.samples.end());
        }
    }
    // Rows are built after the lock is released, so the parser thread is not held up.
    return rows_of(copies);
}

void clear_imu_buffer() {
    ImuBuffer& buffer = IMU_BUFFER();
    std::lock_guard lock(buffer.mutex);
    buffer.samples.clear();
}

std::size_t imu_sample_count() {
    ImuBuffer& buffer = IMU_BUFFER();
    std::lock_guard lock(buffer.mutex);
    return buffer.samples.size();
}

}  // namespace quelt::quelt
