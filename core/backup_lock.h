// BackupLock: the exclusive advisory lock on "backup.lock" in a profile's directory that a
// running backup holds, whichever program runs it, from before its run row is written until the
// run is finished. The kernel drops it when the holder dies, so a run row left unfinished by a
// killed process never blocks the profile.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"

namespace korvane {

class BackupLock {
public:
    // The lock, or nullopt when someone else (another process, or another run of this one)
    // holds it.
    static Result<std::optional<BackupLock>> try_acquire(int64_t profile_id);
    // Whether any holder has the lock right now.
    static Result<bool> is_held(int64_t profile_id);

    BackupLock(BackupLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    BackupLock& operator=(BackupLock&& other) noexcept;
    BackupLock(const BackupLock&) = delete;
    BackupLock& operator=(const BackupLock&) = delete;
    ~BackupLock();

private:
    explicit BackupLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace korvane
