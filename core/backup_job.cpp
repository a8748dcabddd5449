#include "core/backup_job.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

#include "core/backup_hooks.h"
#include "core/backup_lock.h"
#include "core/encryption.h"
#include "core/paths.h"
#include "core/pbs.h"
#include "core/pbs_output.h"
#include "core/pbs_repository.h"
#include "core/post_backup.h"
#include "core/pre_backup.h"
#include "core/preflight.h"
#include "core/running_backups.h"
#include "core/secrets.h"
#include "core/support/files.h"
#include "core/support/json.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {

namespace {

constexpr std::string_view kJobTarget = "korvane_core::backup_job";
constexpr std::string_view kPbsTarget = "korvane_core::pbs";
constexpr std::chrono::hours kBackupClientTimeout{24};

std::atomic<int64_t> backup_client_timeout_ms{std::chrono::milliseconds(kBackupClientTimeout).count()};

// What the client phase ended with: an error before or around the client, or its output.
struct ClientRun {
    std::optional<CoreError> error;
    std::string stderr_text;
    uint64_t bytes = 0;
    int exit_code = 0;
    bool cancelled = false;  // a cancel request of this process ended the client
};

ClientRun client_error(CoreError error) {
    ClientRun run;
    run.error = std::move(error);
    return run;
}

Result<ProcessOptions> build_backup_command(const Profile& profile, const std::vector<std::string>& paths,
                                            std::string& secret) {
    auto credentials = parse_repository(profile.repository);
    if (!credentials) return fail(CoreError::pbs_command(fmt_repository_parse_error(credentials.error())));
    auto login = auth_id(*credentials);
    if (!login) return fail(CoreError::pbs_command("missing API token"));

    const std::string repository = pbs_repository_string(*credentials, *login);
    secret = api_token_secret(*credentials);

    ProcessOptions command;
    command.argv = {pbs_client_program().string(), "backup", "--repository=" + repository,
                    "--backup-id=" + profile.backup_id};
    if (profile.namespace_ && !profile.namespace_->empty()) command.argv.push_back("--ns=" + *profile.namespace_);
    for (size_t i = 0; i < paths.size(); ++i) command.argv.push_back(archive_spec(paths[i], i));
    for (const std::string& pattern : profile.excludes) command.argv.push_back("--exclude=" + pattern);
    if (auto rate = profile.conditions.bandwidth_limit_kib_s; rate && *rate != 0) {
        command.argv.push_back("--rate=" + std::to_string(*rate) + "KiB/s");
    }
    apply_pbs_env(command, *credentials, repository, secret, profile.server_fingerprint);
    if (auto keyed = apply_encryption_args(command, profile.encryption_key_id, KeyUse::backup); !keyed) {
        return fail(keyed.error());
    }
    command.stdin_mode = StdinMode::Inherit;
    command.new_process_group = true;
    command.keep_output = false;
    command.deadline = std::chrono::milliseconds(backup_client_timeout_ms.load());
    command.on_deadline = OnDeadline::Abandon;
    return command;
}

ClientRun run_client(const Profile& profile, const std::vector<std::string>& paths) {
    if (!probe_pbs_client()) return client_error(CoreError::pbs_client_missing());
    std::string secret;
    auto command = build_backup_command(profile, paths, secret);
    if (!command) return client_error(command.error());

    // Standard error is kept line by line until a line is not valid UTF-8; both streams are
    // drained to their ends regardless, so the client can never stall on a full pipe.
    std::string stderr_text;
    bool collecting = true;
    command->on_stderr_line = [&](std::string_view line) {
        if (collecting && !is_valid_utf8(line)) collecting = false;
        if (collecting) {
            stderr_text.append(line);
            stderr_text.push_back('\n');
        }
    };
    command->on_stdout_line = [](std::string_view) {};

    log::debug(kPbsTarget, "starting proxmox-backup-client backup", {{"profile_id", std::to_string(profile.id)}});
    auto spawned = spawn_process(*command);
    if (!spawned) return client_error(CoreError::io(spawned.error().message));
    std::shared_ptr<Child> child(std::move(*spawned));
    register_running_backup(profile.id, child);

    ProcessResult result = child->wait();
    std::optional<TakenBackup> taken = take_running_backup(profile.id);

    ClientRun run;
    run.stderr_text = redact_secret(stderr_text, secret);
    if (!taken) {
        run.stderr_text = "Backup cancelled by user.\n";
        run.exit_code = 130;
        return run;
    }
    if (result.timed_out) return client_error(CoreError::pbs_command("backup timed out"));
    run.exit_code = result.exit_code;
    run.cancelled = taken->cancelled && result.exit_code != 0;
    if (result.exit_code != 0 && !run.cancelled && !is_cancelled_outcome(run.stderr_text, run.exit_code)) {
        log::warn(kPbsTarget, "pbs backup failed",
                  {{"profile_id", std::to_string(profile.id)},
                   {"exit_code", std::to_string(run.exit_code)},
                   {"stderr", run.stderr_text}});
    }
    run.bytes = parse_uploaded_bytes(run.stderr_text);
    return run;
}

struct RunEnd {
    RunStatus status;
    std::optional<std::string> message;
    uint64_t bytes = 0;
    std::optional<std::string> snapshot;
};

RunEnd judge(const ClientRun& run, const Profile& profile) {
    if (run.error) return {RunStatus::failed, run.error->display(), 0, std::nullopt};
    const bool cancelled = run.cancelled || is_cancelled_outcome(run.stderr_text, run.exit_code);
    if (run.exit_code == 0 && !cancelled) {
        return {RunStatus::success, std::nullopt, run.bytes, extract_snapshot_time(run.stderr_text, profile.backup_id)};
    }
    if (cancelled) return {RunStatus::cancelled, std::string("Backup cancelled"), run.bytes, std::nullopt};
    const std::string source =
        run.stderr_text.empty() ? "exit code " + std::to_string(run.exit_code) : run.stderr_text;
    return {RunStatus::failed, summarize_stderr(source), run.bytes, std::nullopt};
}

BackupJobOutcome outcome_of(int64_t run_id, RunEnd end) {
    return {run_id, end.status, std::move(end.message), end.bytes, std::move(end.snapshot), false};
}

Result<RunRecord> finish(Store& store, int64_t run_id, const RunEnd& end) {
    auto finished = store.finish_run(run_id, end.status, end.message, end.bytes, end.snapshot);
    if (!finished) return fail(finished.error());
    return *finished;
}

}  // namespace

namespace detail {
void set_backup_client_timeout(std::chrono::milliseconds timeout) { backup_client_timeout_ms = timeout.count(); }
}  // namespace detail

Result<BackupJobOutcome> run_backup_job(int64_t profile_id, bool scheduled, const BackupJobOptions& options) {
    auto opened = Store::open();
    if (!opened) return fail(opened.error());
    Store& store = *opened;

    auto loaded = load_profile_with_token(store, profile_id);
    if (!loaded) return fail(loaded.error());
    const Profile& profile = *loaded;

    // The lock makes the in-progress test and the start one step, so two runs can never both
    // pass it; it is held until the run is finished.
    if (is_backup_running(profile_id)) return record_skipped_run(store, profile_id, std::string(kAlreadyRunningMessage));
    auto lock = BackupLock::try_acquire(profile_id);
    if (!lock) return fail(lock.error());
    if (!lock->has_value()) return record_skipped_run(store, profile_id, std::string(kAlreadyRunningMessage));

    PreflightReport report = run_preflight_checks(profile, scheduled);
    if (!report.ok) {
        RunEnd end{RunStatus::skipped, preflight_failure_summary(report), 0, std::nullopt};
        auto started = store.start_run(profile_id, RunStatus::skipped);
        if (!started) return fail(started.error());
        if (auto finished = finish(store, started->id, end); !finished) return fail(finished.error());
        return outcome_of(started->id, std::move(end));
    }

    auto started = store.start_run(profile_id, RunStatus::running);
    if (!started) return fail(started.error());
    const int64_t run_id = started->id;
    log::info(kJobTarget, "backup started (backup_job)",
              {{"profile_id", std::to_string(profile_id)},
               {"run_id", std::to_string(run_id)},
               {"backup_id", profile.backup_id}});

    HookRunResult pre = run_pre_backup_hooks(profile, run_id, options.hooks);
    if (!pre.ok) {
        RunEnd end{RunStatus::failed, pre.message.value_or("pre-backup hooks failed"), 0, std::nullopt};
        if (auto finished = finish(store, run_id, end); !finished) return fail(finished.error());
        reset_staging_dir(profile_id);
        return outcome_of(run_id, std::move(end));
    }

    RunEnd end = judge(run_client(profile, backup_paths_with_staging(profile)), profile);
    if (auto finished = finish(store, run_id, end); !finished) return fail(finished.error());
    if (end.status == RunStatus::success) (void)store.clear_pending_retry(profile_id);

    HookRunResult post = skipped_hook_result("post-backup hooks disabled or not applicable for this run");
    if (post_backup_should_run(profile.post_backup, end.status)) {
        const std::filesystem::path staging = profile_staging_dir(profile_id);
        (void)ensure_staging_dir(profile_id);  // the hooks report a staging directory they lack
        PostBackupRunInfo info{end.snapshot, end.message, end.bytes, end.status};
        post = run_hook_steps(profile.post_backup.steps, "post-backup",
                              post_backup_env(profile, run_id, staging, info), profile.post_backup.timeout_secs,
                              profile.post_backup.fail_on_error, options.hooks);
    }
    if (!post.ok && profile.post_backup.fail_on_error) {
        const std::string hook_message = post.message.value_or("post-backup hooks failed");
        const std::string combined =
            end.message && !end.message->empty() ? *end.message + "; " + hook_message : hook_message;
        if (end.status != RunStatus::failed) {
            end.status = RunStatus::failed;
            end.message = combined;
            if (auto finished = finish(store, run_id, end); !finished) return fail(finished.error());
        }
    }

    reset_staging_dir(profile_id);
    return outcome_of(run_id, std::move(end));
}

Result<bool> is_backup_in_progress(Store&, int64_t profile_id) {
    if (is_backup_running(profile_id)) return true;
    return BackupLock::is_held(profile_id);
}

Result<BackupJobOutcome> record_skipped_run(Store& store, int64_t profile_id, const std::string& message) {
    auto started = store.start_run(profile_id, RunStatus::skipped);
    if (!started) return fail(started.error());
    auto finished = store.finish_run(started->id, RunStatus::skipped, message, 0, std::nullopt);
    if (!finished) return fail(finished.error());
    return BackupJobOutcome{started->id, RunStatus::skipped, message, 0, std::nullopt, true};
}

Result<Profile> load_profile_with_token(Store& store, int64_t profile_id) {
    auto profile = store.get_profile(profile_id);
    if (!profile) return fail(profile.error());
    return attach_api_token(std::move(*profile));
}

Result<int64_t> resolve_profile_id(Store& store, std::string_view text) {
    if (auto id = parse_i64(text)) {
        // A row that exists but does not read is the store's error, never "not found".
        auto profile = store.get_profile(*id);
        if (profile) return *id;
        if (profile.error().kind() != ErrorKind::ProfileNotFound) return fail(profile.error());
    }
    auto found = store.find_profile_id_by_name(text);
    if (!found) return fail(found.error());
    if (!*found) return fail(CoreError::pbs_command("profile not found: " + std::string(text)));
    return **found;
}

Result<std::vector<RunningBackupEntry>> profiles_with_latest_run(Store& store) {
    auto profiles = store.list_profile_names();
    if (!profiles) return fail(profiles.error());
    std::vector<RunningBackupEntry> running;
    for (const ProfileName& profile : *profiles) {
        auto latest = store.latest_run(profile.id);
        if (!latest) return fail(latest.error());
        const auto& run = *latest;
        if (!run || run->finished_at || (run->status != RunStatus::pending && run->status != RunStatus::running)) {
            continue;
        }
        // A row that a dead process left open is no running backup.
        auto in_progress = is_backup_in_progress(store, profile.id);
        if (!in_progress) return fail(in_progress.error());
        if (*in_progress) running.push_back({profile.name, profile.id, run->id, run->started_at});
    }
    std::stable_sort(running.begin(), running.end(),
                     [](const auto& a, const auto& b) { return a.profile_name < b.profile_name; });
    return running;
}

Result<void> write_pbs_client_settings(const Profile& profile) {
    const std::filesystem::path dir = profile_dir(profile.id);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail(io_error(error));

    auto credentials = parse_repository(profile.repository);
    if (!credentials) return fail(CoreError::pbs_command(fmt_repository_parse_error(credentials.error())));
    auto login = auth_id(*credentials);
    if (!login) return fail(CoreError::pbs_command("missing API token"));

    json::Value settings = json::Value::object();
    settings["backup-id"] = profile.backup_id;
    if (profile.namespace_) settings["namespace"] = *profile.namespace_;
    settings["repository"] = pbs_repository_string(*credentials, *login);
    return replace_file(dir / "backup-client.json", json::dump_pretty(settings));
}

}  // namespace korvane

namespace korvane::json {
const Fields<RunningBackupEntry>& Record<RunningBackupEntry>::fields() {
    static const auto f = Fields<RunningBackupEntry>("RunningBackupEntry")
                              .required("profile_id", &RunningBackupEntry::profile_id)
                              .required("profile_name", &RunningBackupEntry::profile_name)
                              .required("run_id", &RunningBackupEntry::run_id)
                              .required("started_at", &RunningBackupEntry::started_at);
    return f;
}
}  // namespace korvane::json
