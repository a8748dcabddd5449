/*
 * Takes one backup from the stored profile to its finished run row, and tells which backups are in
 * progress. run_backup_job goes through lock, preflight checks, pre-backup steps, client and
 * post-backup steps in that order; the verdict travels as a RunEnd, which finish writes to the
 * store and outcome_of hands to the caller. The row is finished before the post-backup steps run
 * and written again only if they change the verdict. A failed, skipped or cancelled backup is a
 * normal outcome, while the error side of the result reports trouble with the profile, the lock or
 * the store.
 */
#include "core/backup_job.h"

#include <algorithm>
#include <filesystem>

#include "core/backup_client.h"
#include "core/backup_hooks.h"
#include "core/backup_lock.h"
#include "core/paths.h"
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

// The verdict on a run while later phases may still change it. `message` is none for a success;
// `snapshot` is set only if the client succeeded, and stays when a stop then cancels the run
// during the post-backup steps.
struct RunEnd {
    RunStatus status;
    std::optional<std::string> message;
    uint64_t bytes = 0;
    std::optional<std::string> snapshot;
};

// The defaults suit a run stopped before its client started; the post-backup phase passes on the
// bytes and snapshot of a finished upload.
RunEnd cancelled_end(uint64_t bytes = 0, std::optional<std::string> snapshot = std::nullopt) {
    return {RunStatus::cancelled, std::string(kBackupCancelledMessage), bytes, std::move(snapshot)};
}

// Exit code 0 is not enough for a success: output that is_cancelled_outcome recognises as a cancel
// still makes the run cancelled.
RunEnd judge(const BackupClientRun& run) {
    // A client that timed out ends here too, and with no output in its record it counts 0 bytes.
    if (run.error) return {RunStatus::failed, run.error->display(), 0, std::nullopt};
    const ClientOutput& output = run.output;
    const bool cancelled = run.cancelled || is_cancelled_outcome(output, run.exit_code);
    if (run.exit_code == 0 && !cancelled) {
        return {RunStatus::success, std::nullopt, output.uploaded_bytes(), output.snapshot_time()};
    }
    if (cancelled) return cancelled_end(output.uploaded_bytes());
    std::optional<std::string> message =
        output.empty() ? summarize_stderr("exit code " + std::to_string(run.exit_code)) : output.summary();
    // The summary leaves some failures without words (a group locked by another client): a
    // failed run still says why, in the client's own words, or at least how it ended.
    if (!message || message->empty()) message = output.first_error_line();
    // Last resort: with exit code 255, an empty summary and no error line, the message is "exit
    // code 255".
    if (!message || message->empty()) message = "exit code " + std::to_string(run.exit_code);
    return {RunStatus::failed, std::move(message), output.uploaded_bytes(), std::nullopt};
}

// The closing false sets these runs apart from those of record_skipped_run, which passes true. A
// run refused by the preflight checks thus has the status skipped but keeps false.
BackupJobOutcome outcome_of(int64_t run_id, RunEnd end) {
    return {run_id, end.status, std::move(end.message), end.bytes, std::move(end.snapshot), false};
}

// Can run twice for one run: after the client, and again when the post-backup steps change the
// end.
Result<RunRecord> finish(Store& store, int64_t run_id, const RunEnd& end) {
    return store.finish_run(run_id, end.status, end.message, end.bytes, end.snapshot);
}

// A run that ends before it starts (refused by the preflight checks, or cancelled during
// them) is recorded as started and finished at once.
Result<BackupJobOutcome> record_ended_run(Store& store, int64_t profile_id, RunEnd end) {
    // Opened with its final status, so that a process dying before the next call leaves no row
    // that looks like a running backup.
    auto started = store.start_run(profile_id, end.status);
    if (!started) return fail(started.error());
    if (auto finished = finish(store, started->id, end); !finished) return fail(finished.error());
    return outcome_of(started->id, std::move(end));
}

// The post-backup steps of a finished run, and what they make of its end: a failure under
// fail-on-error fails it, a cancel cancels it, unless it had already failed.
Result<void> run_post_backup_phase(Store& store, const Profile& profile, int64_t run_id, RunEnd& end,
                                   const HookRunOptions& hooks) {
    if (!post_backup_should_run(profile.post_backup, end.status)) return {};
    // A copy of the client phase's verdict, so the steps are told that one even if their own
    // failure changes the final status.
    PostBackupRunInfo info{end.snapshot, end.message, end.bytes, end.status};
    const HookRunResult post = run_post_backup_hooks(profile, run_id, info, hooks);
    // The first failure keeps its message, and the row already holds it.
    if (end.status == RunStatus::failed) return {};
    // Tested before post.ok, because a stopped list is not ok either and would be recorded as a
    // hook failure.
    if (hooks.stop.stop_requested()) {
        if (end.status == RunStatus::cancelled) return {};
        end = cancelled_end(end.bytes, end.snapshot);
    } else if (!post.ok && profile.post_backup.fail_on_error) {
        const std::string hook_message = post.message.value_or("post-backup hooks failed");
        end.status = RunStatus::failed;
        // Only a cancelled end has a message at this point. It then becomes failed, with the
        // cancel text, "; " and the hook's text joined; a success takes over the hook's text
        // alone.
        end.message = end.message && !end.message->empty() ? *end.message + "; " + hook_message : hook_message;
    } else {
        return {};
    }
    if (auto finished = finish(store, run_id, end); !finished) return fail(finished.error());
    return {};
}

}  // namespace

Result<BackupJobOutcome> run_backup_job(Store& store, int64_t profile_id, bool scheduled,
                                        const BackupJobOptions& options) {
    // Comes before anything is recorded, so a profile that cannot be loaded gives an error and no
    // run row.
    auto loaded = load_profile_with_token(store, profile_id);
    if (!loaded) return fail(loaded.error());
    const Profile& profile = *loaded;

    // The lock makes the in-progress test and the start one step, so two runs can never both
    // pass it; it is held until the run is finished.
    if (is_backup_running(profile_id)) return record_skipped_run(store, profile_id, std::string(kAlreadyRunningMessage));
    // There are three results: an error, an empty optional when the lock is held elsewhere, or the
    // lock. Only the empty one is recorded as a skipped run.
    auto lock = BackupLock::try_acquire(profile_id);
    if (!lock) return fail(lock.error());
    if (!lock->has_value()) return record_skipped_run(store, profile_id, std::string(kAlreadyRunningMessage));
    // Needs the lock: only then can an open row be taken for the remains of a dead run and not for
    // a live one. It must also precede start_run, because it looks at the latest row alone.
    auto closed = close_interrupted_run(store, profile_id, std::string(kInterruptedRunMessage));
    if (!closed) return fail(closed.error());
    if (*closed) {
        log::info(kJobTarget, "closed a run left open by an interrupted backup",
                  {{"profile_id", std::to_string(profile_id)}, {"run_id", std::to_string(**closed)}});
    }

    const PreflightReport report = run_preflight_checks(profile, scheduled, options.stop);
    // Asked before the report is read, so that checks cut short by a stop are recorded as
    // cancelled and not as skipped.
    if (options.stop.stop_requested()) return record_ended_run(store, profile_id, cancelled_end());
    if (!report.ok) {
        return record_ended_run(store, profile_id, {RunStatus::skipped, preflight_failure_summary(report), 0, std::nullopt});
    }

    // From here on a row is open, and each way out has to finish it. If that write fails, the row
    // stays open until the profile's next job closes it.
    auto started = store.start_run(profile_id, RunStatus::running);
    if (!started) return fail(started.error());
    const int64_t run_id = started->id;
    log::info(kJobTarget, "backup started (backup_job)",
              {{"profile_id", std::to_string(profile_id)},
               {"run_id", std::to_string(run_id)},
               {"backup_id", profile.backup_id}});

    HookRunOptions hooks = options.hooks;
    // Replaces any token that came with the hook options, so that one stop request governs every
    // phase.
    hooks.stop = options.stop;
    const HookRunResult pre = run_pre_backup_hooks(profile, run_id, hooks);
    // The stop is tested as well because it can arrive after the last step has succeeded. It also
    // takes precedence over a hook failure in the recorded end.
    if (!pre.ok || options.stop.stop_requested()) {
        RunEnd end = options.stop.stop_requested()
                         ? cancelled_end()
                         : RunEnd{RunStatus::failed, pre.message.value_or("pre-backup hooks failed"), 0, std::nullopt};
        if (auto finished = finish(store, run_id, end); !finished) return fail(finished.error());
        reset_staging_dir(profile_id);
        return outcome_of(run_id, std::move(end));
    }

    BackupClientOptions client;
    client.on_progress = options.on_progress;
    client.stop = options.stop;
    // The path list is made only now, after the pre-backup steps, which may have changed what is
    // staged.
    RunEnd end = judge(run_backup_client(profile, backup_paths_with_staging(profile), client));
    // Written before the post-backup steps, so that a process dying during them leaves a finished
    // row with the client's verdict.
    if (auto finished = finish(store, run_id, end); !finished) return fail(finished.error());
    // Goes by the client's verdict, so a post-backup step that fails later does not keep the retry
    // pending. Failing to clear it does not fail a backup that is already done.
    if (end.status == RunStatus::success) (void)store.clear_pending_retry(profile_id);

    // Changes `end` in place, so the returned outcome matches the row.
    if (auto post = run_post_backup_phase(store, profile, run_id, end, hooks); !post) return fail(post.error());
    // Comes after the post-backup steps, so the staging directory is left alone until they have
    // ended.
    reset_staging_dir(profile_id);
    return outcome_of(run_id, std::move(end));
}

// Returns the id of the row it closed, or none when there was nothing to close. The caller must
// hold the profile's lock, otherwise a live run would be marked failed. Open rows older than the
// latest one are not touched.
Result<std::optional<int64_t>> close_interrupted_run(Store& store, int64_t profile_id, const std::string& message) {
    auto latest = store.latest_run(profile_id);
    if (!latest) return fail(latest.error());
    const auto& run = *latest;
    if (!run || (run->status != RunStatus::pending && run->status != RunStatus::running)) {
        return std::optional<int64_t>{};
    }
    auto finished = store.finish_run(run->id, RunStatus::failed, message, 0, std::nullopt);
    if (!finished) return fail(finished.error());
    return std::optional<int64_t>(run->id);
}

// The registry knows the backups of this process and the lock also shows those of others, so
// either one is enough. Run rows are not consulted, since a dead process can leave one open.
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

// A number is tried as an id first and as a name second: "12" means profile 12 if there is one,
// otherwise a profile called "12".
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

// Lists the profiles whose latest run is open and whose backup is really in progress. One failing
// read fails the whole list, so a caller never gets a partial one.
Result<std::vector<RunningBackupEntry>> profiles_with_latest_run(Store& store) {
    auto profiles = store.list_profile_names();
    if (!profiles) return fail(profiles.error());
    std::vector<RunningBackupEntry> running;
    for (const ProfileName& profile : *profiles) {
        auto latest = store.latest_run(profile.id);
        if (!latest) return fail(latest.error());
        const auto& run = *latest;
        // The row is tested first, so that the registry and lock are asked only for profiles with
        // an open run.
        if (!run || run->finished_at || (run->status != RunStatus::pending && run->status != RunStatus::running)) {
            continue;
        }
        // A row that a dead process left open is no running backup.
        auto in_progress = is_backup_in_progress(store, profile.id);
        if (!in_progress) return fail(in_progress.error());
        if (*in_progress) running.push_back({profile.name, profile.id, run->id, run->started_at});
    }
    // Names compare byte by byte, so "Zebra" comes before "apple"; profiles with equal names keep
    // the store's order.
    std::stable_sort(running.begin(), running.end(),
                     [](const auto& a, const auto& b) { return a.profile_name < b.profile_name; });
    return running;
}

// Builds the repository string as the client's command line does and likewise refuses a repository
// without a login. Both errors come before the file is written, though the directory may have been
// created by then.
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
// Each key is tied to its member, so this order is free. The braced list in
// profiles_with_latest_run is not: it must follow the order of the struct's members.
const Fields<RunningBackupEntry>& Record<RunningBackupEntry>::fields() {
    static const auto f = Fields<RunningBackupEntry>("RunningBackupEntry")
                              .required("profile_id", &RunningBackupEntry::profile_id)
                              .required("profile_name", &RunningBackupEntry::profile_name)
                              .required("run_id", &RunningBackupEntry::run_id)
                              .required("started_at", &RunningBackupEntry::started_at);
    return f;
}
}  // namespace korvane::json
