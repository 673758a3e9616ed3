#pragma once
// Annotations of an EDF+ recording and the annotation block ("EDF Annotations"
// signal) of each data record, as time-stamped annotation lists (TALs).
//
// AnnotationList is owned by one EdfWriter and, like it, used only under the
// EDF_WRITER lock: not thread-safe on its own. Building a block does not change
// the list; the writer drops the placed annotations once their record is in
// the file or held for a retry, so an annotation goes wherever its record goes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "edf/deferred_log.h"
#include "edf/error.h"

namespace quelt::edf {

// The annotation signal's block: 60 two-byte samples per data record.
inline constexpr std::size_t TAL_BLOCK_BYTES = 120;
// Longest description accepted, in bytes of UTF-8 text.
inline constexpr std::size_t ANNOTATION_DESCRIPTION_MAX = 512;
// Longest description text written into a TAL, in bytes.
inline constexpr std::size_t TAL_DESCRIPTION_MAX = 40;

struct EdfAnnotation {
    std::string description;  // 1 to ANNOTATION_DESCRIPTION_MAX bytes
    std::int64_t onset;       // 100-ns units since the start of the recording
    std::int64_t duration;    // 100-ns units; -1: no duration
};

// The TAL of `annotation` for a block of which `used` bytes are taken: its
// text shortened to the room left (TAL_DESCRIPTION_MAX bytes at most), control
// bytes written as spaces. Empty when it does not fit there, or when its text
// would be cut to nothing.
std::string annotation_tal(const EdfAnnotation& annotation, std::size_t used);

// Bytes of the TAL of `annotation` with its text uncut by the room left (its
// first TAL_DESCRIPTION_MAX bytes at most): what a block with room to spare takes.
std::size_t whole_tal_size(const EdfAnnotation& annotation);

class AnnotationList {
public:
    // Checks (InvalidFormat, in this order): onset not finite, onset below 0,
    // duration not finite, duration below 0, empty description, description
    // over 512 bytes.
    EdfResult<void> add(double onset_seconds, std::optional<double> duration_seconds,
                        std::string_view description);

    // What build_block placed: the pending annotations taken from the front,
    // and the bytes of the block in use (the rest is zero bytes).
    struct BlockFill {
        std::size_t placed = 0;
        std::size_t used = 0;
    };

    // Writes the annotation block of the data record that follows
    // `records_written` records into `block` (TAL_BLOCK_BYTES bytes): the
    // time-keeping TAL, then as many pending annotations as fit, zero bytes
    // after.
    BlockFill build_block(std::uint64_t records_written, std::int64_t record_duration, std::size_t channel,
                          char* block, DeferredLog& log) const;

    // Forgets the first `count` pending annotations: their record is in the file.
    void drop_written(std::size_t count);

    // Takes every pending annotation out, in order; they count as written.
    // Used once no further record will carry them.
    std::deque<EdfAnnotation> take_pending();

    std::size_t pending_count() const noexcept { return pending_.size(); }
    const std::deque<EdfAnnotation>& pending() const noexcept { return pending_; }
    // Annotations placed in records so far.
    std::uint64_t written_count() const noexcept { return written_; }

private:
    std::deque<EdfAnnotation> pending_;
    std::uint64_t written_ = 0;
};

}  // namespace quelt::edf
