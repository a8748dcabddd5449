// BackupLock: the exclusive advisory lock on "backup.lock" in a profile's directory that a
// running backup holds, whichever program runs it, from before its run row is written until the
// run is finished. The kernel drops it when the holder dies, so a run row left unfinished by a
// killed process never blocks the profile.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/support/fd.h"

namespace korvane {

class BackupLock {
public:
    // The lock, or nullopt when someone else (another process, or another run of this one)
    // holds it.
    static Result<std::optional<BackupLock>> try_acquire(int64_t profile_id);
    // Whether any holder has the lock right now.
    static Result<bool> is_held(int64_t profile_id);

private:
    explicit BackupLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing the last descriptor releases the lock
};

}  // namespace korvane
