// BackupRun: the daemon's backups. start_backup decides whether a backup of a profile may begin
// now and records that decision; a started backup runs on a thread of its own (the pre-backup
// hooks, then the engine's client run) and ends in finish_backup_run, which records the result,
// runs the post-backup hooks, notifies and gives back everything the start reserved: the
// profile's busy mark, its backup-group entry, its progress text and its backup lock, which it
// holds for the whole run so that no other program backs the profile up meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/backup_client.h"
#include "core/backup_lock.h"
#include "core/error.h"
#include "core/profile.h"
#include "daemon/notify.h"
#include "daemon/replies.h"
#include "daemon/state.h"

namespace korvane::daemon {

// `scheduled` only reaches the preflight checks (a scheduled start retries an unreachable
// server). An error when the profile cannot be loaded or the outcome cannot be recorded.
Result<StartBackupResult> start_backup(const std::shared_ptr<DaemonService>& service, int64_t profile_id,
                                       bool scheduled);
// The scheduler's start: start_backup with `scheduled` true. A scheduled start refused for a
// profile that runs on the host also drops the profile's pending retry, which would otherwise
// stay due and be refused again at every tick.
Result<StartBackupResult> start_scheduled_backup(const std::shared_ptr<DaemonService>& service,
                                                 int64_t profile_id);

// Repository (its token secret blanked), namespace and backup id, each trimmed, joined by "|":
// the server's backup group, which profiles differing only in their secret share.
std::string backup_group_key(const Profile& profile);

// Everything a started backup carries from its start to its finish.
struct StartedBackup {
    std::shared_ptr<DaemonService> service;
    Profile profile;  // with its API token
    int64_t run_id = 0;
    ProgressHandle progress;
    std::optional<BackupLock> lock;
    // Taken when the start began; stopped by a reset that overtook the backup.
    std::stop_token reset_stop;
};

// The pre-backup hooks and the client run; never fails: every failure is the outcome's error.
BackupClientRun run_backup_task(const StartedBackup& backup);
// Records and announces the outcome, then releases the backup's marks and lock.
void finish_backup_run(StartedBackup backup, const BackupClientRun& outcome);

}  // namespace korvane::daemon
