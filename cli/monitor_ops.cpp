#include "cli/monitor_ops.h"

#include <set>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/output.h"
#include "core/backup_job.h"
#include "core/pbs.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

void print_line(const std::string& text) { out_stream() << text << '\n' << std::flush; }

std::string finished_cell(const RunRecord& run) { return run.finished_at ? time_cell(*run.finished_at) : "-"; }

std::string error_cell(const RunRecord& run) { return run.error_message.value_or("-"); }

}  // namespace

int run_list(const Cli& cli) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto profiles = store->list_profiles();
    if (!profiles) {
        print_error(cli, core_error_display(profiles.error()));
        return kExitError;
    }
    // The State column is a convenience; a failed look-up shows every profile idle.
    std::set<int64_t> in_progress;
    if (auto running = profiles_with_latest_run(*store)) {
        for (const auto& entry : *running) in_progress.insert(entry.profile_id);
    }

    if (cli.json) {
        print_json(json::dump_compact(profile_list_values(*profiles, in_progress)));
        return kExitSuccess;
    }
    if (profiles->empty()) {
        print_line(tr("No profiles configured."));
        return kExitSuccess;
    }
    Table table({tr("Name"), tr("ID"), tr("Mode"), tr("Enabled"), tr("State")});
    for (const auto& profile : *profiles) {
        const bool host_cli = profile.conditions.execution_context == ExecutionContext::host_cli;
        table.add_row({profile.name, std::to_string(profile.id), host_cli ? "host-cli" : "desktop",
                       std::string(yes_no(profile.enabled)), in_progress.contains(profile.id) ? "running" : "idle"});
    }
    print_table(table);
    return kExitSuccess;
}

Result<ProfileStatus> profile_status_row(Store& store, const Profile& profile) {
    auto latest = store.latest_run(profile.id);
    if (!latest) return fail(database_error(latest.error()));
    auto last_success = store.last_successful_run(profile.id);
    if (!last_success) return fail(database_error(last_success.error()));
    auto in_progress = is_backup_in_progress(store, profile.id);
    if (!in_progress) return fail(in_progress.error());
    const bool busy = *in_progress || is_backup_running(profile.id);

    // Health counts from when the last good backup ended; one that never ended gives none.
    std::optional<Timestamp> success_time;
    if (*last_success) success_time = (*last_success)->finished_at;
    return profile_status(profile, std::move(*latest), busy, success_time);
}

int run_status(const Cli& cli) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto profiles = store->list_profiles();
    if (!profiles) {
        print_error(cli, core_error_display(profiles.error()));
        return kExitError;
    }
    std::vector<ProfileStatus> rows;
    rows.reserve(profiles->size());
    for (const auto& profile : *profiles) {
        auto row = profile_status_row(*store, profile);
        if (!row) {
            print_error(cli, core_error_display(row.error()));
            return kExitError;
        }
        rows.push_back(std::move(*row));
    }

    if (cli.json) {
        print_json(write_statuses_json(rows));
        return kExitSuccess;
    }
    if (rows.empty()) {
        print_line(tr("No profiles configured."));
        return kExitSuccess;
    }
    Table table(
        {tr("Name"), tr("ID"), tr("Enabled"), tr("Health"), tr("Running"), tr("Days"), tr("Last run")});
    for (const auto& row : rows) {
        table.add_row({row.profile_name, std::to_string(row.profile_id), std::string(yes_no(row.enabled)),
                       std::string(health_word(row.health)), std::string(yes_no(row.backup_in_progress)),
                       row.days_since_last_success ? std::to_string(*row.days_since_last_success) : "-",
                       row.last_run ? std::string(run_status_word(row.last_run->status)) : "-"});
    }
    print_table(table);
    return kExitSuccess;
}

int run_history(const Cli& cli, const HistoryArgs& args) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto profile = load_profile_by_arg(*store, args.profile);
    if (!profile) {
        print_error(cli, profile.error());
        return kExitError;
    }
    auto runs = store->list_runs(profile->id, args.limit);
    if (!runs) {
        print_error(cli, core_error_display(runs.error()));
        return kExitError;
    }

    if (cli.json) {
        print_json(write_runs_json(*runs));
        return kExitSuccess;
    }
    if (runs->empty()) {
        print_line(tr("No backup runs for profile {name}.", {{"name", profile->name}}));
        return kExitSuccess;
    }
    Table table({tr("Profile"), tr("Run"), tr("Status"), tr("Started"), tr("Finished"), tr("Bytes"), tr("Error")});
    for (const auto& run : *runs) {
        table.add_row({profile->name, std::to_string(run.id), std::string(run_status_word(run.status)),
                       time_cell(run.started_at), finished_cell(run), std::to_string(run.bytes_uploaded),
                       error_cell(run)});
    }
    print_table(table);
    return kExitSuccess;
}

int run_log(const Cli& cli, const LogArgs& args) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto entries = store->recent_activity(args.limit);
    if (!entries) {
        print_error(cli, core_error_display(entries.error()));
        return kExitError;
    }

    if (cli.json) {
        print_json(write_activity_json(*entries));
        return kExitSuccess;
    }
    if (entries->empty()) {
        print_line(tr("No activity log entries."));
        return kExitSuccess;
    }
    Table table({tr("Profile"), tr("Run"), tr("Kind"), tr("Status"), tr("Started"), tr("Finished"), tr("Bytes"),
                 tr("Error")});
    for (const auto& entry : *entries) {
        const RunRecord& run = entry.run;
        table.add_row({entry.profile_name, std::to_string(run.id), entry.is_system ? "system" : "backup",
                       std::string(run_status_word(run.status)), time_cell(run.started_at), finished_cell(run),
                       std::to_string(run.bytes_uploaded), error_cell(run)});
    }
    print_table(table);
    return kExitSuccess;
}

int run_running(const Cli& cli) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto running = profiles_with_latest_run(*store);
    if (!running) {
        print_error(cli, core_error_display(running.error()));
        return kExitError;
    }

    if (cli.json) {
        print_json(write_running_json(*running));
        return kExitSuccess;
    }
    if (running->empty()) {
        print_line(tr("No backups are currently running."));
        return kExitSuccess;
    }
    Table table({tr("Profile"), tr("ID"), tr("Run"), tr("Started")});
    for (const auto& entry : *running) {
        table.add_row({entry.profile_name, std::to_string(entry.profile_id), std::to_string(entry.run_id),
                       time_cell(entry.started_at)});
    }
    print_table(table);
    return kExitSuccess;
}

}  // namespace korvane::cli
