// PostBackup: the hooks that run after a backup has finished. Their callers (the command-line
// backup run, the daemon's run finish, the post-backup command) decide with
// post_backup_should_run or post_backup_has_steps whether they run, and run them with
// run_post_backup_hooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/backup_hooks.h"
#include "core/profile.h"
#include "core/runs.h"

namespace korvane {

// The facts of the finished run that the steps are told.
struct PostBackupRunInfo {
    std::optional<std::string> snapshot_id;
    std::optional<std::string> error_message;
    uint64_t bytes_uploaded = 0;
    RunStatus status = RunStatus::pending;
};

// Enabled, with at least one non-blank command.
bool post_backup_has_steps(const PostBackupConfig& config);
// post_backup_has_steps and `when` matching: success; failed or cancelled; any status.
bool post_backup_should_run(const PostBackupConfig& config, RunStatus status);

// pre_backup_env plus KORVANE_RUN_STATUS ("running" for an unfinished run),
// KORVANE_BYTES_UPLOADED and, only when known, KORVANE_SNAPSHOT_ID and KORVANE_ERROR_MESSAGE.
HookEnv post_backup_env(const Profile& profile, std::optional<int64_t> run_id,
                        const std::filesystem::path& staging_path, const PostBackupRunInfo& info);

// The profile's post-backup steps for a run (none when they are tried alone): the staging
// directory is created first (a failure is left to the steps, which are still told where it
// should be), then the steps run with post_backup_env and kPostBackupLabel under the profile's
// time-out and fail-on-error.
HookRunResult run_post_backup_hooks(const Profile& profile, std::optional<int64_t> run_id,
                                    const PostBackupRunInfo& info, const HookRunOptions& options = {});

}  // namespace korvane
