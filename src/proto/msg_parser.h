#pragma once
// MessageParser: cuts the byte stream of one headset into frames, checks their
// CRC-16, decodes Quelt frames and hands each message first to the installed
// message sink (proto/message_sink.h: the signal pipeline), then to the
// parser's broadcast. A parser told to publish only skips the sink. While
// nobody subscribes to the broadcast, EEG data frames skip the message: their
// samples go from the wire straight to the sink's EEG path (the EEG frame
// sink), with the same effect.
// Bytes that cannot belong to a frame are dropped with a log record, and the
// parser resynchronises on the next header prefix; receive_data never fails.
//
// Whatever the chunking of the input, the same messages come out: a frame is
// only ever dropped for its own faults, never because noise before it and its
// header arrived in one chunk, and when bytes are dropped for want of a prefix,
// a tail that may begin the next one stays. An input of any size is taken in
// slices of RECEIVE_SLICE_SIZE bytes, so a recorded stream fed in one call
// gives what the same bytes give read from a socket.
//
// Threading: a parser has no lock of its own; its owner gives it exclusive
// access (the Python object's borrow, the TCP receive task owning its copy, a
// mutex). Parsing, the sink call and publishing run on the calling thread.
// The broadcast may be subscribed to and read from any thread; copies of a
// parser publish to the same broadcast.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "async/broadcast.h"
#include "proto/enums.h"
#include "proto/message_sink.h"
#include "proto/quelt/proto_message.h"

namespace quelt::proto {

// Most bytes a parser buffers; a slice of input that would exceed it empties the buffer.
constexpr std::size_t BUFFER_MAX_SIZE = 163'840;
// The most bytes one slice of an input adds to the buffer: a TCP read's worth
// (TCP_READ_BUFFER_SIZE), half the buffer. The frame loop leaves behind less
// than one frame (at most 65,549 bytes) or what follows the last frame of the
// slice just parsed, so a slice always fits next to what is left.
constexpr std::size_t RECEIVE_SLICE_SIZE = BUFFER_MAX_SIZE / 2;
// Slots of each parser's message broadcast.
constexpr std::size_t PARSER_CHANNEL_CAPACITY = 65'536;

using MessageReceiver = async::BroadcastReceiver<ParsedMessage>;

class MessageParser {
public:
    // Looks up the family's frame format, reserves the buffer, creates the
    // broadcast and logs the configuration at debug level.
    MessageParser(std::string device_id, MsgType parser_type);

    // The copy: same device id, family and frame progress, its own copy of the
    // buffered bytes, and a second sender of the same broadcast. The source
    // stays usable and independent.
    MessageParser(const MessageParser& other);
    MessageParser& operator=(const MessageParser&) = delete;
    MessageParser(MessageParser&&) noexcept = default;
    MessageParser& operator=(MessageParser&&) noexcept = default;
    ~MessageParser() = default;

    // Whether the bytes given to receive_data may change while it runs.
    enum class Input {
        // They stay as they are until the call returns (the caller's own
        // storage, an immutable object): while the parser holds nothing from
        // before, frames are read where they lie and only an unfinished tail
        // is copied, which spares a frame a pass through the buffer.
        Unchanging,
        // Code that the sinks call could change them (a Python bytearray):
        // they are copied into the buffer before any frame is read.
        Mutable,
    };

    // Appends `data` and handles every complete frame in the buffer; a large
    // input goes through the buffer in slices of RECEIVE_SLICE_SIZE bytes.
    // The frames found are the same either way `input` says.
    void receive_data(std::span<const std::uint8_t> data, Input input = Input::Unchanging);

    // Publish only: messages go to the broadcast alone, not to the message
    // sink, for a reader that consumes the answers itself (the firmware update).
    // Off by default; a copy keeps the setting.
    void set_publish_only(bool publish_only) noexcept { publish_only_ = publish_only; }
    bool publish_only() const noexcept { return publish_only_; }

    // A receiver of every message published from now on (by this parser or a copy).
    MessageReceiver subscribe() const { return channel_.subscribe(); }

    const std::string& device_id() const noexcept { return device_id_; }
    MsgType parser_type() const noexcept { return parser_type_; }
    const std::vector<std::uint8_t>& header_prefix() const noexcept { return header_prefix_; }
    std::size_t header_length() const noexcept { return header_length_; }
    std::uint8_t header_version() const noexcept { return header_version_; }
    // Total length of the frame at the buffer's start once measured, else 0.
    std::size_t expected_length() const noexcept { return expected_length_; }
    std::span<const std::uint8_t> buffered() const noexcept { return std::span(pending(), pending_size()); }

    // The creation record; the constructor emits it unless told not to.
    void log_creation() const;

    struct NoCreationLog {};
    MessageParser(std::string device_id, MsgType parser_type, NoCreationLog);

private:
    enum class Step { Continue, Stop };

    void receive_slice(std::span<const std::uint8_t> slice);
    void receive_slice_in_place(std::span<const std::uint8_t> slice);
    void keep_rest_of_input() noexcept;
    void run_frame_loop();
    Step handle_complete_frame();
    Step step_after_frame();
    EegFrameSink eeg_frame_sink_if_unread() const;
    Step resynchronise();
    std::ptrdiff_t find_prefix() const;  // -1 when absent
    void keep_prefix_start();
    void drop_front(std::size_t count);
    void compact();
    void clear();

    // The bytes the frame loop works on: the buffer's, or the input's while it
    // is read in place.
    const std::uint8_t* pending() const noexcept { return (input_ != nullptr ? input_ : buffer_.data()) + head_; }
    std::size_t pending_size() const noexcept { return (input_ != nullptr ? input_size_ : buffer_.size()) - head_; }

    std::string device_id_;
    std::vector<std::uint8_t> header_prefix_;
    // Received bytes; those before head_ are consumed. Consumed bytes are
    // removed once per receive_data call, not once per frame, so that a large
    // chunk of many frames is not moved down again for each of them.
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;
    // The slice read in place during a receive_data call (head_ then counts
    // into it); null between calls.
    const std::uint8_t* input_ = nullptr;
    std::size_t input_size_ = 0;
    async::Broadcast<ParsedMessage> channel_;
    std::size_t header_length_;
    std::size_t expected_length_ = 0;
    MsgType parser_type_;
    std::uint8_t header_version_;
    bool publish_only_ = false;
};

// A parser behind its own lock.
struct LockedMessageParser {
    std::mutex mutex;
    MessageParser parser;
};

// BLE_MESSAGE_PARSER: the process-wide parser with device id "quelt-ble-device"
// and family Quelt, publish-only, created on first use and never destroyed.
LockedMessageParser& ble_message_parser();

}  // namespace quelt::proto
