#include "core/backup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/paths.h"

namespace korvane {

namespace {

Result<UniqueFd> open_lock_file(int64_t profile_id) {
    const std::filesystem::path dir = profile_dir(profile_id);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail(io_error(error));
    UniqueFd fd(::open((dir / "backup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(io_error(errno));
    return fd;
}

// A probe holds the lock for an instant; a start that meets one tries again for this long
// before it counts the lock as held by a backup.
constexpr int kAcquireAttempts = 20;
constexpr auto kAcquirePause = std::chrono::milliseconds(5);

// true: locked by us now; false: someone else holds it. `operation` is LOCK_EX or LOCK_SH.
Result<bool> try_lock(int fd, int operation) {
    while (flock(fd, operation | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return fail(io_error(errno));
    }
    return true;
}

}  // namespace

Result<std::optional<BackupLock>> BackupLock::try_acquire(int64_t profile_id) {
    auto fd = open_lock_file(profile_id);
    if (!fd) return fail(fd.error());
    for (int attempt = 1;; ++attempt) {
        auto locked = try_lock(fd->get(), LOCK_EX);
        if (!locked) return fail(locked.error());
        if (*locked) return std::optional<BackupLock>(BackupLock(std::move(*fd)));
        if (attempt == kAcquireAttempts) return std::optional<BackupLock>{};
        std::this_thread::sleep_for(kAcquirePause);
    }
}

Result<bool> BackupLock::is_held(int64_t profile_id) {
    // A probe creates nothing: without the file nobody can hold the lock.
    // Read-only is enough for flock, and works in a data directory we may not write to.
    UniqueFd fd(::open((profile_dir(profile_id) / "backup.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail(io_error(errno));
    }
    // Shared: probes never see each other as a holder; only a backup's exclusive lock counts.
    auto locked = try_lock(fd.get(), LOCK_SH);
    if (!locked) return fail(locked.error());
    return !*locked;
}

}  // namespace korvane
