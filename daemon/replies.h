// Replies: the records that the daemon's methods answer with and that no other program
// writes. Each is answered as its compact JSON (json::to_compact), keys in declared order.
// The library's records (Profile, ProfileStatus, RunRecord, ActivityEntry) carry their own
// declarations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/mount_manager.h"
#include "core/support/json.h"

namespace korvane::daemon {

// The answer to a request to start a backup: started, or skipped with the reason.
struct StartBackupResult {
    int64_t run_id = 0;  // the run row written, or the running one; 0 when there is none
    bool started = false;
    bool skipped = false;
    bool retryable = false;  // a pending retry was stored
    std::optional<std::string> message;
    bool already_running = false;

    bool operator==(const StartBackupResult&) const = default;
};

// The answer to a check or an unmount: passed, or failed with the reason.
using OkResult = korvane::OkResult;

// The answer to a restore request: started in the background, or blocked by files that exist.
struct RestoreStartResult {
    bool started = false;
    bool ok = false;  // always equal to `started`
    std::optional<std::string> message;
    std::vector<std::string> conflicts;

    bool operator==(const RestoreStartResult&) const = default;
};

}  // namespace korvane::daemon

namespace korvane::json {

template <>
struct Record<daemon::StartBackupResult> {
    static const Fields<daemon::StartBackupResult>& fields();
};

template <>
struct Record<daemon::RestoreStartResult> {
    static const Fields<daemon::RestoreStartResult>& fields();
};

}  // namespace korvane::json
