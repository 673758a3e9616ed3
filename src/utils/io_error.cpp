/*
 * Turns std::error_code values and this system's own failures into IoError values, and prints them
 * in the detailed log form. from_code sorts a code by its category: codes of the standard or asio
 * system category keep their errno value and get a kind by lookup, asio's eof becomes
 * UnexpectedEof, and anything else is Other. The custom flag set here decides which of the two
 * shapes detailed() prints, Os or Custom.
 */
#include "utils/io_error.h"

#include <cerrno>
#include <utility>

#include <asio.hpp>
#include <fmt/format.h>

namespace quelt::utils {

namespace {

// Only the listed errno values get a kind of their own; any other value, including 0, gives Other.
// UnexpectedEof never comes from here, only from the eof case of from_code or from custom().
IoErrorKind kind_of_errno(int code) noexcept {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        default: return IoErrorKind::Other;
    }
}

// The escaped text between the quotes of the detailed form.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Only a quote or backslash gets a backslash in front, so a"b becomes "a\"b"; every other
    // character, control characters included, passes unchanged.
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::HostUnreachable: return "HostUnreachable";
        case IoErrorKind::NetworkUnreachable: return "NetworkUnreachable";
        case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::AddrInUse: return "AddrInUse";
        case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case IoErrorKind::NetworkDown: return "NetworkDown";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::Other: break;
    }
    return "Other";
}

IoError IoError::from_code(std::error_code code) {
    // Tested before eof, which lies in another asio category. ECONNREFUSED gives kind
    // ConnectionRefused, os_code set to that errno value and custom false, so it prints as Os {
    // ... }.
    if (code.category() == std::system_category() || code.category() == asio::error::get_system_category()) {
        return IoError(kind_of_errno(code.value()), code.value(), code.message(), false);
    }
    // Its own value is not kept: os_code is 0 and custom is true, so it prints as Custom { ... }
    // even though it came from the library.
    if (code == asio::error::eof) return IoError(IoErrorKind::UnexpectedEof, 0, code.message(), true);
    return IoError(IoErrorKind::Other, 0, code.message(), true);
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
    return IoError(kind, 0, std::move(message), true);
}

std::string IoError::detailed() const {
    if (custom_) {
        // The doubled braces are fmt's way of writing literal braces around the fields.
        return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), quoted(message_));
    }
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_, io_error_kind_name(kind_),
                       quoted(message_));
}

}  // namespace quelt::utils
