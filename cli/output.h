// Output is how every korvane-cli command speaks: print_error for the one message of a failure
// or refusal, Table and print_table for the aligned text listings, and the JSON writers of every
// record a command prints with --json (compact, one line, keys in declared order, times in UTC
// with "Z"). Handlers write through out_stream() and err_stream(), which are standard output and
// standard error unless a test captures them with ScopedOutputCapture.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.h"
#include "core/backup_hooks.h"
#include "core/backup_job.h"
#include "core/error.h"
#include "core/mount_manager.h"
#include "core/preflight.h"
#include "core/profile.h"
#include "core/restore/catalog.h"
#include "core/restore/restore.h"
#include "core/restore/snapshots.h"
#include "core/runs.h"
#include "core/support/json.h"

namespace korvane::cli {

// ---------------------------------------------------------------------------------------------
// Streams

std::ostream& out_stream();
std::ostream& err_stream();

// Sends out_stream() and err_stream() into buffers while it lives; tests only, one at a time.
class ScopedOutputCapture {
public:
    ScopedOutputCapture();
    ~ScopedOutputCapture();
    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }
    ScopedOutputCapture(const ScopedOutputCapture&) = delete;
    ScopedOutputCapture& operator=(const ScopedOutputCapture&) = delete;

private:
    std::ostringstream out_;
    std::ostringstream err_;
    std::ostream* previous_out_;
    std::ostream* previous_err_;
};

// ---------------------------------------------------------------------------------------------
// Errors

// Without --json: the message and "\n" on standard error. With --json: one line
// {"success":false,"message":"..."} on standard output and nothing on standard error. The text
// comes already translated by the caller; as a line it goes through print_line.
void print_error(const Cli& cli, std::string_view message);
// A library error by its display text ("database error: ...").
void print_error(const Cli& cli, const CoreError& error);
// One line for a person (a message, an error line): control characters of stored or outside
// text are shown escaped, so that no name can drive the terminal or forge a line.
void print_line(std::ostream& stream, std::string_view text);

// Prints the library error of a failed result; true when there was one.
template <typename T>
bool print_failure(const Cli& cli, const Result<T>& result) {
    if (result) return false;
    print_error(cli, result.error());
    return true;
}

// What a deletion command prints: {"success":true,"deleted":true,"id":..,"name":..} with
// --json, else `text` and a line feed.
void print_deleted(const Cli& cli, int64_t id, std::string_view name, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Tables

struct Table {
    explicit Table(std::vector<std::string> headers) : headers(std::move(headers)) {}
    void add_row(std::vector<std::string> cells) { rows.push_back(std::move(cells)); }

    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
};

// Columns as wide as their widest header or cell in characters, every cell padded (the last
// too), joined by two spaces; a rule line of "-" under the header. Rows are cut or completed to
// the number of headers. No headers: nothing at all.
std::string render_table(const Table& table);
void print_table(const Table& table);

// ---------------------------------------------------------------------------------------------
// JSON

// Prints one JSON document and a line feed on standard output.
void print_json(std::string_view document);

// Objects that a command builds as maps: their keys come out in ascending byte order.
using JsonMap = std::map<std::string, json::Value>;
json::Value map_value(const JsonMap& map);

// The `list` objects: backup_in_progress, enabled, execution ("desktop" or "host-cli"), id, name.
json::Value profile_list_values(const std::vector<Profile>& profiles, const std::set<int64_t>& in_progress);

std::string write_preflight_json(const PreflightReport& report);
std::string write_hook_result_json(const HookRunResult& result);
std::string write_snapshots_json(const std::vector<SnapshotInfo>& snapshots);
std::string write_catalog_listing_json(const CatalogListing& listing);
// ok, message (null when there is none, never left out), conflicts (left out when empty).
std::string write_restore_result_json(const RestoreRunResult& result);
std::string write_active_mount_json(const ActiveMount& mount);
std::string write_mount_result_json(const MountResult& result);
std::string write_ok_result_json(const OkResult& result);

// The end of every listing: the JSON document with --json, else the line for an empty result
// or the table. Status 0.
int show_listing(const Cli& cli, std::string_view json_document, bool empty, const std::string& empty_line,
                 const std::function<Table()>& table);

// ---------------------------------------------------------------------------------------------
// Cells of text tables

// RFC 3339 in UTC with "+00:00".
std::string time_cell(Timestamp t);
// "yes" / "no"
std::string_view yes_no(bool value);

}  // namespace korvane::cli
