/*
 * Fetches a snapshot's file catalog through the backup client, keeps the parsed dump in a cache
 * shared by the whole process, and answers folder listings from it. A listing request settles the
 * key, obtains the dump from cache or client, and then derives entries, archive names and a
 * suggested archive from the same records. These steps rely on the records being sorted by archive
 * and then path: folders are found by binary search, and archives are counted and named as runs of
 * neighbours. Only a dump with at least one record is put in the cache by the fetch.
 */
#include "core/restore/catalog.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "core/restore/snapshots.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {
namespace {

using std::string;
using std::string_view;

constexpr string_view kRestoreTarget = "korvane_core::restore";
// The client's own log filter; off, so that its log lines do not mix with the catalog.
constexpr std::string_view kClientLogVariable = "PBS_LOG";
// Bounds how much client output an error message can carry.
constexpr size_t kParseErrorExcerptChars = 240;

bool is_index_segment(string_view segment) { return segment.ends_with(".didx") || segment.ends_with(".fidx"); }

// Tests whole segments, so "a/root.pxar.didx/b" matches while "notes.didx.txt" does not. The first
// search is a cheap way out for ordinary paths, since both suffixes contain "idx".
bool has_index_segment(string_view path) {
    if (path.find("idx") == string_view::npos) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        if (is_index_segment(path.substr(start, slash == string_view::npos ? string_view::npos : slash - start))) {
            return true;
        }
        if (slash == string_view::npos) return false;
        start = slash + 1;
    }
}

// Blanks go first and slashes second, so " /etc/ " becomes "etc" and "/" becomes the empty root
// path.
string trimmed_parent(string_view parent) { return string(trim_char(trim(parent), '/')); }

using RecordIt = std::span<const CatalogRecord>::iterator;

// Compares paths alone, so the range must lie within one archive; across archives the paths are
// not in order and the binary search would be meaningless.
RecordIt first_path_at_least(RecordIt first, RecordIt last, string_view path) {
    return std::lower_bound(first, last, path, [](const CatalogRecord& r, string_view p) { return r.path < p; });
}

}  // namespace

// ---- the dump -----------------------------------------------------------------------------

std::optional<CatalogDump> CatalogCache::find(const string& key) const {
    // The dump is copied out while the lock is held. The copy holds its own share of the storage,
    // so a later clear or replacement cannot invalidate the caller's records.
    std::lock_guard lock(mutex_);
    auto it = dumps_.find(key);
    if (it == dumps_.end()) return std::nullopt;
    return it->second;
}

void CatalogCache::store(const string& key, CatalogDump dump) {
    std::lock_guard lock(mutex_);
    // Overwrites an existing entry, which a forced refresh needs. Two threads that miss on the
    // same key both run the client, and the later store stays.
    dumps_.insert_or_assign(key, std::move(dump));
}

void CatalogCache::clear() {
    std::map<string, CatalogDump> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(dumps_);
    }
    // The records are freed outside the lock: a big catalog takes a while.
}

size_t CatalogCache::size() const {
    std::lock_guard lock(mutex_);
    return dumps_.size();
}

CatalogCache& catalog_cache() {
    static CatalogCache cache;
    return cache;
}

void clear_catalog_cache() { catalog_cache().clear(); }

// The archive belongs in the key although the client command does not name it: it is the fallback
// for paths without an archive of their own, so the same output can parse differently. Profile 7,
// snapshot S, archive "root.pxar" and no key give "7:S:root.pxar:key=none".
string catalog_cache_key(int64_t profile_id, string_view snapshot, string_view archive,
                         std::optional<int64_t> key_override) {
    return fmt::format("{}:{}:{}:key={}", profile_id, snapshot, archive,
                       key_override ? std::to_string(*key_override) : string("none"));
}

Result<CatalogDump> dump_catalog(const Profile& profile, string_view snapshot, string_view archive,
                                 std::optional<int64_t> key_override, bool force_refresh) {
    const string key = catalog_cache_key(profile.id, snapshot, archive, key_override);
    // A forced refresh skips only this lookup. The new dump is still stored below, so later
    // callers see it too.
    if (!force_refresh) {
        if (std::optional<CatalogDump> cached = catalog_cache().find(key)) return std::move(*cached);
    }
    auto output = run_pbs_command(profile, {"catalog", "dump", string(snapshot)}, {},
                                  {{string(kClientLogVariable), "off"}}, key_override, KeyUse::read,
                                  kCatalogDumpTimeout);
    if (!output) return fail(output.error());

    // Catalog lines may arrive on either stream, so both are joined before parsing.
    const string joined = join_process_output(utf8_lossy(output->stdout_text), utf8_lossy(output->stderr_text));
    // Logs the sizes of the streams and not their text, which keeps the file names of the backup
    // out of the log.
    log::debug(kRestoreTarget, "catalog dump finished",
               {{"snapshot", string(snapshot)},
                {"archive", string(archive)},
                {"stdout_len", std::to_string(output->stdout_text.size())},
                {"stderr_len", std::to_string(output->stderr_text.size())}});
    // Blank output is told apart from unreadable output, because a snapshot without a catalog
    // calls for a different message than a format the parser does not know.
    if (trim(joined).empty()) {
        return fail(CoreError::pbs_command("catalog dump returned no data (snapshot may have no file catalog)"));
    }
    CatalogDump dump = parse_catalog_dump(joined, archive);
    if (dump.empty()) {
        return fail(CoreError::pbs_command(fmt::format("could not parse catalog dump (output starts with: {})",
                                                       first_chars(joined, kParseErrorExcerptChars))));
    }
    // Reached only after every check, so a failure keeps the earlier entry. The stored dump and
    // the returned one share their records.
    catalog_cache().store(key, dump);
    return dump;
}

// ---- listing one folder -------------------------------------------------------------------

Result<CatalogListing> list_archive_entries(const Profile& profile, const CatalogListRequest& request) {
    // Settling the key here puts its id into the cache key, so a profile that is switched to
    // another key does not get the dump fetched with the old one.
    const std::optional<int64_t> key = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    auto dump = dump_catalog(profile, request.snapshot, request.archive, key, request.force_refresh);
    if (!dump) return fail(dump.error());
    CatalogListing listing;
    listing.parent_path = trimmed_parent(request.parent_path);
    // Taken from the whole dump rather than the requested archive, so a caller that named a wrong
    // archive still learns which ones exist.
    listing.archives = catalog_archive_names(*dump);
    listing.entries = catalog_list_dir(*dump, trim(request.archive), listing.parent_path);
    listing.suggested_archive = most_common_archive(*dump);
    return listing;
}

// Walks the sorted records under the parent and jumps over each child's subtree, so the cost
// follows the number of children more than the number of files below them. For parent "etc" the
// search starts at "etc/"; from "etc/a/x" it notes folder "a" and jumps to "etc/a0", past
// everything under "etc/a/".
std::vector<CatalogEntry> catalog_list_dir(const CatalogDump& dump, string_view archive, string_view parent_text) {
    const string parent = trimmed_parent(parent_text);
    const string prefix = parent.empty() ? string() : parent + "/";
    if (has_index_segment(parent)) return {};

    struct Child {
        bool is_dir = false;
        string_view archive;
    };
    // The keys view bytes owned by the dump, which outlives this call. A map is needed because one
    // child's records need not be adjacent: "etc/a-b" sorts between "etc/a" and "etc/a/x", as "-"
    // comes before "/".
    std::map<string_view, Child> children;
    const std::span<const CatalogRecord> records = dump.records_of(archive);
    const RecordIt first = records.begin();
    const RecordIt last = records.end();
    // Paths under the prefix are one contiguous run of the sorted records.
    auto it = prefix.empty() ? first : first_path_at_least(first, last, prefix);
    while (it != last && it->path.starts_with(prefix)) {
        const string_view rest = it->path.substr(prefix.size());
        if (rest.empty() || has_index_segment(rest)) {
            ++it;
            continue;
        }
        const size_t slash = rest.find('/');
        const string_view name = rest.substr(0, slash);
        if (name.empty()) {
            ++it;
            continue;
        }
        // Something below a name proves it is a folder, whatever its own record says. The flag is
        // only ever raised later, never lowered.
        const bool is_dir = slash != string_view::npos || it->is_dir;
        auto [child, added] = children.try_emplace(name, Child{is_dir, it->archive});
        if (!added && is_dir) child->second.is_dir = true;
        if (slash == string_view::npos) {
            ++it;
        } else {
            // Everything further under this child adds nothing: skip past "<prefix><name>/".
            string past = prefix;
            // "/" plus one is "0", the next byte, so this text sorts after every path below the
            // child. The current record sorts before it, so the loop always advances.
            past.append(name);
            past.push_back('/' + 1);
            it = first_path_at_least(it, last, past);
        }
    }

    std::vector<CatalogEntry> entries;
    entries.reserve(children.size());
    for (const auto& [name, child] : children) {
        entries.push_back(CatalogEntry{string(name), parent.empty() ? string(name) : parent + "/" + string(name),
                                       child.is_dir, string(child.archive)});
    }
    // Lower-cases each name once, instead of in every comparison, and sorts indices rather than
    // whole entries. The entries start in byte order and the sort is stable, so "README" stays
    // ahead of "readme".
    std::vector<std::pair<string, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode_lower(entries[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool a_dir = entries[a.second].is_dir;
        const bool b_dir = entries[b.second].is_dir;
        if (a_dir != b_dir) return a_dir;
        return a.first < b.first;
    });
    std::vector<CatalogEntry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once, so no entry is moved from twice.
    for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    return sorted;
}

// Counts runs of equal archive names. The ">=" lets a later run win a tie: counts of 2, 3 and 3
// for a, b and c give c. An empty dump gives no name.
std::optional<string> most_common_archive(const CatalogDump& dump) {
    std::optional<string> best;
    size_t best_count = 0;
    for (auto it = dump.begin(); it != dump.end();) {
        auto run_end = std::find_if(it, dump.end(), [&](const CatalogRecord& r) { return r.archive != it->archive; });
        const size_t count = static_cast<size_t>(run_end - it);
        if (count >= best_count) {
            best = string(it->archive);
            best_count = count;
        }
        it = run_end;
    }
    return best;
}

std::vector<string> catalog_archive_names(const CatalogDump& dump) {
    std::vector<string> names;
    for (const CatalogRecord& record : dump) {
        // Comparing with the last name alone is enough to drop repeats, because records of one
        // archive are neighbours.
        if (names.empty() || names.back() != record.archive) names.emplace_back(record.archive);
    }
    return names;
}

}  // namespace korvane

namespace korvane::json {
// The quoted names are the JSON keys and the pointers say which member each one fills, so renaming
// a member leaves the format alone while changing a string does not.
const Fields<CatalogEntry>& Record<CatalogEntry>::fields() {
    using R = CatalogEntry;
    static const auto f = Fields<R>("CatalogEntry")
                              .required("name", &R::name)
                              .required("path", &R::path)
                              .required("is_dir", &R::is_dir)
                              .required("archive", &R::archive);
    return f;
}

const Fields<CatalogListing>& Record<CatalogListing>::fields() {
    using R = CatalogListing;
    static const auto f = Fields<R>("CatalogListing")
                              .required("parent_path", &R::parent_path)
                              .required("entries", &R::entries)
                              .required("archives", &R::archives)
                              .optional("suggested_archive", &R::suggested_archive, Omit::never);
    return f;
}
}  // namespace korvane::json
