#include "core/support/fd.h"

#include <unistd.h>

#include <cerrno>

namespace korvane {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<void> UniqueFd::close() {
    if (fd_ < 0) return {};
    // Linux closes the descriptor even when close reports an error, so it is never retried.
    if (::close(std::exchange(fd_, -1)) != 0) return fail(io_error(errno));
    return {};
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error(errno));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace korvane
