#include "edf/annotations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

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

// Control bytes would end or split the TAL; the reader sees spaces instead.
void append_text(std::string& out, std::string_view text) {
    for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
}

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

std::string annotation_tal(const EdfAnnotation& annotation, std::size_t used) {
    const std::string onset = tal_seconds(annotation.onset);
    const bool has_duration = annotation.duration != kNoDuration;
    const std::string duration = has_duration ? tal_seconds(annotation.duration) : std::string();
    std::size_t need = onset.size() + kTalFixedBytes;
    if (has_duration) need += duration.size() + kDurationFixedBytes;
    if (used + need > kTalCapacity) return {};

    std::string tal;
    tal.push_back(kTalStart);
    tal.append(onset);
    if (has_duration) {
        tal.push_back(kDurationMark);
        tal.append(duration);
    }
    tal.push_back(kTextEnd);
    // The text must end by kTextLimit so that its end marks still fit.
    const std::size_t text_start = used + tal.size();
    const std::string_view text =
        utf8_prefix(annotation.description, std::min(TAL_DESCRIPTION_MAX, kTextLimit + 1 - text_start));
    if (text.empty()) return {};
    append_text(tal, text);
    tal.push_back(kTextEnd);
    tal.push_back(kTalEnd);
    return tal;
}

std::size_t whole_tal_size(const EdfAnnotation& annotation) {
    // An empty block leaves room for more than TAL_DESCRIPTION_MAX bytes of
    // text after the longest onset and duration, so nothing is cut there.
    return annotation_tal(annotation, 0).size();
}

AnnotationList::BlockFill AnnotationList::build_block(std::uint64_t records_written, std::int64_t record_duration,
                                                      std::size_t channel, char* block, DeferredLog& log) const {
    const double record_start =
        static_cast<double>(record_duration) / kAnnotationUnitsPerSecond * static_cast<double>(records_written);
    std::string tals;
    tals.reserve(TAL_BLOCK_BYTES);
    tals.push_back(kTalStart);
    tals.append(record_start_seconds(record_start));
    tals.push_back(kTextEnd);
    tals.push_back(kTextEnd);
    tals.push_back(kTalEnd);

    if (!pending_.empty()) {
        log.add(log::Level::Debug, "TAL generation: record={}, channel={}, annotations={}, written_idx={}, pending={}",
                records_written, channel, written_ + pending_.size(), written_, pending_.size());
    }
    std::size_t placed = 0;
    for (const EdfAnnotation& annotation : pending_) {
        // An annotation that does not fit, or whose text would be cut to nothing,
        // waits for the next record: the first pending one always fits there.
        const std::string tal = annotation_tal(annotation, tals.size());
        if (tal.empty()) {
            log.add(log::Level::Warn,
                    "TAL capacity exceeded at record {} ch {}: deferring {} annotations (TAL used {}/{} bytes)",
                    records_written, channel, pending_.size() - placed, tals.size(), TAL_BLOCK_BYTES);
            break;
        }
        tals.append(tal);
        ++placed;
    }
    if (placed > 0) {
        log.add(log::Level::Debug, "TAL written: record={}, contiguous_written={}, skipped={}, new_written_index={}",
                records_written, placed, pending_.size() - placed, written_ + placed);
    }
    std::memcpy(block, tals.data(), tals.size());
    std::memset(block + tals.size(), 0, TAL_BLOCK_BYTES - tals.size());
    return BlockFill{placed, tals.size()};
}

void AnnotationList::drop_written(std::size_t count) {
    count = std::min(count, pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    written_ += count;
}

std::deque<EdfAnnotation> AnnotationList::take_pending() {
    written_ += pending_.size();
    return std::exchange(pending_, {});
}

}  // namespace quelt::edf
