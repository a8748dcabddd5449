// Snapshots: reading a profile's backups from the server through the client's read commands.
// run_pbs_command is the one frame of those commands (and of the restore): the profile's
// repository and token become the client's environment, the key the command needs becomes its
// --keyfile argument, the client runs with empty standard input and both streams captured under
// a time-out that abandons it, and every failure becomes a CoreError. On it sit the snapshot
// listing with its lenient parser of the client's JSON, the archives of one snapshot, and the
// choice of the key that opens an encrypted snapshot. Nothing here keeps state or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encryption.h"
#include "core/error.h"
#include "core/pbs_repository.h"
#include "core/profile.h"
#include "core/support/json.h"
#include "core/support/process.h"

namespace korvane {

inline constexpr std::chrono::seconds kSnapshotListTimeout{300};
inline constexpr std::chrono::seconds kSnapshotFilesTimeout{300};
inline constexpr std::chrono::seconds kCatalogDumpTimeout{600};
inline constexpr std::chrono::seconds kRestoreTimeout{86400};

// One snapshot of a profile's backup group as the client lists it.
struct SnapshotInfo {
    std::string path;                        // "host/laptop/2025-03-07T10:15:00Z"
    uint64_t size_bytes = 0;                 // 0 when the listing gives no usable size
    std::vector<std::string> archives;       // from the listed file names, in listed order
    std::optional<std::string> fingerprint;  // of the protecting key, trimmed, never empty
    bool encrypted = false;

    bool operator==(const SnapshotInfo&) const = default;
};

// ---- the frame ----------------------------------------------------------------------------

// One client command as run_pbs_command builds it: "<client> <leading> --repository=<repo>
// <options> [--ns=<namespace>] [--keyfile=<key>]", with `env` on top of the PBS_* variables.
struct PbsCommand {
    std::vector<std::string> leading;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<int64_t> key_override;  // the profile's encryption_key_id when none
    KeyUse key_use = KeyUse::none;
    std::chrono::seconds timeout{0};
    bool discard_stdout = false;  // for a command whose standard output nobody reads
};

// A finished client run, whatever its exit status. `error_text` is the process_error_text of
// an unsuccessful run with the token secret replaced by "***"; empty after a success.
struct PbsClientRun {
    ProcessResult output;
    std::string error_text;
};

// The frame without a verdict on the exit status. Errors: the repository, a missing auth-id
// ("missing API token"), the key arguments (the client is then not started), a failed start
// (Io), the time-out ("pbs command timed out after N minutes"; the client is left to end on
// its own and reaped then).
Result<PbsClientRun> run_pbs_client(const Profile& profile, const PbsCommand& command);

// run_pbs_client where only a successful exit is output; any other is PbsCommand with the
// run's error text.
Result<ProcessResult> run_pbs_command(const Profile& profile, const std::vector<std::string>& leading,
                                      const std::vector<std::string>& options,
                                      const std::vector<std::pair<std::string, std::string>>& env,
                                      std::optional<int64_t> key_override, KeyUse key_use,
                                      std::chrono::seconds timeout);

// The profile's repository; a parse error is PbsCommand with the parse error's text.
Result<PbsCredentials> parse_profile_repository(const Profile& profile);
// Appends "--ns=<namespace>" when the profile's namespace is set and not empty (untrimmed).
void push_namespace_arg(ProcessOptions& command, const Profile& profile);
// Standard error decoded and trimmed; "exit code N" (-1 after a signal) when that is empty.
std::string process_error_text(const ProcessResult& output);
// Both streams for parsing: standard output (with a line feed after it when it lacks one),
// then standard error; a stream of white space only contributes nothing.
std::string join_process_output(std::string_view stdout_text, std::string_view stderr_text);

// ---- snapshot listing ---------------------------------------------------------------------

// "host/<backup_id>", the id as stored.
std::string snapshot_group(const Profile& profile);
// The client's "snapshot list" of the profile's group, newest first. Runs no key arguments.
Result<std::vector<SnapshotInfo>> list_pbs_snapshots(const Profile& profile);
// The client's JSON list: an array, or an object's "data" array; any other shape, and items
// that cannot be read, give nothing. Only text that is not JSON at all is an error. Paths are
// unique (first wins) and sorted in descending byte order.
Result<std::vector<SnapshotInfo>> parse_snapshot_list(std::string_view text, std::string_view default_backup_id);
std::optional<SnapshotInfo> parse_snapshot_entry(const json::Value& item, std::string_view default_backup_id);

// A string trimmed (none when blank), or an object's string member "text" the same way.
std::optional<std::string> json_string_field(const json::Value* value);
// A whole number (negative gives 0), or a string of decimal digits with an optional "+" that
// fits; none for a fraction and anything else.
std::optional<uint64_t> json_u64(const json::Value* value);
// The first present of "filename", "name", "file" when it is a string, untrimmed.
std::optional<std::string> snapshot_file_name(const json::Value& object);
bool is_snapshot_encrypted(const json::Value& item, const std::vector<std::string>& names, bool fingerprint_present);

// The archives of a file list given as a JSON array: string elements ending in ".pxar" or
// without any ".".
std::vector<std::string> next_array_archive(const json::Value& files);
// The archives of a file list given as one string of names: those ending in ".pxar" or
// ".json", or without any ".", but never "catalog.pcat1" or "index.json".
std::vector<std::string> next_snapshot_archive(std::string_view files);

// The key that opens the snapshot: the current key for one that is not encrypted, else the
// first stored key whose fingerprint matches the snapshot's; none without a match.
std::optional<int64_t> find_key_by_fingerprint(std::optional<int64_t> current_key_id, const SnapshotInfo& snapshot,
                                               const std::vector<EncryptionKeyInfo>& stored_keys);

// ---- archives of a snapshot ---------------------------------------------------------------

// The archives offered for one snapshot: those the profile's paths (and its staging
// directory) name together with the listed ones, else the client's file list of the
// snapshot, else the profile's positional names when the listing lacks the snapshot.
Result<std::vector<std::string>> resolve_snapshot_archives(const Profile& profile, std::string_view snapshot);
// The ".pxar" names of the client's "snapshot files".
Result<std::vector<std::string>> list_snapshot_archives(const Profile& profile, std::string_view snapshot);
// Sorted, unique ".pxar" names; empty for text that is not JSON or of another shape.
std::vector<std::string> parse_snapshot_files(std::string_view text);
// The snapshot of exactly that path, else the first whose path is the name (trimmed of blanks
// and "/") or ends with "/" and it.
std::optional<SnapshotInfo> find_snapshot_entry(const std::vector<SnapshotInfo>& snapshots, std::string_view name);
// Sorted, unique: the archive names of the profile's non-blank paths, the entry's ".pxar"
// names and the staging directory's archive when the hooks back it up.
std::vector<std::string> expected_profile_archives(const Profile& profile, const SnapshotInfo& entry);

namespace detail {
// Test seam: every client run of this module (and of the restore) waits this long instead of
// its own time-out; the time-out's text still names its own minutes. None restores them.
void set_pbs_deadline_override(std::optional<std::chrono::milliseconds> deadline);
}  // namespace detail

}  // namespace korvane

namespace korvane::json {
template <>
struct Record<SnapshotInfo> {
    static const Fields<SnapshotInfo>& fields();
};
}  // namespace korvane::json
