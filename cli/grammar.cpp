/*
 * Turns the program's argument vector into a filled Cli record, or into an ExitRequest holding the
 * text, stream and status to end with. A static tree of declarations describes commands and
 * arguments. For each command named on the line a Level (what may stand there) and a Matcher (what
 * did stand there) form a Frame, and a LevelParser reads words until the next sub-command, all
 * parsers advancing one shared cursor. The frames are then finished from the deepest outwards:
 * defaults are filled in, then conflicts and missing arguments are checked. At last the leaf's
 * build function reads its Matcher to make the command record. Help, version and usage errors
 * leave this path by throwing Exit, which parse_cli() turns into its return value.
 */
#include "cli/grammar.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "core/support/text.h"
#include "core/version.h"

// The texts made here (help pages, usage lines, errors) keep the conventions of the common
// Rust derive-style argument parser: its sections, alignment, "error: ..." lines and tips.
// Users and the scripts around the program read them in that form.

namespace korvane::cli {
namespace {

constexpr std::string_view kVersion = kKorvaneVersion;
// Stands in for the name in usage lines when bin_name_of() finds no usable one in the first
// argument.
constexpr std::string_view kDefaultBinName = "korvane-cli";
// Help is laid out for this terminal width; nothing is wrapped.
constexpr size_t kTermWidth = 100;
// Larger than the orders counted from 0 in make_level(), so the help and version flags sort behind
// a command's other options.
constexpr size_t kDefaultDisplayOrder = 999;

// ---------------------------------------------------------------------------------------------
// Declarations

enum class ArgKind { positional, flag, option };
// Decides what LevelParser::checked() accepts: a path may hold any bytes but not be empty, text
// must be valid UTF-8 but may be empty, and u32 must be a number from 0 to 4294967295.
enum class ValueType { text, path, u32 };
// What LevelParser::react() does with an occurrence: set and set_true may occur once, append
// collects values over repeats, and help and version end the parse with their text.
enum class Action { set, append, set_true, help, version };

// Declared ahead because CommandDecl stores a pointer to a function that takes it, while the class
// itself needs Matcher, which in turn needs ArgDecl.
class ArgValues;
using BuildCommand = CliCommand (*)(const ArgValues&);

// Changes ASCII letters alone and keeps underscores, so the id "mount_id" becomes the value name
// "MOUNT_ID".
std::string upper_snake(std::string_view id) {
    std::string out(id);
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// Gives the long flag its spelling: the id "dry_run" is typed as --dry-run.
std::string kebab(std::string_view id) {
    std::string out(id);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// One declared argument. Other structures refer to it by address, and Matcher::get_or_insert() and
// Level::positional_index() compare those addresses, so a declaration must stay where it is once
// the grammar is in use.
struct ArgDecl {
    std::string id;
    ArgKind kind = ArgKind::positional;
    Action action = Action::set;
    // Zero means that there is no short form; find_short() and the help layout test for it.
    char short_name = 0;
    std::string long_name;
    std::string value_name;
    std::string help_text;
    ValueType type = ValueType::text;
    bool is_required = false;
    // Unset and empty differ: an empty default still counts as a value, so ArgValues::text() finds
    // one when the option is omitted.
    std::optional<std::string> default_text;
    // Ids of arguments that may not be given together with this one. Naming the conflict on one of
    // the two sides is enough, as validate_conflicts() looks at both.
    std::vector<std::string> conflicts;
    // A global argument is handed down to the sub-commands, so it can be typed before or after
    // their names.
    bool is_global = false;
    size_t min_values = 1;  // for options and positionals

    // The setters return a reference so that they can be chained on the result of positional(),
    // flag() or option(). That result is a temporary, so the declaration has to be copied out
    // within the same full expression, as the lists in make_grammar() do.
    ArgDecl& short_flag(char c) {
        short_name = c;
        return *this;
    }
    ArgDecl& long_flag(std::string name) {
        long_name = std::move(name);
        return *this;
    }
    ArgDecl& help(std::string text) {
        help_text = std::move(text);
        return *this;
    }
    // Paths skip the UTF-8 check that text values undergo, because file names on the platform are
    // plain bytes.
    ArgDecl& path() {
        type = ValueType::path;
        return *this;
    }
    ArgDecl& u32() {
        type = ValueType::u32;
        return *this;
    }
    ArgDecl& required() {
        is_required = true;
        return *this;
    }
    // Needed for positionals, which start out required; flags and options start out optional.
    ArgDecl& optional() {
        is_required = false;
        return *this;
    }
    ArgDecl& default_value(std::string text) {
        default_text = std::move(text);
        return *this;
    }
    ArgDecl& conflicts_with(std::string other) {
        conflicts.push_back(std::move(other));
        return *this;
    }
    // For an option, repeats add to one list instead of being refused. For a positional, the words
    // that follow go to the same argument.
    ArgDecl& repeatable() {
        action = Action::append;
        return *this;
    }
    ArgDecl& global() {
        is_global = true;
        return *this;
    }

    bool positional() const { return kind == ArgKind::positional; }
    // False for the help and version actions as well as for plain flags, so all of these refuse an
    // attached "=value".
    bool takes_value() const { return action == Action::set || action == Action::append; }
};

// The value name is derived before the id is moved away; swapping the two lines would derive it
// from a moved-from string.
ArgDecl positional(std::string id) {
    ArgDecl a;
    a.kind = ArgKind::positional;
    a.value_name = upper_snake(id);
    a.id = std::move(id);
    a.is_required = true;
    return a;
}

// The action must be changed from its default of set, or takes_value() would hold and the flag
// would swallow the next word.
ArgDecl flag(std::string id) {
    ArgDecl a;
    a.kind = ArgKind::flag;
    a.action = Action::set_true;
    a.long_name = kebab(id);
    a.id = std::move(id);
    return a;
}

// The id "password_file" yields --password-file <PASSWORD_FILE>. A later long_flag() replaces the
// flag but not the value name: "patterns" with long_flag("pattern") is shown as --pattern
// <PATTERNS>.
ArgDecl option(std::string id) {
    ArgDecl a;
    a.kind = ArgKind::option;
    a.long_name = kebab(id);
    a.value_name = upper_snake(id);
    a.id = std::move(id);
    return a;
}

// A node of the command tree. In the grammar table a node has either sub-commands or a build
// function; the generated `help` command has neither and is recognised by its own mark.
struct CommandDecl {
    std::string name;
    std::string about;
    std::vector<ArgDecl> args;
    std::vector<CommandDecl> subcommands;  // a family: one of them is required
    // A plain function pointer, so the builders in the table must be lambdas without captures.
    BuildCommand build = nullptr;          // a leaf: its record
    // Where this is not empty, make_level() adds the version flag.
    std::string version;                   // the top level only
    bool is_help_command = false;
};

// Fills the aggregate by position, so a field added or moved in CommandDecl must be followed here
// and in family().
CommandDecl leaf(std::string name, std::string about, std::vector<ArgDecl> args, BuildCommand build) {
    return CommandDecl{std::move(name), std::move(about), std::move(args), {}, build, {}, false};
}

CommandDecl family(std::string name, std::string about, std::vector<CommandDecl> subcommands) {
    return CommandDecl{std::move(name), std::move(about), {}, std::move(subcommands), nullptr, {}, false};
}

// flag() sets the action to set_true; it is overwritten so that react() prints and exits instead
// of recording the flag.
ArgDecl builtin_flag(std::string id, char short_name, std::string help, Action action) {
    ArgDecl a = flag(std::move(id)).short_flag(short_name).help(std::move(help));
    a.action = action;
    return a;
}

// One static object serves all levels, which gives the flag a stable address for the pointers held
// by Level and Matcher.
const ArgDecl& help_flag_decl() {
    static const ArgDecl decl = builtin_flag("help", 'h', "Print help", Action::help);
    return decl;
}

const ArgDecl& version_flag_decl() {
    static const ArgDecl decl = builtin_flag("version", 'V', "Print version", Action::version);
    return decl;
}

// The `help` sub-command every family gets; it is never parsed like the others.
const CommandDecl& help_command_decl() {
    static const CommandDecl decl = [] {
        // These arguments exist for the help page of `help` itself. The words after `help` are
        // read by show_help_of_named_command(), not matched against this declaration.
        ArgDecl names = positional("subcommand").optional().repeatable().help("Print help for the subcommand(s)");
        // Set by hand because the id would give SUBCOMMAND.
        names.value_name = "COMMAND";
        // With a minimum of zero, render_value() keeps the brackets even where a usage line asks
        // for the required form: [COMMAND]...
        names.min_values = 0;
        CommandDecl c = leaf("help", "Print this message or the help of the given subcommand(s)", {names}, nullptr);
        c.is_help_command = true;
        return c;
    }();
    return decl;
}

// ---------------------------------------------------------------------------------------------
// Values of a parsed command, read by the builders of the grammar table

struct Entry {
    // Points into the static grammar, or to one of the static help and version declarations, so it
    // outlives the matcher.
    const ArgDecl* arg;
    std::vector<std::string> values;
    // False for defaults filled in by finish(). Those stay out of given(), and so out of the
    // conflict and required checks and of the usage lines in errors.
    bool from_command_line;
};

// An argument whose values may still be arriving. It becomes an Entry in react(), when the next
// argument, a sub-command or the end of the line shows that it is complete.
struct Pending {
    const ArgDecl* arg;
    std::vector<std::string> values;
};

struct Matcher {
    std::vector<Entry> entries;  // in the order the arguments were first seen
    std::optional<Pending> pending;

    // The pointer leads into a vector, so it must not be kept across a call that can add an entry.
    const Entry* get(std::string_view id) const {
        for (const Entry& e : entries)
            if (e.arg->id == id) return &e;
        return nullptr;
    }
    // A new entry counts as given on the command line. react() relies on this, and unknown_long()
    // uses it to put a suggested flag into the usage line.
    Entry& get_or_insert(const ArgDecl& arg) {
        for (Entry& e : entries)
            if (e.arg == &arg) return e;
        entries.push_back({&arg, {}, true});
        return entries.back();
    }
    bool given(std::string_view id) const {
        const Entry* e = get(id);
        return e && e->from_command_line;
    }
    // In order of first appearance, which decides which of two conflicting arguments the error
    // names first.
    std::vector<std::string> given_ids() const {
        std::vector<std::string> ids;
        for (const Entry& e : entries)
            if (e.from_command_line) ids.push_back(e.arg->id);
        return ids;
    }
};

// Thrown inside this file only: ends the parse with what the caller is to print.
struct Exit {
    ExitRequest request;
};

// Reached when a builder and the declarations disagree, for instance an id misspelt in a lambda or
// a required value read from an optional argument. The compiler can't see such a mismatch; it
// shows when that command is run.
[[noreturn]] void grammar_mismatch(std::string_view id) {
    throw Exit{
        {"error: internal error: no value for argument '" + std::string(id) + "'\n", OutputStream::standard_error, 2}};
}

// The view of a finished Matcher that the build functions read. Which accessor fits depends on the
// declaration: the plain ones need exactly one value, from a required argument or a default, while
// the optional_ ones accept absence.
class ArgValues {
public:
    // Keeps a reference, so the matcher must outlive this object; to_cli() uses it as a temporary
    // within one expression.
    explicit ArgValues(const Matcher& matcher) : matcher_(matcher) {}

    std::string text(std::string_view id) const { return single(id); }
    std::optional<std::string> optional_text(std::string_view id) const {
        if (!present(id)) return std::nullopt;
        return single(id);
    }
    std::filesystem::path path(std::string_view id) const { return std::filesystem::path(single(id)); }
    std::optional<std::filesystem::path> optional_path(std::string_view id) const {
        if (!present(id)) return std::nullopt;
        return std::filesystem::path(single(id));
    }
    // Presence alone counts; the stored "true" is not read.
    bool flag(std::string_view id) const { return present(id); }
    // Values from the command line were range-checked by checked(), but a default enters the
    // matcher as the table spells it, so it is parsed for the first time here and a bad one ends
    // in grammar_mismatch().
    uint32_t u32(std::string_view id) const {
        const std::optional<uint32_t> value = parse_u32(single(id));
        if (!value) grammar_mismatch(id);
        return *value;
    }
    // An absent argument gives an empty list, not an error, which suits repeatable options.
    std::vector<std::string> texts(std::string_view id) const {
        const Entry* e = matcher_.get(id);
        return e ? e->values : std::vector<std::string>{};
    }

private:
    bool present(std::string_view id) const { return matcher_.get(id) != nullptr; }
    const std::string& single(std::string_view id) const {
        const Entry* e = matcher_.get(id);
        if (!e || e->values.size() != 1) grammar_mismatch(id);
        return e->values.front();
    }

    const Matcher& matcher_;
};

// ---------------------------------------------------------------------------------------------
// The grammar

CommandDecl make_grammar() {
    namespace pc = profile_commands;
    namespace kc = key_commands;

    // In these tables an id links three places: the flag's spelling, the value's name in help, and
    // the string the lambda passes to ArgValues. Renaming an id therefore changes what users type
    // unless long_flag() pins the spelling.
    std::vector<CommandDecl> profile = {
        leaf("show", "Show a profile as YAML (stdout or file)",
             {positional("profile"), option("output").short_flag('o').path()},
             [](const ArgValues& v) -> CliCommand {
                 return commands::Profile{pc::Show{v.text("profile"), v.optional_path("output")}};
             }),
        leaf("create", "Create a profile (interactive wizard, or from `--file` YAML)",
             {option("file").short_flag('f').path().help("YAML file; omit for interactive wizard")},
             [](const ArgValues& v) -> CliCommand { return commands::Profile{pc::Create{v.optional_path("file")}}; }),
        leaf("update", "Update a profile from a YAML file (keeps stored API token if omitted)",
             {positional("profile"), option("file").short_flag('f').path().required()},
             [](const ArgValues& v) -> CliCommand {
                 // v.path() depends on the option being required(); drop that and this must become
                 // optional_path(), as in `create`, or an omitted --file ends in
                 // grammar_mismatch().
                 return commands::Profile{pc::Update{v.text("profile"), v.path("file")}};
             }),
        leaf("delete", "Delete a profile",
             {positional("profile"), flag("yes").short_flag('y').help("Skip confirmation prompt")},
             [](const ArgValues& v) -> CliCommand {
                 return commands::Profile{pc::Delete{v.text("profile"), v.flag("yes")}};
             }),
        leaf("enable", "Enable a profile", {positional("profile")},
             [](const ArgValues& v) -> CliCommand { return commands::Profile{pc::Enable{v.text("profile")}}; }),
        leaf("disable", "Disable a profile", {positional("profile")},
             [](const ArgValues& v) -> CliCommand { return commands::Profile{pc::Disable{v.text("profile")}}; }),
        leaf("export", "Export a profile to YAML", {positional("profile"), option("output").short_flag('o').path()},
             [](const ArgValues& v) -> CliCommand {
                 return commands::Profile{pc::Export{v.text("profile"), v.optional_path("output")}};
             }),
        leaf("import", "Import a YAML file (create, or update if --replace and name exists)",
             {option("file").short_flag('f').path().required(),
              flag("replace").help("Update existing profile with the same name instead of failing")},
             [](const ArgValues& v) -> CliCommand {
                 return commands::Profile{pc::Import{v.path("file"), v.flag("replace")}};
             }),
        leaf("clone", "Clone a profile (optional new name; default: «name (copy)»)",
             {positional("profile"), option("name").short_flag('n')},
             [](const ArgValues& v) -> CliCommand {
                 return commands::Profile{pc::Clone{v.text("profile"), v.optional_text("name")}};
             }),
        leaf("verify", "Verify PBS repository credentials for a profile", {positional("profile")},
             [](const ArgValues& v) -> CliCommand { return commands::Profile{pc::Verify{v.text("profile")}}; }),
        leaf(
            "install-schedule", "Install or refresh a systemd timer for a Host CLI profile schedule",
            {positional("profile")},
            [](const ArgValues& v) -> CliCommand { return commands::Profile{pc::InstallSchedule{v.text("profile")}}; }),
        leaf("remove-schedule", "Remove the systemd timer for a Host CLI profile", {positional("profile")},
             [](const ArgValues& v) -> CliCommand { return commands::Profile{pc::RemoveSchedule{v.text("profile")}}; }),
    };

    std::vector<CommandDecl> key = {
        leaf("list", "List configured encryption keys", {},
             [](const ArgValues&) -> CliCommand { return commands::Key{kc::List{}}; }),
        leaf("create", "Create a new PBS encryption key",
             {option("name").short_flag('n').required(),
              option("password").short_flag('p').help(
                  "Key password (prompted if omitted in a TTY; visible to other users while the program starts, "
                  "prefer --password-stdin)"),
              flag("password_stdin").help("Read password from stdin (single line, no echo)"),
              option("password_file").path().help("Read password from a file (trimmed)"), option("hint")},
             [](const ArgValues& v) -> CliCommand {
                 // Arguments are handed over by position. Several neighbours share a type, so a
                 // swapped pair, such as password and hint, would still compile.
                 return commands::Key{kc::Create{v.text("name"), v.optional_text("password"), v.flag("password_stdin"),
                                                 v.optional_path("password_file"), v.optional_text("hint")}};
             }),
        leaf("import", "Import an existing PBS key JSON file",
             {option("name").short_flag('n').required(), option("file").short_flag('f').path().required(),
              option("password").short_flag('p'), flag("password_stdin"), option("password_file").path(),
              option("hint")},
             [](const ArgValues& v) -> CliCommand {
                 return commands::Key{kc::Import{v.text("name"), v.path("file"), v.optional_text("password"),
                                                 v.flag("password_stdin"), v.optional_path("password_file"),
                                                 v.optional_text("hint")}};
             }),
        leaf("export", "Export a key JSON backup copy",
             {positional("key"), option("output").short_flag('o').path().required(),
              flag("no_mark_exported").help("Do not update last-exported timestamp in the database")},
             [](const ArgValues& v) -> CliCommand {
                 // The flag is passed on as typed, in its negative sense: true means that the
                 // export is not to be marked.
                 return commands::Key{kc::Export{v.text("key"), v.path("output"), v.flag("no_mark_exported")}};
             }),
        leaf("delete", "Delete an encryption key (name or numeric id)",
             {positional("key"), flag("yes").short_flag('y').help("Skip confirmation prompt")},
             [](const ArgValues& v) -> CliCommand {
                 return commands::Key{kc::Delete{v.text("key"), v.flag("yes")}};
             }),
    };

    // The order of this list is the order of the Commands section in the help page and of the
    // names listed when a sub-command is missing. The generated `help` comes last.
    std::vector<CommandDecl> top = {
        leaf("list", "List configured profiles", {}, [](const ArgValues&) -> CliCommand { return commands::List{}; }),
        leaf("status", "Show profile health and backup status (dashboard parity)", {},
             [](const ArgValues&) -> CliCommand { return commands::Status{}; }),
        leaf("history", "Show recent backup runs for a profile",
             {positional("profile").help("Profile name or numeric id"),
              option("limit").short_flag('l').u32().default_value("20").help("Maximum number of runs to return")},
             [](const ArgValues& v) -> CliCommand {
                 // u32() can count on a value because the default "20" is filled in by finish()
                 // when --limit is omitted.
                 return commands::History{HistoryArgs{v.text("profile"), v.u32("limit")}};
             }),
        leaf(
            "log", "Show recent activity log entries",
            {option("limit").short_flag('l').u32().default_value("50").help("Maximum number of log entries to return")},
            [](const ArgValues& v) -> CliCommand { return commands::Log{LogArgs{v.u32("limit")}}; }),
        family("profile", "Create, import, export, and manage backup profiles (YAML)", std::move(profile)),
        family("key", "Create, import, export, list, and delete PBS encryption keys", std::move(key)),
        leaf("running", "List backups currently in progress", {},
             [](const ArgValues&) -> CliCommand { return commands::Running{}; }),
        leaf("preflight", "Run preflight checks for a profile without starting a backup", {positional("profile")},
             [](const ArgValues& v) -> CliCommand { return commands::Preflight{v.text("profile")}; }),
        leaf("backup", "Run a backup for a profile (name or numeric id)",
             {positional("profile"),
              flag("dry_run").help("Print preflight/backup steps without starting PBS").conflicts_with("cancel"),
              flag("cancel").help("Cancel a running backup for this profile").conflicts_with("dry_run")},
             [](const ArgValues& v) -> CliCommand {
                 // The parser refuses --dry-run together with --cancel, so at most one of these
                 // two flags is true.
                 return commands::Backup{v.text("profile"), v.flag("dry_run"), v.flag("cancel")};
             }),
        leaf("cancel-all", "Cancel all running backups started by this CLI process", {},
             [](const ArgValues&) -> CliCommand { return commands::CancelAll{}; }),
        leaf("pre-backup", "Run pre-backup hooks only (no PBS upload)", {positional("profile")},
             [](const ArgValues& v) -> CliCommand { return commands::PreBackup{v.text("profile")}; }),
        leaf("post-backup", "Run post-backup hooks only (test; ignores when setting)", {positional("profile")},
             [](const ArgValues& v) -> CliCommand { return commands::PostBackup{v.text("profile")}; }),
        leaf("snapshots", "List PBS snapshots for a profile", {positional("profile")},
             [](const ArgValues& v) -> CliCommand { return commands::Snapshots{v.text("profile")}; }),
        leaf("archives", "List archive names in a snapshot",
             {positional("profile"), positional("snapshot").help("Full snapshot path from `snapshots`")},
             [](const ArgValues& v) -> CliCommand {
                 return commands::Archives{v.text("profile"), v.text("snapshot")};
             }),
        leaf("files", "List files and folders inside an archive (catalog)",
             {positional("profile"), positional("snapshot"), positional("archive"),
              option("path").default_value("").help("Directory inside the archive (empty = root)"),
              flag("refresh").help("Bypass the in-memory catalog cache")},
             [](const ArgValues& v) -> CliCommand {
                 // The "path" option is text, not path(): its empty default stands for the root,
                 // and checked() would refuse an empty value typed for a path type.
                 return commands::Files{v.text("profile"), v.text("snapshot"), v.text("archive"), v.text("path"),
                                        v.flag("refresh")};
             }),
        leaf("restore", "Guided wizard: profile → snapshot → restore or mount", {},
             [](const ArgValues&) -> CliCommand { return commands::Restore{}; }),
        leaf("restore-run", "Restore with all parameters on the command line (scripts, cron)",
             {positional("profile"), positional("snapshot"), positional("archive"), positional("target"),
              option("patterns").long_flag("pattern").repeatable(), flag("overwrite"),
              flag("preserve_metadata")
                  .help("Apply owner, group, permissions and ACLs from the backup (requires sufficient privileges "
                        "on the target)")},
             [](const ArgValues& v) -> CliCommand {
                 // The id stays "patterns" although the flag is --pattern, so texts() must ask for
                 // the plural. Without the option the list is empty.
                 return commands::RestoreRun{v.text("profile"),          v.text("snapshot"),  v.text("archive"),
                                             v.text("target"),           v.texts("patterns"), v.flag("overwrite"),
                                             v.flag("preserve_metadata")};
             }),
        leaf("mounts", "List active FUSE mounts started by this CLI", {},
             [](const ArgValues&) -> CliCommand { return commands::Mounts{}; }),
        leaf("mount", "Guided mount wizard (profile → snapshot → archive)", {},
             [](const ArgValues&) -> CliCommand { return commands::Mount{}; }),
        leaf("mount-run", "Mount with all parameters on the command line",
             {positional("profile"), positional("snapshot"), positional("archive"), option("label")},
             [](const ArgValues& v) -> CliCommand {
                 return commands::MountRun{v.text("profile"), v.text("snapshot"), v.text("archive"),
                                           v.optional_text("label")};
             }),
        leaf("unmount", "Guided unmount wizard for active CLI mounts", {},
             [](const ArgValues&) -> CliCommand { return commands::Unmount{}; }),
        leaf("unmount-run", "Unmount with mount id or --all", {positional("mount_id").optional(), flag("all")},
             [](const ArgValues& v) -> CliCommand {
                 // The grammar requires neither of the two, so `unmount-run` alone parses and
                 // yields no id and a false flag.
                 return commands::UnmountRun{v.optional_text("mount_id"), v.flag("all")};
             }),
        leaf("check-update", "Check GitLab for a newer Korvane release (same source as the GUI)", {},
             [](const ArgValues&) -> CliCommand { return commands::CheckUpdate{}; }),
    };

    CommandDecl root =
        family("korvane-cli", "Korvane host CLI (backups, snapshots, restore, mount, encryption keys)", std::move(top));
    // Set on the root and on no other command, so --version is known before a sub-command but not
    // after one.
    root.version = std::string(kVersion);
    // Declared once here and copied into the levels below by make_level(). The builders don't read
    // them; to_cli() gathers them from whichever frame holds them.
    root.args = {
        option("user").global().help("Read profiles from another user's home (e.g. when running as root)"),
        flag("json").global().help("Machine-readable JSON on stdout"),
        flag("no_update_notice").global().help("Do not print an update hint on stderr before other output"),
    };
    return root;
}

// Built on first use and not moved or changed afterwards. The pointers to ArgDecl and CommandDecl
// kept in levels, entries and pending arguments rely on that.
const CommandDecl& grammar() {
    static const CommandDecl root = make_grammar();
    return root;
}

// ---------------------------------------------------------------------------------------------
// A command as the user meets it: its own arguments, the global ones it inherits, and the
// generated help and version flags and help sub-command.

struct LevelArg {
    const ArgDecl* decl;
    // Counted per command for options, in declared order. An inherited global keeps the number
    // from the command that declared it, so it can share one with a command's own option; the sort
    // key then decides.
    size_t display_order;
};

// Made afresh for each command met, also for help pages and for flag suggestions. It holds
// pointers into the static declarations and owns just the small lists and the name.
struct Level {
    const CommandDecl* decl = nullptr;
    // The program's name followed by the command names walked through, as usage lines print it:
    // the child `show` of `profile` ends in "profile show".
    std::string bin_name;
    std::vector<LevelArg> args;     // lookup order: own, inherited globals, help, version
    std::vector<LevelArg> globals;  // handed down to sub-commands
    std::vector<const CommandDecl*> subcommands;

    const ArgDecl* find(std::string_view id) const {
        for (const LevelArg& a : args)
            if (a.decl->id == id) return a.decl;
        return nullptr;
    }
    // Positionals must be skipped because their long name is empty: the argument "--=x" has an
    // empty name and would otherwise match the first of them.
    const ArgDecl* find_long(std::string_view name) const {
        for (const LevelArg& a : args)
            if (!a.decl->positional() && a.decl->long_name == name) return a.decl;
        return nullptr;
    }
    const ArgDecl* find_short(char c) const {
        for (const LevelArg& a : args)
            if (a.decl->short_name != 0 && a.decl->short_name == c) return a.decl;
        return nullptr;
    }
    // Exact names only; abbreviations are not accepted, and near misses are left to
    // similar_names().
    const CommandDecl* find_subcommand(std::string_view name) const {
        for (const CommandDecl* sc : subcommands)
            if (sc->name == name) return sc;
        return nullptr;
    }
    // 1-based, as positionals are counted on the command line.
    const ArgDecl* positional(size_t index) const {
        size_t n = 0;
        for (const LevelArg& a : args)
            if (a.decl->positional() && ++n == index) return a.decl;
        return nullptr;
    }
    // Returns 0 for an argument that is not positional, which validate_required() uses: an option
    // then doesn't raise its highest missing position.
    size_t positional_index(const ArgDecl& arg) const {
        size_t n = 0;
        for (const LevelArg& a : args) {
            if (!a.decl->positional()) continue;
            ++n;
            if (a.decl == &arg) return n;
        }
        return 0;
    }
    bool has_positionals() const { return positional(1) != nullptr; }
    bool has_subcommands() const { return !subcommands.empty(); }
    // Looks at the declared sub-commands, while has_subcommands() also counts the generated
    // `help`.
    bool requires_subcommand() const { return !decl->subcommands.empty(); }
    // The candidates for spelling suggestions. Positionals drop out through their empty long name.
    std::vector<std::string> long_names() const {
        std::vector<std::string> names;
        for (const LevelArg& a : args)
            if (!a.decl->long_name.empty()) names.push_back(a.decl->long_name);
        return names;
    }
    std::vector<std::string> subcommand_names() const {
        std::vector<std::string> names;
        for (const CommandDecl* sc : subcommands) names.push_back(sc->name);
        return names;
    }
    // Names what the closing line of an error recommends. The level of the `help` command has
    // neither the flag nor sub-commands, so errors there end without that line.
    std::optional<std::string> help_flag() const {
        if (find("help")) return "--help";
        if (has_subcommands()) return "help";
        return std::nullopt;
    }
};

Level make_level(const CommandDecl& decl, std::string bin_name, const std::vector<LevelArg>& inherited) {
    Level level;
    level.decl = &decl;
    level.bin_name = std::move(bin_name);
    size_t order = 0;
    for (const ArgDecl& a : decl.args) {
        // Positionals don't use up a number: for `files`, --path gets 0 and --refresh gets 1
        // although three positionals precede them.
        level.args.push_back({&a, a.positional() ? 0 : order++});
        if (a.is_global) level.globals.push_back(level.args.back());
    }
    // The `help` command takes no options at all, so it gets neither the globals nor a help flag.
    if (!decl.is_help_command) {
        for (const LevelArg& g : inherited) {
            // A command's own argument hides an inherited one with the same id, and the hidden one
            // is not passed further down.
            if (level.find(g.decl->id)) continue;
            level.args.push_back(g);
            level.globals.push_back(g);
        }
        level.args.push_back({&help_flag_decl(), kDefaultDisplayOrder});
    }
    if (!decl.version.empty()) level.args.push_back({&version_flag_decl(), kDefaultDisplayOrder});
    // Keeps addresses within `decl`, which must therefore be part of the static grammar and not a
    // temporary.
    for (const CommandDecl& sc : decl.subcommands) level.subcommands.push_back(&sc);
    if (!decl.subcommands.empty()) level.subcommands.push_back(&help_command_decl());
    return level;
}

// Passes on the parent's globals, which already include those from further up, so a global reaches
// any depth.
Level make_child(const Level& parent, const CommandDecl& decl) {
    return make_level(decl, parent.bin_name + " " + decl.name, parent.globals);
}

// ---------------------------------------------------------------------------------------------
// Texts of arguments, usage lines and help pages

size_t width(std::string_view text) { return char_count(text); }

std::string spaces(size_t n) { return std::string(n, ' '); }

// Brackets mark an optional positional; the value of an option stays in angle brackets whether or
// not the option is required. The dots for repetition are added to positionals alone, so --pattern
// <PATTERNS> shows none.
std::string render_value(const ArgDecl& a, bool required) {
    const std::string name =
        a.positional() && (a.min_values == 0 || !required) ? "[" + a.value_name + "]" : "<" + a.value_name + ">";
    const bool more = a.positional() && a.action == Action::append;
    return more ? name + "..." : name;
}

// Without a value for `required` the declaration decides; usage lines pass one to show an argument
// that was given, or is missing, in its required form.
std::string arg_suffix(const ArgDecl& a, std::optional<bool> required) {
    const bool req = required.value_or(a.is_required);
    if (a.positional()) return render_value(a, req);
    if (a.takes_value()) return " " + render_value(a, req);
    return "";
}

// The long form wins over the short one. A positional has neither, so its text is the suffix
// alone.
std::string stylized(const ArgDecl& a, std::optional<bool> required = std::nullopt) {
    std::string out;
    if (!a.long_name.empty()) {
        out = "--" + a.long_name;
    } else if (a.short_name != 0) {
        out = std::string("-") + a.short_name;
    }
    return out + arg_suffix(a, required);
}

// How an argument is named in messages: "--limit <LIMIT>", "<PROFILE>".
std::string display(const ArgDecl& a) { return stylized(a); }

// The arguments part of a usage line, each followed by a blank: required options, then
// every positional in order (optional ones in brackets).
std::string usage_args(const Level& level, const std::vector<std::string>& included, bool force_optional) {
    // Required arguments come first and the caller's ids after them. An id can occur twice, for
    // instance a required option that was also given; the slots and the search in `options` reduce
    // it to one.
    std::vector<std::string> ids;
    for (const LevelArg& a : level.args)
        if (a.decl->is_required) ids.push_back(a.decl->id);
    ids.insert(ids.end(), included.begin(), included.end());

    std::vector<std::string> options;
    std::vector<std::optional<std::string>> slots;
    for (const std::string& id : ids) {
        const ArgDecl* a = level.find(id);
        // An id that this level doesn't know is passed over.
        if (!a) continue;
        // An argument listed here is shown in required form even if declared optional: once given,
        // mount_id reads <MOUNT_ID>, not [MOUNT_ID].
        const std::string text = stylized(*a, !force_optional);
        if (a->positional()) {
            const size_t index = level.positional_index(*a);
            // Positions count from 1, so slot 0 stays empty and is skipped when the text is
            // joined.
            if (slots.size() < index + 1) slots.resize(index + 1);
            slots[index] = text;
        } else if (std::find(options.begin(), options.end(), text) == options.end()) {
            options.push_back(text);
        }
    }
    for (const LevelArg& a : level.args) {
        if (!a.decl->positional()) continue;
        const size_t index = level.positional_index(*a.decl);
        if (slots.size() < index + 1) slots.resize(index + 1);
        // Positionals not listed so far are optional ones, as the required ones are in `ids`; they
        // are added in brackets.
        if (!slots[index]) slots[index] = stylized(*a.decl, false);
    }

    std::string out;
    if (!force_optional)
        for (const std::string& o : options) out += o + " ";
    for (const std::optional<std::string>& s : slots)
        if (s) out += *s + " ";
    return out;
}

// Required options are spelt out in the usage line and the built-in flags don't count, so neither
// justifies an [OPTIONS] tag by itself.
bool needs_options_tag(const Level& level) {
    return std::any_of(level.args.begin(), level.args.end(), [](const LevelArg& a) {
        const ArgDecl& d = *a.decl;
        const bool user_action = d.action == Action::set || d.action == Action::append || d.action == Action::set_true;
        return !d.positional() && user_action && !d.is_required;
    });
}

// usage_args() leaves a blank after each part, hence the trimming. For `history` the arguments
// part reads [OPTIONS] <PROFILE>.
std::string help_usage(const Level& level) {
    std::string out = level.bin_name + " ";
    if (needs_options_tag(level)) out += "[OPTIONS] ";
    out += usage_args(level, {}, false);
    if (level.has_subcommands()) out += level.requires_subcommand() ? "<COMMAND>" : "[COMMAND]";
    return std::string(trim_end(out));
}

// The usage of an error: the plain usage, or with the arguments that were used.
std::string usage_line(const Level& level, const std::vector<std::string>& used) {
    // With arguments to show, the [OPTIONS] tag is left out and the options concerned are spelt
    // out instead: with dry_run used, `backup` gives "backup --dry-run <PROFILE>".
    if (used.empty()) return "Usage: " + help_usage(level);
    std::string out = level.bin_name + " " + usage_args(level, used, false);
    if (level.requires_subcommand()) out += "<COMMAND>";
    return "Usage: " + std::string(trim_end(out));
}

// An empty default is still printed, as "[default: ]"; one that contains white space is put in
// quotes.
std::string spec_values(const ArgDecl& a) {
    if (!a.takes_value() || !a.default_text) return "";
    const std::string& value = *a.default_text;
    const bool blank =
        std::any_of(value.begin(), value.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
    return "[default: " + (blank ? "\"" + value + "\"" : value) + "]";
}

bool help_on_next_line(size_t help_width, size_t taken) {
    // Help moves below when the column before it takes more than 40 % of the width and the text
    // doesn't fit in the rest. A --password-file <PASSWORD_FILE> column is 31 wide and takes 39
    // with its margins, so the help stays beside it however long it is. The first test keeps the
    // subtraction from wrapping around.
    return kTermWidth >= taken && taken * 10 > kTermWidth * 4 && help_width > kTermWidth - taken;
}

std::string arg_lines(std::vector<LevelArg> args) {
    size_t longest = 2;
    for (const LevelArg& a : args) longest = std::max(longest, width(display(*a.decl)));

    // The space before the help text: 2 for the indent and 2 for the gap, plus 4 for options,
    // whose lines start with a "-x, " column.
    const auto taken = [&](const ArgDecl& a) { return longest + (a.positional() ? 4 : 8); };
    // One text that doesn't fit moves the help of the whole section to the next line, so that a
    // section has one layout.
    const bool next_line = std::any_of(args.begin(), args.end(), [&](const LevelArg& a) {
        return help_on_next_line(width(a.decl->help_text) + width(spec_values(*a.decl)), taken(*a.decl));
    });

    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const ArgDecl& a = *args[i].decl;
        if (i != 0) out += "\n";
        out += "  ";
        if (!a.positional()) {
            if (a.short_name != 0) {
                out += std::string("-") + a.short_name;
            } else if (!a.long_name.empty()) {
                // Fills the place of the missing "-x, " so that long names line up.
                out += "    ";
            }
            if (!a.long_name.empty()) out += (a.short_name != 0 ? ", --" : "--") + a.long_name;
        }
        out += arg_suffix(a, std::nullopt);
        if (next_line) {
            out += "\n" + spaces(10);
        } else {
            // display() measures the long form without the "-x, " column. An option with a short
            // name only has no such column, so its gap is 4 wider and the help texts still start
            // in the same place.
            const size_t padding = (a.positional() || !a.long_name.empty()) ? 2 : 6;
            // Cannot go below zero, because `longest` is the maximum of these same widths.
            out += spaces(longest + padding - width(display(a)));
        }
        std::string help = a.help_text;
        const std::string spec = spec_values(a);
        if (!spec.empty()) help += (help.empty() ? "" : " ") + spec;
        out += help;
    }
    return out;
}

// Breaks ties between equal display orders. Case is folded, with the lower-case letter first: 'h'
// gives "h0" and 'V' gives "v1", which puts --help before --version although both have order 999.
std::string sort_key(const ArgDecl& a) {
    if (a.short_name != 0) {
        const char c = a.short_name;
        const bool lower = c >= 'a' && c <= 'z';
        const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return std::string(1, folded) + (lower ? '0' : '1');
    }
    return a.long_name;
}

// Lists the commands in declared order, unlike the options, which render_help() sorts.
std::string subcommand_lines(const Level& level) {
    size_t longest = 2;
    for (const CommandDecl* sc : level.subcommands) longest = std::max(longest, width(sc->name));
    const bool next_line = std::any_of(level.subcommands.begin(), level.subcommands.end(), [&](const CommandDecl* sc) {
        return help_on_next_line(width(sc->about), longest + 4);
    });
    std::string out;
    for (size_t i = 0; i < level.subcommands.size(); ++i) {
        const CommandDecl& sc = *level.subcommands[i];
        if (i != 0) out += "\n";
        out += "  " + sc.name;
        out += next_line ? "\n" + spaces(10) : spaces(longest + 2 - width(sc.name));
        out += sc.about;
    }
    return out;
}

std::string render_help(const Level& level) {
    std::vector<LevelArg> positionals;
    std::vector<LevelArg> options;
    for (const LevelArg& a : level.args) (a.decl->positional() ? positionals : options).push_back(a);
    // Sorts by display order, then by key. For `history`, --limit and the inherited --user both
    // have 0, and "l0" comes before "user"; --json, --no-update-notice and --help follow.
    std::stable_sort(options.begin(), options.end(), [](const LevelArg& x, const LevelArg& y) {
        return std::pair(x.display_order, sort_key(*x.decl)) < std::pair(y.display_order, sort_key(*y.decl));
    });

    std::vector<std::string> sections;
    if (level.has_subcommands()) sections.push_back("Commands:\n" + subcommand_lines(level));
    if (!positionals.empty()) sections.push_back("Arguments:\n" + arg_lines(positionals));
    if (!options.empty()) sections.push_back("Options:\n" + arg_lines(options));

    std::string out;
    if (!level.decl->about.empty()) out += level.decl->about + "\n";
    out += "\nUsage: " + help_usage(level);
    if (!sections.empty()) out += "\n\n";
    for (size_t i = 0; i < sections.size(); ++i) out += (i != 0 ? "\n\n" : "") + sections[i];
    // Trimming first makes the page end in exactly one line break, also when the last argument has
    // no help text and its line ends in padding.
    return std::string(trim_end(out)) + "\n";
}

// ---------------------------------------------------------------------------------------------
// Usage errors

struct ErrorText {
    std::string message;
    // The closest name is last, as similar_names() returns them.
    std::vector<std::string> similar_subcommands;
    std::optional<std::string> similar_argument;
    std::vector<std::string> tips;
    std::optional<std::string> usage;
    // Left empty by the code that makes the error; fail() fills it in from the level.
    std::optional<std::string> help_flag;

    // Puts the parts in a fixed order: message, similar names, other tips, usage, help hint. One
    // blank line separates the message from the first tip, and further tips follow without one.
    std::string render() const {
        std::string out = "error: " + message;
        bool suggested = false;
        const auto similar = [&](std::string_view what, const std::vector<std::string>& names) {
            out += suggested ? "\n" : "\n\n";
            suggested = true;
            out += names.size() == 1 ? "  tip: a similar " + std::string(what) + " exists: "
                                     : "  tip: some similar " + std::string(what) + "s exist: ";
            for (size_t i = 0; i < names.size(); ++i) out += (i != 0 ? ", '" : "'") + names[i] + "'";
        };
        if (!similar_subcommands.empty()) similar("subcommand", similar_subcommands);
        if (similar_argument) similar("argument", {*similar_argument});
        if (!tips.empty()) {
            // Each tip starts with its own line break, so this extra one makes the blank line,
            // unless similar names have already made it.
            if (!suggested) out += "\n";
            for (const std::string& tip : tips) out += "\n  tip: " + tip;
        }
        if (usage) out += "\n\n" + *usage;
        out += help_flag ? "\n\nFor more information, try '" + *help_flag + "'.\n" : "\n";
        return out;
    }
};

// The single way out for usage errors: standard error and status 2. Text quoted from the command
// line must have passed through shown_text() before it gets here.
[[noreturn]] void fail(const Level& level, ErrorText error) {
    error.help_flag = level.help_flag();
    throw Exit{{error.render(), OutputStream::standard_error, 2}};
}

// Jaro similarity of two byte strings, from 0 for nothing in common to 1 for equal. "lmit" against
// "limit": 4 characters match within a distance of 1, and "m" and "i" are swapped, which makes 1
// transposition, so the score is (4/4 + 4/5 + 3/4) / 3 = 0.85.
double jaro(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    size_t range = std::max(a.size(), b.size()) / 2;
    // Guards the unsigned subtraction for strings of one byte, where half the length is already 0.
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    size_t matches = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const size_t lo = i > range ? i - range : 0;
        const size_t hi = std::min(b.size(), i + range + 1);
        for (size_t j = lo; j < hi; ++j) {
            // A character of `b` is used up by its first partner, so a repeated letter in `a`
            // can't match it twice.
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    // Returning here also avoids the division by `matches` below.
    if (matches == 0) return 0.0;
    size_t transpositions = 0;
    // Walks the matched characters of both strings side by side. Both have the same number of
    // them, so the inner search for the next one in `b` ends before its end.
    for (size_t i = 0, j = 0; i < a.size(); ++i) {
        if (!a_matched[i]) continue;
        while (!b_matched[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    // A swapped pair shows up as two differences, so the count is halved.
    transpositions /= 2;
    const double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions)) / m) /
           3.0;
}

// Names close to `typed`, the closest last.
std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& names) {
    std::vector<std::pair<double, std::string>> scored;
    for (const std::string& name : names) {
        const double score = jaro(typed, name);
        // Names that score 0.7 or less are too far off to suggest.
        if (score > 0.7) scored.emplace_back(score, name);
    }
    // Ascending, so callers take back() as the best suggestion. Equal scores keep the order of the
    // candidates, and the later one wins.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    for (auto& s : scored) out.push_back(std::move(s.second));
    return out;
}

// An argument as an error message quotes it: invalid bytes replaced, control characters shown
// escaped, so that a crafted argument cannot drive the terminal that reads the message.
std::string shown_text(std::string_view arg) { return escape_controls(utf8_lossy(arg)); }

// `shown` must already be escaped, since it is quoted as it is. The tip for "-x" reads: to pass
// '-x' as a value, use '-- -x'.
ErrorText unknown_argument(std::string shown, bool trailing_tip, std::string usage) {
    ErrorText e{"unexpected argument '" + shown + "' found", {}, {}, {}, std::move(usage), {}};
    if (trailing_tip) e.tips.push_back("to pass '" + shown + "' as a value, use '-- " + shown + "'");
    return e;
}

ErrorText unrecognized_subcommand(const Level& level, std::string shown) {
    return ErrorText{"unrecognized subcommand '" + shown + "'", {}, {}, {}, usage_line(level, {}), {}};
}

ErrorText value_required(const Level& level, const ArgDecl& arg) {
    return ErrorText{"a value is required for '" + display(arg) + "' but none was supplied",
                     {}, {}, {}, usage_line(level, {}), {}};
}

// `value` goes into the message as it is, so the caller escapes what the user typed.
ErrorText invalid_value(const Level& level, const ArgDecl& arg, std::string value, std::string reason) {
    return ErrorText{"invalid value '" + value + "' for '" + display(arg) + "': " + reason,
                     {}, {}, {}, usage_line(level, {}), {}};
}

// Why Rust's integer parsing refuses `text`: the first fault met from left to right.
std::string integer_fault(std::string_view text) {
    // Meant for text that parse_i64() has already refused; it explains the refusal and doesn't
    // test for one.
    if (text.empty()) return "cannot parse integer from empty string";
    size_t start = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') start = 1;
    size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Digits that overflow are reported before a bad character behind them:
    // "99999999999999999999x" is too large, while "12x" has an invalid digit. A sign alone has no
    // digits and falls through to the invalid digit too.
    if (end > start && !parse_i64(text.substr(0, end)))
        return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    return "invalid digit found in string";
}

// A bare "--" is excluded here; it is the marker that ends the options.
bool is_long(std::string_view arg) { return arg.size() > 2 && arg.substr(0, 2) == "--"; }
// A single "-" is not an option and is taken as an ordinary word. "-5" does count as one, so a
// negative number can reach an option only in attached form, as in --limit=-5.
bool is_short(std::string_view arg) { return arg.size() > 1 && arg[0] == '-' && arg[1] != '-'; }

// The byte length of the character at `pos`, or 0 when the bytes there are no valid UTF-8.
size_t char_length_at(std::string_view s, size_t pos) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    // The lead byte gives the length; a continuation byte, 0x80 to 0xBF, can't start a character
    // and gives 0. The validity check then covers the rest of the sequence.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || pos + length > s.size() || !is_valid_utf8(s.substr(pos, length))) return 0;
    return length;
}

// ---------------------------------------------------------------------------------------------
// Parsing one command's part of the command line

struct Frame {
    // The parser keeps references to both members, so a frame must not move while its parser
    // exists; parse_frames() therefore holds frames by unique_ptr.
    Level level;
    Matcher matcher;
};

// Handles one command's arguments in two steps: parse() must run before the sub-commands are read,
// and finish() after them. In between, the matcher holds what was given but no defaults.
class LevelParser {
public:
    LevelParser(Frame& frame, std::vector<const Matcher*> ancestors, const std::vector<std::string>& args,
                size_t& cursor)
        : level_(frame.level),
          matcher_(frame.matcher),
          ancestors_(std::move(ancestors)),
          args_(args),
          cursor_(cursor) {}

    // Reads arguments up to the sub-command named on the command line; returns it, if any.
    // What is still pending then is settled at once, so that the sub-command sees which
    // global options the line has already given.
    const CommandDecl* parse() {
        // Set by "--": from then on words are neither options nor sub-commands, but positionals
        // alone.
        bool trailing = false;
        // True while the pending argument is an option that has no value yet.
        bool awaiting_value = false;
        size_t position = 1;
        while (cursor_ < args_.size()) {
            // The cursor moves on at once, so during the handling of a word it already points at
            // the next one; unknown_long() starts its search there.
            const std::string_view arg = args_[cursor_++];
            if (!trailing) {
                // The word after an option that needs a value is not looked up as a sub-command:
                // in `--user list`, "list" is the user.
                if (!awaiting_value) {
                    if (const CommandDecl* sc = level_.find_subcommand(arg)) {
                        if (sc->is_help_command) show_help_of_named_command();
                        // Settles the last option before the child starts, because given_before()
                        // in the child looks at this matcher's entries and not at its pending
                        // argument.
                        resolve_pending();
                        return sc;
                    }
                }
                if (arg == "--") {
                    trailing = true;
                    continue;
                }
                // Tested even while a value is awaited, so a word that looks like an option is not
                // taken as the value: `--output --json` reports a missing value, and
                // --output=--json is the way to pass it.
                if (is_long(arg)) {
                    awaiting_value = parse_long(arg);
                    continue;
                }
                if (is_short(arg)) {
                    awaiting_value = parse_short(arg);
                    continue;
                }
                if (awaiting_value) {
                    // parse_long() and parse_short() return true only after setting `pending`, so
                    // it is present here.
                    matcher_.pending->values.emplace_back(arg);
                    awaiting_value = false;
                    continue;
                }
            }
            const ArgDecl* pos = level_.positional(position);
            if (!pos) {
                resolve_pending_ignoring_errors();
                unmatched(arg, trailing);
            }
            // A repeatable positional stays pending over several words, and its position isn't
            // advanced below, so those words make up one occurrence.
            const bool continues = matcher_.pending && matcher_.pending->arg == pos && pos->action == Action::append;
            if (!continues) {
                resolve_pending();
                matcher_.pending = Pending{pos, {}};
            }
            matcher_.pending->values.emplace_back(arg);
            if (pos->action != Action::append) ++position;
        }
        return nullptr;
    }

    // Run once the sub-commands below are finished. The argument says whether a sub-command was
    // named, which a family requires.
    void finish(bool has_subcommand) {
        resolve_pending();
        // Defaults go in as entries marked as not typed, and the argument's values are not passed
        // through checked(). They are added before validation, which ignores them.
        for (const LevelArg& a : level_.args) {
            if (a.decl->default_text && !matcher_.get(a.decl->id))
                matcher_.entries.push_back({a.decl, {*a.decl->default_text}, false});
        }
        validate(has_subcommand);
    }

private:
    // Returns whether the option now waits for its value in the next argument.
    bool parse_long(std::string_view arg) {
        const std::string_view body = arg.substr(2);
        const size_t equals = body.find('=');
        // Without an equals sign `equals` is npos and substr() takes the whole body. With one, the
        // first counts: --path=a=b has the name "path" and the value "a=b".
        const std::string_view name = body.substr(0, equals);
        // Optional so that --path= (an empty value) can be told from --path (the value is the next
        // word).
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) attached = body.substr(equals + 1);

        const ArgDecl* a = is_valid_utf8(name) ? level_.find_long(name) : nullptr;
        if (!a) {
            resolve_pending_ignoring_errors();
            unknown_long(shown_text(name));
        }
        if (a->takes_value()) {
            if (attached) {
                react(*a, {std::string(*attached)});
                return false;
            }
            // An argument still pending must be recorded before it is replaced, or it would be
            // lost.
            resolve_pending();
            matcher_.pending = Pending{a, {}};
            return true;
        }
        if (attached) {
            // For the usage line: what was given so far and this flag. Required arguments are left
            // out because usage_args() adds them itself.
            std::vector<std::string> used;
            for (const std::string& id : matcher_.given_ids())
                if (!level_.find(id)->is_required) used.push_back(id);
            used.push_back(a->id);
            resolve_pending_ignoring_errors();
            fail(level_, ErrorText{"unexpected value '" + shown_text(*attached) + "' for '" + display(*a) +
                                       "' found; no more were expected",
                                   {},
                                   {},
                                   {},
                                   usage_line(level_, used),
                                   {}});
        }
        react(*a, {});
        return false;
    }

    // Reads a cluster from left to right: flags may follow one another, and the first option that
    // takes a value uses the rest. -fp.yaml, -f=p.yaml and -f p.yaml mean the same. Returns true
    // in the last case, when the value is still to come.
    bool parse_short(std::string_view arg) {
        const std::string_view cluster = arg.substr(1);
        size_t pos = 0;
        while (pos < cluster.size()) {
            const size_t length = char_length_at(cluster, pos);
            // Valid characters are quoted one at a time; where the bytes are not valid UTF-8, the
            // whole remainder is quoted.
            const std::string shown =
                length == 0 ? shown_text(cluster.substr(pos)) : shown_text(cluster.substr(pos, length));
            // Short names are single bytes, so a longer character can't be one.
            const ArgDecl* a = length == 1 ? level_.find_short(cluster[pos]) : nullptr;
            if (!a) {
                resolve_pending_ignoring_errors();
                fail(level_, unknown_argument("-" + shown, level_.has_positionals(), usage_line(level_, {})));
            }
            pos += length;
            if (!a->takes_value()) {
                react(*a, {});
                continue;
            }
            std::string_view value = cluster.substr(pos);
            if (value.empty()) {
                resolve_pending();
                matcher_.pending = Pending{a, {}};
                return true;
            }
            // Just one equals sign is dropped: -o==x has the value "=x".
            if (value[0] == '=') value.remove_prefix(1);
            react(*a, {std::string(value)});
            return false;
        }
        return false;
    }

    // Records one complete occurrence of an argument, or ends the parse if it may not stand there.
    // Options, flags and positionals all pass through here.
    void react(const ArgDecl& arg, std::vector<std::string> values) {
        // Settles the argument before this one first, so that faults are reported in the order of
        // the command line. When called from resolve_pending(), nothing is pending any more and
        // this does nothing.
        resolve_pending();
        // Catches an option at the end of the line, or before another option, whose value never
        // came.
        if (arg.takes_value() && values.size() < arg.min_values) fail(level_, value_required(level_, arg));
        switch (arg.action) {
            case Action::help:
                // Ends the parse at once: later words are not read and missing arguments are not
                // reported, while a fault earlier on the line has already ended it with an error.
                throw Exit{{render_help(level_), OutputStream::standard_output, 0}};
            case Action::version:
                throw Exit{{level_.decl->name + " " + level_.decl->version + "\n", OutputStream::standard_output, 0}};
            case Action::set:
            case Action::set_true:
                if (given_before(arg))
                    fail(level_, ErrorText{"the argument '" + display(arg) + "' cannot be used multiple times",
                                           {},
                                           {},
                                           {},
                                           usage_line(level_, {}),
                                           {}});
                break;
            case Action::append:
                break;
        }
        // The entry is made before the values are checked. If a check fails inside
        // resolve_pending_ignoring_errors(), the argument still counts as given and appears in the
        // usage line.
        Entry& entry = matcher_.get_or_insert(arg);
        if (arg.action == Action::set_true) {
            entry.values = {"true"};
            return;
        }
        for (const std::string& value : values) entry.values.push_back(checked(arg, value));
    }

    // A global option counts once on the whole command line, wherever it stands.
    bool given_before(const ArgDecl& arg) const {
        if (matcher_.given(arg.id)) return true;
        if (!arg.is_global) return false;
        // Checks the commands above this one, so `--json list --json` is refused like a repeat at
        // one level.
        return std::any_of(ancestors_.begin(), ancestors_.end(), [&](const Matcher* m) { return m->given(arg.id); });
    }

    std::string checked(const ArgDecl& arg, const std::string& value) const {
        // Returns before the UTF-8 check: a path is passed on byte for byte, and emptiness is the
        // one thing refused.
        if (arg.type == ValueType::path) {
            if (value.empty()) fail(level_, value_required(level_, arg));
            return value;
        }
        if (!is_valid_utf8(value))
            fail(level_,
                 ErrorText{
                     "invalid UTF-8 was detected in one or more arguments", {}, {}, {}, usage_line(level_, {}), {}});
        if (arg.type == ValueType::text) return value;

        // Parsed as a 64-bit number first, so that a readable number outside the range can be told
        // from text that is no number.
        const std::optional<int64_t> number = parse_i64(value);
        if (!number) fail(level_, invalid_value(level_, arg, shown_text(value), integer_fault(value)));
        // 4294967296 is one too many and gives "4294967296 is not in 0..=4294967295"; -1 is
        // refused the same way.
        if (*number < 0 || *number > std::numeric_limits<uint32_t>::max()) {
            const std::string shown = std::to_string(*number);
            fail(level_,
                 invalid_value(level_, arg, shown,
                               shown + " is not in 0..=" + std::to_string(std::numeric_limits<uint32_t>::max())));
        }
        return std::to_string(*number);
    }

    void resolve_pending() {
        if (!matcher_.pending) return;
        Pending pending = std::move(*matcher_.pending);
        // Cleared before react() runs, because react() starts by calling this function again;
        // otherwise the two would call each other without end.
        matcher_.pending.reset();
        react(*pending.arg, std::move(pending.values));
    }

    // Before reporting an unknown argument: what was pending still counts for the usage line,
    // but its own fault is not the one reported.
    void resolve_pending_ignoring_errors() {
        try {
            resolve_pending();
        } catch (const Exit&) {
        }
    }

    // Ends the parse for a long flag that this level doesn't know, with the best hint available: a
    // similar flag here, else one of a sub-command named later on the line, else how to pass the
    // text as a value.
    [[noreturn]] void unknown_long(const std::string& name) {
        std::optional<std::string> similar;
        std::optional<std::string> elsewhere;
        const std::vector<std::string> here = similar_names(name, level_.long_names());
        if (!here.empty()) {
            similar = "--" + here.back();
            // Counts the suggested flag as given, so that the usage line shows it: `history
            // --limt` is answered with "history --limit <LIMIT> <PROFILE>".
            matcher_.get_or_insert(*level_.find_long(here.back()));
        } else {
            // A flag of a sub-command named further on: suggest moving it after that name.
            size_t best = std::numeric_limits<size_t>::max();
            // Looks one level down only. For `--limit 5 history x` the flag is unknown at the top,
            // but `history` has it and is named further on, so the tip says 'history --limit'
            // exists.
            for (const CommandDecl* sc : level_.subcommands) {
                const std::vector<std::string> there = similar_names(name, make_child(level_, *sc).long_names());
                if (there.empty()) continue;
                // The distance bound makes the sub-command named soonest win, whatever the order
                // of the table.
                for (size_t i = cursor_; i < args_.size() && i - cursor_ < best; ++i) {
                    if (args_[i] != sc->name) continue;
                    best = i - cursor_;
                    elsewhere = "'" + sc->name + " --" + there.back() + "' exists";
                }
            }
        }
        const std::string shown = "--" + name;
        // The advice to use "--" is given when no flag was suggested and the command has
        // positionals that could take the text.
        ErrorText e = unknown_argument(shown, !similar && !elsewhere && level_.has_positionals(),
                                       usage_line(level_, matcher_.given_ids()));
        e.similar_argument = similar;
        if (elsewhere) e.tips.push_back(*elsewhere);
        fail(level_, std::move(e));
    }

    // Ends the parse for a word that is neither a sub-command nor fits a free positional.
    [[noreturn]] void unmatched(std::string_view arg, bool trailing) const {
        const std::string shown = shown_text(arg);
        // After "--" names of sub-commands are no longer recognised, so the tip names the marker
        // as the cause.
        if (trailing && level_.find_subcommand(arg)) {
            ErrorText e{"unexpected argument '" + shown + "' found", {}, {}, {}, usage_line(level_, {}), {}};
            e.tips.push_back("subcommand '" + shown + "' exists; to use it, remove the '--' before it");
            fail(level_, std::move(e));
        }
        const bool trailing_tip = !trailing && level_.has_positionals() && (is_long(arg) || is_short(arg));
        if (level_.has_subcommands()) {
            // A misspelt command name, such as "statsu" for `status`, gets the names close to it.
            std::vector<std::string> candidates = similar_names(shown, level_.subcommand_names());
            if (!candidates.empty()) {
                ErrorText e = unrecognized_subcommand(level_, shown);
                e.similar_subcommands = std::move(candidates);
                if (trailing_tip)
                    e.tips.push_back("to pass '" + shown + "' as a value, use '" + level_.bin_name + " -- " + shown +
                                     "'");
                fail(level_, std::move(e));
            }
            // A command with sub-commands but no positionals can only have expected a command name
            // here.
            if (!level_.has_positionals()) fail(level_, unrecognized_subcommand(level_, shown));
        }
        fail(level_, unknown_argument(shown, trailing_tip, usage_line(level_, {})));
    }

    // `help [COMMAND]...`: every further argument names a sub-command of the one before.
    [[noreturn]] void show_help_of_named_command() {
        // A copy, because the walk replaces it at each step while this parser's own level stays as
        // it is.
        Level current = level_;
        while (cursor_ < args_.size()) {
            const std::string_view name = args_[cursor_++];
            const CommandDecl* sc = current.find_subcommand(name);
            // The error is made for the last command reached, so its usage and help hint fit that
            // command. Options are not recognised after `help`: "--json" is reported here as an
            // unknown sub-command.
            if (!sc) fail(current, unrecognized_subcommand(current, shown_text(name)));
            current = make_child(current, *sc);
        }
        throw Exit{{render_help(current), OutputStream::standard_output, 0}};
    }

    void validate(bool has_subcommand) {
        const std::vector<std::string> given = matcher_.given_ids();
        if (!has_subcommand && level_.requires_subcommand()) {
            // A family named without anything else gets its full help page, but on standard error
            // and with status 2, as it is still an unfinished command line.
            if (given.empty()) throw Exit{{render_help(level_), OutputStream::standard_error, 2}};
            std::string message =
                "'" + level_.bin_name + "' requires a subcommand but one was not provided\n  [subcommands: ";
            const std::vector<std::string> names = level_.subcommand_names();
            for (size_t i = 0; i < names.size(); ++i) message += (i != 0 ? ", " : "") + names[i];
            fail(level_, ErrorText{message + "]", {}, {}, {}, usage_line(level_, {}), {}});
        }
        // Conflicts come before missing arguments: `backup --dry-run --cancel` without a profile
        // reports the conflict.
        validate_conflicts(given);
        validate_required(given);
    }

    void validate_conflicts(const std::vector<std::string>& given) const {
        for (const std::string& id : given) {
            // Not null: the ids come from entries, and entries are made from this level's own list
            // of arguments.
            const ArgDecl& arg = *level_.find(id);
            std::vector<std::string> others;
            for (const std::string& other_id : given) {
                if (other_id == id) continue;
                const ArgDecl& other = *level_.find(other_id);
                // Either side may have declared the conflict.
                const bool clash = std::count(arg.conflicts.begin(), arg.conflicts.end(), other_id) > 0 ||
                                   std::count(other.conflicts.begin(), other.conflicts.end(), id) > 0;
                if (clash) others.push_back(other_id);
            }
            if (others.empty()) continue;

            // The usage line shows a form that would work, so the arguments that clash with this
            // one are left out. For `backup p --dry-run --cancel` it reads "backup --dry-run
            // <PROFILE>".
            std::vector<std::string> used;
            for (const std::string& g : given)
                if (std::find(others.begin(), others.end(), g) == others.end()) used.push_back(g);
            ErrorText e{
                "the argument '" + display(arg) + "' cannot be used with", {}, {}, {}, usage_line(level_, used), {}};
            if (others.size() == 1) {
                e.message += " '" + display(*level_.find(others.front())) + "'";
            } else {
                e.message += ":";
                for (const std::string& o : others) e.message += "\n  " + display(*level_.find(o));
            }
            fail(level_, std::move(e));
        }
    }

    void validate_required(const std::vector<std::string>& given) const {
        std::vector<std::string> missing;
        size_t highest = 0;
        for (const LevelArg& a : level_.args) {
            // given() ignores defaults, so a default value doesn't satisfy a required argument.
            if (!a.decl->is_required || matcher_.given(a.decl->id)) continue;
            missing.push_back(a.decl->id);
            // Remembers the last missing positional; an option adds 0 and changes nothing.
            highest = std::max(highest, level_.positional_index(*a.decl));
        }
        for (const LevelArg& a : level_.args) {
            if (!a.decl->positional() || matcher_.given(a.decl->id)) continue;
            // Positionals are filled in order, so an optional one in front of a missing required
            // one has to be supplied as well and is listed with it.
            if (level_.positional_index(*a.decl) < highest &&
                std::find(missing.begin(), missing.end(), a.decl->id) == missing.end())
                missing.push_back(a.decl->id);
        }
        if (missing.empty()) return;

        // Listed as in a usage line: options first, then positionals in their order.
        std::vector<std::string> options;
        std::vector<std::optional<std::string>> slots;
        for (const std::string& id : missing) {
            const ArgDecl& a = *level_.find(id);
            const std::string text = stylized(a, true);
            if (a.positional()) {
                const size_t index = level_.positional_index(a);
                if (slots.size() < index + 1) slots.resize(index + 1);
                slots[index] = text;
            } else if (std::find(options.begin(), options.end(), text) == options.end()) {
                options.push_back(text);
            }
        }
        std::string message = "the following required arguments were not provided:";
        for (const std::string& o : options) message += "\n  " + o;
        for (const std::optional<std::string>& s : slots)
            if (s) message += "\n  " + *s;

        // The usage line combines what was given with what is missing: `archives p` is answered
        // with "archives <PROFILE> <SNAPSHOT>".
        std::vector<std::string> used = given;
        used.insert(used.end(), missing.begin(), missing.end());
        fail(level_, ErrorText{message, {}, {}, {}, usage_line(level_, used), {}});
    }

    const Level& level_;
    Matcher& matcher_;
    // Matchers of the commands above this one, read by given_before() alone. They are settled
    // before this parser starts, because parse() resolves what is pending before it returns a
    // sub-command.
    std::vector<const Matcher*> ancestors_;
    const std::vector<std::string>& args_;
    // Shared with the parsers of the other levels, so a sub-command continues exactly where its
    // parent stopped.
    size_t& cursor_;
};

// Takes the last component of the path, ignoring slashes at its end: "/usr/bin/tool" and
// "/usr/bin/tool/" both give "tool". A path of "/" leaves nothing behind the slash and gets the
// default name, as do "." and "..".
std::string bin_name_of(const std::vector<std::string>& args) {
    if (args.empty()) return std::string(kDefaultBinName);
    std::string_view path = args.front();
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/" || !is_valid_utf8(name))
        return std::string(kDefaultBinName);
    return std::string(name);
}

// Parses the command in the last frame and, by recursion, the ones below it. On return, `frames`
// holds the path from the root to the command that was named.
void parse_frames(std::vector<std::unique_ptr<Frame>>& frames, const std::vector<std::string>& args, size_t& cursor) {
    // Stays valid when the vector grows, since the vector holds pointers and the frame itself
    // doesn't move.
    Frame& frame = *frames.back();
    std::vector<const Matcher*> ancestors;
    for (size_t i = 0; i + 1 < frames.size(); ++i) ancestors.push_back(&frames[i]->matcher);

    LevelParser parser(frame, ancestors, args, cursor);
    const CommandDecl* sub = parser.parse();
    if (sub) {
        frames.push_back(std::make_unique<Frame>(Frame{make_child(frame.level, *sub), {}}));
        // Children are read and finished before this level is validated, so a fault in the
        // sub-command is the one reported.
        parse_frames(frames, args, cursor);
    }
    parser.finish(sub != nullptr);
}

Cli to_cli(const std::vector<std::unique_ptr<Frame>>& frames) {
    // A global may have been typed at any level, so all frames are searched. given_before() has
    // made sure that at most one holds it.
    const auto global = [&](std::string_view id) -> const Entry* {
        for (const auto& frame : frames) {
            const Entry* e = frame->matcher.get(id);
            if (e && e->from_command_line) return e;
        }
        return nullptr;
    };
    const Frame& leaf_frame = *frames.back();
    // A family named without a sub-command was already refused by validate(), so this guards
    // against a leaf declared without a builder.
    if (!leaf_frame.level.decl->build) grammar_mismatch(leaf_frame.level.decl->name);

    Cli cli;
    if (const Entry* user = global("user")) {
        if (user->values.size() != 1) grammar_mismatch("user");
        cli.user = user->values.front();
    }
    cli.json = global("json") != nullptr;
    cli.no_update_notice = global("no_update_notice") != nullptr;
    // The builder sees the last frame's matcher alone; arguments typed before the sub-command's
    // name are in other frames and reach the record through global().
    cli.command = leaf_frame.level.decl->build(ArgValues(leaf_frame.matcher));
    return cli;
}

}  // namespace

// The only entry point of the parser. It prints nothing and doesn't end the process: the outcome
// is either the parsed Cli or the text, stream and status for the caller to act on.
ParseOutcome parse_cli(const std::vector<std::string>& args) {
    try {
        std::vector<std::unique_ptr<Frame>> frames;
        frames.push_back(std::make_unique<Frame>(Frame{make_level(grammar(), bin_name_of(args), {}), {}}));
        // Skips the program's name. With an empty vector the cursor is already past the end, so
        // nothing is read and the result is the same as for a line without a command.
        size_t cursor = 1;
        parse_frames(frames, args, cursor);
        return to_cli(frames);
    } catch (const Exit& exit) {
        // Also the way out for --help and --version, which carry status 0 and standard output, and
        // for a mismatch found by a builder in to_cli().
        return exit.request;
    }
}

}  // namespace korvane::cli
