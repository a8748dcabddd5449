#include "cli/output.h"

#include <algorithm>
#include <iostream>

#include "core/support/text.h"
#include "core/support/time.h"

namespace korvane::cli {

namespace {

std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;

template <typename T, typename ToValue>
std::string write_array(const std::vector<T>& items, ToValue to_value) {
    json::Value array = json::Value::array();
    for (const auto& item : items) array.push_back(to_value(item));
    return json::dump_compact(array);
}

}  // namespace

std::ostream& out_stream() { return g_out ? *g_out : std::cout; }
std::ostream& err_stream() { return g_err ? *g_err : std::cerr; }

ScopedOutputCapture::ScopedOutputCapture() : previous_out_(g_out), previous_err_(g_err) {
    g_out = &out_;
    g_err = &err_;
}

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
    err_stream() << message << '\n' << std::flush;
}

std::string render_table(const Table& table) {
    const size_t columns = table.headers.size();
    if (columns == 0) return {};

    std::vector<size_t> widths(columns, 0);
    auto widen = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < std::min(columns, cells.size()); ++i) {
            widths[i] = std::max(widths[i], char_count(cells[i]));
        }
    };
    widen(table.headers);
    for (const auto& row : table.rows) widen(row);

    std::string text;
    auto line = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < columns; ++i) {
            if (i > 0) text += "  ";
            const std::string_view cell = i < cells.size() ? std::string_view(cells[i]) : std::string_view();
            text += cell;
            text.append(widths[i] - char_count(cell), ' ');
        }
        text += '\n';
    };
    line(table.headers);
    std::vector<std::string> rule;
    rule.reserve(columns);
    for (size_t width : widths) rule.emplace_back(width, '-');
    line(rule);
    for (const auto& row : table.rows) line(row);
    return text;
}

void print_table(const Table& table) { out_stream() << render_table(table) << std::flush; }

void print_json(std::string_view document) { out_stream() << document << '\n' << std::flush; }

json::Value map_value(const JsonMap& map) {
    // std::string orders by unsigned bytes, which is the order the keys must come out in.
    json::Value object = json::Value::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

json::Value run_status_value(RunStatus status) { return std::string(run_status_word(status)); }

json::Value run_record_value(const RunRecord& run) {
    json::Value object = json::Value::object();
    object["id"] = run.id;
    object["profile_id"] = run.profile_id;
    object["started_at"] = format_json_time(run.started_at);
    if (run.finished_at) object["finished_at"] = format_json_time(*run.finished_at);
    object["status"] = run_status_value(run.status);
    if (run.error_message) object["error_message"] = *run.error_message;
    object["bytes_uploaded"] = run.bytes_uploaded;
    if (run.snapshot_id) object["snapshot_id"] = *run.snapshot_id;
    return object;
}

json::Value activity_entry_value(const ActivityEntry& entry) {
    json::Value object = json::Value::object();
    object["profile_id"] = entry.profile_id;
    object["profile_name"] = entry.profile_name;
    object["run"] = run_record_value(entry.run);
    object["is_system"] = entry.is_system;
    if (entry.system_kind) object["system_kind"] = *entry.system_kind;
    return object;
}

json::Value profile_status_value(const ProfileStatus& status) {
    json::Value object = json::Value::object();
    object["profile_id"] = status.profile_id;
    object["profile_name"] = status.profile_name;
    object["enabled"] = status.enabled;
    object["health"] = std::string(health_word(status.health));
    object["last_run"] = status.last_run ? run_record_value(*status.last_run) : json::Value(nullptr);
    object["backup_in_progress"] = status.backup_in_progress;
    if (status.progress_message) object["progress_message"] = *status.progress_message;
    if (status.days_since_last_success) object["days_since_last_success"] = *status.days_since_last_success;
    return object;
}

json::Value running_backup_value(const RunningBackupEntry& entry) {
    json::Value object = json::Value::object();
    object["profile_id"] = entry.profile_id;
    object["profile_name"] = entry.profile_name;
    object["run_id"] = entry.run_id;
    object["started_at"] = format_json_time(entry.started_at);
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

std::string write_run_record_json(const RunRecord& run) { return json::dump_compact(run_record_value(run)); }

std::string write_runs_json(const std::vector<RunRecord>& runs) { return write_array(runs, run_record_value); }

std::string write_activity_json(const std::vector<ActivityEntry>& entries) {
    return write_array(entries, activity_entry_value);
}

std::string write_statuses_json(const std::vector<ProfileStatus>& statuses) {
    return write_array(statuses, profile_status_value);
}

std::string write_running_json(const std::vector<RunningBackupEntry>& entries) {
    return write_array(entries, running_backup_value);
}

std::string write_preflight_json(const PreflightReport& report) { return json::to_compact(report); }

std::string write_hook_result_json(const HookRunResult& result) { return json::to_compact(result); }

std::string time_cell(Timestamp t) { return format_store_time(t); }

std::string_view health_word(HealthState health) {
    switch (health) {
        case HealthState::ok: return "ok";
        case HealthState::warning: return "warning";
        case HealthState::critical: return "critical";
        case HealthState::unknown: break;
    }
    return "unknown";
}

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

}  // namespace korvane::cli
