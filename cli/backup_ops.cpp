/*
 * Carries out the commands that check, start, rehearse or cancel a backup, and those that run its
 * hooks on their own. run_backup_command opens the store and resolves the id once, then passes
 * both to one of three functions for cancel, dry run or start. The preflight and hook commands
 * need a whole profile and get it from load_profile_or_print. Hook options come from
 * hook_options_for in every case, so hooks run under the same identity inside a backup and alone.
 * Results are printed as JSON or text depending on cli.json, then mapped to an exit status.
 */
#include "cli/backup_ops.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/app.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/user_home.h"
#include "core/backup_job.h"
#include "core/paths.h"
#include "core/running_backups.h"
#include "core/post_backup.h"
#include "core/pre_backup.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

// An error of the in-progress test counts as "not running".
bool store_says_running(Store& store, int64_t id) { return is_backup_in_progress(store, id).value_or(false); }

// Name "home" with id 3 gives "home (id 3)", so a message stays clear even when the name is empty.
std::string profile_label(const std::string& name, int64_t id) {
    return name + " (id " + std::to_string(id) + ")";
}

// Hooks of a root command line acting for --user run as that user, so the staging directory
// they write into must be theirs before they start, not only when the program ends.
HookRunOptions hook_options_for(int64_t profile_id) {
    HookRunOptions options;
    options.identity = target_user_identity();
    // Without an identity to switch to, nothing is created or handed over here.
    if (options.identity) {
        (void)ensure_staging_dir(profile_id);
        // Must follow the creation of the staging directory, or a new directory would miss the
        // hand-over and the hooks could not write into it.
        hand_over_home_files();
    }
    return options;
}

// The store lives only for this call; callers get the profile alone. An empty result means the
// error is already printed, so they just return kExitError.
std::optional<Profile> load_profile_or_print(const Cli& cli, const std::string& argument) {
    auto store = try_open_db();
    if (!store) {
        print_error(cli, store.error());
        return std::nullopt;
    }
    auto profile = load_profile_by_arg(*store, argument);
    if (!profile) {
        print_error(cli, profile.error());
        return std::nullopt;
    }
    return std::move(*profile);
}

// The fixed objects of `backup --cancel`, keys in their template order.
void print_cancel_object(bool success, bool cancelled, int64_t id, const char* last_key, const std::string& last) {
    json::Value object = json::Value::object();
    object["success"] = success;
    object["cancelled"] = cancelled;
    object["profile_id"] = id;
    // The key is "message" when nothing was running and "name" once a cancel was tried. Both
    // failures have success false, so this key and the exit status, 1 or 2, tell them apart.
    object[last_key] = last;
    print_json(json::dump_compact(object));
}

int cancel_backup(const Cli& cli, Store& store, int64_t id, const std::string& name) {
    const bool running = store_says_running(store, id);
    // A failed lookup also ends here, since store_says_running turns an error into false.
    if (!running) {
        const std::string text = tr("No running backup for profile {name}.", {{"name", name}});
        if (cli.json) {
            print_cancel_object(false, false, id, "message", text);
        } else {
            print_error(cli, text);
        }
        return kExitRefused;
    }

    // A backup run by the daemon or another invocation cannot be reached from here; both forms
    // report that as the same failure.
    const bool cancelled = cancel_running_backup(id);
    if (cli.json) {
        print_cancel_object(cancelled, cancelled, id, "name", name);
    } else if (cancelled) {
        print_line(out_stream(), tr("Cancelled backup for profile {name}.", {{"name", name}}));
    } else {
        print_error(cli, tr("Could not cancel backup."));
    }
    return cancelled ? kExitSuccess : kExitError;
}

// Starts no job and runs no hooks. A running backup is a valid answer and not a refusal: for
// "home" with id 3 the message ends in "home (id 3): already running" and the status is still 0.
int dry_run_backup(const Cli& cli, Store& store, int64_t id, const std::string& name) {
    const bool running = store_says_running(store, id);
    const std::string message = running ? "would not start backup for profile " + profile_label(name, id) +
                                              ": already running"
                                        : "would run backup for profile " + profile_label(name, id);
    if (cli.json) {
        JsonMap result;
        result["already_running"] = running;
        result["dry_run"] = true;
        result["message"] = message;
        result["profile_id"] = id;
        print_json(json::dump_compact(map_value(result)));
    } else {
        print_line(out_stream(), message);
    }
    return kExitSuccess;
}

// An absent text becomes a JSON null, so the key is present in every result.
json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

int start_backup(const Cli& cli, Store& store, int64_t id, const std::string& name) {
    // This early test refuses before hook_options_for touches the staging directory and before
    // signals are taken over. It cannot rule out a run that starts just afterwards, which is why
    // the outcome is tested again below.
    if (store_says_running(store, id)) {
        print_error(cli, "backup already running for profile " + profile_label(name, id));
        return kExitRefused;
    }

    // Ctrl-C, a terminal that goes away or a plain kill cancel the run like `backup --cancel`: the
    // client and the hooks are stopped, the run is recorded, and the status tells the signal.
    InterruptToStop interrupt;
    BackupJobOptions options;
    options.hooks = hook_options_for(id);
    // interrupt must stay alive until the end of the function: the job stops through its token,
    // and its signal is read after the job returns.
    options.stop = interrupt.token();
    auto outcome = run_backup_job(store, id, false, options);
    if (!outcome) {
        print_error(cli, outcome.error());
        // A signal takes precedence over the error, so a caller sees that the run was interrupted
        // and not that it merely failed.
        return interrupt.signal() != 0 ? interrupt.exit_status() : kExitError;
    }
    // Another run got the profile between our test and the job's own.
    if (outcome->already_running) {
        // The message may be absent; the exit status then reports the refusal alone.
        if (outcome->message) print_error(cli, *outcome->message);
        return kExitRefused;
    }

    // Only a full success counts. A skipped run has success false in the JSON and prints a line to
    // the error stream in text mode, yet exits with 0 below.
    const bool success = outcome->status == RunStatus::success;
    if (cli.json) {
        JsonMap result;
        result["already_running"] = false;
        result["bytes_uploaded"] = outcome->bytes_uploaded;
        result["message"] = optional_text(outcome->message);
        result["run_id"] = outcome->run_id;
        result["snapshot_id"] = optional_text(outcome->snapshot_id);
        result["status"] = std::string(run_status_word(outcome->status));
        result["success"] = success;
        print_json(json::dump_compact(map_value(result)));
    } else if (!success) {
        // A failure always says why, even when the client said nothing.
        print_line(err_stream(), outcome->message && !outcome->message->empty()
                                     ? *outcome->message
                                     : "backup " + std::string(run_status_word(outcome->status)));
    }
    // Comes after the printing, so an interrupted run still reports its result. The signal decides
    // the status even if the job had finished successfully by then.
    if (interrupt.signal() != 0) return interrupt.exit_status();
    return success || outcome->status == RunStatus::skipped ? kExitSuccess : kExitRefused;
}

}  // namespace

// A check that fails gives 1, while a profile that cannot be loaded gives 2, so scripts can tell a
// bad result from no result.
int run_preflight_command(const Cli& cli, const std::string& profile) {
    auto loaded = load_profile_or_print(cli, profile);
    if (!loaded) return kExitError;
    const PreflightReport report = run_preflight_checks(*loaded, false);
    print_preflight_report(cli, report);
    return report.ok ? kExitSuccess : kExitRefused;
}

int run_backup_command(const Cli& cli, const std::string& profile, bool dry_run, bool cancel) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = resolve_profile_or_print(cli, *store, profile);
    if (!id) return kExitError;
    auto found = store->get_profile(*id);
    // The name serves only for messages and output; if the lookup fails it stays empty and the
    // command goes on with the id.
    const std::string name = found ? found->name : std::string();

    // Cancel is tested first, so it wins if both flags are set, and a real backup starts only when
    // neither is.
    if (cancel) return cancel_backup(cli, *store, *id, name);
    if (dry_run) return dry_run_backup(cli, *store, *id, name);
    return start_backup(cli, *store, *id, name);
}

// Needs no store and no profile. Finding nothing to stop counts as success, with "stopped" as 0 in
// the JSON.
int run_cancel_all(const Cli& cli) {
    const uint32_t stopped = cancel_all_backups();
    if (cli.json) {
        json::Value object = json::Value::object();
        object["success"] = true;
        object["stopped"] = stopped;
        print_json(json::dump_compact(object));
    } else if (stopped > 0) {
        print_line(out_stream(), tr("Cancelled {count} running backup(s).", {{"count", std::to_string(stopped)}}));
    } else {
        print_line(out_stream(), tr("No running backups to cancel."));
    }
    return kExitSuccess;
}

int run_pre_backup_command(const Cli& cli, const std::string& profile) {
    auto loaded = load_profile_or_print(cli, profile);
    if (!loaded) return kExitError;
    const HookRunResult result = run_pre_backup_hooks(*loaded, std::nullopt, hook_options_for(loaded->id));
    print_hook_result(cli, result);
    return result.ok ? kExitSuccess : kExitRefused;
}

int run_post_backup_command(const Cli& cli, const std::string& profile) {
    auto loaded = load_profile_or_print(cli, profile);
    if (!loaded) return kExitError;

    // Stands as the result when the profile has no post-backup steps, so the printing and the exit
    // status below work the same in both cases.
    HookRunResult result = skipped_hook_result("post-backup hooks disabled or not configured");
    if (post_backup_has_steps(loaded->post_backup)) {
        PostBackupRunInfo info;
        // No backup has run here, so the hooks are told of a successful one.
        info.status = RunStatus::success;
        result = run_post_backup_hooks(*loaded, std::nullopt, info, hook_options_for(loaded->id));
    }
    print_hook_result(cli, result);
    return result.ok ? kExitSuccess : kExitRefused;
}

void print_preflight_report(const Cli& cli, const PreflightReport& report) {
    if (cli.json) {
        print_json(write_preflight_json(report));
        return;
    }
    for (const PreflightCheck& check : report.checks) {
        // The parentheses are needed: without them the label would be joined to "[failed] " only
        // and be lost for passed checks. A failed check with a detail reads "[failed] label:
        // detail".
        std::string line = (check.ok ? "[ok] " : "[failed] ") + check.label;
        if (check.detail) line += ": " + *check.detail;
        print_line(out_stream(), line);
    }
    // The check lines go to standard output and the summary to the error stream, so piped output
    // holds the checks alone.
    if (!report.ok) print_line(err_stream(), preflight_failure_summary(report));
}

void print_hook_result(const Cli& cli, const HookRunResult& result) {
    if (cli.json) {
        print_json(write_hook_result_json(result));
        return;
    }
    // With no steps the message is the only thing to show, so it goes to standard output whether
    // or not the result is ok. With steps, it appears only on failure and on the error stream.
    if (result.steps.empty()) {
        if (result.message) print_line(out_stream(), *result.message);
        return;
    }
    for (const HookStepResult& step : result.steps) {
        print_line(out_stream(), (step.ok ? "[ok] " : "[failed] ") + step.name);
        if (step.detail) print_line(out_stream(), "  " + *step.detail);
    }
    if (!result.ok && result.message) print_line(err_stream(), *result.message);
}

}  // namespace korvane::cli
