// BackupJob: one complete backup of one profile in the calling process, as the command-line
// program runs it (also from a systemd timer): refuse a profile whose backup is already running,
// check the preflight conditions, record the run, run the pre-backup hooks, run the client
// phase (backup_client), record the outcome, run the post-backup hooks and empty the staging
// directory, all on the caller's store. Also the small operations the command line needs
// around backups: naming a profile, the in-progress test, the running backups and the client
// settings file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup_hooks.h"
#include "core/db.h"
#include "core/error.h"
#include "core/profile.h"
#include "core/runs.h"
#include "core/support/time.h"

namespace korvane {

struct BackupJobOutcome {
    int64_t run_id = 0;
    RunStatus status = RunStatus::pending;
    std::optional<std::string> message;
    uint64_t bytes_uploaded = 0;
    std::optional<std::string> snapshot_id;
    bool already_running = false;

    bool operator==(const BackupJobOutcome&) const = default;
};

struct RunningBackupEntry {
    std::string profile_name;
    int64_t profile_id = 0;
    int64_t run_id = 0;
    Timestamp started_at{};

    bool operator==(const RunningBackupEntry&) const = default;
};

inline constexpr std::string_view kAlreadyRunningMessage = "A backup for this profile is already running.";

inline constexpr std::string_view kBackupCancelledMessage = "Backup cancelled";

struct BackupJobOptions {
    // How the pre- and post-backup steps run; a root command line acting for another user
    // runs them as that user. Their stop token is this run's.
    HookRunOptions hooks;
    // Each progress text of the client's output, as it comes.
    std::function<void(std::string_view)> on_progress;
    // A stop request cancels the run wherever it is: in the preflight's wait between two
    // server attempts, in a hook step or in the client. The run then ends as cancelled at
    // once (a run that had already failed stays failed).
    std::stop_token stop;
};

// An error means the run was not carried out or not recorded; every ordinary end, refusals
// included, is an outcome. Every read and write goes through `store`.
Result<BackupJobOutcome> run_backup_job(Store& store, int64_t profile_id, bool scheduled,
                                        const BackupJobOptions& options = {});

// The text of a run that a dead process left open and a later start closed.
inline constexpr std::string_view kInterruptedRunMessage = "Interrupted (application restarted)";

// Closes the profile's latest run as failed with `message`, finished now, when it is still
// pending or running. Only for a caller that holds the profile's backup lock: then nobody else
// can be working on that run. The id of the run closed, if any.
Result<std::optional<int64_t>> close_interrupted_run(Store& store, int64_t profile_id, const std::string& message);

// True while this process runs the profile's backup or any process holds its backup lock.
Result<bool> is_backup_in_progress(Store& store, int64_t profile_id);
// A run recorded as skipped at once, marked as refused because a backup is already running.
Result<BackupJobOutcome> record_skipped_run(Store& store, int64_t profile_id, const std::string& message);
// The profile with its API token put into the repository, ready for client calls.
Result<Profile> load_profile_with_token(Store& store, int64_t profile_id);
// A decimal id of an existing profile, else a profile of that name (trimmed, any letter case).
Result<int64_t> resolve_profile_id(Store& store, std::string_view text);
// The profiles whose latest run is unfinished and whose backup is in progress (the lock is
// held), by name.
Result<std::vector<RunningBackupEntry>> profiles_with_latest_run(Store& store);
// Writes "backup-client.json" into the profile's directory.
Result<void> write_pbs_client_settings(const Profile& profile);

}  // namespace korvane

namespace korvane::json {
template <>
struct Record<RunningBackupEntry> {
    static const Fields<RunningBackupEntry>& fields();
};
}  // namespace korvane::json
