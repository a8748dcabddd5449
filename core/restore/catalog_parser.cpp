// The catalog dump's lines turned into a CatalogDump. A dump can run to millions of lines, so
// the work is done in few passes over views of the text: one over the lines (parsing each,
// checking the order and merging repeats as it goes), one for the ancestor folders, and one
// copy of the bytes the records keep.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/restore/catalog.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {
namespace {

using std::string;
using std::string_view;

constexpr string_view kCatalogTarget = "korvane_core::restore::catalog";
constexpr string_view kDefaultArchive = "root.pxar";
constexpr string_view kArchiveSeparator = ".didx/";

// Large blocks are taken in huge pages where the system allows, so that filling a catalog of
// millions of paths costs a few page faults instead of one for every 4 KiB.
constexpr size_t kHugePage = size_t{2} << 20;

void* allocate_block(size_t size) {
    void* block = nullptr;
    if (size < kHugePage) {
        block = std::malloc(std::max<size_t>(size, 1));
    } else {
        const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
        block = std::aligned_alloc(kHugePage, rounded);
        if (block) ::madvise(block, rounded, MADV_HUGEPAGE);
    }
    if (!block) throw std::bad_alloc();
    return block;
}

struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};

template <typename T>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(allocate_block(n * sizeof(T))); }
    void deallocate(T* block, size_t) { std::free(block); }
    bool operator==(const BlockAllocator&) const = default;
};

using RecordList = std::vector<CatalogRecord, BlockAllocator<CatalogRecord>>;

bool same_text(string_view a, string_view b) {
    return a.size() == b.size() && (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

int compare_records(const CatalogRecord& a, const CatalogRecord& b) {
    if (!same_text(a.archive, b.archive)) return a.archive < b.archive ? -1 : 1;
    const int order = a.path.compare(b.path);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool record_less(const CatalogRecord& a, const CatalogRecord& b) { return compare_records(a, b) < 0; }

bool is_type_letter(char c) {
    switch (c) {
        case 'd': case 'f': case 'l': case 'D': case 'F': case 'L': case '-': return true;
        default: return false;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trimming costs nothing for text that begins and ends with a plain visible character.
string_view trim_fast(string_view text) {
    if (!text.empty()) {
        const auto first = static_cast<unsigned char>(text.front());
        const auto last = static_cast<unsigned char>(text.back());
        if (first < 0x80 && last < 0x80 && !is_ascii_space(first) && !is_ascii_space(last)) return text;
    }
    return trim(text);
}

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

LineOutcome parse_catalog_line(string_view line, string_view fallback_archive, CatalogRecord& out) {
    line = trim_fast(line);
    if (line.empty()) return LineOutcome::Skipped;
    // "INFO", "WARN" and "ERROR" open no line that begins with a type letter.
    if (!is_type_letter(line[0])) {
        for (string_view prefix : {"INFO:", "INFO ", "WARN:", "WARN ", "ERROR:", "ERROR "}) {
            if (line.starts_with(prefix)) line = trim(line.substr(prefix.size()));
        }
        line = from_type_letter(line);
    } else if (line.size() < 2 || !is_blank(line[1])) {
        line = from_type_letter(line);
    }
    if (line.size() < 2 || !is_type_letter(line[0])) return LineOutcome::Unparsed;
    const bool is_dir = line[0] == 'd' || line[0] == 'D';
    string_view rest = line.substr(1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    rest = trim_fast(rest);
    if (rest.empty()) return LineOutcome::Unparsed;

    string_view path;
    if (rest.front() == '\'' || rest.front() == '"') {
        const size_t close = rest.find(rest.front(), 1);
        if (close == string_view::npos || close == 1) return LineOutcome::Unparsed;
        path = rest.substr(1, close - 1);
    } else {
        // Up to the first white space; `rest` is trimmed, so its first word starts it.
        path = split_white_space(rest).front();
    }

    path = trim_char(trim_char(trim_fast(path), '"'), '\'');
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

// Merges the sorted list `extra` into the sorted list `records`, in place from the back, each
// record once with the flags of its repeats or-ed. Neither list holds a record twice.
void merge_into(RecordList& records, const std::vector<CatalogRecord>& extra) {
    size_t i = records.size();
    size_t j = extra.size();
    records.resize(records.size() + extra.size());
    size_t out = records.size();
    while (j > 0) {
        const int order = i > 0 ? compare_records(records[i - 1], extra[j - 1]) : -1;
        if (order > 0) {
            records[--out] = records[--i];
        } else if (order < 0) {
            records[--out] = extra[--j];
        } else {
            CatalogRecord merged = records[--i];
            merged.is_dir = merged.is_dir || extra[--j].is_dir;
            records[--out] = merged;
        }
    }
    // Repeats left a gap as wide as their number before the records not yet moved.
    if (out != i) {
        std::move(records.begin() + static_cast<std::ptrdiff_t>(out), records.end(),
                  records.begin() + static_cast<std::ptrdiff_t>(i));
        records.resize(records.size() - (out - i));
    }
}

// The records in order, without repeats. A client prints its catalog as a walk of the tree,
// which is byte order but for a few records (a file "a.txt" comes after the folder "a" and all
// its contents): those are set aside as they come, sorted on their own and merged back, which
// costs one comparison a line when the input is nearly sorted and never more than a sort.
class RecordSink {
public:
    explicit RecordSink(size_t expected) { sorted_.reserve(expected); }

    void add(CatalogRecord record) {
        // Later records of one archive share the first one's name, so comparing is cheap.
        if (!sorted_.empty() && same_text(record.archive, sorted_.back().archive)) {
            record.archive = sorted_.back().archive;
        }
        if (sorted_.empty()) {
            sorted_.push_back(record);
            return;
        }
        const int order = compare_records(record, sorted_.back());
        if (order > 0) {
            sorted_.push_back(record);
        } else if (order == 0) {
            sorted_.back().is_dir = sorted_.back().is_dir || record.is_dir;
        } else {
            misfits_.push_back(record);
        }
    }

    RecordList take() {
        if (misfits_.empty()) return std::move(sorted_);
        std::sort(misfits_.begin(), misfits_.end(), record_less);
        merge_misfits();
        return std::move(sorted_);
    }

private:
    // Misfits repeat among themselves too.
    void merge_misfits() {
        size_t kept = 0;
        for (size_t i = 0; i < misfits_.size(); ++i) {
            if (kept > 0 && compare_records(misfits_[kept - 1], misfits_[i]) == 0) {
                misfits_[kept - 1].is_dir = misfits_[kept - 1].is_dir || misfits_[i].is_dir;
            } else {
                misfits_[kept++] = misfits_[i];
            }
        }
        misfits_.resize(kept);
        merge_into(sorted_, misfits_);
    }

    RecordList sorted_;
    std::vector<CatalogRecord> misfits_;
};

// The length of the common start of two texts, eight bytes at a time.
size_t common_prefix(string_view a, string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little) return i + (__builtin_ctzll(x ^ y) >> 3);
            break;
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// The folders that hold a record but have none of their own. The ancestors within the part a
// record shares with the one before it were that record's ancestors too, so only the folders
// past it are looked at; those usually are the last folders seen at their depths, so the
// search is rarely needed.
std::vector<CatalogRecord> missing_ancestors(const RecordList& sorted) {
    std::vector<CatalogRecord> missing;
    std::vector<CatalogRecord> last_at_depth;
    std::vector<size_t> slashes;
    std::vector<size_t> previous_slashes;
    const CatalogRecord* previous = nullptr;
    for (const CatalogRecord& record : sorted) {
        const size_t shared =
            previous && same_text(previous->archive, record.archive) ? common_prefix(previous->path, record.path) : 0;
        slashes.clear();
        for (size_t at : previous_slashes) {
            if (at >= shared) break;
            slashes.push_back(at);
        }
        for (size_t at = record.path.find('/', shared); at != string_view::npos; at = record.path.find('/', at + 1)) {
            const size_t depth = slashes.size();
            slashes.push_back(at);
            const CatalogRecord ancestor{record.archive, record.path.substr(0, at), true};
            if (depth < last_at_depth.size() && same_text(last_at_depth[depth].path, ancestor.path) &&
                same_text(last_at_depth[depth].archive, ancestor.archive)) {
                continue;
            }
            if (!std::binary_search(sorted.begin(), sorted.end(), ancestor, record_less)) missing.push_back(ancestor);
            if (depth >= last_at_depth.size()) last_at_depth.resize(depth + 1);
            last_at_depth[depth] = ancestor;
        }
        if (record.is_dir) {
            const size_t depth = slashes.size();
            if (depth >= last_at_depth.size()) last_at_depth.resize(depth + 1);
            last_at_depth[depth] = record;
        }
        previous = &record;
        std::swap(slashes, previous_slashes);
    }
    return missing;
}

}  // namespace

struct CatalogDump::Storage {
    std::unique_ptr<char, FreeBlock> bytes;  // every archive name and path, back to back
    RecordList records;
};

namespace {

// The records made to view copies of their texts in one block of the storage's own.
std::shared_ptr<const CatalogDump::Storage> keep_records(RecordList records) {
    size_t total = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        total += records[i].path.size();
        if (i == 0 || !same_text(records[i].archive, records[i - 1].archive)) total += records[i].archive.size();
    }
    auto storage = std::make_shared<CatalogDump::Storage>();
    storage->bytes.reset(static_cast<char*>(allocate_block(total)));
    char* next = storage->bytes.get();
    auto keep = [&](string_view text) {
        std::memcpy(next, text.data(), text.size());
        const string_view kept(next, text.size());
        next += text.size();
        return kept;
    };
    string_view original;
    string_view kept_archive;
    for (size_t i = 0; i < records.size(); ++i) {
        CatalogRecord& record = records[i];
        if (i == 0 || !same_text(record.archive, original)) {
            original = record.archive;
            kept_archive = keep(record.archive);
        }
        record.archive = kept_archive;
        record.path = keep(record.path);
    }
    storage->records = std::move(records);
    return storage;
}

}  // namespace

CatalogDump::CatalogDump() : CatalogDump(std::make_shared<const Storage>()) {}

CatalogDump::CatalogDump(std::shared_ptr<const Storage> storage)
    : storage_(std::move(storage)), records_(storage_->records) {}

CatalogDump::CatalogDump(const std::vector<CatalogRecord>& records)
    : CatalogDump(keep_records(RecordList(records.begin(), records.end()))) {}

std::span<const CatalogRecord> CatalogDump::records_of(string_view archive) const {
    auto first = std::lower_bound(records_.begin(), records_.end(), archive,
                                  [](const CatalogRecord& r, string_view a) { return r.archive < a; });
    auto last = std::upper_bound(first, records_.end(), archive,
                                 [](string_view a, const CatalogRecord& r) { return a < r.archive; });
    return {first, last};
}

CatalogDump parse_catalog_dump(string_view text, string_view fallback_archive) {
    RecordSink sink(text.size() / 64 + 16);
    size_t unparsed = 0;
    for_each_line(text, [&](string_view line) {
        CatalogRecord record;
        switch (parse_catalog_line(line, fallback_archive, record)) {
            case LineOutcome::Record: sink.add(record); break;
            case LineOutcome::Unparsed: ++unparsed; break;
            case LineOutcome::Skipped: break;
        }
        return true;
    });
    RecordList records = sink.take();
    if (std::vector<CatalogRecord> ancestors = missing_ancestors(records); !ancestors.empty()) {
        std::sort(ancestors.begin(), ancestors.end(), record_less);
        ancestors.erase(std::unique(ancestors.begin(), ancestors.end(),
                                    [](const CatalogRecord& a, const CatalogRecord& b) { return compare_records(a, b) == 0; }),
                        ancestors.end());
        merge_into(records, ancestors);
    }

    CatalogDump dump(keep_records(std::move(records)));
    if (log::enabled(log::Level::Debug, kCatalogTarget)) {
        log::debug(kCatalogTarget, "parsed catalog dump",
                   {{"fallback_archive", string(fallback_archive)},
                    {"entries", std::to_string(dump.size())},
                    {"unparsed_lines", std::to_string(unparsed)},
                    {"archives", fmt::format("[{}]", fmt::join(catalog_archive_names(dump), ", "))}});
    }
    return dump;
}

}  // namespace korvane
