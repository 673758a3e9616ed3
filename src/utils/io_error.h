#pragma once
// The failure of an I/O operation on a headset link, in the two forms that
// callers show: the plain text (wrapped into the texts raised at the Python
// boundary) and the detailed form used in log records, which names the kind,
// the operating system's code and its message.
// A plain value: copyable, immutable, usable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quelt::utils {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    WouldBlock,
    InvalidInput,
    TimedOut,
    Interrupted,
    UnexpectedEof,
    Other,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

class IoError {
public:
    // An error reported by the operating system (or the I/O library).
    static IoError from_code(std::error_code code);
    // An error of this system's own, with no operating-system code.
    static IoError custom(IoErrorKind kind, std::string message);
    // Sending on a link that has no connection.
    static IoError not_connected() { return custom(IoErrorKind::NotConnected, "No active connection"); }

    IoErrorKind kind() const noexcept { return kind_; }
    // The operating system's code; 0 for an error of our own.
    int os_code() const noexcept { return os_code_; }
    // The plain text, e.g. "Connection refused" or "No active connection".
    const std::string& message() const noexcept { return message_; }
    // Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }, or
    // Custom { kind: NotConnected, error: "No active connection" }.
    std::string detailed() const;

private:
    IoError(IoErrorKind kind, int os_code, std::string message, bool custom)
        : kind_(kind), os_code_(os_code), message_(std::move(message)), custom_(custom) {}

    IoErrorKind kind_;
    int os_code_;
    std::string message_;
    bool custom_;
};

}  // namespace quelt::utils
