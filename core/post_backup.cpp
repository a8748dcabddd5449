/*
 * Decides whether a finished run calls for post-backup steps, and runs those steps with the
 * pre-backup environment plus the outcome of the run. The decision and the run are separate:
 * run_post_backup_hooks tests neither enabled nor when, so a caller that wants those rules kept
 * has to ask first. Nothing is stored here; each call works from the profile and the run facts it
 * is given.
 */
#include "core/post_backup.h"

#include "core/paths.h"
#include "core/pre_backup.h"

namespace korvane {
namespace {

// Hooks see an unfinished run as running, whether it has started or not.
std::string status_for_hooks(RunStatus status) {
    if (status == RunStatus::pending) status = RunStatus::running;
    return std::string(run_status_word(status));
}

}  // namespace

bool post_backup_has_steps(const PostBackupConfig& config) {
    return config.enabled && any_step_has_command(config.steps);
}

bool post_backup_should_run(const PostBackupConfig& config, RunStatus status) {
    if (!post_backup_has_steps(config)) return false;
    // There is no default label, so the compiler can warn about a new enumerator that is not
    // handled. A run still pending or running matches neither success nor failure, only always.
    switch (config.when) {
        case PostBackupWhen::success:
            return status == RunStatus::success;
        case PostBackupWhen::failure:
            return status == RunStatus::failed || status == RunStatus::cancelled;
        case PostBackupWhen::always:
            return true;
    }
    return false;
}

HookEnv post_backup_env(const Profile& profile, std::optional<int64_t> run_id,
                        const std::filesystem::path& staging_path, const PostBackupRunInfo& info) {
    HookEnv env = pre_backup_env(profile, run_id, staging_path);
    env["KORVANE_RUN_STATUS"] = status_for_hooks(info.status);
    env["KORVANE_BYTES_UPLOADED"] = std::to_string(info.bytes_uploaded);
    if (info.snapshot_id) env["KORVANE_SNAPSHOT_ID"] = *info.snapshot_id;
    if (info.error_message) env["KORVANE_ERROR_MESSAGE"] = *info.error_message;
    return env;
}

HookRunResult run_post_backup_hooks(const Profile& profile, std::optional<int64_t> run_id,
                                    const PostBackupRunInfo& info, const HookRunOptions& options) {
    (void)ensure_staging_dir(profile.id);
    const PostBackupConfig& config = profile.post_backup;
    return run_hook_steps(config.steps, kPostBackupLabel,
                          post_backup_env(profile, run_id, profile_staging_dir(profile.id), info), config.timeout_secs,
                          config.fail_on_error, options);
}

}  // namespace korvane
