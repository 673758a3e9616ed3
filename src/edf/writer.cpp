#include "edf/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/no_destructor.h"
#include "edf/digital_scaling.h"
#include "log/log.h"

namespace quelt::edf {
namespace {

constexpr std::size_t kBytesPerSample = 2;
constexpr std::size_t kMaxSignals = 9999;  // the header's signal count field has 4 bytes

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

EdfFileCalls EdfFileCalls::system() {
    return {[](int fd, const void* data, std::size_t size, off_t offset) { return ::pwrite(fd, data, size, offset); },
            [](int fd, off_t length) { return ::ftruncate(fd, length); }};
}

EdfWriter::EdfWriter(OwnedFd file, EdfFileCalls calls) : file_(std::move(file)), calls_(std::move(calls)) {}

void EdfWriter::set_patient(std::string code, std::string sex, std::string birthdate, std::string name) {
    fields_.patient_code = std::move(code);
    fields_.patient_sex = std::move(sex);
    fields_.patient_birthdate = std::move(birthdate);
    fields_.patient_name = std::move(name);
}

EdfResult<void> EdfWriter::add_signal(EdfSignalParam signal) {
    if (header_written_) return fail(EdfError::invalid_format("Cannot add signal after writing header"));
    if (signal.physical_min == signal.physical_max) return fail(EdfError::physical_min_equals_max());
    if (signal.digital_min == signal.digital_max) return fail(EdfError::digital_min_equals_max());
    if (auto fits = check_signal_fits_header(signal); !fits) return fits;
    if (signals_.size() + 1 + nr_annot_chns_ > kMaxSignals) {
        return fail(EdfError::invalid_signal_count(static_cast<std::int32_t>(signals_.size() + 1 + nr_annot_chns_)));
    }
    signals_.push_back(std::move(signal));
    return {};
}

EdfResult<void> EdfWriter::add_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                          std::string_view description) {
    return annotations_.add(onset_seconds, duration_seconds, description);
}

EdfResult<void> EdfWriter::check_record(std::span<const std::span<const double>> record, DeferredLog& log) const {
    if (record.size() != signals_.size()) {
        log.add(log::Level::Debug, "Writing samples: {} signals, {} samples per signal", signals_.size(),
                record.size());
        return fail(EdfError::invalid_format("Sample count must match signal count"));
    }
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        const auto expected = static_cast<std::size_t>(signals_[i].samples_per_record);
        if (record[i].size() != expected) {
            return fail(EdfError::invalid_format(fmt::format("Signal {} expected {} samples per record, got {}", i,
                                                             expected, record[i].size())));
        }
    }
    if (records_written_ + held_.size() >= EDF_MAX_RECORD_COUNT) {
        return fail(EdfError::invalid_format("Data record count would exceed 99999999"));
    }
    return {};
}

EdfResult<RecordOutcome> EdfWriter::write_record(std::span<const std::span<const double>> record, DeferredLog& log) {
    if (write_error_) return fail(*write_error_);
    if (auto checked = check_record(record, log); !checked) return fail(std::move(checked).error());
    if (auto encoded = encode(record, log); !encoded) return fail(std::move(encoded).error());

    // The record joins the held ones (if any) and is written after them, so
    // that every record lands at its own offset, in time order.
    RecordOutcome outcome;
    outcome.held_before = held_.size();
    held_.push_back(std::move(buffer_));
    if (auto written = write_held(); !written) {
        EdfError error = std::move(written).error();
        if (!error.is_out_of_space() || held_.size() > EDF_RETRY_QUEUE_RECORDS) {
            return fail(end_writes(std::move(error)));
        }
        outcome.held = held_.size();
        outcome.failure = std::move(error);
    }
    return outcome;
}

EdfResult<RecordOutcome> EdfWriter::write_record(const std::vector<std::vector<double>>& record, DeferredLog& log) {
    std::vector<std::span<const double>> lists(record.begin(), record.end());
    return write_record(lists, log);
}

EdfResult<void> EdfWriter::encode(std::span<const std::span<const double>> record, DeferredLog& log) {
    buffer_.clear();
    if (!header_written_) {
        std::string header;
        if (auto built = build_header(fields_, signals_, nr_annot_chns_, header, log); !built) return built;
        buffer_.append(header);
        record_bytes_ = TAL_BLOCK_BYTES * nr_annot_chns_;
        for (const auto& signal : signals_) {
            record_bytes_ += kBytesPerSample * static_cast<std::size_t>(signal.samples_per_record);
        }
    }
    const std::size_t record_start = buffer_.size();
    buffer_.resize(record_start + record_bytes_);
    char* out = buffer_.data() + record_start;
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        DigitalScaling(signals_[i]).encode(record[i], out);
        out += kBytesPerSample * record[i].size();
    }
    // Every pending annotation is a candidate for the first annotation signal;
    // further ones (never made by this system) carry empty blocks. The block's
    // time-keeping onset is the record's own place in the file, counting the
    // held records before it.
    const std::uint64_t index = records_written_ + held_.size();
    const AnnotationList::BlockFill fill = annotations_.build_block(index, fields_.record_duration, 0, out, log);
    blocks_.resize(index);
    blocks_.push_back(BlockUse{static_cast<std::uint8_t>(fill.used), fill.placed > 0});
    for (std::uint64_t channel = 1; channel < nr_annot_chns_; ++channel) {
        std::fill_n(out + channel * TAL_BLOCK_BYTES, TAL_BLOCK_BYTES, '\0');
    }
    if (!header_written_) {
        header_written_ = true;
        header_bytes_ = record_start;
    }
    // The placed annotations travel with their record, written or held.
    annotations_.drop_written(fill.placed);
    return {};
}

EdfResult<void> EdfWriter::write_held() {
    while (!held_.empty()) {
        if (auto written = write_encoded(held_.front()); !written) {
            cut_to_complete_records();
            return written;
        }
        ++records_written_;
        buffer_ = std::move(held_.front());  // its storage serves the next record
        held_.pop_front();
    }
    return {};
}

EdfResult<void> EdfWriter::write_encoded(std::string_view bytes) {
    const std::uint64_t offset = records_written_ == 0 ? 0 : header_bytes_ + records_written_ * record_bytes_;
    if (auto written = write_at(bytes.data(), bytes.size(), offset); !written) return written;
    // The header already says 1; from the second record on the count follows the data.
    if (records_written_ + 1 >= 2) {
        const std::string count = record_count_field(records_written_ + 1);
        if (auto patched = write_at(count.data(), count.size(), EDF_RECORD_COUNT_OFFSET); !patched) return patched;
    }
    return {};
}

EdfResult<void> EdfWriter::write_at(const char* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = calls_.pwrite(file_.get(), data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(EdfError::io(last_error()));
        }
        if (n == 0) {
            return fail(EdfError::io(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

void EdfWriter::cut_to_complete_records() {
    // Readers reject a file whose size is not header plus whole records; the
    // header's count already names only complete records.
    const std::uint64_t good_end = records_written_ == 0 ? 0 : header_bytes_ + records_written_ * record_bytes_;
    while (calls_.ftruncate(file_.get(), static_cast<off_t>(good_end)) != 0 && errno == EINTR) {
    }
}

EdfError EdfWriter::end_writes(EdfError error) {
    held_.clear();
    blocks_.resize(records_written_);
    // A header that never reached the file is not fixed.
    if (records_written_ == 0) header_written_ = false;
    write_error_ = error;
    return error;
}

EdfResult<void> EdfWriter::place_in_written_records(std::deque<EdfAnnotation>& annotations) {
    // Records whose block may still take a TAL, in file order; a block with
    // less room than the shortest TAL ("+0", 0x14, one byte of text, 0x14,
    // 0x00, within TAL_BLOCK_BYTES - 2) leaves the list.
    constexpr std::size_t kShortestTal = 6;
    const auto has_room = [&](std::uint64_t record) {
        return blocks_[record].used + kShortestTal <= TAL_BLOCK_BYTES - 2;
    };
    std::vector<std::uint64_t> open;
    for (std::uint64_t r = 0; r < records_written_; ++r) {
        if (has_room(r)) open.push_back(r);
    }
    // Readers take a file's annotations in file order, and the file keeps
    // them in the order they were added: each goes after the one before it,
    // so the search starts at the record that took the one before (at first,
    // the record holding the file's last annotation).
    std::uint64_t from = 0;
    for (std::uint64_t r = records_written_; r > 0; --r) {
        if (blocks_[r - 1].annotated) {
            from = r - 1;
            break;
        }
    }
    const std::uint64_t block_start = record_bytes_ - TAL_BLOCK_BYTES * nr_annot_chns_;
    std::deque<EdfAnnotation> left;
    // The index in `open` of the first record from `from` on, or failing
    // that (`anywhere`) of the last record of all, whose TAL for `annotation`
    // is at least `size` bytes long (open.size() when none), and that TAL.
    const auto taking = [&](const EdfAnnotation& annotation, std::size_t size, bool anywhere, std::string& tal) {
        const auto fits = [&](std::size_t i) {
            tal = annotation_tal(annotation, blocks_[open[i]].used);
            return !tal.empty() && tal.size() >= size;
        };
        if (!anywhere) {
            for (auto i = static_cast<std::size_t>(std::lower_bound(open.begin(), open.end(), from) - open.begin());
                 i < open.size(); ++i) {
                if (fits(i)) return i;
            }
        } else {
            for (std::size_t i = open.size(); i > 0; --i) {
                if (fits(i - 1)) return i - 1;
            }
        }
        tal.clear();
        return open.size();
    };
    while (!annotations.empty()) {
        // A record that takes the text whole is preferred to one that would
        // cut it; the text is shortened to the room left only where no record
        // from `from` on has room for all of it. Only where none from there
        // has any room does the annotation go before one added earlier.
        const EdfAnnotation& annotation = annotations.front();
        const std::size_t whole = whole_tal_size(annotation);
        std::string tal;
        std::size_t i = taking(annotation, whole, false, tal);
        if (tal.empty()) i = taking(annotation, 1, false, tal);
        if (tal.empty()) i = taking(annotation, whole, true, tal);
        if (tal.empty()) i = taking(annotation, 1, true, tal);
        if (!tal.empty()) {
            // The TAL goes into the zero bytes after the block's last TAL, so
            // the block stays whole; the record count is already right.
            const std::uint64_t record = open[i];
            const std::uint64_t offset = header_bytes_ + record * record_bytes_ + block_start + blocks_[record].used;
            if (auto written = write_at(tal.data(), tal.size(), offset); !written) {
                annotations.insert(annotations.begin(), std::make_move_iterator(left.begin()),
                                   std::make_move_iterator(left.end()));
                return written;
            }
            blocks_[record].used = static_cast<std::uint8_t>(blocks_[record].used + tal.size());
            blocks_[record].annotated = true;
            from = record;
            if (!has_room(record)) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            left.push_back(std::move(annotations.front()));
        }
        annotations.pop_front();
    }
    annotations = std::move(left);
    return {};
}

EdfResult<void> EdfWriter::finalize() && {
    std::optional<EdfError> error = write_error_;
    if (!error && !held_.empty()) {
        if (auto written = write_held(); !written) error = end_writes(std::move(written).error());
    }
    // Annotations added after the last record would otherwise never reach the
    // file: the blocks of the records written take them, at their own onsets.
    std::deque<EdfAnnotation> pending = annotations_.take_pending();
    if (!error && !pending.empty()) {
        if (auto placed = place_in_written_records(pending); !placed) error = std::move(placed).error();
    }
    const std::error_code closed = file_.close();
    if (!error && closed) error = EdfError::io(closed);
    annotations_ = AnnotationList{};
    if (!pending.empty()) {
        QLOG_WARN(kEdfWriterLogTarget, "{} EDF annotations left out: no room for them in the file's records",
                  pending.size());
    }
    if (error) return fail(std::move(*error));
    return {};
}

EdfResult<RecordOutcome> EdfWriter::write_samples(std::span<const std::span<const double>> record) {
    DeferredLog log(kEdfWriterLogTarget);
    EdfResult<RecordOutcome> result = RecordOutcome{};
    {
        EdfWriterSlot& slot = EDF_WRITER();
        std::lock_guard lock(slot.mutex);
        if (!slot.writer) return result;
        result = slot.writer->write_record(record, log);
    }
    log.emit();
    return result;
}

EdfResult<RecordOutcome> EdfWriter::write_samples(const std::vector<std::vector<double>>& record) {
    std::vector<std::span<const double>> lists(record.begin(), record.end());
    return write_samples(lists);
}

EdfWriterSlot& EDF_WRITER() {
    static EdfWriterSlot& slot = base::no_destructor<EdfWriterSlot>();
    return slot;
}

}  // namespace quelt::edf
