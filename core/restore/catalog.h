// Catalog: the file catalog of a snapshot, which every file-level view of a backup rests on
// (browsing an archive, choosing files to restore, the guard against overwriting). dump_catalog
// runs the client's "catalog dump" once per profile, snapshot, archive and key, parses its lines
// into a sorted CatalogDump and keeps it in a process-wide cache, so that browsing one folder
// after another costs one client run; catalog_list_dir turns a dump into the children of one
// folder. A dump is immutable once built and shared: a cache hit hands out the stored records,
// never a copy, so listing a folder of a million-entry catalog costs only the listing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/profile.h"
#include "core/support/json.h"

namespace korvane {

// One entry of a catalog; `path` is inside the archive, without leading or trailing "/". The
// texts are views into the CatalogDump that holds the record, valid while a copy of it lives.
struct CatalogRecord {
    std::string_view archive;
    std::string_view path;
    bool is_dir = false;

    bool operator==(const CatalogRecord&) const = default;
};

// The records of one catalog, sorted by archive and then path (byte order), each pair once,
// every ancestor folder of an entry present. The dump owns the bytes its records view; copies
// share records and bytes, read-only.
class CatalogDump {
public:
    CatalogDump();
    // Records in the order above; their texts are copied, so the views given need not outlive
    // the call.
    explicit CatalogDump(const std::vector<CatalogRecord>& records);

    std::span<const CatalogRecord> records() const { return records_; }
    std::span<const CatalogRecord>::iterator begin() const { return records_.begin(); }
    std::span<const CatalogRecord>::iterator end() const { return records_.end(); }
    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    // The records of one archive: a contiguous run of the sorted records.
    std::span<const CatalogRecord> records_of(std::string_view archive) const;
    // Whether two dumps share the same records (a cache hit shares the stored ones).
    bool shares_records_with(const CatalogDump& other) const { return storage_ == other.storage_; }

    struct Storage;  // the records and the bytes they view; the parser's own

private:
    friend CatalogDump parse_catalog_dump(std::string_view text, std::string_view fallback_archive);
    explicit CatalogDump(std::shared_ptr<const Storage> storage);

    std::shared_ptr<const Storage> storage_;
    std::span<const CatalogRecord> records_;
};

// The process-wide cache of dumps: no size limit, no expiry. Its lock is held for one lookup,
// one store or the clear, never across a client run or a parse.
class CatalogCache {
public:
    std::optional<CatalogDump> find(const std::string& key) const;
    void store(const std::string& key, CatalogDump dump);
    void clear();
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, CatalogDump> dumps_;
};

CatalogCache& catalog_cache();
// Empties the process's catalog cache (the reset of local data); never fails.
void clear_catalog_cache();
// "<profile id>:<snapshot>:<archive>:key=<key id or none>".
std::string catalog_cache_key(int64_t profile_id, std::string_view snapshot, std::string_view archive,
                              std::optional<int64_t> key_override);

// The catalog from the cache unless `force_refresh`, else from the client (its log filter off,
// the key of `key_override` or else the profile's), stored in the cache. Errors: those of the
// client run, "catalog dump returned no data (snapshot may have no file catalog)" for blank
// output, "could not parse catalog dump (output starts with: ...)" when no line is a record.
// A failed dump leaves the cache as it was.
Result<CatalogDump> dump_catalog(const Profile& profile, std::string_view snapshot, std::string_view archive,
                                 std::optional<int64_t> key_override, bool force_refresh);

// The lines of a catalog dump (from either of the client's streams) as records. Lines that
// cannot be read are counted and skipped; a path without "<archive>.didx/" belongs to
// `fallback_archive` ("root.pxar" when that is empty). Never fails.
CatalogDump parse_catalog_dump(std::string_view text, std::string_view fallback_archive);

// ---- listing one folder -------------------------------------------------------------------

// One child of a listed folder.
struct CatalogEntry {
    std::string name;
    std::string path;  // "<parent>/<name>", or the name at the archive's root
    bool is_dir = false;
    std::string archive;

    bool operator==(const CatalogEntry&) const = default;
};

struct CatalogListing {
    std::string parent_path;  // trimmed of blanks and "/"; "" for the archive's root
    std::vector<CatalogEntry> entries;
    std::vector<std::string> archives;  // every archive of the catalog, sorted, unique
    std::optional<std::string> suggested_archive;

    bool operator==(const CatalogListing&) const = default;
};

// What list_archive_entries lists, beside the profile.
struct CatalogListRequest {
    std::string snapshot;
    std::string archive;
    std::string parent_path;
    std::optional<int64_t> encryption_key_id;  // in place of the profile's key
    bool force_refresh = false;

    bool operator==(const CatalogListRequest&) const = default;
};

// One folder of one archive, from the cached catalog (the key override, else the profile's
// key, names the cache entry). A folder or archive the catalog lacks lists nothing.
Result<CatalogListing> list_archive_entries(const Profile& profile, const CatalogListRequest& request);
// The direct children of `parent` in `archive`: folders first, then by lower-case name. Index
// files (".didx", ".fidx" segments) are never listed.
std::vector<CatalogEntry> catalog_list_dir(const CatalogDump& dump, std::string_view archive, std::string_view parent);
// The archive with the most records; of equal counts the last in byte order.
std::optional<std::string> most_common_archive(const CatalogDump& dump);
std::vector<std::string> catalog_archive_names(const CatalogDump& dump);

}  // namespace korvane

namespace korvane::json {
template <>
struct Record<CatalogEntry> {
    static const Fields<CatalogEntry>& fields();
};
// "suggested_archive" is always written, null when there is none.
template <>
struct Record<CatalogListing> {
    static const Fields<CatalogListing>& fields();
};
}  // namespace korvane::json
