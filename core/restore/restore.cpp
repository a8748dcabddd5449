/*
 * Restores a backup archive, or selected parts of it, into a target folder by running
 * proxmox-backup-client. Selections are matched against the catalog dump, which yields both the
 * files to look for at the target and the `--pattern=` options for the client. restore_archive
 * ties this together: without overwrite, existing files end the restore before the client's
 * restore command runs; after that, the error text of a failed run decides whether another run
 * with other flags follows. The catalog lookups rely on paths being sorted within each archive.
 * The last functions lead from an archive name back to the backed-up path.
 */
#include "core/restore/restore.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/pbs.h"
#include "core/restore/snapshots.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {
namespace {

using std::string;
using std::string_view;
using Records = std::span<const CatalogRecord>;

constexpr string_view kRestoreTarget = "korvane_core::restore";
// Used both to build the arguments and to measure them, so the size estimate follows any change
// made here.
constexpr string_view kPatternOption = "--pattern=";
constexpr size_t kConflictsShown = 5;

string_view without_leading_slashes(string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    return text;
}

string_view without_trailing_slashes(string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

void sort_unique(std::vector<string>& list) {
    // std::unique drops only equal neighbours, so the sort has to come first.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The records of the archive; all of them for an empty name.
Records matching_records(const CatalogDump& dump, string_view archive) {
    return archive.empty() ? Records(dump.records()) : dump.records_of(archive);
}

// The records at or after `path` in one archive's run (an empty name spans several archives,
// each sorted in itself, so those are searched one by one).
template <typename F>
void for_each_from(const CatalogDump& dump, string_view archive, string_view path, F&& f) {
    // The records are taken one archive at a time. When `f` returns false, only the current
    // archive's run ends; with an empty name the next archive is still searched, so `f` may be
    // called again after it has returned false.
    const Records records = matching_records(dump, archive);
    for (auto first = records.begin(), last = records.end(); first != last;) {
        auto run_end = archive.empty()
                           ? std::find_if(first, last, [&](const CatalogRecord& r) { return r.archive != first->archive; })
                           : last;
        // The binary search holds only inside one run: across archives the paths start over from
        // the beginning of the alphabet.
        auto it = std::lower_bound(first, run_end, path, [](const CatalogRecord& r, string_view p) { return r.path < p; });
        for (; it != run_end; ++it) {
            if (!f(*it)) break;
        }
        first = run_end;
    }
}

// Whether the catalog has the path itself or anything under it.
bool catalog_holds(const CatalogDump& dump, string_view archive, string_view path) {
    bool held = false;
    // The path and its contents need separate searches because they need not be neighbours: '-'
    // and '.' sort before '/', so "a-b" and "a.txt" stand between "a" and "a/x".
    const string below = string(path) + "/";
    for_each_from(dump, archive, path, [&](const CatalogRecord& r) {
        // One look per archive is enough, as the first record at or after the path is the path
        // itself if it is listed. Or-ing keeps a hit in one archive from being undone by a miss in
        // the next.
        held = held || r.path == path;
        return false;
    });
    if (held) return true;
    for_each_from(dump, archive, below, [&](const CatalogRecord& r) {
        // If anything lies under the folder, the first record at or after "a/" already starts with
        // it, so this too can stop after one record.
        held = held || r.path.starts_with(below);
        return false;
    });
    return held;
}

// A selected path as the catalog names it: as written when the catalog holds it, else
// without a leading "<archive stem>/".
string resolve_selection(const CatalogDump& dump, string_view archive, string_view path) {
    const string_view written = without_leading_slashes(trim(path));
    // The catalog is asked first because an archive may really hold a folder named like itself.
    // With "root.pxar", "root/etc/hosts" stays whole if the catalog lists it, and otherwise
    // becomes "etc/hosts".
    if (catalog_holds(dump, archive, written)) return string(written);
    return archive_subpath(written, archive);
}

// The files (everything that is not a folder) the catalog lists at or under `dir`.
void files_under(const CatalogDump& dump, string_view archive, string_view dir, std::vector<string>& out) {
    // `dir` may turn out to be a file despite the way it was selected; it is then listed itself.
    for_each_from(dump, archive, dir, [&](const CatalogRecord& r) {
        if (r.path != dir) return false;
        if (!r.is_dir) out.emplace_back(r.path);
        return true;
    });
    // A fresh search from "dir/" skips names such as "dir.old" that sort between the folder and
    // its contents; a single scan from `dir` would stop at them.
    const string below = string(dir) + "/";
    for_each_from(dump, archive, below, [&](const CatalogRecord& r) {
        if (!r.path.starts_with(below)) return false;
        if (!r.is_dir) out.emplace_back(r.path);
        return true;
    });
}

size_t pattern_argument_bytes(const std::vector<string>& patterns) {
    size_t total = 0;
    for (const string& pattern : patterns) total += kPatternOption.size() + pattern.size() + 1;
    return total;
}

string folder_pattern(string_view dir) {
    const string_view folder = without_trailing_slashes(dir);
    return folder.empty() ? string("**") : string(folder) + "/**";
}

std::vector<string> include_patterns(const CatalogDump& dump, string_view archive,
                                     const std::vector<string>& selected, bool folders_whole) {
    std::vector<string> patterns;
    for (const string& selection : selected) {
        if (trim(selection).empty()) continue;
        const std::optional<string> dir = selected_directory(selection);
        if (!dir) {
            patterns.push_back(resolve_selection(dump, archive, selection));
            continue;
        }
        const string resolved = resolve_selection(dump, archive, *dir);
        const size_t before = patterns.size();
        if (!folders_whole) files_under(dump, archive, resolved, patterns);
        if (patterns.size() == before) patterns.push_back(folder_pattern(resolved));
    }
    // Overlapping selections, such as a folder and a file in it, name the same file twice.
    sort_unique(patterns);
    return patterns;
}

bool path_exists_following_links(const string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool contains(string_view text, string_view word) { return text.find(word) != string_view::npos; }

bool contains_any(string_view text, std::initializer_list<string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](string_view word) { return contains(text, word); });
}

// The archive's name without its ".pxar"; the name itself when it has none.
string_view archive_stem(string_view archive) {
    if (archive.size() >= 5 && archive.ends_with(".pxar")) archive.remove_suffix(5);
    return archive;
}

// The last component of a path, as a path's file name: none for "/", "" or a final "..".
std::optional<string_view> last_component(string_view path) {
    // Repeats because removing a final "." uncovers another slash: "a/b/./." becomes "a/b/.", then
    // "a/b", whose last component is "b".
    while (true) {
        path = without_trailing_slashes(path);
        if (path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const size_t slash = path.rfind('/');
    const string_view name = slash == string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == ".." || name == ".") return std::nullopt;
    return name;
}

}  // namespace

std::vector<string> restore_conflicts(const CatalogDump& dump, const RestoreArchiveRequest& request) {
    std::vector<string> conflicts;
    for (const string& file : restore_target_files(dump, request.archive_name, request.patterns)) {
        const string joined = (std::filesystem::path(request.target_dir) / file).string();
        if (path_exists_following_links(joined)) conflicts.push_back(joined);
    }
    sort_unique(conflicts);
    return conflicts;
}

// A failed Result means that the catalog or the client run itself gave an error; a restore that
// was refused or went wrong comes back as a RestoreRunResult with its ok flag false and a message.
Result<RestoreRunResult> restore_archive(const Profile& profile, const RestoreArchiveRequest& request) {
    // A key named in the request goes before the profile's own.
    const std::optional<int64_t> key = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    // Called only where needed, so a restore with overwrite and no patterns asks for no catalog.
    auto catalog = [&] { return dump_catalog(profile, request.snapshot, request.archive_name, key, false); };

    if (!request.overwrite) {
        auto dump = catalog();
        if (!dump) return fail(dump.error());
        const std::vector<string> conflicts = restore_conflicts(*dump, request);
        // Returned as a result rather than an error, so that the caller gets the list of files
        // along with the message.
        if (!conflicts.empty()) return RestoreRunResult{false, existing_files_error(conflicts), conflicts};
    }

    std::vector<string> include;
    if (!request.patterns.empty()) {
        auto dump = catalog();
        if (!dump) return fail(dump.error());
        include = restore_include_patterns(*dump, request.archive_name, request.patterns);
    }

    auto attempt = [&](bool ignore_ownership) {
        return run_pbs_restore(profile, request.snapshot, request.archive_name, request.target_dir, include,
                               request.overwrite, ignore_ownership, key);
    };
    // The view points into the result it is given, so it must not outlive that result.
    auto message_of = [](const RestoreRunResult& result) -> string_view {
        return result.message ? string_view(*result.message) : string_view();
    };

    // With metadata to be preserved, the first run goes without the ignore flags, and they are
    // added only if setting ownership fails. A failure of any other kind is returned as it is,
    // without another run.
    if (request.preserve_metadata) {
        auto first = attempt(false);
        if (!first || first->ok || !is_ownership_error(message_of(*first))) return first;
        log::warn(kRestoreTarget, "restore could not set ownership, retrying with --ignore-ownership and related flags");
        return attempt(true);
    }
    // Here the flags go in from the start. They are dropped only when the error text shows that
    // the client did not accept them.
    auto first = attempt(true);
    if (!first || first->ok || !is_flag_rejected(message_of(*first))) return first;
    log::warn(kRestoreTarget, "proxmox-backup-client rejected --ignore-* restore flags, retrying without");
    auto second = attempt(false);
    if (!second || second->ok || !is_ownership_error(message_of(*second))) return second;
    log::warn(kRestoreTarget, "restore failed on ownership, retrying with --ignore-* flags");
    return attempt(true);
}

Result<RestoreRunResult> run_pbs_restore(const Profile& profile, string_view snapshot, string_view archive,
                                         string_view target, const std::vector<string>& include_patterns,
                                         bool overwrite, bool ignore_ownership, std::optional<int64_t> key_override) {
    PbsCommand command;
    command.leading = {"restore", string(snapshot), string(archive), string(target)};
    push_overwrite_flags(command.options, overwrite);
    if (ignore_ownership) push_ignore_ownership_flags(command.options);
    for (const string& pattern : include_patterns) {
        // A blank pattern would become a bare "--pattern=", so it is left out.
        const string_view trimmed = trim(pattern);
        if (!trimmed.empty()) command.options.push_back(string(kPatternOption) + string(trimmed));
    }
    command.key_override = key_override;
    command.key_use = KeyUse::read;
    command.timeout = kRestoreTimeout;
    command.discard_stdout = true;

    // An error from run_pbs_client is passed on as a failure, while a client that ran and reported
    // failure gives a result holding its error text.
    auto run = run_pbs_client(profile, command);
    if (!run) return fail(run.error());
    if (run->output.success()) return RestoreRunResult{true, std::nullopt, {}};
    return RestoreRunResult{false, std::move(run->error_text), {}};
}

// Lists the files a restore would write, as paths within the archive. No selection means every
// record that is not a folder; a selected single path is listed even if the catalog does not hold
// it.
std::vector<string> restore_target_files(const CatalogDump& dump, string_view archive,
                                         const std::vector<string>& selected) {
    std::vector<string> files;
    if (selected.empty()) {
        for (const CatalogRecord& record : matching_records(dump, archive)) {
            if (!record.is_dir) files.emplace_back(record.path);
        }
        return files;
    }
    for (const string& selection : selected) {
        if (trim(selection).empty()) continue;
        if (const std::optional<string> dir = selected_directory(selection)) {
            files_under(dump, archive, resolve_selection(dump, archive, *dir), files);
        } else {
            files.push_back(resolve_selection(dump, archive, selection));
        }
    }
    sort_unique(files);
    return files;
}

std::vector<string> restore_include_patterns(const CatalogDump& dump, string_view archive,
                                             const std::vector<string>& selected) {
    std::vector<string> patterns = include_patterns(dump, archive, selected, false);
    if (pattern_argument_bytes(patterns) > kMaxPatternArgumentBytes) {
        patterns = include_patterns(dump, archive, selected, true);
    }
    return patterns;
}

std::optional<string> selected_directory(string_view selection) {
    const string_view trimmed = trim(selection);
    const string_view rest = without_trailing_slashes(without_leading_slashes(trimmed));
    if (rest.empty()) return std::nullopt;
    if (rest.size() >= 3 && rest.ends_with("/**")) {
        const string_view dir = without_trailing_slashes(rest.substr(0, rest.size() - 3));
        if (dir.empty()) return std::nullopt;
        return string(dir);
    }
    if (trimmed.ends_with('/')) return string(rest);
    return std::nullopt;
}

string archive_subpath(string_view path, string_view archive) {
    const string_view p = without_leading_slashes(trim(path));
    const string_view name = trim(archive_stem(archive));
    // The slash after the name must be there: for "root.pxar", "root/etc" becomes "etc", but
    // "rootfs/etc" and a bare "root" stay as they are.
    if (!name.empty() && p.size() > name.size() && p.starts_with(name) && p[name.size()] == '/') {
        return string(p.substr(name.size() + 1));
    }
    return string(p);
}

string existing_files_error(const std::vector<string>& conflicts) {
    string text = fmt::format("{} file(s) already exist at the restore target. Enable overwrite or choose another folder.",
                              conflicts.size());
    for (size_t i = 0; i < conflicts.size() && i < kConflictsShown; ++i) {
        text += '\n';
        text += conflicts[i];
    }
    if (conflicts.size() > kConflictsShown) text += "\n\u2026";
    return text;
}

bool is_ownership_error(string_view text) {
    const string lower = unicode_lower(text);
    // "Operation not permitted" can have many causes, so it counts only together with a mention of
    // ownership.
    return contains(lower, "set ownership") || contains(lower, "failed to set ownership") ||
           (contains(lower, "operation not permitted") && contains(lower, "ownership"));
}

bool is_flag_rejected(string_view text) {
    const string lower = unicode_lower(text);
    // Both a flag's name and a word of refusal are required; "not found" alone could as well be
    // about a missing snapshot.
    return contains_any(lower, {"ignore-ownership", "ignore-permissions", "ignore-acls", "ignore_ownership"}) &&
           contains_any(lower, {"unknown", "unrecognized", "invalid", "unexpected", "no such", "not found",
                                "parameter verification failed"});
}

void push_overwrite_flags(std::vector<string>& options, bool overwrite) {
    if (!overwrite) return;
    options.insert(options.end(), {"--overwrite=true", "--overwrite-files=true", "--allow-existing-dirs=true"});
}

void push_ignore_ownership_flags(std::vector<string>& options) {
    options.insert(options.end(), {"--ignore-ownership=true", "--ignore-permissions=true", "--ignore-acls=true"});
}

// Finds the backup path an archive was made from, either by the name archive_name gives it or by
// its last component: "/srv/data" matches "data.pxar". The first path that fits by either test
// wins.
std::optional<string> source_path_for_archive(const std::vector<string>& backup_paths, string_view archive) {
    const string_view name = trim(archive);
    if (name.empty() || backup_paths.empty()) return std::nullopt;
    const string_view stem = archive_stem(name);
    for (size_t n = 0; n < backup_paths.size(); ++n) {
        const string_view candidate = trim(backup_paths[n]);
        // Blank entries are passed over but still counted in `n`, so the index handed to
        // archive_name remains the entry's place in the full list.
        if (candidate.empty()) continue;
        if (archive_name(candidate, n) == name) return string(candidate);
        const std::optional<string_view> last = last_component(candidate);
        if (last && is_valid_utf8(*last) && *last == stem) return string(candidate);
    }
    return std::nullopt;
}

// Gives the folder an item should go back to. With the base "/home", the file "docs/a.txt" gives
// "/home/docs", and the folder "docs/" gives "/home/docs/".
std::optional<std::filesystem::path> original_location_for_restore(const std::vector<string>& backup_paths,
                                                                   string_view archive, string_view item_path) {
    const std::optional<string> base = source_path_for_archive(backup_paths, archive);
    if (!base) return std::nullopt;
    std::filesystem::path location(*base);
    // Appending an absolute path to a std::filesystem::path replaces it, so a leading slash would
    // lose the base.
    const string_view item = without_leading_slashes(trim(item_path));
    if (item.empty()) return location;
    if (last_component(item) && !item.ends_with('/')) {
        const std::filesystem::path parent = std::filesystem::path(item).parent_path();
        // An item at the top has no parent, and appending an empty path would only add a trailing
        // slash to the base.
        if (!parent.empty()) location /= parent;
        return location;
    }
    location /= std::filesystem::path(item);
    return location;
}

}  // namespace korvane
