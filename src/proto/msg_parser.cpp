#include "proto/msg_parser.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/frame_path.h"
#include "base/no_destructor.h"
#include "log/log.h"
#include "proto/byte_format.h"
#include "proto/crc16.h"
#include "proto/quelt/eeg_frame_reader.h"
#include "proto/quelt/enums.h"
#include "proto/message_sink.h"
#include "proto/quelt/msg_builder.h"

namespace quelt::proto {
namespace {

constexpr std::string_view kParserLogTarget = "quelt_sdk::proto::msg_parser";
constexpr std::string_view kBleDeviceId = "quelt-ble-device";
constexpr std::size_t kLengthFieldBytes = 2;
constexpr std::size_t kParserCrcBytes = 2;
// Header version of the families that carry a CRC-32, which this system lacks.
constexpr std::uint8_t kCrc32HeaderVersion = 0;
// The only header version whose frames carry module bytes and are decoded.
constexpr std::uint8_t kModuleHeaderVersion = 2;

}  // namespace

MessageParser::MessageParser(std::string device_id, MsgType parser_type)
    : MessageParser(std::move(device_id), parser_type, NoCreationLog{}) {
    log_creation();
}

MessageParser::MessageParser(std::string device_id, MsgType parser_type, NoCreationLog)
    : device_id_(std::move(device_id)),
      header_prefix_(proto::header_prefix(parser_type)),
      channel_(PARSER_CHANNEL_CAPACITY),
      header_length_(proto::header_length(parser_type)),
      parser_type_(parser_type),
      header_version_(proto::header_version(parser_type)) {
    // Reserved once so that appending never reallocates.
    buffer_.reserve(BUFFER_MAX_SIZE);
}

MessageParser::MessageParser(const MessageParser& other)
    : device_id_(other.device_id_),
      header_prefix_(other.header_prefix_),
      channel_(other.channel_),
      header_length_(other.header_length_),
      expected_length_(other.expected_length_),
      parser_type_(other.parser_type_),
      header_version_(other.header_version_),
      publish_only_(other.publish_only_) {
    buffer_.reserve(BUFFER_MAX_SIZE);
    const std::span<const std::uint8_t> held = other.buffered();
    buffer_.assign(held.begin(), held.end());
}

void MessageParser::log_creation() const {
    QLOG_DEBUG(kParserLogTarget,
               "ParserType: {}, Project ID: 0x{:02X}, Header version: {}, header_prefix: {}, header_length: {}",
               parser_type_, static_cast<unsigned>(parser_type_), header_version_,
               hex_list(header_prefix_, HexCase::Upper), header_length_);
}

QUELT_FRAME_PATH void MessageParser::receive_data(std::span<const std::uint8_t> data, Input input) {
    if (data.empty()) {
        QLOG_ERROR(kParserLogTarget, "Data should not be empty");
        return;
    }
    // A recorded stream may come in one call of many megabytes: taking it a
    // slice at a time parses it exactly as the same bytes arriving read by read.
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), RECEIVE_SLICE_SIZE);
        if (input == Input::Unchanging && buffer_.empty()) {
            receive_slice_in_place(data.first(n));
        } else {
            receive_slice(data.first(n));
        }
        data = data.subspan(n);
    }
}

// Nothing is held from before, so the slice is all the frame loop would see
// in the buffer: it works on the slice itself, and what it leaves (an
// unfinished frame, a tail that may begin a prefix) is copied to the buffer
// afterwards, on every way out, a throwing sink included.
QUELT_FRAME_PATH void MessageParser::receive_slice_in_place(std::span<const std::uint8_t> slice) {
    input_ = slice.data();
    input_size_ = slice.size();
    head_ = 0;
    struct KeepRest {
        MessageParser& parser;
        ~KeepRest() { parser.keep_rest_of_input(); }
    } keep_rest_on_exit{*this};
    run_frame_loop();
}

QUELT_FRAME_PATH void MessageParser::keep_rest_of_input() noexcept {
    const std::uint8_t* const rest = pending();
    const std::size_t size = pending_size();
    input_ = nullptr;
    input_size_ = 0;
    head_ = 0;
    // Within the reserved capacity (a slice is at most half of it): no allocation.
    buffer_.assign(rest, rest + size);
}

QUELT_FRAME_PATH void MessageParser::receive_slice(std::span<const std::uint8_t> slice) {
    // The buffer's bound, kept as a guard: the frame loop leaves less than a
    // slice behind (see RECEIVE_SLICE_SIZE), so a slice always fits.
    if (buffer_.size() + slice.size() > BUFFER_MAX_SIZE) {
        QLOG_ERROR(kParserLogTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                   BUFFER_MAX_SIZE, buffer_.size(), slice.size());
        clear();
        return;
    }
    buffer_.insert(buffer_.end(), slice.begin(), slice.end());
    // Consumed bytes are removed on every way out, a throwing sink included.
    struct Compact {
        MessageParser& parser;
        ~Compact() { parser.compact(); }
    } compact_on_exit{*this};
    run_frame_loop();
}

QUELT_FRAME_PATH std::ptrdiff_t MessageParser::find_prefix() const {
    const std::size_t p = header_prefix_.size();
    const std::size_t size = pending_size();
    if (size < p) return -1;
    const std::uint8_t* const begin = pending();
    const std::uint8_t* const last = begin + (size - p);  // last offset where a whole prefix fits
    const std::uint8_t first = header_prefix_.front();
    for (const std::uint8_t* at = begin; at <= last; ++at) {
        at = static_cast<const std::uint8_t*>(std::memchr(at, first, static_cast<std::size_t>(last - at) + 1));
        if (at == nullptr) return -1;
        if (std::memcmp(at, header_prefix_.data(), p) == 0) return at - begin;
    }
    return -1;
}

// Drops the pending bytes except the longest tail (at most P - 1 bytes) that
// equals the start of the prefix: the next prefix may begin there.
void MessageParser::keep_prefix_start() {
    const std::size_t size = pending_size();
    std::size_t keep = std::min(size, header_prefix_.size() - 1);
    for (; keep > 0; --keep) {
        if (std::memcmp(pending() + (size - keep), header_prefix_.data(), keep) == 0) break;
    }
    drop_front(size - keep);
    expected_length_ = 0;
}

QUELT_FRAME_PATH void MessageParser::drop_front(std::size_t count) { head_ += std::min(count, pending_size()); }

QUELT_FRAME_PATH void MessageParser::compact() {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

void MessageParser::clear() {
    buffer_.clear();
    head_ = 0;
    expected_length_ = 0;
}

// A rejected frame costs only its prefix: frames inside its claimed length are found again.
MessageParser::Step MessageParser::resynchronise() {
    drop_front(header_prefix_.size());
    expected_length_ = 0;
    const std::ptrdiff_t at = find_prefix();
    if (at < 0) {
        keep_prefix_start();
        return Step::Stop;
    }
    drop_front(static_cast<std::size_t>(at));
    return Step::Continue;
}

QUELT_FRAME_PATH void MessageParser::run_frame_loop() {
    const std::size_t h = header_length_;
    const std::size_t p = header_prefix_.size();
    // Where the length field ends; beyond the header for Korvani, whose header
    // is shorter than its prefix.
    const std::size_t measurable = std::max(h, p + kLengthFieldBytes);
    for (;;) {
        if (pending_size() <= h) {
            QLOG_TRACE(kParserLogTarget, "Buffer length: {}", pending_size());
            return;
        }
        if (expected_length_ == 0) {
            const std::ptrdiff_t at = find_prefix();
            if (at < 0) {
                QLOG_WARN(kParserLogTarget, "Proto header is mismatch, drop the message, buffer: {}",
                          capped_hex_list(buffered(), HexCase::Upper));
                QLOG_WARN(kParserLogTarget, "header_prefix: {}", hex_list(header_prefix_, HexCase::Upper));
                keep_prefix_start();
                return;
            }
            if (at > 0) {
                QLOG_WARN(kParserLogTarget, "Found header at index: {}, unexpected_data: {}", at,
                          capped_hex_list(buffered().first(static_cast<std::size_t>(at)), HexCase::Upper));
                drop_front(static_cast<std::size_t>(at));
            }
            // The rest of the header may be on its way: wait for it.
            if (pending_size() < measurable) {
                QLOG_TRACE(kParserLogTarget, "Buffer length: {}", pending_size());
                return;
            }
            const std::uint8_t* const header = pending();
            expected_length_ = h + (std::size_t{header[p]} | (std::size_t{header[p + 1]} << 8)) + kParserCrcBytes;
        }
        if (expected_length_ > pending_size()) {
            // Kept: the next call takes the frame to start at offset 0.
            QLOG_TRACE(kParserLogTarget, "Expected length: {}, buffer length: {}", expected_length_, pending_size());
            return;
        }
        if (handle_complete_frame() == Step::Stop) return;
    }
}

// The frame of expected_length_ bytes at the start of the pending bytes.
QUELT_FRAME_PATH MessageParser::Step MessageParser::handle_complete_frame() {
    const std::size_t h = header_length_;
    const std::size_t e = expected_length_;
    const std::span<const std::uint8_t> frame(pending(), e);

    if (header_version_ == kCrc32HeaderVersion) {
        QLOG_WARN(kParserLogTarget, "CRC32 verification is not implemented for Bexor protocol");
        QLOG_ERROR(kParserLogTarget, "CRC verification failed");
        return resynchronise();
    }
    const auto stored = static_cast<std::uint16_t>(frame[e - 2] | (frame[e - 1] << 8));
    const std::uint16_t computed = crc16_modbus(frame.first(e - kParserCrcBytes));
    const bool module_bytes = header_version_ == kModuleHeaderVersion;
    if (stored != computed) {
        // Frames to or from the BLE module may carry Wi-Fi credentials: header only.
        const bool secret = module_bytes && concerns_ble_module(frame[h - 3], frame[h - 2]);
        QLOG_ERROR(kParserLogTarget,
                   "CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: {}, buffer: {}",
                   stored, computed, e, capped_hex_list(frame, HexCase::Lower, secret ? h : kLoggedBytesMax));
        QLOG_ERROR(kParserLogTarget, "CRC verification failed");
        return resynchronise();
    }
    QLOG_TRACE(kParserLogTarget, "CRC verification passed, buffer: {}", hex_list(frame, HexCase::Lower));

    const std::span<const std::uint8_t> payload = frame.subspan(h, e - kParserCrcBytes - h);
    if (!module_bytes) {
        QLOG_ERROR(kParserLogTarget, "Failed to parse message, error: {}",
                   ParseError::unsupported_header_version(parser_type_, header_version_));
        return resynchronise();
    }
    const std::uint8_t source = frame[h - 3];
    const std::uint8_t destination = frame[h - 2];
    QLOG_TRACE(kParserLogTarget, "Source module: {}, Destination module: {}, payload: {}", source, destination,
               decimal_list(payload));
    if (parser_type_ != MsgType::Quelt) {
        QLOG_ERROR(kParserLogTarget, "Failed to parse message, error: {}",
                   ParseError::unknown_proto_type(parser_type_));
        return resynchronise();
    }
    if (const EegFrameSink eeg_sink = eeg_frame_sink_if_unread()) {
        EegFrameView eeg;
        if (read_eeg_data_frame(source, destination, payload, eeg)) {
            // The samples point into the pending bytes (the buffer's or the
            // input's), which stay where they are until the call ends.
            drop_front(e);
            expected_length_ = 0;
            eeg_sink(eeg);
            return step_after_frame();
        }
    }
    auto parsed = parse_message(source, destination, payload);
    if (!parsed.has_value()) {
        QLOG_ERROR(kParserLogTarget, "Failed to parse message, error: {}", parsed.error());
        return resynchronise();
    }

    // The message owns its data: consume the frame first, so that a sink
    // that throws cannot make the next call handle it twice.
    drop_front(e);
    expected_length_ = 0;
    if (!publish_only_) {
        if (MessageSink sink = installed_message_sink()) sink(device_id_, *parsed);
    }
    // No subscriber: the message is discarded without a report.
    (void)channel_.send(ParsedMessage{device_id_, std::move(parsed).value()});
    return step_after_frame();
}

QUELT_FRAME_PATH MessageParser::Step MessageParser::step_after_frame() {
    if (find_prefix() < 0) return Step::Stop;  // a partial frame or stray bytes wait for more data
    QLOG_TRACE(kParserLogTarget, "parsing next message");
    return Step::Continue;
}

// An EEG data frame needs no message when the only reader is the message sink:
// its samples go from the wire to the EEG path. A message published while
// nobody subscribes is discarded anyway, so skipping it changes nothing a
// subscriber can see; one that subscribes during the frame gets the frames
// after it, as it would if the message had been published just before it
// subscribed. While parse_message's trace record is wanted, every frame takes
// the path that writes it.
QUELT_FRAME_PATH EegFrameSink MessageParser::eeg_frame_sink_if_unread() const {
    if (publish_only_ || installed_message_sink() == nullptr) return nullptr;
    const EegFrameSink sink = installed_eeg_frame_sink();
    if (sink == nullptr || log::enabled(log::Level::Trace, PARSE_MESSAGE_LOG_TARGET)) return nullptr;
    if (channel_.receiver_count() != 0) return nullptr;
    return sink;
}

LockedMessageParser& ble_message_parser() {
    // Built silently under the initialisation guard and logged after it, so that a
    // logging sink that takes the interpreter lock never runs inside the guard.
    // It only publishes: the headset's notifications already reach the program
    // through the received-data callback, and a firmware update reads them here.
    static LockedMessageParser& shared = base::no_destructor_of([] {
        MessageParser parser(std::string(kBleDeviceId), MsgType::Quelt, MessageParser::NoCreationLog{});
        parser.set_publish_only(true);
        return LockedMessageParser{{}, std::move(parser)};
    });
    static std::atomic<bool> logged{false};
    if (!logged.load(std::memory_order_acquire) && !logged.exchange(true, std::memory_order_acq_rel)) {
        shared.parser.log_creation();
    }
    return shared;
}

}  // namespace quelt::proto
