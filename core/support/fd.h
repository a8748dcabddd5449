// UniqueFd owns one file descriptor and closes it when it goes; write_all puts a whole buffer
// through a descriptor. Every module that opens descriptors by hand holds them in a UniqueFd,
// so no early return can leak one.
#pragma once

#include <string_view>
#include <utility>

#include "core/error.h"

namespace korvane {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1);
    // Closes now and reports the close's own failure (a write-back error of a file system shows
    // only here).
    Result<void> close();

private:
    int fd_ = -1;
};

// Writes every byte, retrying interrupted and partial writes; the io error of the first failure.
Result<void> write_all(int fd, std::string_view data);

}  // namespace korvane
