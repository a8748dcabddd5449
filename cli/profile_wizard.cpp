/*
 * Builds a new profile from a dialogue on the terminal and inserts it in the store. The ask
 * helpers flush standard output, run a prompt and turn its failure into a fallback value or an end
 * of the wizard. run_profile_wizard fixes the order: name and duplicate check, login, remaining
 * settings, summary, final confirmation, insert, timer offer. The login travels as serialized text
 * from ask_credentials to the connection test and is parsed again just before the insert.
 */
#include "cli/profile_wizard.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "cli/app.h"
#include "cli/output.h"
#include "cli/profile_ops.h"
#include "cli/prompts.h"
#include "core/encryption.h"
#include "core/host_timers.h"
#include "core/paths.h"
#include "core/pbs.h"
#include "core/pbs_repository.h"
#include "core/support/text.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

// Lines of the wizard reach the terminal before the prompt that follows them.
void say(std::string_view text) {
    print_line(out_stream(), text);
    out_stream().flush();
}

void blank_line() { out_stream() << '\n' << std::flush; }

// Prompts write straight to the file descriptor, past the stream's buffer, so text still buffered
// here would show up after the prompt. Without a default, prompt_text ignores Enter on an empty
// line; with one, Enter returns the default, even an empty one.
PromptResult<std::string> ask_text(std::string_view prompt, const std::optional<std::string>& default_value = {}) {
    out_stream().flush();
    return prompt_text(prompt, default_value);
}

PromptResult<bool> ask_confirm(std::string_view prompt, bool default_yes) {
    out_stream().flush();
    return prompt_confirm(prompt, default_yes);
}

// The result is the zero-based position in `items`, so callers that map it to a meaning depend on
// the order of their list.
PromptResult<size_t> ask_select(std::string_view prompt, const std::vector<std::string>& items, size_t preselected) {
    out_stream().flush();
    return prompt_select(prompt, items, preselected);
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// Confirmation whose failed prompt counts as `on_failure`.
bool confirmed(std::string_view prompt, bool default_yes, bool on_failure) {
    auto answer = ask_confirm(prompt, default_yes);
    // Enter and failure are separate answers: with default_yes true and on_failure false, Enter
    // means yes but a lost terminal means no.
    return answer ? *answer : on_failure;
}

struct Credentials {
    std::string repository;  // the credentials' JSON text, token included
    std::optional<std::string> namespace_;
};

// The login questions; an exit status when they end the wizard.
std::variant<Credentials, WizardExit> ask_credentials() {
    say(tr("PBS username only (e.g. pbs-node-07), not the full API token line."));
    auto user = ask_text(tr("PBS username"));
    if (!user) return WizardExit{kExitSuccess};
    auto server = ask_text(tr("PBS server (hostname)"));
    if (!server) return WizardExit{kExitSuccess};
    say(tr("Paste the API token from PBS (tokenname@pbs!secret) or enter tokenname=secret / UUID."));
    out_stream().flush();
    // Nothing typed is echoed, and with allow_empty false Enter is ignored until there is at least
    // one character.
    auto token = prompt_hidden(tr("PBS API token"), false, PromptIo{PromptTheme::plain});
    if (!token) return WizardExit{kExitSuccess};
    auto datastore = ask_text(tr("PBS datastore"));
    if (!datastore) return WizardExit{kExitSuccess};
    // Unlike the questions above, a failed prompt does not end the wizard here: it yields an empty
    // text, the same as skipping the namespace.
    const std::string ns = ask_optional_text(tr("PBS namespace (optional, empty to skip)"), "");

    // User and token are normalized as a pair and either may come back changed, so only the
    // normalized values are used from here on.
    auto [normal_user, normal_token] = normalize_user_and_token(*user, *token);
    PbsCredentials credentials{std::move(normal_user), normalize_pbs_host(*server), std::move(normal_token),
                               trimmed(*datastore)};
    // Tested after normalizing because the prompt refuses only a zero-length answer: a datastore
    // typed as two spaces passes the prompt and becomes empty in trimmed().
    if (credentials.host.empty() || credentials.datastore.empty() || credentials.token.empty()) {
        return WizardExit{kExitRefused};
    }
    return Credentials{serialize_credentials(credentials), ns.empty() ? std::nullopt : std::optional(ns)};
}

// The connection test; false when the user gives up after a refused login.
bool test_connection(const Credentials& credentials) {
    // Declining the test and a failed prompt both let the wizard go on, so a true result does not
    // mean the login was verified.
    if (!confirmed(tr("Test PBS connection now?"), true, false)) return true;
    const CredentialVerifyOutcome outcome =
        verify_pbs_credentials(credentials.repository, credentials.namespace_, std::nullopt);
    if (outcome.ok) {
        say(tr("PBS connection verified."));
        return true;
    }
    say(tr("PBS connection failed") + ": " + outcome.message.value_or(""));
    say(tr("Tip: username is only the PBS account (e.g. pbs-node-07); paste the full API token line into the token "
           "field."));
    // Enter and a failed prompt both count as no; keeping a login that was just refused takes an
    // explicit y.
    return confirmed(tr("Continue anyway?"), false, false);
}

std::string schedule_text(const Schedule& schedule) {
    // Stands in for a missing time, so a daily schedule without one reads "daily at ?".
    const std::string time = schedule.time.value_or("?");
    switch (schedule.type) {
        case ScheduleType::daily: return tr("daily at {time}", {{"time", time}});
        case ScheduleType::hourly: return tr("hourly");
        case ScheduleType::weekly:
            // The day is shown as the stored number: ask_schedule stores Wednesday as 3, which
            // prints as "day 3". A missing weekday prints 0, which ask_schedule never stores.
            return tr("weekly (day {day}) at {time}",
                      {{"day", std::to_string(schedule.weekday.value_or(0))}, {"time", time}});
        case ScheduleType::custom: return schedule.cron_expr ? *schedule.cron_expr : tr("custom");
        case ScheduleType::on_login: return tr("at login");
    }
    return {};
}

// Does not flush by itself; the blank_line that closes print_profile_summary pushes the whole
// block out.
void summary_value(std::string_view label, std::string_view value) {
    print_line(out_stream(), "  " + std::string(label) + ": " + std::string(value));
}

void summary_list(std::string_view label, const std::vector<std::string>& values) {
    print_line(out_stream(), "  " + std::string(label) + ":");
    for (const auto& value : values) print_line(out_stream(), "    - " + value);
}

// Only a Host CLI profile that runs on a timer is offered one.
int offer_timer(const Cli& cli, Store& store, const Profile& profile) {
    // The profile is already stored when this runs, so every path returns success, whether or not
    // a timer gets installed.
    if (profile.conditions.execution_context != ExecutionContext::host_cli || !profile.enabled ||
        profile.schedule.type == ScheduleType::on_login) {
        return kExitSuccess;
    }
    if (!systemctl_available()) {
        say(tr("systemd not found — configure a timer or cron manually."));
        return kExitSuccess;
    }
    if (!confirmed(tr("Install a systemd timer for this schedule?"), true, false)) return kExitSuccess;
    // The returned optional holds an error text, so a value means failure. Standard output is
    // flushed first to keep the message after the lines already printed.
    if (auto error = install_schedule_report(cli, store, profile, HostTimerScope::automatic)) {
        out_stream().flush();
        print_line(err_stream(), *error);
    }
    return kExitSuccess;
}

}  // namespace

// nullopt means the prompt failed, an empty string that only blanks were typed. The caller ends
// with success for the first and kExitRefused for the second.
std::optional<std::string> ask_profile_name() {
    auto answer = ask_text(tr("Profile name"));
    if (!answer) return std::nullopt;
    return trimmed(*answer);
}

// The host name serves both as the default for Enter and as the answer when the prompt fails. An
// answer of blanks alone still comes back empty.
std::string ask_backup_id() {
    const std::string host = local_hostname();
    auto answer = ask_text(tr("PBS backup ID"), host);
    return answer ? trimmed(*answer) : host;
}

// Passing an empty default is what lets Enter skip the question. A failed prompt returns an empty
// string, not default_value.
std::string ask_optional_text(std::string_view prompt, std::string_view default_value) {
    auto answer = ask_text(prompt, std::string(default_value));
    return answer ? trimmed(*answer) : std::string();
}

// A returned list holds at least one path; a failed path prompt gives nullopt and drops the paths
// entered so far.
std::optional<std::vector<std::string>> ask_backup_paths() {
    std::vector<std::string> paths;
    for (;;) {
        auto answer = ask_text(paths.empty() ? tr("Folder or file to back up") : tr("Another path to back up"));
        if (!answer) return std::nullopt;
        std::string path = trimmed(*answer);
        if (path.empty()) {
            // A blank answer ends the list only once it has an entry; before that the first
            // question is asked again.
            if (!paths.empty()) return paths;
            continue;
        }
        std::error_code error;
        // The error_code overload reports a failure instead of throwing. A path that is not found
        // only causes a warning and is still added below.
        const auto status = std::filesystem::status(path, error);
        if (error || !std::filesystem::exists(status)) say(tr("Warning: path does not exist: {path}", {{"path", path}}));
        paths.push_back(std::move(path));
        if (!confirmed(tr("Add another backup path?"), false, false)) return paths;
    }
}

// Cannot fail: a blank answer or a failed prompt ends the list and keeps the patterns collected so
// far, where ask_backup_paths would give up.
std::vector<std::string> ask_exclude_patterns() {
    std::vector<std::string> patterns;
    if (!confirmed(tr("Add exclude patterns?"), false, false)) return patterns;
    for (;;) {
        auto answer = ask_text(tr("Exclude pattern (glob)"));
        std::string pattern = answer ? trimmed(*answer) : std::string();
        if (pattern.empty()) return patterns;
        patterns.push_back(std::move(pattern));
        if (!confirmed(tr("Add another exclude pattern?"), false, false)) return patterns;
    }
}

// An empty optional is a valid result meaning no encryption; only WizardExit stops the wizard,
// with kExitError when the keys cannot be read and success when the prompt fails.
std::variant<std::optional<int64_t>, WizardExit> ask_encryption_key(Store& store) {
    auto keys = store.list_encryption_keys();
    if (!keys) {
        out_stream().flush();
        print_line(err_stream(), keys.error().display());
        return WizardExit{kExitError};
    }
    if (keys->empty()) {
        say(tr("No encryption keys configured (skipping)."));
        return std::optional<int64_t>{};
    }
    std::vector<std::string> items = {tr("No encryption")};
    for (const auto& key : *keys) items.push_back(key.name);
    auto chosen = ask_select(tr("Encryption key"), items, 0);
    if (!chosen) return WizardExit{kExitSuccess};
    if (*chosen == 0) return std::optional<int64_t>{};
    // Row 0 is "No encryption", so keys sit one row lower than in the vector: row 2 is (*keys)[1].
    return std::optional<int64_t>((*keys)[*chosen - 1].id);
}

Schedule ask_schedule() {
    const std::vector<std::string> items = {tr("Daily"), tr("Hourly"), tr("Weekly"), tr("At login"), tr("Custom cron")};
    auto chosen = ask_select(tr("Backup schedule"), items, 0);
    Schedule schedule;
    // The case numbers are positions in `items` and must change with it. A failed prompt counts as
    // 0, which lands in the default branch, daily.
    switch (chosen.value_or(0)) {
        case 1: schedule.type = ScheduleType::hourly; break;
        case 2: {
            const std::vector<std::string> days = {tr("Monday"),   tr("Tuesday"), tr("Wednesday"), tr("Thursday"),
                                                   tr("Friday"),   tr("Saturday"), tr("Sunday")};
            auto day = ask_select(tr("Weekday"), days, 0);
            schedule.type = ScheduleType::weekly;
            // The list position 0 to 6 becomes 1 for Monday to 7 for Sunday; a failed prompt gives
            // Monday.
            schedule.weekday = static_cast<uint8_t>(day.value_or(0) + 1);
            schedule.time = ask_time_of_day();
            break;
        }
        case 3: schedule.type = ScheduleType::on_login; break;
        case 4: {
            // Runs at 03:00 every day, the same hour ask_time_of_day falls back to. It is used for
            // Enter and for a failed prompt alike.
            const std::string fallback = "0 3 * * *";
            auto cron = ask_text(tr("Cron expression (minute hour day month weekday)"), fallback);
            schedule.type = ScheduleType::custom;
            schedule.cron_expr = cron ? trimmed(*cron) : fallback;
            break;
        }
        default:
            schedule.type = ScheduleType::daily;
            schedule.time = ask_time_of_day();
            break;
    }
    return schedule;
}

std::string ask_time_of_day() {
    const std::string fallback = "03:00";
    auto answer = ask_text(tr("Time (HH:MM)"), fallback);
    return answer ? trimmed(*answer) : fallback;
}

BackupConditions ask_execution_context() {
    BackupConditions conditions;
    conditions.execution_context = ExecutionContext::desktop;
    // Without the CLI there is nothing to choose, so desktop is set without a question.
    if (!cli_available()) return conditions;
    auto chosen = ask_select(tr("How backups run"),
                             {tr("Host CLI (systemd/cron, korvane-cli)"), tr("Desktop (korvane-daemon scheduler)")}, 0);
    // Only row 1 selects desktop; a failed prompt ends up as host_cli, replacing the desktop value
    // set above.
    conditions.execution_context =
        chosen && *chosen == 1 ? ExecutionContext::desktop : ExecutionContext::host_cli;
    return conditions;
}

void print_profile_summary(std::string_view name, const std::vector<std::string>& paths,
                           const std::vector<std::string>& excludes, std::optional<int64_t> encryption_key_id,
                           const Schedule& schedule, const BackupConditions& conditions, bool enabled) {
    blank_line();
    say(tr("Summary:"));
    summary_value(tr("Name"), name);
    summary_list(tr("Paths"), paths);
    if (!excludes.empty()) summary_list(tr("Excludes"), excludes);
    summary_value(tr("Encryption key id"), encryption_key_id ? std::to_string(*encryption_key_id) : tr("none"));
    summary_value(tr("Schedule"), schedule_text(schedule));
    summary_value(tr("Execution"),
                  conditions.execution_context == ExecutionContext::host_cli ? "host-cli" : "desktop");
    summary_value(tr("Enabled"), yes_no(enabled));
    blank_line();
}

int run_profile_wizard(const Cli& cli) {
    if (auto refusal = check_guided_mode(cli)) {
        print_error(cli, *refusal);
        return kExitError;
    }
    blank_line();
    say(tr("Create a new backup profile (interactive)."));
    say(tr("Press Ctrl+C to cancel at any time."));
    blank_line();

    auto name = ask_profile_name();
    if (!name) return kExitSuccess;
    if (name->empty()) return kExitRefused;

    // Opened before the login questions so that a name already taken ends the wizard before the
    // user has typed a token.
    auto store = try_open_db();
    if (print_failure(cli, store)) return kExitError;
    // Two layers are tested: `existing` says that the lookup worked, `*existing` that it found an
    // id. Only both together refuse the name.
    if (auto existing = store->find_profile_id_by_name(*name); existing && *existing) {
        print_error(cli, tr("Profile already exists: {name}", {{"name", *name}}));
        return kExitRefused;
    }

    auto asked = ask_credentials();
    if (auto* exit = std::get_if<WizardExit>(&asked)) return exit->status;
    const Credentials credentials = std::get<Credentials>(std::move(asked));
    if (!test_connection(credentials)) return kExitSuccess;

    NewProfile profile;
    profile.name = *name;
    profile.namespace_ = credentials.namespace_;
    profile.backup_id = ask_backup_id();
    const std::string fingerprint = ask_optional_text(tr("PBS TLS fingerprint (optional, empty to skip)"), "");
    // The field is left unset when the question was skipped, rather than holding an empty string.
    if (!fingerprint.empty()) profile.server_fingerprint = fingerprint;
    auto paths = ask_backup_paths();
    if (!paths) return kExitSuccess;
    profile.paths = std::move(*paths);
    profile.excludes = ask_exclude_patterns();
    auto key = ask_encryption_key(*store);
    if (auto* exit = std::get_if<WizardExit>(&key)) return exit->status;
    profile.encryption_key_id = std::get<std::optional<int64_t>>(key);
    profile.schedule = ask_schedule();
    profile.conditions = ask_execution_context();
    // A failed prompt counts as yes here, yet nothing is stored on the strength of it: the
    // creation question below takes a failure as no.
    profile.enabled = confirmed(tr("Enable profile immediately?"), true, true);

    print_profile_summary(profile.name, profile.paths, profile.excludes, profile.encryption_key_id, profile.schedule,
                          profile.conditions, profile.enabled);
    if (!confirmed(tr("Create this profile?"), true, false)) return kExitSuccess;

    // The login text is parsed and serialized again to give the stored form; a text that does not
    // parse stops here, before the insert.
    auto parsed = parse_repository(credentials.repository);
    if (!parsed) {
        print_error(cli, fmt_repository_parse_error(parsed.error()));
        return kExitError;
    }
    profile.repository = serialize_credentials(*parsed);
    // `profile` is moved from here, so later steps read the name and id from `inserted`.
    auto inserted = store->insert_profile(ensure_backup_id(std::move(profile)));
    if (print_failure(cli, inserted)) return kExitError;
    print_profile_saved(cli, inserted->name, inserted->id, false);
    out_stream().flush();

    // offer_timer takes a stored Profile, not the NewProfile built above, so it is read back by
    // id. If that fails the result is still success, since the insert has been done.
    auto stored = store->get_profile(inserted->id);
    if (!stored) return kExitSuccess;
    return offer_timer(cli, *store, *stored);
}

}  // namespace korvane::cli
