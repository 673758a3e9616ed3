#pragma once
// EdfWriter: writes one continuous EDF+ file ("EDF+C") of fixed-size data
// records, each holding every ordinary signal's samples and one block of the
// "EDF Annotations" signal.
//
// The header is written with the first record, once every signal is known.
// Each record (with the header, the first time) is encoded into one buffer and
// handed to the file in one write; then the record count in the header is
// patched, so the file is a valid EDF+ file at every record boundary, even if
// the process ends without finalize().
//
// A failed write cuts the file back to its last complete record. When the
// disk or the quota is full, the record is held, as encoded, in a retry queue
// of at most EDF_RETRY_QUEUE_RECORDS records; while records are held, each new
// record joins the queue and the oldest are written first, so a disk that
// fills for a while loses nothing and every record lands at its own place in
// time. Any other failure, or a record that would overflow the queue, ends the
// file: the held records are dropped, the writer refuses further records and
// keeps that failure for finalize() to report.
//
// Threading: not thread-safe. The process's one writer lives in EDF_WRITER()
// and is touched only under that slot's mutex; write_samples() takes it
// itself. No log record is emitted while the mutex is held: records of a call
// are gathered in a DeferredLog and emitted after release.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/mapped_allocator.h"
#include "edf/annotations.h"
#include "edf/deferred_log.h"
#include "edf/error.h"
#include "edf/header.h"
#include "edf/owned_fd.h"

namespace quelt::edf {

inline constexpr std::string_view kEdfWriterLogTarget = "quelt_sdk::edf::writer";

// Records a writer holds for a retry while the disk is full: a minute of
// one-second records (7.7 MB at 2000 Hz). A full disk that lasts longer ends
// the recording instead of growing memory.
inline constexpr std::size_t EDF_RETRY_QUEUE_RECORDS = 60;

// The file-system calls of a writer, each failing like the system call (-1
// with errno set). Tests hand a writer calls that fail on demand: a disk that
// fills and empties again, a broken device.
struct EdfFileCalls {
    std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)> pwrite;
    std::function<int(int fd, off_t length)> ftruncate;

    static EdfFileCalls system();
};

// What became of a record handed to the writer, and of the records it held.
struct RecordOutcome {
    // Records waiting in the retry queue before the call and after it; none
    // after means every record so far is in the file.
    std::size_t held_before = 0;
    std::size_t held = 0;
    // The out-of-space failure that keeps records held (set when held > 0).
    std::optional<EdfError> failure;
};

// One encoded record. At 2 kHz a record is 128,000 bytes and the first one
// carries the header too: a block of that size that lives as long as its
// recording is mapped from the system (see mapped_allocator.h) rather than
// left in the heap of whichever runtime worker ran the recorder.
using RecordBytes = std::basic_string<char, std::char_traits<char>, async::MappedAllocator<char>>;

class EdfWriter {
public:
    // A writer over a newly created, empty file opened for writing. Nothing is
    // written until the first record.
    explicit EdfWriter(OwnedFd file, EdfFileCalls calls = EdfFileCalls::system());
    EdfWriter(EdfWriter&&) = default;
    EdfWriter& operator=(EdfWriter&&) = default;
    // Closes the file without further writes; the file holds every complete
    // record written, held records are lost.
    ~EdfWriter() = default;

    // The first four patient subfields, taken as given (normalised when the
    // header is written). Only before the first record.
    void set_patient(std::string code, std::string sex, std::string birthdate, std::string name);

    // Appends an ordinary signal. Fails, in this order: header already written
    // (InvalidFormat "Cannot add signal after writing header"), equal physical
    // limits (PhysicalMinEqualsMax), equal digital limits (DigitalMinEqualsMax),
    // header fields that cannot be written validly (InvalidFormat, see
    // check_signal_fits_header), more than 9999 signals in all (InvalidSignalCount).
    EdfResult<void> add_signal(EdfSignalParam signal);

    // Adds a pending annotation (AnnotationList::add); it goes into the next
    // record written. The caller holds the EDF_WRITER mutex.
    EdfResult<void> add_annotation(double onset_seconds, std::optional<double> duration_seconds,
                                   std::string_view description);

    // Writes one data record: `record` holds one list of physical values per
    // ordinary signal, in signal order, each exactly samples_per_record long.
    // Held records are written first, oldest first; the record joins them
    // when they cannot all be written. Success: the record is in the file or
    // held (see RecordOutcome). Failures: after the file has ended, that
    // failure again (nothing is written); InvalidFormat "Sample count must
    // match signal count" or "Signal {} expected {} samples per record, got {}"
    // (nothing written); the header's own failures (nothing written); Io, the
    // failure that ends the file (cut back to its last complete record, held
    // records dropped, further records refused). Log records go to `log`
    // (target kEdfWriterLogTarget).
    EdfResult<RecordOutcome> write_record(std::span<const std::span<const double>> record, DeferredLog& log);
    EdfResult<RecordOutcome> write_record(const std::vector<std::vector<double>>& record, DeferredLog& log);

    // write_record on the writer in EDF_WRITER(), holding its mutex for the
    // whole call and emitting the call's log records after releasing it.
    // Succeeds without effect (nothing held) when the slot is empty.
    static EdfResult<RecordOutcome> write_samples(std::span<const std::span<const double>> record);
    static EdfResult<RecordOutcome> write_samples(const std::vector<std::vector<double>>& record);

    // Writes the held records a last time, places the annotations still
    // pending into the blocks of the records written (see
    // place_in_written_records: the file keeps its annotations in the order
    // they were added, their texts whole where room allows) and closes the
    // file (the record count is already right). Annotations that fit
    // nowhere, or that a file without records or a failed file cannot take,
    // are left out with the warning "{} EDF annotations left out: no room for
    // them in the file's records". Returns the failure that ended the file,
    // if any, else the failure that kept records or annotations from the file
    // now, else a failure to close (Io).
    // The writer is unusable afterwards. Logs directly: call it on a writer
    // taken out of EDF_WRITER, without the slot's lock.
    EdfResult<void> finalize() &&;

    const std::vector<EdfSignalParam>& signals() const noexcept { return signals_; }
    const EdfHeaderFields& header_fields() const noexcept { return fields_; }
    const AnnotationList& annotations() const noexcept { return annotations_; }
    // Records in the file.
    std::uint64_t records_written() const noexcept { return records_written_; }
    // Records waiting in the retry queue.
    std::size_t records_held() const noexcept { return held_.size(); }
    // The header is fixed: in the file, or held with the first record.
    bool header_written() const noexcept { return header_written_; }
    // The failure that ended the file; set means the writer refuses further records.
    const std::optional<EdfError>& write_error() const noexcept { return write_error_; }
    // Bytes of one data record (valid once the header is written).
    std::size_t record_bytes() const noexcept { return record_bytes_; }
    std::size_t header_bytes() const noexcept { return header_bytes_; }

private:
    EdfResult<void> check_record(std::span<const std::span<const double>> record, DeferredLog& log) const;
    // Encodes the record that follows every written and held one into buffer_.
    EdfResult<void> encode(std::span<const std::span<const double>> record, DeferredLog& log);
    // Writes held records, oldest first, until none is left or one fails; a
    // failed one is cut from the file and stays held.
    EdfResult<void> write_held();
    // Writes one encoded record (with the header, the first time) at its place
    // and counts it in the header.
    EdfResult<void> write_encoded(std::string_view bytes);
    // Writes all of `data` at `offset`, repeating after interruptions and short writes.
    EdfResult<void> write_at(const char* data, std::size_t size, std::uint64_t offset);
    // Cuts the file back to its last complete record.
    void cut_to_complete_records();
    // Ends the file with `error`: held records are dropped, further records refused.
    EdfError end_writes(EdfError error);
    // Appends each of `annotations`, in order, to a written record's block,
    // after the block's last TAL: into the first record, from the one that
    // took the annotation before it (at first, the one holding the file's
    // last annotation; record 0 when none is there), that has room for its
    // whole TAL, else into the first from there with any room (its text
    // shortened to that room); where no record from there has room, into the
    // last record anywhere that takes it whole, else the last with any room.
    // Those that fit nowhere (and, after a failed write, those not yet
    // placed) are left in `annotations`.
    EdfResult<void> place_in_written_records(std::deque<EdfAnnotation>& annotations);

    OwnedFd file_;
    EdfFileCalls calls_;
    std::vector<EdfSignalParam> signals_;
    EdfHeaderFields fields_;
    AnnotationList annotations_;
    std::uint64_t records_written_ = 0;
    std::uint64_t nr_annot_chns_ = 1;
    bool header_written_ = false;
    std::size_t header_bytes_ = 0;
    std::size_t record_bytes_ = 0;
    std::optional<EdfError> write_error_;
    // Encoded records that failed for want of space, oldest first; the first
    // is record records_written_ (with the header when that is 0).
    std::deque<RecordBytes> held_;
    // The annotation block of each record written or held, by record index:
    // its bytes in use (a block is TAL_BLOCK_BYTES long) and whether it holds
    // an annotation besides its time-keeping TAL.
    struct BlockUse {
        std::uint8_t used = 0;
        bool annotated = false;
    };
    std::vector<BlockUse> blocks_;
    RecordBytes buffer_;  // one record (with the header the first time), reused
};

// The process's writer slot (EDF_WRITER): created empty on first use, never
// destroyed. Hold `mutex` for every access to `writer`.
struct EdfWriterSlot {
    std::mutex mutex;
    std::optional<EdfWriter> writer;
};
EdfWriterSlot& EDF_WRITER();

}  // namespace quelt::edf
