// PreBackup: the hooks that run before a backup and the profile's staging directory, where
// those hooks may leave files to be backed up with the profile's paths. The backup runs of
// the command line and the daemon call run_pre_backup_hooks, back up
// backup_paths_with_staging, and empty the directory with reset_staging_dir when the run is
// over; the post-backup side creates the directory with ensure_staging_dir.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "core/backup_hooks.h"
#include "core/profile.h"

namespace korvane {

// Enabled, with at least one non-blank command.
bool pre_backup_active(const PreBackupConfig& config);
inline bool pre_backup_active(const Profile& profile) { return pre_backup_active(profile.pre_backup); }

// Not active: ok, no steps, nothing created. Otherwise the staging directory is created and
// the steps run with pre_backup_env under the profile's time-out and fail-on-error.
HookRunResult run_pre_backup_hooks(const Profile& profile, std::optional<int64_t> run_id,
                                   const HookRunOptions& options = {});

// The process environment with KORVANE_PROFILE_ID, _PROFILE_NAME, _RUN_ID (empty without a
// run), _PROFILE_DIR and _STAGING_DIR set.
HookEnv pre_backup_env(const Profile& profile, std::optional<int64_t> run_id,
                       const std::filesystem::path& staging_path);

// Creates the profile's staging directory with its parents (mode 0777 before the umask).
tl::expected<std::filesystem::path, std::error_code> ensure_staging_dir(int64_t profile_id);

// The staging directory as text when active pre-backup hooks ask for it to be backed up.
std::optional<std::string> staging_path_for_backup(const Profile& profile);
// The profile's paths, with staging_path_for_backup at the end unless already listed.
std::vector<std::string> backup_paths_with_staging(const Profile& profile);

// Replaces an existing staging directory with an empty one; creates none where there was
// none. Failures are logged, never reported.
void reset_staging_dir(int64_t profile_id);

}  // namespace korvane
