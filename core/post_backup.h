// PostBackup: the hooks that run after a backup has finished. Their callers (the command-line
// backup run, the daemon's run finish, the post-backup commands) decide with
// post_backup_should_run, create the staging directory (ensure_staging_dir), build
// post_backup_env from the finished run and hand the steps to run_hook_steps with
// kPostBackupLabel.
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

}  // namespace korvane
