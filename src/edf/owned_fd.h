#pragma once
// Sole owner of an open file descriptor: closes it when dropped.
// Move-only; not shared between threads without outside locking.

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quelt::edf {

class OwnedFd {
public:
    OwnedFd() noexcept = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { close(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Closes the descriptor now and reports close()'s failure. The descriptor
    // is released either way (retrying a failed close is unsafe on Linux).
    std::error_code close() noexcept {
        if (fd_ < 0) return {};
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? std::error_code{} : std::error_code(errno, std::system_category());
    }

private:
    int fd_ = -1;
};

}  // namespace quelt::edf
