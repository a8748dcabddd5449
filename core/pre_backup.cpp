/*
 * Prepares a profile's staging directory, runs the pre-backup steps against it and later empties
 * it. pre_backup_active gates both the steps and the extra backup path, so a profile whose hooks
 * are off neither gets a directory from run_pre_backup_hooks nor has one added to its paths. The
 * directory is worked out from the profile id at each call, which lets the run, the path list and
 * the reset agree without shared state.
 */
#include "core/pre_backup.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/paths.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

constexpr std::string_view kTarget = "korvane_core::pre_backup";

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

bool pre_backup_active(const PreBackupConfig& config) { return config.enabled && any_step_has_command(config.steps); }

HookRunResult run_pre_backup_hooks(const Profile& profile, std::optional<int64_t> run_id,
                                   const HookRunOptions& options) {
    if (!pre_backup_active(profile.pre_backup)) {
        return skipped_hook_result("pre-backup hooks disabled or not configured");
    }
    auto staging = ensure_staging_dir(profile.id);
    // Unlike on the post-backup side, a directory that cannot be created ends the call here: no
    // step starts, and fail_on_error is not consulted.
    if (!staging) {
        return HookRunResult{{},
                             fmt::format("could not create staging directory {}: {}",
                                         path_text(profile_staging_dir(profile.id)),
                                         os_error_text(staging.error().value())),
                             false};
    }
    const PreBackupConfig& config = profile.pre_backup;
    return run_hook_steps(config.steps, kPreBackupLabel, pre_backup_env(profile, run_id, *staging),
                          config.timeout_secs, config.fail_on_error, options);
}

HookEnv pre_backup_env(const Profile& profile, std::optional<int64_t> run_id, const fs::path& staging_path) {
    HookEnv env = process_env_map();
    env["KORVANE_PROFILE_ID"] = std::to_string(profile.id);
    env["KORVANE_PROFILE_NAME"] = profile.name;
    // Set even without a run: the map starts from the process environment, and an inherited
    // KORVANE_RUN_ID would otherwise reach the steps.
    env["KORVANE_RUN_ID"] = run_id ? std::to_string(*run_id) : std::string();
    env["KORVANE_PROFILE_DIR"] = path_text(profile_dir(profile.id));
    env["KORVANE_STAGING_DIR"] = path_text(staging_path);
    return env;
}

tl::expected<fs::path, std::error_code> ensure_staging_dir(int64_t profile_id) {
    fs::path staging = profile_staging_dir(profile_id);
    std::error_code error;
    fs::create_directories(staging, error);
    // The error code decides, not the return value: create_directories also returns false when the
    // directory already exists.
    if (error) return tl::unexpected(error);
    return staging;
}

std::optional<std::string> staging_path_for_backup(const Profile& profile) {
    if (!pre_backup_active(profile.pre_backup) || !profile.pre_backup.include_staging_in_backup) return std::nullopt;
    return path_text(profile_staging_dir(profile.id));
}

std::vector<std::string> backup_paths_with_staging(const Profile& profile) {
    std::vector<std::string> paths = profile.paths;
    if (auto staging = staging_path_for_backup(profile)) {
        // Compared as text, so the same directory written with a trailing slash counts as another
        // path.
        if (std::find(paths.begin(), paths.end(), *staging) == paths.end()) paths.push_back(std::move(*staging));
    }
    return paths;
}

void reset_staging_dir(int64_t profile_id) {
    const fs::path staging = profile_staging_dir(profile_id);
    std::error_code error;
    if (!fs::exists(staging, error)) return;
    auto warn = [&](std::string_view message, const std::error_code& cause) {
        log::warn(kTarget, message,
                  {{"profile_id", std::to_string(profile_id)},
                   {"path", path_text(staging)},
                   {"err", os_error_text(cause.value())}});
    };
    fs::remove_all(staging, error);
    if (error) {
        warn("could not remove staging directory", error);
        // Part of the old tree may be left, and creating the directory again would not make it
        // empty.
        return;
    }
    if (auto created = ensure_staging_dir(profile_id); !created) {
        warn("could not recreate empty staging directory", created.error());
    }
}

}  // namespace korvane
