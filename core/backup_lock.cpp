#include "core/backup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/paths.h"

namespace korvane {

namespace {

Result<int> open_lock_file(int64_t profile_id) {
    const std::filesystem::path dir = profile_dir(profile_id);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail(io_error(error));
    int fd = ::open((dir / "backup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(io_error(errno));
    return fd;
}

// true: locked by us now; false: someone else holds it.
Result<bool> try_lock(int fd) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return fail(io_error(errno));
    }
    return true;
}

}  // namespace

Result<std::optional<BackupLock>> BackupLock::try_acquire(int64_t profile_id) {
    auto fd = open_lock_file(profile_id);
    if (!fd) return fail(fd.error());
    auto locked = try_lock(*fd);
    if (!locked || !*locked) {
        ::close(*fd);
        if (!locked) return fail(locked.error());
        return std::optional<BackupLock>{};
    }
    return std::optional<BackupLock>(BackupLock(*fd));
}

Result<bool> BackupLock::is_held(int64_t profile_id) {
    // A probe creates nothing: without the file nobody can hold the lock.
    int fd = ::open((profile_dir(profile_id) / "backup.lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(io_error(errno));
    }
    auto locked = try_lock(fd);
    ::close(fd);
    if (!locked) return fail(locked.error());
    return !*locked;
}

BackupLock& BackupLock::operator=(BackupLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

BackupLock::~BackupLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace korvane
