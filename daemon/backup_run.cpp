/*
 * Takes a backup from the request to its recorded end. A start passes a series of gates, each of
 * which can refuse it: the pause setting, the busy mark, the execution context, the preflight
 * checks, the backup group and the lock. Whatever it has reserved by then must be handed back on
 * an early return. Past the gates a StartedBackup owns what the run needs and moves into a
 * detached thread, which runs the hooks and the client and passes their outcome to the finish.
 */
#include "daemon/backup_run.h"

#include <system_error>
#include <thread>
#include <utility>

#include "core/backup_job.h"
#include "core/pbs_output.h"
#include "core/pbs_repository.h"
#include "core/post_backup.h"
#include "core/pre_backup.h"
#include "core/preflight.h"
#include "core/support/log.h"
#include "core/support/text.h"
#include "core/support/time.h"
#include "daemon/settings_methods.h"
#include "translations/translations.h"

namespace korvane::daemon {

namespace {

constexpr std::string_view kTarget = "korvane_daemon::service";

std::string id_text(int64_t id) { return std::to_string(id); }

// To be called only by the start or run that set the mark; otherwise a backup still running would
// look idle.
void unmark_profile(DaemonService& service, int64_t profile_id) {
    service.busy_profiles.with([&](std::set<int64_t>& busy) { busy.erase(profile_id); });
}

void release_group(DaemonService& service, const std::string& key) {
    service.busy_groups.with([&](std::map<std::string, int64_t>& groups) { groups.erase(key); });
}

// A run recorded as started and skipped at once, under one hold of the store.
Result<int64_t> record_skipped(DaemonService& service, int64_t profile_id, const std::string& message) {
    return service.with_db([&](Store& store) -> Result<int64_t> {
        auto started = store.start_run(profile_id, RunStatus::skipped);
        if (!started) return fail(started.error());
        auto finished = store.finish_run(started->id, RunStatus::skipped, message, 0, std::nullopt);
        if (!finished) return fail(finished.error());
        return started->id;
    });
}

// A `run_id` of 0 stands for a refusal that wrote no run row, as in already_running.
StartBackupResult skipped_result(int64_t run_id, std::string message, bool retryable, bool already_running) {
    StartBackupResult result;
    result.run_id = run_id;
    result.skipped = true;
    result.retryable = retryable;
    result.message = std::move(message);
    result.already_running = already_running;
    return result;
}

// The refusal of a start that met another backup of the profile.
StartBackupResult already_running(DaemonService& service, int64_t profile_id) {
    if (auto refusal = ensure_not_running(service, profile_id)) return *refusal;
    // The other start has already given its mark up again; it was running a moment ago.
    return skipped_result(0, tr("A backup for this profile is already running. Use Stop to cancel it first."), false,
                          true);
}

// Nobody waits for the detached thread; the shared pointer inside the backup keeps the service
// alive until finish_backup_run has returned.
void start_backup_thread(StartedBackup backup) {
    auto task = [](StartedBackup started) {
        const BackupClientRun outcome = run_backup_task(started);
        finish_backup_run(std::move(started), outcome);
    };
    // The backup is moved into the thread only once the thread exists.
    auto shared = std::make_shared<StartedBackup>(std::move(backup));
    try {
        std::thread([task, shared] { task(std::move(*shared)); }).detach();
    } catch (const std::system_error& error) {
        // No thread could be made, so the run ends here on the caller's thread, recorded as failed
        // and with its marks and lock given back. `shared` still holds the whole backup, since the
        // lambda never ran.
        BackupClientRun outcome;
        outcome.error = CoreError::io(error.what());
        finish_backup_run(std::move(*shared), outcome);
    }
}

// Called for every progress line of the client: the text is copied into the one kept.
void show_progress(const StartedBackup& backup, std::string_view text) {
    backup.service->progress_messages.with(
        [&](std::map<int64_t, std::string>& texts) { texts[backup.profile.id].assign(text); });
    // finish_backup_run takes the notification out through the same guard, so it is never updated
    // while being taken. When there is none, only the kept text changes.
    backup.progress->with([&](std::optional<ProgressNotification>& notification) {
        if (notification) update_progress_notification(*notification, text);
    });
}

// What is stored for the run and announced. classify fills `snapshot` for a success only; if
// failing post-backup hooks then turn that success into a failure, bytes and snapshot stay as they
// are.
struct RunResult {
    RunStatus status = RunStatus::failed;
    std::optional<std::string> message;
    uint64_t bytes = 0;
    std::optional<std::string> snapshot;
};

// Decides in a fixed order: a reported error, a cancel that reached the client, a clean exit, a
// cancel seen in the output, and last a failure. The first case that fits wins, so an outcome with
// both an error and the cancel flag is recorded as failed.
RunResult classify(int64_t profile_id, int64_t run_id, const BackupClientRun& outcome) {
    const std::string profile = id_text(profile_id);
    const std::string run = id_text(run_id);
    if (outcome.error) {
        log::error(kTarget, "backup failed",
                   {{"profile_id", profile}, {"run_id", run}, {"error", outcome.error->display()}});
        return {RunStatus::failed, outcome.error->display(), 0, std::nullopt};
    }
    const ClientOutput& output = outcome.output;
    // A cancel that reached the client counts whatever the client printed, unless it still
    // finished its backup.
    if (outcome.cancelled) {
        log::info(kTarget, "backup cancelled", {{"profile_id", profile}, {"run_id", run}});
        return {RunStatus::cancelled, tr("Backup cancelled"), 0, std::nullopt};
    }
    // Exit code 0 alone does not make a success, as the output may still tell of a cancel. Such a
    // run keeps the bytes uploaded so far, while the one cancelled above is recorded with 0.
    const bool cancelled = is_cancelled_outcome(output, outcome.exit_code);
    if (outcome.exit_code == 0 && !cancelled) {
        const std::optional<std::string> snapshot = output.snapshot_time();
        log::info(kTarget, "backup completed successfully",
                  {{"profile_id", profile},
                   {"run_id", run},
                   {"bytes", std::to_string(output.uploaded_bytes())},
                   {"snapshot_id", snapshot.value_or("")}});
        return {RunStatus::success, std::nullopt, output.uploaded_bytes(), snapshot};
    }
    if (cancelled) {
        log::info(kTarget, "backup cancelled", {{"profile_id", profile}, {"run_id", run}});
        return {RunStatus::cancelled, tr("Backup cancelled"), output.uploaded_bytes(), std::nullopt};
    }
    // A client that printed nothing still leaves a reason: after exit code 255 the text summarized
    // is "exit code 255".
    std::optional<std::string> message =
        output.empty() ? summarize_stderr("exit code " + std::to_string(outcome.exit_code)) : output.summary();
    if (output.lock_contention()) {
        log::error(kTarget, "backup failed: backup group lock held", {{"profile_id", profile}, {"run_id", run}});
    } else {
        log::error(kTarget, "backup failed", {{"profile_id", profile}, {"run_id", run}, {"message", message.value_or("")}});
    }
    return {RunStatus::failed, std::move(message), output.uploaded_bytes(), std::nullopt};
}

}  // namespace

Result<StartBackupResult> start_scheduled_backup(const std::shared_ptr<DaemonService>& service,
                                                 int64_t profile_id) {
    return start_backup(service, profile_id, /*scheduled=*/true);
}

// A repository that does not parse is used as it stands, only trimmed. An unset namespace and a
// blank one give the same key: such a repository `r` with backup id `pc` yields "r||pc".
std::string backup_group_key(const Profile& profile) {
    std::string repository = profile.repository;
    if (auto credentials = parse_repository(repository)) {
        repository = serialize_credentials(without_token_secret(*credentials));
    }
    return std::string(trim(repository)) + "|" + std::string(trim(profile.namespace_.value_or(""))) + "|" +
           std::string(trim(profile.backup_id));
}

// Reserves in the order busy mark, group, lock, and only then opens the run row. Each return after
// a reservation has to undo it; the lock alone needs no call, as it goes with its local variable.
// A `skipped` result is a refusal, while an error means that the start itself or its record
// failed.
Result<StartBackupResult> start_backup(const std::shared_ptr<DaemonService>& shared, int64_t profile_id,
                                       bool scheduled) {
    DaemonService& service = *shared;
    // Taken first: a reset that lets go of the store from here on overtakes this backup.
    std::stop_token reset_stop = service.reset_stop_token();

    // Tested before anything is marked, so these returns have nothing to give back.
    if (backups_paused()) {
        std::string message = tr("All scheduled backups are paused in settings");
        auto run_id = record_skipped(service, profile_id, message);
        if (!run_id) return fail(run_id.error());
        if (auto profile = load_profile_normalized(service, profile_id)) {
            notify_backup_result(profile->name, RunStatus::skipped, message);
        }
        return skipped_result(*run_id, std::move(message), false, false);
    }

    // This check supplies the answer, but the insert below decides. Two starts may both get past
    // here; `second` is true only for the one that put the id into the set, and the other is
    // turned away.
    if (auto refusal = ensure_not_running(service, profile_id)) return *refusal;
    const bool marked =
        service.busy_profiles.with([&](std::set<int64_t>& busy) { return busy.insert(profile_id).second; });
    if (!marked) return already_running(service, profile_id);

    auto stored = get_profile_locked(service, profile_id);
    if (!stored) {
        unmark_profile(service, profile_id);
        return fail(stored.error());
    }

    if (stored->conditions.execution_context == ExecutionContext::host_cli) {
        unmark_profile(service, profile_id);
        std::string message = tr(
            "This profile runs on the host via korvane-cli (systemd/cron). Start it with: korvane-cli backup <name>");
        auto run_id = record_skipped(service, profile_id, message);
        if (!run_id) return fail(run_id.error());
        if (scheduled) (void)service.with_db([&](Store& store) { return store.clear_pending_retry(profile_id); });
        return skipped_result(*run_id, std::move(message), false, false);
    }

    // The token comes from the secret store, never under the store's lock.
    auto loaded = attach_api_token(*stored);
    if (!loaded) {
        unmark_profile(service, profile_id);
        return fail(loaded.error());
    }
    Profile& profile = *loaded;

    const PreflightReport report = run_preflight_checks(profile, scheduled);
    if (!report.ok) {
        // Given back before the store is written, so that the error return below needs no undo of
        // its own.
        unmark_profile(service, profile_id);
        std::string message = preflight_failure_summary(report);
        const bool retryable = has_retryable_failure(report);
        auto run_id = record_skipped(service, profile_id, message);
        if (!run_id) return fail(run_id.error());
        log::info(kTarget, "backup skipped by preflight",
                  {{"profile_id", id_text(profile_id)},
                   {"run_id", id_text(*run_id)},
                   {"message", message},
                   {"retryable", retryable ? "true" : "false"}});
        // A retryable failure stores a deadline counted from now; any other drops a retry left
        // from before, so that it does not come due.
        service.with_db([&](Store& store) {
            return retryable ? store.upsert_pending_retry(profile_id, retry_deadline(now()), message)
                             : store.clear_pending_retry(profile_id);
        });
        // Read again because the profile may have changed while the checks ran: it is announced by
        // its present name, or not at all if it is gone.
        if (auto again = get_profile_locked(service, profile_id)) {
            notify_backup_result(again->name, RunStatus::skipped, message);
        }
        return skipped_result(*run_id, std::move(message), retryable, false);
    }

    // Built from `stored`, which for this reason was not moved into attach_api_token above.
    const std::string group = backup_group_key(*stored);
    // The refusal is recorded with the groups locked, so that its holder cannot finish and a
    // second start slip in meanwhile.
    auto group_refusal = service.busy_groups.with(
        [&](std::map<std::string, int64_t>& groups) -> std::optional<Result<StartBackupResult>> {
            // emplace adds nothing when the key is present, so an entry keeps its first holder. An
            // empty result means that the group now belongs to this profile.
            if (groups.emplace(group, profile_id).second) return std::nullopt;
            // The busy set and the store are locked here inside the groups' lock. Code that holds
            // either of them must not ask for the groups, or two threads could wait for each
            // other.
            unmark_profile(service, profile_id);
            std::string message = tr("A backup for this backup target is already running on the server or in Korvane.");
            auto run_id = record_skipped(service, profile_id, message);
            if (!run_id) return fail(run_id.error());
            log::info(kTarget, "backup skipped: backup group busy",
                      {{"profile_id", id_text(profile_id)}, {"run_id", id_text(*run_id)}, {"group_key", group}});
            notify_backup_result(profile.name, RunStatus::skipped, message);
            return skipped_result(*run_id, std::move(message), false, true);
        });
    if (group_refusal) return std::move(*group_refusal);

    // The lock shuts out the command line's backups of the profile until the run is finished.
    auto lock = BackupLock::try_acquire(profile_id);
    // There are two layers: an outer error means that the lock could not be tried, an empty value
    // that someone else holds it. Both hand back group and mark, but only the second is answered
    // as a backup already running.
    if (!lock || !lock->has_value()) {
        release_group(service, group);
        unmark_profile(service, profile_id);
        if (!lock) return fail(lock.error());
        return already_running(service, profile_id);
    }

    // With the lock held nobody else works on the profile: a run still open was left by a
    // process that died.
    auto closed = service.with_db([&](Store& store) {
        return close_interrupted_run(store, profile_id, tr("Interrupted (application restarted)"));
    });
    // A failure to reconcile does not stop the start. An empty inner value means that no run was
    // open.
    if (closed && *closed) {
        log::info(kTarget, "reconciled interrupted backup run",
                  {{"profile_id", id_text(profile_id)}, {"run_id", id_text(**closed)}});
    }
    (void)service.with_db([&](Store& store) { return store.clear_pending_retry(profile_id); });
    // Opened only after the reconciling above, which would otherwise take this new row for an
    // interrupted one.
    auto run = service.with_db([&](Store& store) { return store.start_run(profile_id, RunStatus::running); });
    if (!run) {
        release_group(service, group);
        unmark_profile(service, profile_id);
        return fail(run.error());
    }
    const int64_t run_id = run->id;

    const std::string first_text = tr("Running pre-backup hooks…");
    // Set before the thread exists; any later, it could overwrite a newer text that the run has
    // already shown.
    service.set_progress(profile_id, first_text);
    auto progress = std::make_shared<Guarded<std::optional<ProgressNotification>>>(
        begin_progress_notification(tr("Backup «{name}»", {{"name", profile.name}}), first_text));
    log::info(kTarget, "backup started",
              {{"profile_id", id_text(profile_id)}, {"run_id", id_text(run_id)}, {"backup_id", profile.backup_id}});

    // Profile, progress and lock are moved away here and must not be used below. The run may be
    // over before the reply is built, which therefore rests on `run_id` alone.
    start_backup_thread(StartedBackup{shared, std::move(profile), run_id, std::move(progress), std::move(**lock),
                                      std::move(reset_stop)});

    StartBackupResult started;
    started.run_id = run_id;
    started.started = true;
    return started;
}

BackupClientRun run_backup_task(const StartedBackup& backup) {
    const Profile& profile = backup.profile;
    const HookRunResult pre = run_pre_backup_hooks(profile, backup.run_id);
    // Failing hooks end the run before the client starts. Their message travels as the outcome's
    // error, so classify records a failure and the finish cleans up as after any other run.
    if (!pre.ok) {
        BackupClientRun failed_hooks;
        failed_hooks.error = CoreError::pbs_command(pre.message.value_or(tr("Pre-backup hooks failed")));
        return failed_hooks;
    }
    show_progress(backup, tr("Preparing backup…"));
    BackupClientOptions options;
    options.on_progress = [&](std::string_view text) { show_progress(backup, text); };
    // After a reset the backup's profile is gone: no client may upload for it.
    options.stop = backup.reset_stop;
    return run_backup_client(profile, backup_paths_with_staging(profile), options);
}

// Runs on the backup's thread or, if none could be made, on the caller's. The result is stored
// first, the hooks may then change it, and only after that is it announced. The reservations go
// last, so that no second backup of the profile begins while its hooks still run.
void finish_backup_run(StartedBackup backup, const BackupClientRun& outcome) {
    DaemonService& service = *backup.service;
    const int64_t profile_id = backup.profile.id;
    const int64_t run_id = backup.run_id;

    // The name as it is now, not as it was at the start. If the profile has been deleted meanwhile
    // this is empty, and no result is announced.
    const std::optional<std::string> name = [&]() -> std::optional<std::string> {
        auto profile = get_profile_locked(service, profile_id);
        if (!profile) return std::nullopt;
        return profile->name;
    }();

    RunResult result = classify(profile_id, run_id, outcome);
    // Stored before the post-backup hooks, so that the run has its result even if the daemon ends
    // while they are running.
    service.with_db([&](Store& store) {
        (void)store.finish_run(run_id, result.status, result.message, result.bytes, result.snapshot);
        if (result.status == RunStatus::success) (void)store.clear_pending_retry(profile_id);
    });

    // The hooks run as the profile is now.
    if (auto current = get_profile_locked(service, profile_id)) {
        const PostBackupConfig& post = current->post_backup;
        if (post_backup_should_run(post, result.status)) {
            show_progress(backup, tr("Running post-backup hooks…"));
            const PostBackupRunInfo info{result.snapshot, result.message, result.bytes, result.status};
            const HookRunResult hooks = run_post_backup_hooks(*current, run_id, info);
            // A run that had already failed keeps its own message. With `fail_on_error`, a success
            // whose hooks report "disk full" becomes failed with that text, and a cancelled run
            // becomes failed with "Backup cancelled; disk full".
            if (!hooks.ok && post.fail_on_error && result.status != RunStatus::failed) {
                const std::string hook_message = hooks.message.value_or("post-backup hooks failed");
                result.message = result.message && !result.message->empty() ? *result.message + "; " + hook_message
                                                                             : hook_message;
                result.status = RunStatus::failed;
                service.with_db([&](Store& store) {
                    (void)store.finish_run(run_id, result.status, result.message, result.bytes, result.snapshot);
                });
            }
        }
    }

    if (name) {
        const bool lock_contention = !outcome.error && !outcome.cancelled && outcome.output.lock_contention();
        const std::optional<std::string> body = notification_message(result.status, result.message, lock_contention);
        // The exchange leaves the guarded value empty, so the notification belongs to this call
        // alone and the guard is free again while the result replaces it.
        std::optional<ProgressNotification> notification =
            backup.progress->with([](std::optional<ProgressNotification>& held) { return std::exchange(held, {}); });
        if (notification) {
            const auto [summary, text] = backup_result_texts(*name, result.status, body);
            (void)replace_progress_notification(*notification, summary, text);
        } else {
            notify_backup_result(*name, result.status, body);
        }
    }

    // Emptied before the lock goes, so that the next run's staging files are never touched;
    // the marks go last, so that whoever sees the profile idle can start it at once. After a
    // reset the directory is no longer this run's: the reset removes it or has made it anew.
    if (!backup.reset_stop.stop_requested()) reset_staging_dir(profile_id);
    // Let go before the busy mark: a start that found the profile unmarked but the lock still held
    // would be refused as already running.
    backup.lock.reset();
    unmark_profile(service, profile_id);
    service.busy_groups.with([&](std::map<std::string, int64_t>& groups) {
        std::erase_if(groups, [&](const auto& entry) { return entry.second == profile_id; });
    });
    service.clear_progress(profile_id);
}

}  // namespace korvane::daemon
