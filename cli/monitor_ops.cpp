/*
 * Answers the read-only listing commands from the store. Each handler follows the same path: open
 * the store, read the rows, stop with kExitError at the first failed read, then pass the result to
 * show_listing. That call receives the finished JSON text, whether the listing is empty, the
 * message for that case and a callback that builds the text table. Since the reads come first, a
 * failure part way through leaves no half-printed listing. The callbacks capture locals by
 * reference, so they must run before their handler returns.
 */
#include "cli/monitor_ops.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/output.h"
#include "core/backup_job.h"
#include "core/running_backups.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

// A run without a finish time shows "-", which keeps the column filled for runs that have not
// ended.
std::string finished_cell(const RunRecord& run) { return run.finished_at ? time_cell(*run.finished_at) : "-"; }

std::string error_cell(const RunRecord& run) { return run.error_message.value_or("-"); }

}  // namespace

int run_list(const Cli& cli) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto profiles = store->list_profiles();
    if (print_failure(cli, profiles)) return kExitError;
    // In progress means what `status` and `running` mean by it: the backup lock is held.
    std::set<int64_t> in_progress;
    // The state is collected once for each profile and then used for both the JSON and the table,
    // so the two forms cannot disagree. One failed check ends the whole command, as a guessed
    // "idle" would mislead.
    for (const Profile& profile : *profiles) {
        auto busy = is_backup_in_progress(*store, profile.id);
        if (print_failure(cli, busy)) return kExitError;
        if (*busy) in_progress.insert(profile.id);
    }

    // The JSON is built here in either mode, while the table is left to the callback.
    return show_listing(cli, json::dump_compact(profile_list_values(*profiles, in_progress)), profiles->empty(),
                        tr("No profiles configured."), [&] {
                            Table table({tr("Name"), tr("ID"), tr("Mode"), tr("Enabled"), tr("State")});
                            for (const auto& profile : *profiles) {
                                // Two-way choice: a context other than host_cli is shown as
                                // "desktop". These words, like "running" and "idle" below, are not
                                // passed through tr, unlike the column headings.
                                const bool host_cli =
                                    profile.conditions.execution_context == ExecutionContext::host_cli;
                                table.add_row({profile.name, std::to_string(profile.id),
                                               host_cli ? "host-cli" : "desktop", std::string(yes_no(profile.enabled)),
                                               in_progress.contains(profile.id) ? "running" : "idle"});
                            }
                            return table;
                        });
}

// Builds one ProfileStatus for each profile, in the order the store lists them. The rows feed both
// output forms.
int run_status(const Cli& cli) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto profiles = store->list_profiles();
    if (print_failure(cli, profiles)) return kExitError;
    std::vector<ProfileStatus> rows;
    rows.reserve(profiles->size());
    for (const auto& profile : *profiles) {
        // The store's row does not find out by itself whether a backup is running; the answer is
        // fetched here and handed to read_profile_status.
        auto in_progress = is_backup_in_progress(*store, profile.id);
        if (print_failure(cli, in_progress)) return kExitError;
        auto row = store->read_profile_status(profile, *in_progress);
        if (print_failure(cli, row)) return kExitError;
        rows.push_back(std::move(*row));
    }

    return show_listing(cli, json::to_compact(rows), rows.empty(), tr("No profiles configured."), [&] {
        Table table({tr("Name"), tr("ID"), tr("Enabled"), tr("Health"), tr("Running"), tr("Days"), tr("Last run")});
        for (const auto& row : rows) {
            // The optional fields are tested for presence, not for value: a success today gives
            // "0" days, while a profile that has no recorded success gives "-". A profile without
            // a last run shows "-" too.
            table.add_row({row.profile_name, std::to_string(row.profile_id), std::string(yes_no(row.enabled)),
                           std::string(health_word(row.health)), std::string(yes_no(row.backup_in_progress)),
                           row.days_since_last_success ? std::to_string(*row.days_since_last_success) : "-",
                           row.last_run ? std::string(run_status_word(row.last_run->status)) : "-"});
        }
        return table;
    });
}

// The profile argument is resolved to an id first, and the full profile is then read because its
// name is needed for the empty message and the first column.
int run_history(const Cli& cli, const HistoryArgs& args) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = resolve_profile_or_print(cli, *store, args.profile);
    if (!id) return kExitError;
    auto profile = store->get_profile(*id);
    if (print_failure(cli, profile)) return kExitError;
    // The limit goes to the store with the query, so no rows are cut off here.
    auto runs = store->list_runs(profile->id, args.limit);
    if (print_failure(cli, runs)) return kExitError;

    return show_listing(
        cli, json::to_compact(*runs), runs->empty(), tr("No backup runs for profile {name}.", {{"name", profile->name}}),
        [&] {
            Table table(
                {tr("Profile"), tr("Run"), tr("Status"), tr("Started"), tr("Finished"), tr("Bytes"), tr("Error")});
            for (const auto& run : *runs) {
                table.add_row({profile->name, std::to_string(run.id), std::string(run_status_word(run.status)),
                               time_cell(run.started_at), finished_cell(run), std::to_string(run.bytes_uploaded),
                               error_cell(run)});
            }
            return table;
        });
}

// Covers runs across profiles, so each row takes its name from the entry, whereas history repeats
// the name of its single profile.
int run_log(const Cli& cli, const LogArgs& args) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto entries = store->recent_activity(args.limit);
    if (print_failure(cli, entries)) return kExitError;

    return show_listing(cli, json::to_compact(*entries), entries->empty(), tr("No activity log entries."), [&] {
        Table table({tr("Profile"), tr("Run"), tr("Kind"), tr("Status"), tr("Started"), tr("Finished"), tr("Bytes"),
                     tr("Error")});
        for (const auto& entry : *entries) {
            const RunRecord& run = entry.run;
            // The Kind column separates system entries from backups by is_system; both carry a
            // RunRecord, so the remaining cells are filled the same way.
            table.add_row({entry.profile_name, std::to_string(run.id), entry.is_system ? "system" : "backup",
                           std::string(run_status_word(run.status)), time_cell(run.started_at), finished_cell(run),
                           std::to_string(run.bytes_uploaded), error_cell(run)});
        }
        return table;
    });
}

int run_running(const Cli& cli) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    // One call supplies the profile and its run together, so unlike list and status there is no
    // loop over profiles with a check for each.
    auto running = profiles_with_latest_run(*store);
    if (print_failure(cli, running)) return kExitError;

    // Nothing running is a normal answer: the message is shown through show_listing and is not
    // treated as a failure.
    return show_listing(cli, json::to_compact(*running), running->empty(), tr("No backups are currently running."),
                        [&] {
                            Table table({tr("Profile"), tr("ID"), tr("Run"), tr("Started")});
                            for (const auto& entry : *running) {
                                table.add_row({entry.profile_name, std::to_string(entry.profile_id),
                                               std::to_string(entry.run_id), time_cell(entry.started_at)});
                            }
                            return table;
                        });
}

}  // namespace korvane::cli
