/*
 * Runs the key sub-commands: run_key_command picks the handler for the parsed variant, and each
 * handler opens the store itself and returns an exit status once its result or failure is printed.
 * Create and import first check for the backup client and collect a password through
 * read_key_password, then have the store make the key. Export and delete turn the user's KEY into
 * a row id with find_key_id before they read the key. Results go out as JSON or as translated
 * text, depending on cli.json. hide_password_arguments works apart from the handlers, on the raw
 * argument memory, and needs the command line already parsed.
 */
#include "cli/key_ops.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "cli/app.h"
#include "cli/output.h"
#include "cli/prompts.h"
#include "core/encryption.h"
#include "core/pbs.h"
#include "core/support/text.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

// Create and import call this before they ask for a password, so a missing client is reported
// without a prompt first.
bool client_present_or_print(const Cli& cli) {
    if (probe_pbs_client()) return true;
    print_error(cli, tr("proxmox-backup-client not found. Install it on this host or set KORVANE_PBS_CLIENT to its path."));
    return false;
}

// Prints the message and wraps the exit status in one step. Callers of read_key_password therefore
// return its error() as it is and must not print a second message.
tl::expected<std::string, int> refuse(const Cli& cli, const std::string& message) {
    print_error(cli, message);
    return tl::unexpected(kExitError);
}

// One line of standard input without its line end; none when the read fails.
std::optional<std::string> read_stdin_line() {
    std::string line;
    // Reads one byte at a time, so input after the first newline stays unread in the descriptor. A
    // buffered read could swallow it.
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // A signal that interrupts the read is no failure; the same byte is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // End of input also ends the line, so "abc" without a newline is accepted. Closed or empty
        // input gives an empty string, not nullopt, and the caller refuses it as an empty
        // password.
        if (n == 0 || c == '\n') break;
        line += c;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// Joins names with commas, as in "home,mail". The table shows "-" both for a key without profiles
// and for one whose profile lookup failed.
std::string profiles_cell(const std::optional<std::vector<std::string>>& names) {
    if (!names || names->empty()) return "-";
    std::string joined;
    for (const std::string& name : *names) {
        if (!joined.empty()) joined += ',';
        joined += name;
    }
    return joined;
}

json::Value optional_text_value(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// Absent values are written as null instead of being left out, so each listed key has the same
// fields. Profiles is an array even when there are no names.
json::Value key_list_value(const EncryptionKeyInfo& key, const std::optional<std::vector<std::string>>& profiles) {
    json::Value names = json::Value::array();
    if (profiles) {
        for (const std::string& name : *profiles) names.push_back(name);
    }
    return map_value({
        {"created_at", format_json_time(key.created_at)},
        {"fingerprint", optional_text_value(key.fingerprint)},
        {"id", key.id},
        {"last_exported_at", key.last_exported_at ? json::Value(format_json_time(*key.last_exported_at))
                                                  : json::Value(nullptr)},
        {"name", key.name},
        {"password_configured", key.password_configured},
        {"password_hint", optional_text_value(key.password_hint)},
        {"profiles", names},
    });
}

// Shared ending of create and import. The JSON tells them apart by the imported flag; in text,
// only a newly created key gets the reminder to save a copy.
int report_new_key(const Cli& cli, const EncryptionKeyInfo& key, bool imported) {
    if (cli.json) {
        print_json(json::dump_compact(map_value({
            {"fingerprint", optional_text_value(key.fingerprint)},
            {"id", key.id},
            {"imported", imported},
            {"name", key.name},
            {"password_configured", key.password_configured},
            {"success", true},
        })));
    } else {
        const TrArgs args{{"name", key.name}, {"id", std::to_string(key.id)}};
        print_line(out_stream(),
                   imported ? tr("Imported encryption key {name} (id {id}).", args)
                            : tr("Created encryption key {name} (id {id}). Save a backup copy of the key file.", args));
    }
    return kExitSuccess;
}

int run_list(const Cli& cli) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto keys = store->list_encryption_keys();
    if (print_failure(cli, keys)) return kExitError;

    // Runs parallel to keys: profiles[i] belongs to (*keys)[i], so the loop below must push
    // exactly one entry for each key, also when a lookup fails.
    std::vector<std::optional<std::vector<std::string>>> profiles;
    for (const EncryptionKeyInfo& key : *keys) {
        // A failed lookup is kept as nullopt and does not end the listing; the key itself is still
        // shown.
        auto names = store->profile_names_using_key(key.id);
        profiles.push_back(names ? std::optional(std::move(*names)) : std::nullopt);
    }
    if (cli.json) {
        json::Value array = json::Value::array();
        for (size_t i = 0; i < keys->size(); ++i) array.push_back(key_list_value((*keys)[i], profiles[i]));
        print_json(json::dump_compact(array));
        return kExitSuccess;
    }
    if (keys->empty()) {
        // Only the text form has this message. With JSON an empty store has already printed an
        // empty array above.
        print_line(out_stream(), tr("No encryption keys configured."));
        return kExitSuccess;
    }
    Table table({tr("Name"), tr("ID"), tr("Fingerprint"), tr("Password"), tr("Profiles")});
    for (size_t i = 0; i < keys->size(); ++i) {
        const EncryptionKeyInfo& key = (*keys)[i];
        table.add_row({key.name, std::to_string(key.id), key.fingerprint.value_or("-"),
                       std::string(yes_no(key.password_configured)), profiles_cell(profiles[i])});
    }
    print_table(table);
    return kExitSuccess;
}

int run_create(const Cli& cli, const key_commands::Create& command) {
    if (!client_present_or_print(cli)) return kExitError;
    // The final true asks for the password twice at a terminal, because a typo here would lock the
    // new key with a password nobody knows. The store is opened only once a password is in hand.
    auto password = read_key_password(cli, command.password, command.password_stdin, command.password_file,
                                      tr("Encryption key password"), true);
    if (!password) return password.error();
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto key = store->create_encryption_key({command.name, std::move(*password), command.hint});
    if (print_failure(cli, key)) return kExitError;
    return report_new_key(cli, *key, false);
}

int run_import(const Cli& cli, const key_commands::Import& command) {
    if (!client_present_or_print(cli)) return kExitError;
    // No second prompt here: the password belongs to a key file that already exists, so it is not
    // being chosen now.
    auto password = read_key_password(cli, command.password, command.password_stdin, command.password_file,
                                      tr("Encryption key password"), false);
    if (!password) return password.error();
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto key = store->import_encryption_key({command.name, command.file.string(), std::move(*password), command.hint});
    if (print_failure(cli, key)) return kExitError;
    return report_new_key(cli, *key, true);
}

int run_export(const Cli& cli, const key_commands::Export& command) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = find_key_id(cli, *store, command.key);
    if (!id) return kExitError;
    auto key = store->get_encryption_key(*id);
    if (print_failure(cli, key)) return kExitError;
    if (print_failure(cli, export_key_file(*key, command.output))) return kExitError;
    // Marked only after the file has been written, so a failed export does not count as one. With
    // no_mark_exported the stored key is left as it was.
    if (!command.no_mark_exported && print_failure(cli, store->mark_key_exported(*id))) return kExitError;

    const std::string path = command.output.string();
    if (cli.json) {
        json::Value object = json::Value::object();
        object["success"] = true;
        object["id"] = *id;
        object["name"] = key->name;
        object["path"] = path;
        print_json(json::dump_compact(object));
    } else {
        print_line(out_stream(), tr("Exported encryption key {name} to {path}.", {{"name", key->name}, {"path", path}}));
    }
    return kExitSuccess;
}

int run_delete(const Cli& cli, const key_commands::Delete& command) {
    auto store = open_db_or_print(cli);
    if (!store) return kExitError;
    auto id = find_key_id(cli, *store, command.key);
    if (!id) return kExitError;
    auto key = store->get_encryption_key(*id);
    // The name is read before the deletion, because the confirmation text and the final report
    // both need it and the row is gone by then.
    const std::string name = key ? key->name : std::string();
    // Without --yes nothing is deleted and the status is kExitRefused, which keeps a refusal apart
    // from a failure. JSON output skips this question, so --json alone is enough to delete.
    if (!command.yes && !cli.json) {
        print_line(err_stream(), tr("Delete encryption key «{name}»? Re-run with --yes to confirm.", {{"name", name}}));
        return kExitRefused;
    }
    if (print_failure(cli, store->delete_encryption_key(*id))) return kExitError;
    print_deleted(cli, *id, name, tr("Deleted encryption key {name}.", {{"name", name}}));
    return kExitSuccess;
}

// Merges several lambdas into one callable whose overloads std::visit chooses from by the type of
// the alternative held.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the base types from the lambdas, whose types cannot be written out.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Blanks `length` bytes of an argument in place; the process list then shows nothing there.
void blank(char* argument, size_t from) { std::memset(argument + from, 0, std::strlen(argument + from)); }

}  // namespace

// std::visit needs a match for each alternative, so a sub-command added to KeyCommand without a
// lambda here does not compile.
int run_key_command(const Cli& cli, const KeyCommand& command) {
    return std::visit(overloaded{
                          [&](const key_commands::List&) { return run_list(cli); },
                          [&](const key_commands::Create& c) { return run_create(cli, c); },
                          [&](const key_commands::Import& c) { return run_import(cli, c); },
                          [&](const key_commands::Export& c) { return run_export(cli, c); },
                          [&](const key_commands::Delete& c) { return run_delete(cli, c); },
                      },
                      command);
}

// The order of the tests is the precedence: the first source given wins and later ones are not
// looked at, even when the chosen one fails. The confirm flag affects only the terminal prompt.
tl::expected<std::string, int> read_key_password(const Cli& cli, const std::optional<std::string>& password,
                                                 bool password_stdin,
                                                 const std::optional<std::filesystem::path>& password_file,
                                                 std::string_view prompt, bool confirm) {
    if (password) return *password;
    if (password_stdin) {
        auto line = read_stdin_line();
        if (!line) return refuse(cli, tr("Could not read password from stdin."));
        if (line->empty()) return refuse(cli, tr("Password must not be empty."));
        return std::move(*line);
    }
    if (password_file) {
        auto content = read_file_or_print(cli, *password_file);
        if (!content) return tl::unexpected(kExitError);
        // Trimmed before the empty test, so a line end left by an editor is not part of the
        // password and a file of blank space is refused.
        std::string trimmed(trim(*content));
        if (trimmed.empty()) return refuse(cli, tr("Password must not be empty."));
        return trimmed;
    }
    // Prompts only when standard input is a terminal. In a script or pipe the call falls through
    // to the error that names the options, instead of waiting for an answer.
    if (isatty(STDIN_FILENO)) {
        auto answer = prompt_password(prompt);
        if (!answer) return refuse(cli, answer.error());
        if (answer->empty()) return refuse(cli, tr("Password must not be empty."));
        if (confirm) {
            auto again = prompt_password(tr("Confirm password"));
            if (!again) return refuse(cli, again.error());
            if (*again != *answer) return refuse(cli, tr("Passwords do not match."));
        }
        return std::move(*answer);
    }
    return refuse(cli, tr("Password required: use --password, --password-stdin, or --password-file."));
}

std::optional<int64_t> find_key_id(const Cli& cli, Store& store, std::string_view key) {
    // A number that matches no id is still tried as a name, so a key named "42" can be found while
    // no key has id 42. Once one has, the id wins.
    if (auto id = parse_i64(key)) {
        if (store.get_encryption_key(*id)) return *id;
    }
    auto keys = store.list_encryption_keys();
    if (print_failure(cli, keys)) return std::nullopt;
    for (const EncryptionKeyInfo& info : *keys) {
        // The first match in the store's listing order is taken.
        if (equals_ignore_ascii_case(info.name, key)) return info.id;
    }
    print_error(cli, tr("encryption key not found: {key}", {{"key", std::string(key)}}));
    return std::nullopt;
}

void hide_password_arguments(const Cli& cli, int argc, char** argv) {
    const auto* key = std::get_if<commands::Key>(&cli.command);
    if (key == nullptr) return;
    std::optional<std::string> password;
    if (const auto* create = std::get_if<key_commands::Create>(&key->command)) password = create->password;
    if (const auto* import = std::get_if<key_commands::Import>(&key->command)) password = import->password;
    // A password from standard input, a file or the prompt is not in the arguments, so there is
    // nothing to blank.
    if (!password || password->empty()) return;

    // The forms the grammar takes a value in: "--password V", "--password=V", "-p V", "-pV",
    // "-p=V", the last three also at the end of a cluster of short flags.
    const std::string& value = *password;
    // Accepts "-p" and "-xp", but neither a lone "-" nor a long option such as "--password".
    auto is_short_cluster = [](std::string_view arg) { return arg.size() > 1 && arg[0] == '-' && arg[1] != '-'; };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // What follows "--" is no longer an option, so a positional argument that looks like one
        // stays untouched.
        if (arg == "--") break;
        if (arg == "--password" || (is_short_cluster(arg) && arg.back() == 'p')) {
            // The next argument is blanked only if it equals the parsed password, so an unrelated
            // argument after a cluster ending in p survives.
            if (i + 1 < argc && argv[i + 1] == value) blank(argv[i + 1], 0);
        } else if (arg == "--password=" + value) {
            // Keeps the option and blanks only the value: "--password=abc" has 14 characters and
            // the value 3, so zeros start at offset 11.
            blank(argv[i], arg.size() - value.size());
        } else if (is_short_cluster(arg) && (ends_with(arg, "p" + value) || ends_with(arg, "p=" + value))) {
            blank(argv[i], arg.size() - value.size());
        }
    }
}

}  // namespace korvane::cli
