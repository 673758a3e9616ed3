#include "edf/annotations.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "edf/number_text.h"
#include "edf/utf8.h"

namespace quelt::edf {
namespace {

constexpr char kTalStart = '+';
constexpr char kDurationMark = 0x15;
constexpr char kTextEnd = 0x14;
constexpr char kTalEnd = 0x00;
// "+", 0x14, 0x14, 0x00 around an onset; 0x15 more with a duration.
constexpr std::size_t kTalFixedBytes = 4;
constexpr std::size_t kDurationFixedBytes = 1;
// An annotation is placed only while the block stays at or below this size
// (room for its text's end marks within TAL_BLOCK_BYTES).
constexpr std::size_t kTalCapacity = TAL_BLOCK_BYTES - 2;
// The text must end by this byte so that 0x14, 0x00 still fit.
constexpr std::size_t kTextLimit = TAL_BLOCK_BYTES - 3;
constexpr double kAnnotationUnitsPerSecond = 10'000'000.0;

constexpr std::int64_t kNoDuration = -1;

class BlockWriter {
public:
    explicit BlockWriter(char* block) : block_(block) {}
    void put(char c) { block_[used_++] = c; }
    void put(std::string_view text) {
        std::memcpy(block_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    // Control bytes would end or split the TAL; the reader sees spaces instead.
    void put_text(std::string_view text) {
        for (char c : text) put(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    std::size_t used() const { return used_; }
    void zero_fill() { std::memset(block_ + used_, 0, TAL_BLOCK_BYTES - used_); }

private:
    char* block_;
    std::size_t used_ = 0;
};

}  // namespace

EdfResult<void> AnnotationList::add(double onset_seconds, std::optional<double> duration_seconds,
                                    std::string_view description) {
    // A NaN or infinite time has no place in the file: it would be written as
    // 0 or as a saturated number.
    if (!std::isfinite(onset_seconds)) {
        return fail(EdfError::invalid_format("Annotation onset must be a finite number"));
    }
    if (onset_seconds < 0) return fail(EdfError::invalid_format("Annotation onset cannot be negative"));
    if (duration_seconds && !std::isfinite(*duration_seconds)) {
        return fail(EdfError::invalid_format("Annotation duration must be a finite number"));
    }
    if (duration_seconds && *duration_seconds < 0) {
        return fail(EdfError::invalid_format("Annotation duration cannot be negative"));
    }
    if (description.empty()) return fail(EdfError::invalid_format("Annotation description cannot be empty"));
    if (description.size() > ANNOTATION_DESCRIPTION_MAX) {
        return fail(EdfError::invalid_format("Annotation description too long (max 512 characters)"));
    }
    pending_.push_back(EdfAnnotation{
        std::string(description),
        seconds_to_units(onset_seconds),
        duration_seconds ? seconds_to_units(*duration_seconds) : kNoDuration,
    });
    return {};
}

std::size_t AnnotationList::build_block(std::uint64_t records_written, std::int64_t record_duration,
                                        std::size_t channel, char* block, DeferredLog& log) const {
    BlockWriter out(block);
    const double record_start =
        static_cast<double>(record_duration) / kAnnotationUnitsPerSecond * static_cast<double>(records_written);
    out.put(kTalStart);
    out.put(record_start_seconds(record_start));
    out.put(kTextEnd);
    out.put(kTextEnd);
    out.put(kTalEnd);

    if (!pending_.empty()) {
        log.add(log::Level::Debug, "TAL generation: record={}, channel={}, annotations={}, written_idx={}, pending={}",
                records_written, channel, written_ + pending_.size(), written_, pending_.size());
    }
    std::size_t placed = 0;
    for (const EdfAnnotation& annotation : pending_) {
        const std::string onset = tal_seconds(annotation.onset);
        const bool has_duration = annotation.duration != kNoDuration;
        const std::string duration = has_duration ? tal_seconds(annotation.duration) : std::string();
        std::size_t need = onset.size() + kTalFixedBytes;
        if (has_duration) need += duration.size() + kDurationFixedBytes;

        // Where the text would start (after "+onset[0x15duration]0x14").
        std::size_t text_start = out.used() + 1 + onset.size() + 1;
        if (has_duration) text_start += 1 + duration.size();
        std::string_view text;
        if (out.used() + need <= kTalCapacity) {
            const std::size_t room = std::min(TAL_DESCRIPTION_MAX, kTextLimit + 1 - text_start);
            text = utf8_prefix(annotation.description, room);
        }
        // An annotation that does not fit, or whose text would be cut to nothing,
        // waits for the next record: the first pending one always fits there.
        if (text.empty()) {
            log.add(log::Level::Warn,
                    "TAL capacity exceeded at record {} ch {}: deferring {} annotations (TAL used {}/{} bytes)",
                    records_written, channel, pending_.size() - placed, out.used(), TAL_BLOCK_BYTES);
            break;
        }
        out.put(kTalStart);
        out.put(onset);
        if (has_duration) {
            out.put(kDurationMark);
            out.put(duration);
        }
        out.put(kTextEnd);
        out.put_text(text);
        out.put(kTextEnd);
        out.put(kTalEnd);
        ++placed;
    }
    if (placed > 0) {
        log.add(log::Level::Debug, "TAL written: record={}, contiguous_written={}, skipped={}, new_written_index={}",
                records_written, placed, pending_.size() - placed, written_ + placed);
    }
    out.zero_fill();
    return placed;
}

void AnnotationList::drop_written(std::size_t count) {
    count = std::min(count, pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    written_ += count;
}

}  // namespace quelt::edf
