// The command line of korvane-cli: the records a successful parse produces, and parse_cli,
// which reads an argument vector against the program's fixed grammar. The grammar is one
// declaration table (commands, arguments, help texts, defaults, the one conflict, the global
// options); the parse, the usage lines, the error messages and the help pages all come from
// it. parse_cli prints nothing and never ends the process: help, version and usage errors
// come back as an ExitRequest that the caller prints and exits with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::cli {

// Text values are the argument unchanged and valid UTF-8; paths are never empty but may hold
// any bytes.

struct HistoryArgs {
    std::string profile;
    uint32_t limit = 20;
    bool operator==(const HistoryArgs&) const = default;
};

struct LogArgs {
    uint32_t limit = 50;
    bool operator==(const LogArgs&) const = default;
};

namespace profile_commands {
struct Show {
    std::string profile;
    std::optional<std::filesystem::path> output;
    bool operator==(const Show&) const = default;
};
struct Create {
    std::optional<std::filesystem::path> file;
    bool operator==(const Create&) const = default;
};
struct Update {
    std::string profile;
    std::filesystem::path file;
    bool operator==(const Update&) const = default;
};
struct Delete {
    std::string profile;
    bool yes = false;
    bool operator==(const Delete&) const = default;
};
struct Enable {
    std::string profile;
    bool operator==(const Enable&) const = default;
};
struct Disable {
    std::string profile;
    bool operator==(const Disable&) const = default;
};
struct Export {
    std::string profile;
    std::optional<std::filesystem::path> output;
    bool operator==(const Export&) const = default;
};
struct Import {
    std::filesystem::path file;
    bool replace = false;
    bool operator==(const Import&) const = default;
};
struct Clone {
    std::string profile;
    std::optional<std::string> name;
    bool operator==(const Clone&) const = default;
};
struct Verify {
    std::string profile;
    bool operator==(const Verify&) const = default;
};
struct InstallSchedule {
    std::string profile;
    bool operator==(const InstallSchedule&) const = default;
};
struct RemoveSchedule {
    std::string profile;
    bool operator==(const RemoveSchedule&) const = default;
};
}  // namespace profile_commands

using ProfileCommand =
    std::variant<profile_commands::Show, profile_commands::Create, profile_commands::Update, profile_commands::Delete,
                 profile_commands::Enable, profile_commands::Disable, profile_commands::Export,
                 profile_commands::Import, profile_commands::Clone, profile_commands::Verify,
                 profile_commands::InstallSchedule, profile_commands::RemoveSchedule>;

namespace key_commands {
struct List {
    bool operator==(const List&) const = default;
};
struct Create {
    std::string name;
    std::optional<std::string> password;
    bool password_stdin = false;
    std::optional<std::filesystem::path> password_file;
    std::optional<std::string> hint;
    bool operator==(const Create&) const = default;
};
struct Import {
    std::string name;
    std::filesystem::path file;
    std::optional<std::string> password;
    bool password_stdin = false;
    std::optional<std::filesystem::path> password_file;
    std::optional<std::string> hint;
    bool operator==(const Import&) const = default;
};
struct Export {
    std::string key;
    std::filesystem::path output;
    bool no_mark_exported = false;
    bool operator==(const Export&) const = default;
};
struct Delete {
    std::string key;
    bool yes = false;
    bool operator==(const Delete&) const = default;
};
}  // namespace key_commands

using KeyCommand = std::variant<key_commands::List, key_commands::Create, key_commands::Import, key_commands::Export,
                                key_commands::Delete>;

namespace commands {
struct List {
    bool operator==(const List&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct History {
    HistoryArgs args;
    bool operator==(const History&) const = default;
};
struct Log {
    LogArgs args;
    bool operator==(const Log&) const = default;
};
struct Profile {
    ProfileCommand command;
    bool operator==(const Profile&) const = default;
};
struct Key {
    KeyCommand command;
    bool operator==(const Key&) const = default;
};
struct Running {
    bool operator==(const Running&) const = default;
};
struct Preflight {
    std::string profile;
    bool operator==(const Preflight&) const = default;
};
struct Backup {
    std::string profile;
    bool dry_run = false;
    bool cancel = false;
    bool operator==(const Backup&) const = default;
};
struct CancelAll {
    bool operator==(const CancelAll&) const = default;
};
struct PreBackup {
    std::string profile;
    bool operator==(const PreBackup&) const = default;
};
struct PostBackup {
    std::string profile;
    bool operator==(const PostBackup&) const = default;
};
struct Snapshots {
    std::string profile;
    bool operator==(const Snapshots&) const = default;
};
struct Archives {
    std::string profile;
    std::string snapshot;
    bool operator==(const Archives&) const = default;
};
struct Files {
    std::string profile;
    std::string snapshot;
    std::string archive;
    std::string path;  // empty: the archive's root
    bool refresh = false;
    bool operator==(const Files&) const = default;
};
struct Restore {
    bool operator==(const Restore&) const = default;
};
struct RestoreRun {
    std::string profile;
    std::string snapshot;
    std::string archive;
    std::string target;
    std::vector<std::string> patterns;
    bool overwrite = false;
    bool preserve_metadata = false;
    bool operator==(const RestoreRun&) const = default;
};
struct Mounts {
    bool operator==(const Mounts&) const = default;
};
struct Mount {
    bool operator==(const Mount&) const = default;
};
struct MountRun {
    std::string profile;
    std::string snapshot;
    std::string archive;
    std::optional<std::string> label;
    bool operator==(const MountRun&) const = default;
};
struct Unmount {
    bool operator==(const Unmount&) const = default;
};
struct UnmountRun {
    std::optional<std::string> mount_id;
    bool all = false;
    bool operator==(const UnmountRun&) const = default;
};
struct CheckUpdate {
    bool operator==(const CheckUpdate&) const = default;
};
}  // namespace commands

// The 23 sub-commands in the order of the help listing.
using CliCommand =
    std::variant<commands::List, commands::Status, commands::History, commands::Log, commands::Profile, commands::Key,
                 commands::Running, commands::Preflight, commands::Backup, commands::CancelAll, commands::PreBackup,
                 commands::PostBackup, commands::Snapshots, commands::Archives, commands::Files, commands::Restore,
                 commands::RestoreRun, commands::Mounts, commands::Mount, commands::MountRun, commands::Unmount,
                 commands::UnmountRun, commands::CheckUpdate>;

struct Cli {
    std::optional<std::string> user;
    bool json = false;
    bool no_update_notice = false;
    CliCommand command;
    bool operator==(const Cli&) const = default;
};

enum class OutputStream { standard_output, standard_error };

// What the caller prints, unchanged and ending in a newline, before it exits with `status`:
// help and version go to standard output with 0; usage errors, and the help shown for a
// command line that names no sub-command, go to standard error with 2.
struct ExitRequest {
    std::string text;
    OutputStream stream = OutputStream::standard_error;
    int status = 2;
    bool operator==(const ExitRequest&) const = default;
};

using ParseOutcome = std::variant<Cli, ExitRequest>;

// `args` is the whole argument vector: args[0] is the program's path, whose file name the
// usage lines show.
ParseOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace korvane::cli
