/*
 * Carries command output to two switchable streams, with text escaped and JSON written as it is.
 * out_stream and err_stream look up the current target on every call, so a capture takes effect
 * for whatever is printed through them while it lives. Text goes through print_line or
 * render_table, which escape control characters; records are first serialised to a string and then
 * passed to print_json. show_listing chooses between the JSON and the text path for listings.
 */
#include "cli/output.h"

#include <algorithm>
#include <iostream>

#include "core/support/text.h"
#include "core/support/time.h"

namespace korvane::cli {

namespace {

// Null means standard output and standard error; ScopedOutputCapture points these at its own
// buffers. They are plain globals without a lock, so switch them only while no other thread
// prints.
std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;

}  // namespace

std::ostream& out_stream() { return g_out ? *g_out : std::cout; }
std::ostream& err_stream() { return g_err ? *g_err : std::cerr; }

ScopedOutputCapture::ScopedOutputCapture() : previous_out_(g_out), previous_err_(g_err) {
    g_out = &out_;
    g_err = &err_;
}

// Puts back the saved targets rather than null, so a capture made inside another one hands output
// back to the outer buffers.
ScopedOutputCapture::~ScopedOutputCapture() {
    g_out = previous_out_;
    g_err = previous_err_;
}

void print_error(const Cli& cli, std::string_view message) {
    if (cli.json) {
        json::Value object = json::Value::object();
        object["success"] = false;
        object["message"] = std::string(message);
        print_json(json::dump_compact(object));
        return;
    }
    print_line(err_stream(), message);
}

// Escaping comes before the line feed is added, so one inside the text can't start a new line
// while the real one still ends it.
void print_line(std::ostream& stream, std::string_view text) { stream << escape_controls(text) << '\n' << std::flush; }

void print_error(const Cli& cli, const CoreError& error) { print_error(cli, error.display()); }

void print_deleted(const Cli& cli, int64_t id, std::string_view name, std::string_view text) {
    if (!cli.json) {
        print_line(out_stream(), text);
        return;
    }
    json::Value object = json::Value::object();
    object["success"] = true;
    object["deleted"] = true;
    object["id"] = id;
    object["name"] = std::string(name);
    print_json(json::dump_compact(object));
}

// Escapes, measures, then writes. Headers ID and Name with the row 7, alpha give widths 2 and 5,
// so the rule line is two dashes, two spaces and five dashes, and "7" gets one space of padding
// before the separator.
std::string render_table(const Table& table) {
    const size_t columns = table.headers.size();
    if (columns == 0) return {};

    // Cells hold names and messages from the store and the client: shown, never obeyed.
    auto escaped = [](const std::vector<std::string>& cells) {
        std::vector<std::string> out;
        out.reserve(cells.size());
        for (const std::string& cell : cells) out.push_back(escape_controls(cell));
        return out;
    };
    // Widths must come from the escaped text, since that is what gets printed and it can be longer
    // than the original.
    const std::vector<std::string> headers = escaped(table.headers);
    std::vector<std::vector<std::string>> rows;
    rows.reserve(table.rows.size());
    for (const auto& row : table.rows) rows.push_back(escaped(row));

    std::vector<size_t> widths(columns, 0);
    auto widen = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < std::min(columns, cells.size()); ++i) {
            widths[i] = std::max(widths[i], char_count(cells[i]));
        }
    };
    widen(headers);
    for (const auto& row : rows) widen(row);

    std::string text;
    auto line = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < columns; ++i) {
            if (i > 0) text += "  ";
            const std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
            text += cell;
            // The unsigned difference can't wrap below zero, because widen has already measured
            // these same escaped cells. A cell missing from a short row counts as empty and is
            // filled with spaces to the full width.
            text.append(widths[i] - char_count(cell), ' ');
        }
        text += '\n';
    };
    line(headers);
    std::vector<std::string> rule;
    rule.reserve(columns);
    for (size_t width : widths) rule.emplace_back(width, '-');
    line(rule);
    for (const auto& row : rows) line(row);
    return text;
}

// Written straight to the stream, since print_line would escape the table's own line feeds; the
// cells were already escaped in render_table.
void print_table(const Table& table) { out_stream() << render_table(table) << std::flush; }

void print_json(std::string_view document) { out_stream() << document << '\n' << std::flush; }

json::Value map_value(const JsonMap& map) {
    // std::string orders by unsigned bytes, which is the order the keys must come out in.
    json::Value object = json::Value::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

json::Value profile_list_values(const std::vector<Profile>& profiles, const std::set<int64_t>& in_progress) {
    json::Value array = json::Value::array();
    for (const auto& profile : profiles) {
        const bool host_cli = profile.conditions.execution_context == ExecutionContext::host_cli;
        array.push_back(map_value({
            {"backup_in_progress", in_progress.contains(profile.id)},
            {"enabled", profile.enabled},
            {"execution", host_cli ? "host-cli" : "desktop"},
            {"id", profile.id},
            {"name", profile.name},
        }));
    }
    return array;
}

std::string write_preflight_json(const PreflightReport& report) { return json::to_compact(report); }

std::string write_hook_result_json(const HookRunResult& result) { return json::to_compact(result); }

std::string write_snapshots_json(const std::vector<SnapshotInfo>& snapshots) { return json::to_compact(snapshots); }

std::string write_catalog_listing_json(const CatalogListing& listing) { return json::to_compact(listing); }

std::string write_restore_result_json(const RestoreRunResult& result) {
    json::Value object = json::Value::object();
    object["ok"] = result.ok;
    // Both branches are wrapped in json::Value because the conditional needs one common type.
    object["message"] = result.message ? json::Value(*result.message) : json::Value(nullptr);
    if (!result.conflicts.empty()) object["conflicts"] = result.conflicts;
    return json::dump_compact(object);
}

// With --json the document is printed even when the list is empty, so a script gets JSON and not
// the sentence. The table comes as a callback so that its rows are built only when they are shown.
int show_listing(const Cli& cli, std::string_view json_document, bool empty, const std::string& empty_line,
                 const std::function<Table()>& table) {
    if (cli.json) {
        print_json(json_document);
    } else if (empty) {
        print_line(out_stream(), empty_line);
    } else {
        print_table(table());
    }
    return 0;
}

std::string write_active_mount_json(const ActiveMount& mount) { return json::to_compact(mount); }

std::string write_mount_result_json(const MountResult& result) { return json::to_compact(result); }

std::string write_ok_result_json(const OkResult& result) { return json::to_compact(result); }

std::string time_cell(Timestamp t) { return format_store_time(t); }

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace korvane::cli
