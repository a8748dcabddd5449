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
constexpr string_view kCatalogTarget = "korvane_core::restore::catalog";
constexpr string_view kDefaultArchive = "root.pxar";
constexpr string_view kArchiveSeparator = ".didx/";
// The client's own log filter; off, so that its log lines do not mix with the catalog.
constexpr std::string_view kClientLogVariable = "PBS_LOG";
constexpr size_t kParseErrorExcerptChars = 240;

// A parsed line: views into the dump's text (or the fallback archive).
struct RawRecord {
    string_view archive;
    string_view path;
    bool is_dir;
};

bool raw_less(const RawRecord& a, const RawRecord& b) {
    if (a.archive != b.archive) return a.archive < b.archive;
    return a.path < b.path;
}

bool raw_same(const RawRecord& a, const RawRecord& b) { return a.path == b.path && a.archive == b.archive; }

string_view trim_char(string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

bool is_type_letter(char c) {
    switch (c) {
        case 'd': case 'f': case 'l': case 'D': case 'F': case 'L': case '-': return true;
        default: return false;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line from its type letter on. A letter that opens the line, followed by a blank, is the
// type; only other lines are searched for " d ", " f " and " l ", so that a file whose name
// holds " d " stays a file.
string_view from_type_letter(string_view line) {
    if (line.size() >= 2 && is_type_letter(line[0]) && is_blank(line[1])) return line;
    for (string_view marker : {" d ", " f ", " l "}) {
        if (size_t at = line.find(marker); at != string_view::npos) return line.substr(at + 1);
    }
    return line;
}

enum class LineOutcome { Record, Skipped, Unparsed };

LineOutcome parse_catalog_line(string_view line, string_view fallback_archive, RawRecord& out) {
    line = trim(line);
    if (line.empty()) return LineOutcome::Skipped;
    for (string_view prefix : {"INFO:", "INFO ", "WARN:", "WARN ", "ERROR:", "ERROR "}) {
        if (line.starts_with(prefix)) line = trim(line.substr(prefix.size()));
    }
    line = from_type_letter(line);
    if (line.size() < 2 || !is_type_letter(line[0])) return LineOutcome::Unparsed;
    const bool is_dir = line[0] == 'd' || line[0] == 'D';
    string_view rest = trim(line.substr(1));
    if (rest.empty()) return LineOutcome::Unparsed;

    string_view path;
    if (rest.front() == '\'' || rest.front() == '"') {
        const size_t close = rest.find(rest.front(), 1);
        if (close == string_view::npos || close == 1) return LineOutcome::Unparsed;
        path = rest.substr(1, close - 1);
    } else {
        // Up to the first white space; `rest` is trimmed, so its first word starts it.
        const std::vector<string_view> words = split_white_space(rest);
        path = words.front();
    }

    path = trim_char(trim_char(trim(path), '"'), '\'');
    if (path.size() > 1 && path.starts_with("./")) path.remove_prefix(2);

    if (size_t split = path.find(kArchiveSeparator); split != string_view::npos) {
        out.archive = trim_char(path.substr(0, split), '/');
        out.path = trim_char(path.substr(split + kArchiveSeparator.size()), '/');
        if (out.archive.empty() || out.path.empty()) return LineOutcome::Skipped;
    } else {
        out.archive = fallback_archive.empty() ? kDefaultArchive : fallback_archive;
        out.path = trim_char(path, '/');
        if (out.path.empty()) return LineOutcome::Skipped;
    }
    out.is_dir = is_dir;
    return LineOutcome::Record;
}

// Sorted records, each key once with its flags or-ed.
void sort_unique(std::vector<RawRecord>& records) {
    if (!std::is_sorted(records.begin(), records.end(), raw_less)) {
        std::sort(records.begin(), records.end(), raw_less);
    }
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (kept > 0 && raw_same(records[kept - 1], records[i])) {
            records[kept - 1].is_dir = records[kept - 1].is_dir || records[i].is_dir;
        } else {
            records[kept++] = records[i];
        }
    }
    records.resize(kept);
}

bool contains_record(const std::vector<RawRecord>& sorted, const RawRecord& key) {
    return std::binary_search(sorted.begin(), sorted.end(), key, raw_less);
}

// The folders that hold a record but have none of their own. In sorted order a record's
// ancestors usually were the last ones seen at their depth, so the search is rarely needed.
std::vector<RawRecord> missing_ancestors(const std::vector<RawRecord>& sorted) {
    std::vector<RawRecord> missing;
    std::vector<RawRecord> last_at_depth;
    for (const RawRecord& record : sorted) {
        size_t depth = 0;
        for (size_t slash = record.path.find('/'); slash != string_view::npos;
             slash = record.path.find('/', slash + 1), ++depth) {
            const RawRecord ancestor{record.archive, record.path.substr(0, slash), true};
            if (depth < last_at_depth.size() && raw_same(last_at_depth[depth], ancestor)) continue;
            if (!contains_record(sorted, ancestor)) missing.push_back(ancestor);
            if (depth >= last_at_depth.size()) last_at_depth.resize(depth + 1);
            last_at_depth[depth] = ancestor;
        }
        if (depth >= last_at_depth.size()) last_at_depth.resize(depth + 1);
        last_at_depth[depth] = record;
    }
    return missing;
}

bool is_index_segment(string_view segment) { return segment.ends_with(".didx") || segment.ends_with(".fidx"); }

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

string trimmed_parent(string_view parent) { return string(trim_char(trim(parent), '/')); }

// The records of one archive: a contiguous run of the sorted dump.
std::pair<std::vector<CatalogRecord>::const_iterator, std::vector<CatalogRecord>::const_iterator> archive_range(
    const CatalogDump& dump, string_view archive) {
    auto first = std::lower_bound(dump.begin(), dump.end(), archive,
                                  [](const CatalogRecord& r, string_view a) { return r.archive < a; });
    auto last = std::upper_bound(first, dump.end(), archive,
                                 [](string_view a, const CatalogRecord& r) { return a < r.archive; });
    return {first, last};
}

auto first_path_at_least(std::vector<CatalogRecord>::const_iterator first,
                         std::vector<CatalogRecord>::const_iterator last, string_view path) {
    return std::lower_bound(first, last, path, [](const CatalogRecord& r, string_view p) { return r.path < p; });
}

}  // namespace

// ---- the dump -----------------------------------------------------------------------------

CatalogDump::CatalogDump() : records_(std::make_shared<const std::vector<CatalogRecord>>()) {}

CatalogDump::CatalogDump(std::vector<CatalogRecord> records)
    : records_(std::make_shared<const std::vector<CatalogRecord>>(std::move(records))) {}

std::optional<CatalogDump> CatalogCache::find(const string& key) const {
    std::lock_guard lock(mutex_);
    auto it = dumps_.find(key);
    if (it == dumps_.end()) return std::nullopt;
    return it->second;
}

void CatalogCache::store(const string& key, CatalogDump dump) {
    std::lock_guard lock(mutex_);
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

string catalog_cache_key(int64_t profile_id, string_view snapshot, string_view archive,
                         std::optional<int64_t> key_override) {
    return fmt::format("{}:{}:{}:key={}", profile_id, snapshot, archive,
                       key_override ? std::to_string(*key_override) : string("none"));
}

Result<CatalogDump> dump_catalog(const Profile& profile, string_view snapshot, string_view archive,
                                 std::optional<int64_t> key_override, bool force_refresh) {
    const string key = catalog_cache_key(profile.id, snapshot, archive, key_override);
    if (!force_refresh) {
        if (std::optional<CatalogDump> cached = catalog_cache().find(key)) return std::move(*cached);
    }
    auto output = run_pbs_command(profile, {"catalog", "dump", string(snapshot)}, {},
                                  {{string(kClientLogVariable), "off"}}, key_override, KeyUse::read,
                                  kCatalogDumpTimeout);
    if (!output) return fail(output.error());

    const string joined = join_process_output(utf8_lossy(output->stdout_text), utf8_lossy(output->stderr_text));
    log::debug(kRestoreTarget, "catalog dump finished",
               {{"snapshot", string(snapshot)},
                {"archive", string(archive)},
                {"stdout_len", std::to_string(output->stdout_text.size())},
                {"stderr_len", std::to_string(output->stderr_text.size())}});
    if (trim(joined).empty()) {
        return fail(CoreError::pbs_command("catalog dump returned no data (snapshot may have no file catalog)"));
    }
    CatalogDump dump = parse_catalog_dump(joined, archive);
    if (dump.empty()) {
        return fail(CoreError::pbs_command(fmt::format("could not parse catalog dump (output starts with: {})",
                                                       first_chars(joined, kParseErrorExcerptChars))));
    }
    catalog_cache().store(key, dump);
    return dump;
}

CatalogDump parse_catalog_dump(string_view text, string_view fallback_archive) {
    std::vector<RawRecord> raw;
    raw.reserve(text.size() / 48 + 1);
    size_t unparsed = 0;
    for_each_line(text, [&](string_view line) {
        RawRecord record;
        switch (parse_catalog_line(line, fallback_archive, record)) {
            case LineOutcome::Record: raw.push_back(record); break;
            case LineOutcome::Unparsed: ++unparsed; break;
            case LineOutcome::Skipped: break;
        }
        return true;
    });
    sort_unique(raw);
    if (std::vector<RawRecord> ancestors = missing_ancestors(raw); !ancestors.empty()) {
        sort_unique(ancestors);
        const size_t middle = raw.size();
        raw.insert(raw.end(), ancestors.begin(), ancestors.end());
        std::inplace_merge(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(middle), raw.end(), raw_less);
    }

    std::vector<CatalogRecord> records;
    records.reserve(raw.size());
    string_view last_archive;
    for (const RawRecord& r : raw) {
        // Records of one archive share its name's bytes only by value; copying the previous
        // record's name keeps a long name from being measured again.
        if (!records.empty() && r.archive == last_archive) {
            records.push_back(CatalogRecord{records.back().archive, string(r.path), r.is_dir});
        } else {
            records.push_back(CatalogRecord{string(r.archive), string(r.path), r.is_dir});
        }
        last_archive = r.archive;
    }
    CatalogDump dump(std::move(records));
    if (log::enabled(log::Level::Debug, kCatalogTarget)) {
        const std::vector<string> archives = catalog_archive_names(dump);
        log::debug(kCatalogTarget, "parsed catalog dump",
                   {{"fallback_archive", string(fallback_archive)},
                    {"entries", std::to_string(dump.size())},
                    {"unparsed_lines", std::to_string(unparsed)},
                    {"archives", fmt::format("[{}]", fmt::join(archives, ", "))}});
    }
    return dump;
}

// ---- listing one folder -------------------------------------------------------------------

Result<CatalogListing> list_archive_entries(const Profile& profile, const CatalogListRequest& request) {
    const std::optional<int64_t> key = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    auto dump = dump_catalog(profile, request.snapshot, request.archive, key, request.force_refresh);
    if (!dump) return fail(dump.error());
    CatalogListing listing;
    listing.parent_path = trimmed_parent(request.parent_path);
    listing.archives = catalog_archive_names(*dump);
    listing.entries = catalog_list_dir(*dump, trim(request.archive), listing.parent_path);
    listing.suggested_archive = most_common_archive(*dump);
    return listing;
}

std::vector<CatalogEntry> catalog_list_dir(const CatalogDump& dump, string_view archive, string_view parent_text) {
    const string parent = trimmed_parent(parent_text);
    const string prefix = parent.empty() ? string() : parent + "/";
    if (has_index_segment(parent)) return {};

    struct Child {
        string_view path_source;  // the record that named the child first
        bool is_dir = false;
        string_view archive;
    };
    std::map<string_view, Child> children;
    auto [first, last] = archive_range(dump, archive);
    // Paths under the prefix are one contiguous run of the sorted records.
    auto it = prefix.empty() ? first : first_path_at_least(first, last, prefix);
    while (it != last && it->path.starts_with(prefix)) {
        const string_view rest = string_view(it->path).substr(prefix.size());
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
        const bool is_dir = slash != string_view::npos || it->is_dir;
        auto [child, added] = children.try_emplace(name, Child{name, is_dir, it->archive});
        if (!added && is_dir) child->second.is_dir = true;
        if (slash == string_view::npos) {
            ++it;
        } else {
            // Everything further under this child adds nothing: skip past "<prefix><name>/".
            string past = prefix;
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
    for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    return sorted;
}

std::optional<string> most_common_archive(const CatalogDump& dump) {
    std::optional<string> best;
    size_t best_count = 0;
    for (auto it = dump.begin(); it != dump.end();) {
        auto run_end = std::find_if(it, dump.end(), [&](const CatalogRecord& r) { return r.archive != it->archive; });
        const size_t count = static_cast<size_t>(run_end - it);
        if (count >= best_count) {
            best = it->archive;
            best_count = count;
        }
        it = run_end;
    }
    return best;
}

std::vector<string> catalog_archive_names(const CatalogDump& dump) {
    std::vector<string> names;
    for (const CatalogRecord& record : dump) {
        if (names.empty() || names.back() != record.archive) names.push_back(record.archive);
    }
    return names;
}

}  // namespace korvane

namespace korvane::json {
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
