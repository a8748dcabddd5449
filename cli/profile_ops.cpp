/*
 * Carries out the profile sub-commands: run_profile_command picks the handler for the parsed
 * command, and the handler loads what it needs, changes the store or the timers and reports the
 * result. Steps run in sequence, and a failing one ends the command with a non-success status.
 * Documents read from files pass through insert_from_document or replace_from_document, so create,
 * update and import share the same ways into the store. Refusals, such as a taken name or an
 * unconfirmed deletion, come before the profile is changed.
 */
#include "cli/profile_ops.h"

#include <utility>
#include <variant>

#include "cli/app.h"
#include "cli/output.h"
#include "cli/profile_wizard.h"
#include "core/pbs.h"
#include "core/profile_yaml.h"
#include "core/support/files.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

namespace pc = profile_commands;

// Joins several lambdas into one object by inheriting their call operators, so std::visit picks
// the one that fits the type held by the variant. An alternative that no lambda accepts is a
// compile error, which catches a new sub-command without a handler.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces Ts from the lambdas passed in, whose types have no names that could be written out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Returns nothing when the file can't be read or parsed. The parse error is printed here and the
// read error is left to read_file_or_print, so callers only return a status.
std::optional<ProfileYaml> read_document_or_print(const Cli& cli, const std::filesystem::path& file) {
    auto text = read_file_or_print(cli, file);
    if (!text) return std::nullopt;
    auto document = parse_profile_yaml(*text);
    if (print_failure(cli, document)) return std::nullopt;
    return std::move(*document);
}

// Takes the document by value because it is moved into the new profile. The message uses the
// record returned by the store, as the id exists only after the insert.
int insert_from_document(const Cli& cli, Store& store, ProfileYaml document) {
    auto profile = new_profile_from_yaml(std::move(document), store);
    if (print_failure(cli, profile)) return kExitError;
    auto inserted = store.insert_profile(*profile);
    if (print_failure(cli, inserted)) return kExitError;
    return print_profile_saved(cli, inserted->name, inserted->id, false);
}

// Overwrites the profile with this id, whatever name the document carries. The profile passes
// through ensure_backup_id before it is stored, a step the insert path here doesn't take.
int replace_from_document(const Cli& cli, Store& store, int64_t id, ProfileYaml document) {
    auto profile = new_profile_replacing_from_yaml(std::move(document), store, id);
    if (print_failure(cli, profile)) return kExitError;
    auto updated = store.update_profile(id, ensure_backup_id(std::move(*profile)));
    if (print_failure(cli, updated)) return kExitError;
    return print_profile_saved(cli, updated->name, updated->id, true);
}

// A failing lookup counts as no profile of that name.
std::optional<int64_t> profile_named(Store& store, std::string_view name) {
    auto found = store.find_profile_id_by_name(name);
    return found ? *found : std::nullopt;
}

int run_create(const Cli& cli, const pc::Create& command) {
    // Without a file the wizard takes over the whole command, before any document or store is
    // opened here.
    if (!command.file) return run_profile_wizard(cli);
    // The document is read before the store is opened, so a bad file ends the command without
    // touching the store.
    auto document = read_document_or_print(cli, *command.file);
    if (!document) return kExitError;
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    // A taken name is refused and not overwritten; the message names the commands that do replace.
    // If the lookup itself failed, profile_named reports no match and the insert is attempted,
    // with its own error to print.
    if (profile_named(*store, document->name)) {
        print_error(cli, "profile already exists: " + document->name +
                             " (use `profile import --replace` or `profile update`)");
        return kExitRefused;
    }
    return insert_from_document(cli, *store, std::move(*document));
}

// The target comes from the command's argument and not from the name inside the document, unlike
// run_import, which matches by the document's name.
int run_update(const Cli& cli, const pc::Update& command) {
    auto document = read_document_or_print(cli, command.file);
    if (!document) return kExitError;
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = resolve_profile_or_print(cli, *store, command.profile);
    if (!id) return kExitError;
    return replace_from_document(cli, *store, *id, std::move(*document));
}

int run_import(const Cli& cli, const pc::Import& command) {
    auto document = read_document_or_print(cli, command.file);
    if (!document) return kExitError;
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    // Decides between three outcomes. For a document named "nas": with no such profile it is
    // inserted; with profile 4 of that name and no --replace it is refused and 4 stays as it was;
    // with --replace, 4 is updated and keeps its id.
    const auto existing = profile_named(*store, document->name);
    if (!existing) return insert_from_document(cli, *store, std::move(*document));
    if (!command.replace) {
        print_error(cli, "profile already exists: " + document->name + " (use --replace to update)");
        return kExitRefused;
    }
    return replace_from_document(cli, *store, *existing, std::move(*document));
}

int run_delete(const Cli& cli, const pc::Delete& command) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = resolve_profile_or_print(cli, *store, command.profile);
    if (!id) return kExitError;
    // Must be loaded before the deletion, because the name is needed for the messages and the
    // whole profile for removing its timers. A failed load doesn't stop the command; the timer
    // step is then skipped.
    auto profile = store->get_profile(*id);
    const std::string name = profile ? profile->name : std::string();
    // --json counts as confirmation, so in that mode the deletion goes ahead without --yes. In
    // text mode nothing is deleted until the command is run again with it.
    if (!command.yes && !cli.json) {
        print_line(err_stream(), tr("Delete profile «{name}»? Re-run with --yes to confirm.", {{"name", name}}));
        return kExitRefused;
    }
    if (print_failure(cli, store->delete_profile(*id))) return kExitError;
    // Comes after the store has accepted the deletion, so a failed one doesn't leave a profile
    // stripped of its timers. The callback lends the already open store to the helper.
    if (profile) remove_deleted_profile_timers([&](const auto& body) { body(*store); }, *profile);
    print_deleted(cli, *id, name, tr("Deleted profile {name}.", {{"name", name}}));
    return kExitSuccess;
}

int run_clone(const Cli& cli, const pc::Clone& command) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = resolve_profile_or_print(cli, *store, command.profile);
    if (!id) return kExitError;
    // The copy is made inside the store from the id and the requested name, and is then reported
    // as a created profile, with its own id.
    auto copy = store->duplicate_profile(*id, command.name);
    if (print_failure(cli, copy)) return kExitError;
    return print_profile_saved(cli, copy->name, copy->id, false);
}

int run_verify(const Cli& cli, const pc::Verify& command) {
    auto store = try_open_db();
    if (print_failure(cli, store)) return kExitError;
    auto profile = load_profile_by_arg(*store, command.profile);
    if (print_failure(cli, profile)) return kExitError;
    // Checks the stored repository, namespace and fingerprint; the outcome is only reported and
    // nothing is written back to the profile.
    const CredentialVerifyOutcome outcome =
        verify_pbs_credentials(profile->repository, profile->namespace_, profile->server_fingerprint);
    // Success and failure print the same object here, for example {"message":null,"ok":true}, and
    // not the success/message form of print_error. Scripts can read ok or the exit status, which
    // agree.
    if (cli.json) {
        print_json(json::dump_compact(map_value({
            {"message", outcome.message ? json::Value(*outcome.message) : json::Value(nullptr)},
            {"ok", outcome.ok},
        })));
        return outcome.ok ? kExitSuccess : kExitRefused;
    }
    if (!outcome.ok) {
        print_error(cli, outcome.message ? *outcome.message : tr("PBS connection verification failed."));
        return kExitRefused;
    }
    print_line(out_stream(), tr("PBS connection verified."));
    return kExitSuccess;
}

int run_install_schedule(const Cli& cli, const pc::InstallSchedule& command) {
    auto store = try_open_db();
    if (print_failure(cli, store)) return kExitError;
    auto profile = load_profile_by_arg(*store, command.profile);
    if (print_failure(cli, profile)) return kExitRefused;
    // Both checks come before install_schedule_report, so an unsuitable profile is turned down
    // before any unit is installed.
    if (profile->conditions.execution_context != ExecutionContext::host_cli) {
        print_error(cli, tr("systemd timers apply only to profiles with execution context Host CLI."));
        return kExitRefused;
    }
    if (profile->schedule.type == ScheduleType::on_login) {
        print_error(cli, tr("on-login schedules cannot use a systemd timer."));
        return kExitRefused;
    }
    // A returned text means failure and none means success. With automatic scope the choice
    // between system and user units is left to the timer code, and the report shows which one was
    // used.
    if (auto error = install_schedule_report(cli, *store, *profile, HostTimerScope::automatic)) {
        print_error(cli, *error);
        return kExitError;
    }
    return kExitSuccess;
}

int run_remove_schedule(const Cli& cli, const pc::RemoveSchedule& command) {
    // The argument goes straight to remove_host_timer and no store is opened here, so the profile
    // need not be in the store any more. Success prints nothing with --json, leaving the exit
    // status to tell it.
    if (auto removed = remove_host_timer(command.profile, is_root()); !removed) {
        print_error(cli, removed.error());
        return kExitError;
    }
    if (!cli.json) {
        print_line(out_stream(), tr("Removed systemd timer for profile {name}.", {{"name", command.profile}}));
    }
    return kExitSuccess;
}

}  // namespace

int run_profile_command(const Cli& cli, const ProfileCommand& command) {
    // Show and Export run the same function, and Enable and Disable differ only in the flag they
    // pass. The lambdas capture by reference, which is enough because std::visit calls the chosen
    // one before returning.
    return std::visit(overloaded{
                          [&](const pc::Show& c) { return run_profile_export(cli, c.profile, c.output); },
                          [&](const pc::Create& c) { return run_create(cli, c); },
                          [&](const pc::Update& c) { return run_update(cli, c); },
                          [&](const pc::Delete& c) { return run_delete(cli, c); },
                          [&](const pc::Enable& c) { return run_profile_enable(cli, c.profile, true); },
                          [&](const pc::Disable& c) { return run_profile_enable(cli, c.profile, false); },
                          [&](const pc::Export& c) { return run_profile_export(cli, c.profile, c.output); },
                          [&](const pc::Import& c) { return run_import(cli, c); },
                          [&](const pc::Clone& c) { return run_clone(cli, c); },
                          [&](const pc::Verify& c) { return run_verify(cli, c); },
                          [&](const pc::InstallSchedule& c) { return run_install_schedule(cli, c); },
                          [&](const pc::RemoveSchedule& c) { return run_remove_schedule(cli, c); },
                      },
                      command);
}

int run_profile_export(const Cli& cli, std::string_view profile, const std::optional<std::filesystem::path>& output) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = resolve_profile_or_print(cli, *store, profile);
    if (!id) return kExitError;
    auto stored = store->get_profile(*id);
    if (print_failure(cli, stored)) return kExitError;
    // Needs the store as well as the loaded profile. The text is complete before write_yaml_output
    // starts, so a failed export neither prints part of a document nor touches the output file.
    auto text = export_profile_yaml(*store, *stored);
    if (print_failure(cli, text)) return kExitError;
    return write_yaml_output(cli, output, *text, "profile");
}

int run_profile_enable(const Cli& cli, std::string_view profile, bool enabled) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = resolve_profile_or_print(cli, *store, profile);
    if (!id) return kExitError;
    auto changed = store->set_profile_enabled(*id, enabled);
    if (print_failure(cli, changed)) return kExitError;
    // The reported state is read from the record that set_profile_enabled returned, while the
    // sentence below is chosen by the requested flag.
    if (cli.json) {
        json::Value object = json::Value::object();
        object["success"] = true;
        object["id"] = changed->id;
        object["name"] = changed->name;
        object["enabled"] = changed->enabled;
        print_json(json::dump_compact(object));
    } else {
        const TrArgs args{{"name", changed->name}};
        print_line(out_stream(), enabled ? tr("Enabled profile {name}.", args) : tr("Disabled profile {name}.", args));
    }
    return kExitSuccess;
}

int write_yaml_output(const Cli& cli, const std::optional<std::filesystem::path>& output, std::string_view yaml,
                      std::string_view label) {
    if (!output) {
        // Bypasses print_line, which would escape the line feeds of the document. This path
        // ignores --json too, so the output is YAML in either mode and can be redirected into a
        // file.
        out_stream() << yaml << std::flush;
        return kExitSuccess;
    }
    // The path goes in front of the system's message, which by itself doesn't say which file
    // failed.
    if (auto written = replace_file(*output, yaml); !written) {
        print_error(cli, output->string() + ": " + written.error().message());
        return kExitError;
    }
    if (cli.json) {
        json::Value object = json::Value::object();
        object["success"] = true;
        object["written"] = true;
        object["path"] = output->string();
        print_json(json::dump_compact(object));
    } else {
        print_line(out_stream(),
                   tr("Wrote {label} to {path}.", {{"label", std::string(label)}, {"path", output->string()}}));
    }
    return kExitSuccess;
}

// Shared ending for created, replaced and cloned profiles; `updated` selects the wording and is
// also a field of the JSON object.
int print_profile_saved(const Cli& cli, std::string_view name, int64_t id, bool updated) {
    if (cli.json) {
        json::Value object = json::Value::object();
        object["success"] = true;
        object["updated"] = updated;
        object["id"] = id;
        object["name"] = std::string(name);
        print_json(json::dump_compact(object));
        return kExitSuccess;
    }
    const TrArgs args{{"name", std::string(name)}, {"id", std::to_string(id)}};
    print_line(out_stream(),
               updated ? tr("Updated profile {name} (id {id}).", args) : tr("Created profile {name} (id {id}).", args));
    return kExitSuccess;
}

// Returns nothing on success and the error text otherwise. The checks on the schedule and on
// shared units must stay ahead of install_host_timer, which is the step that changes the system.
std::optional<std::string> install_schedule_report(const Cli& cli, Store& store, const Profile& profile,
                                                   HostTimerScope scope) {
    // Only the check matters here: the calendar value is dropped, and a schedule that can't be
    // expressed as one ends with its error before any unit is looked up.
    if (auto calendar = schedule_on_calendar(profile.schedule); !calendar) return calendar.error();
    // Installing over another profile's units would silently stop that profile's backups.
    auto sharing = profile_sharing_units(store, profile.id, profile.name);
    // The result has two layers: the outer one tells whether the lookup worked, the inner one
    // whether another profile uses the same units. A failed lookup also stops the installation,
    // since a clash could not be ruled out.
    if (!sharing) return core_error_display(sharing.error());
    if (*sharing) return units_shared_text(host_unit_base_name(profile.name).value_or(""), **sharing);

    const HostTimerSpec spec = host_timer_spec(profile.name, profile.schedule, cli.user, scope);
    auto installed = install_host_timer(spec);
    if (!installed) return installed.error();
    // The timer is installed by now; only the report is skipped, so that no plain text mixes with
    // JSON output.
    if (cli.json) return std::nullopt;
    const std::string unit = installed->base + ".timer";
    print_line(out_stream(), tr("Installed {scope} systemd timer {unit} for profile {name}.",
                                {{"scope", installed->system_scope ? tr("system") : tr("user")},
                                 {"unit", unit},
                                 {"name", profile.name}}));
    // The hint must match the scope actually used, because user units are not listed by the system
    // manager. For a base of "nas" in user scope it reads "systemctl --user status nas.timer".
    const std::string status = installed->system_scope ? "systemctl status " : "systemctl --user status ";
    print_line(out_stream(), tr("Check with: {cmd}", {{"cmd", status + unit}}));
    return std::nullopt;
}

}  // namespace korvane::cli
