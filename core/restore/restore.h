// Restore: one archive of a snapshot, or a selection of its files and folders, written back
// into a folder through the client's "restore". restore_archive is the whole sequence that the
// daemon's restore task and the command line's restore share: a guard that refuses to touch
// files already in the target unless overwriting was asked for, the selection turned into the
// client's include patterns with the help of the snapshot's catalog, and a short ladder of
// client runs for targets where the backup's owners, modes and ACLs cannot be applied. Also
// the mapping of an archive back to the backed-up path it came from, for the guided restore.
//
// Selections are archive-relative paths as the catalog shows them ("docs/a.txt"; "docs/" or
// "docs/**" for a folder), optionally with a leading "/". A leading "<archive stem>/" is
// dropped only when the catalog does not hold the path as written: in Documents.pxar the
// file Documents/x.txt stays Documents/x.txt, while root/etc/hosts of root.pxar is etc/hosts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/profile.h"
#include "core/restore/catalog.h"

namespace korvane {

struct RestoreArchiveRequest {
    int64_t profile_id = 0;  // not read by restore_archive: the caller has loaded the profile
    std::string snapshot;
    std::string archive_name;
    std::string target_dir;
    bool overwrite = false;
    std::vector<std::string> patterns;  // empty: the whole archive
    std::optional<int64_t> encryption_key_id;
    bool preserve_metadata = false;

    bool operator==(const RestoreArchiveRequest&) const = default;
};

struct RestoreRunResult {
    bool ok = false;
    std::optional<std::string> message;  // none after a success
    std::vector<std::string> conflicts;  // files in the target that blocked the restore

    bool operator==(const RestoreRunResult&) const = default;
};

// When the include patterns of a selection would pass this many bytes of arguments, each
// selected folder goes to the client as one "<folder>/**" pattern instead of one per file:
// the system's limit on a command line is 2 MiB.
inline constexpr size_t kMaxPatternArgumentBytes = 512 * 1024;

// The guard (without overwrite), the include patterns and the attempt ladder. A refused or
// failed restore is a result; an error means a catalog or a client run could not be had.
Result<RestoreRunResult> restore_archive(const Profile& profile, const RestoreArchiveRequest& request);
// The guard's verdict: the files of the request's selection that already exist in its target
// (links followed), as joined paths, sorted and unique.
std::vector<std::string> restore_conflicts(const CatalogDump& dump, const RestoreArchiveRequest& request);
// One client run: ok on exit status 0, else the client's error text as the message.
Result<RestoreRunResult> run_pbs_restore(const Profile& profile, std::string_view snapshot, std::string_view archive,
                                         std::string_view target, const std::vector<std::string>& include_patterns,
                                         bool overwrite, bool ignore_ownership, std::optional<int64_t> key_override);

// The archive-relative files a restore of the selection writes (every file of the archive for
// an empty selection), sorted and unique. A selected file counts whether or not the catalog
// lists it.
std::vector<std::string> restore_target_files(const CatalogDump& dump, std::string_view archive,
                                              const std::vector<std::string>& selected);
// The client's --pattern values for the selection, sorted and unique: each selected file, and
// the files the catalog lists under each selected folder ("<folder>/**", or "**" for the root,
// when it lists none). Empty for an empty or blank selection: the whole archive.
std::vector<std::string> restore_include_patterns(const CatalogDump& dump, std::string_view archive,
                                                  const std::vector<std::string>& selected);
// The folder a selection names ("docs/", "docs/**", "/docs/sub/" name "docs" and "docs/sub");
// none for a file or a blank selection.
std::optional<std::string> selected_directory(std::string_view selection);
// The path without leading "/" and without a leading "<archive stem>/".
std::string archive_subpath(std::string_view path, std::string_view archive);
// "N file(s) already exist at the restore target. ..." with the first five conflicts.
std::string existing_files_error(const std::vector<std::string>& conflicts);
bool is_ownership_error(std::string_view text);
bool is_flag_rejected(std::string_view text);
// The options of a client command: "--overwrite=true", "--overwrite-files=true" and
// "--allow-existing-dirs=true" when overwriting; the three "--ignore-*=true".
void push_overwrite_flags(std::vector<std::string>& options, bool overwrite);
void push_ignore_ownership_flags(std::vector<std::string>& options);

// The backed-up path (trimmed) whose archive is `archive`: by the archive name a backup gives
// it, else by its last component equal to the archive's stem.
std::optional<std::string> source_path_for_archive(const std::vector<std::string>& backup_paths,
                                                   std::string_view archive);
// Where an item of the archive came from: its folder under the source path (the item itself
// when it ends in "/").
std::optional<std::filesystem::path> original_location_for_restore(const std::vector<std::string>& backup_paths,
                                                                   std::string_view archive,
                                                                   std::string_view item_path);

}  // namespace korvane
