#pragma once
// EdfWriter: writes one continuous EDF+ file ("EDF+C") of fixed-size data
// records, each holding every ordinary signal's samples and one block of the
// "EDF Annotations" signal.
//
// The header is written with the first record, once every signal is known.
// Each record (with the header, the first time) is encoded into one buffer and
// handed to the file in one write; then the record count in the header is
// patched, so the file is a valid EDF+ file at every record boundary, even if
// the process ends without finalize(). An I/O failure cuts the file back to the
// last complete record; the writer then refuses further records and keeps the
// first failure for finalize() to report.
//
// Threading: not thread-safe. The process's one writer lives in EDF_WRITER()
// and is touched only under that slot's mutex; write_samples() takes it
// itself. No log record is emitted while the mutex is held: records of a call
// are gathered in a DeferredLog and emitted after release.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edf/annotations.h"
#include "edf/deferred_log.h"
#include "edf/error.h"
#include "edf/header.h"
#include "edf/owned_fd.h"

namespace quelt::edf {

inline constexpr std::string_view kEdfWriterLogTarget = "quelt_sdk::edf::writer";

class EdfWriter {
public:
    // A writer over a newly created, empty file opened for writing. Nothing is
    // written until the first record.
    explicit EdfWriter(OwnedFd file);
    EdfWriter(EdfWriter&&) = default;
    EdfWriter& operator=(EdfWriter&&) = default;
    // Closes the file without further writes; the file holds every complete record.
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
    // Failures: after an earlier I/O failure, that failure again (nothing is
    // written); InvalidFormat "Sample count must match signal count" or
    // "Signal {} expected {} samples per record, got {}" (nothing written);
    // the header's own failures (nothing written); Io (file cut back to the
    // last complete record, writer refuses further records). Log records go to
    // `log` (target kEdfWriterLogTarget).
    EdfResult<void> write_record(std::span<const std::span<const double>> record, DeferredLog& log);
    EdfResult<void> write_record(const std::vector<std::vector<double>>& record, DeferredLog& log);

    // write_record on the writer in EDF_WRITER(), holding its mutex for the
    // whole call and emitting the call's log records after releasing it.
    // Succeeds without effect when the slot is empty.
    static EdfResult<void> write_samples(std::span<const std::span<const double>> record);
    static EdfResult<void> write_samples(const std::vector<std::vector<double>>& record);

    // Closes the file (the record count is already right) and drops pending
    // annotations. Returns the first I/O failure of an earlier record, if any,
    // else a failure to close (Io). The writer is unusable afterwards.
    EdfResult<void> finalize() &&;

    const std::vector<EdfSignalParam>& signals() const noexcept { return signals_; }
    const EdfHeaderFields& header_fields() const noexcept { return fields_; }
    const AnnotationList& annotations() const noexcept { return annotations_; }
    std::uint64_t records_written() const noexcept { return records_written_; }
    bool header_written() const noexcept { return header_written_; }
    // The first I/O failure; set means the writer refuses further records.
    const std::optional<EdfError>& write_error() const noexcept { return write_error_; }
    // Bytes of one data record (valid once the header is written).
    std::size_t record_bytes() const noexcept { return record_bytes_; }
    std::size_t header_bytes() const noexcept { return header_bytes_; }

private:
    EdfResult<void> check_record(std::span<const std::span<const double>> record, DeferredLog& log) const;
    // Writes all of `data` at `offset`, repeating after interruptions and short writes.
    EdfResult<void> write_at(const char* data, std::size_t size, std::uint64_t offset);
    // Cuts the file back to its last complete record and keeps `error` as the
    // writer's failure.
    EdfError fail_writes(EdfError error);

    OwnedFd file_;
    std::vector<EdfSignalParam> signals_;
    EdfHeaderFields fields_;
    AnnotationList annotations_;
    std::uint64_t records_written_ = 0;
    std::uint64_t nr_annot_chns_ = 1;
    bool header_written_ = false;
    std::size_t header_bytes_ = 0;
    std::size_t record_bytes_ = 0;
    std::optional<EdfError> write_error_;
    std::string buffer_;  // one record (with the header the first time), reused
};

// The process's writer slot (EDF_WRITER): created empty on first use, never
// destroyed. Hold `mutex` for every access to `writer`.
struct EdfWriterSlot {
    std::mutex mutex;
    std::optional<EdfWriter> writer;
};
EdfWriterSlot& EDF_WRITER();

}  // namespace quelt::edf
