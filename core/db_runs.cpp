// The store's operations on runs and system events, and the activity log that merges them.

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/pbs_install_result.h"
#include "core/profile.h"
#include "core/runs.h"

namespace korvane {

namespace {

using sqlite::Row;
using sqlite::SqlError;
using sqlite::SqlResult;

// A macro and not a constant, because adjacent string literals join into one. The trailing space
// separates the table name from the WHERE that follows, and the column order is the one
// read_run_columns expects.
#define KORVANE_SELECT_RUN \
    "SELECT id, profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id FROM runs "

const std::string kGetRun = KORVANE_SELECT_RUN "WHERE id = ?1";
const std::string kLatestRun = KORVANE_SELECT_RUN "WHERE profile_id = ?1 ORDER BY started_at DESC LIMIT 1";
// The literal 'success' has to match the word that run_status_word writes for a successful run;
// otherwise this query finds nothing.
const std::string kLastSuccessfulRun =
    KORVANE_SELECT_RUN "WHERE profile_id = ?1 AND status = 'success' ORDER BY started_at DESC LIMIT 1";
const std::string kListRuns = KORVANE_SELECT_RUN "WHERE profile_id = ?1 ORDER BY started_at DESC LIMIT ?2";

#undef KORVANE_SELECT_RUN

const std::string kStartRun = "INSERT INTO runs (profile_id, started_at, status) VALUES (?1, ?2, ?3)";
const std::string kFinishRun =
    "UPDATE runs SET finished_at = ?1, status = ?2, error_message = ?3, bytes_uploaded = ?4, snapshot_id = ?5 "
    "WHERE id = ?6";
const std::string kClearPendingRetry = "DELETE FROM pending_retries WHERE profile_id = ?1";
// Keeps one pending retry per profile: a second insert for the same profile overwrites the first.
// The name "excluded" refers to the row that could not be inserted. The conflict clause depends on
// profile_id being unique in the table.
const std::string kUpsertPendingRetry =
    "INSERT INTO pending_retries (profile_id, retry_after, reason, created_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(profile_id) DO UPDATE SET retry_after = excluded.retry_after, reason = excluded.reason, "
    "created_at = excluded.created_at";
const std::string kInsertSystemEvent =
    "INSERT INTO system_events (kind, display_name, status, message, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5)";
// The inner join drops runs whose profile no longer exists. The profile's name sits in the middle
// of the run columns, which is why read_activity_run_row has its own indexes and does not use
// read_run_columns.
const std::string kRecentRuns =
    "SELECT r.id, r.profile_id, p.name, r.started_at, r.finished_at, r.status, r.error_message, r.bytes_uploaded, "
    "r.snapshot_id FROM runs r INNER JOIN profiles p ON p.id = r.profile_id ORDER BY r.started_at DESC LIMIT ?1";
const std::string kRecentEvents =
    "SELECT id, kind, display_name, status, message, occurred_at FROM system_events ORDER BY occurred_at DESC "
    "LIMIT ?1";
// The comparison is strict, so a run that started exactly at the cutoff is kept; the same holds
// for events below.
const std::string kDeleteRunsBefore = "DELETE FROM runs WHERE started_at < ?1";
const std::string kDeleteSystemEventsBefore = "DELETE FROM system_events WHERE occurred_at < ?1";

constexpr const char* kPbsInstallKind = "pbs_client_install";
constexpr const char* kPbsInstallDisplayName = "Proxmox Backup Client";

// The eight run columns starting at `first`, in the order of the run SELECT list.
SqlResult<RunRecord> read_run_columns(const Row& row, int first) {
    RunRecord run;
    // The status is stored as a word, so it is read into a text first and turned into a RunStatus
    // once the columns have been read.
    std::string status;
    KORVANE_SQL_TRY(run.id, row.get_i64(first));
    KORVANE_SQL_TRY(run.profile_id, row.get_i64(first + 1));
    KORVANE_SQL_TRY(run.started_at, row.get_time(first + 2));
    KORVANE_SQL_TRY(run.finished_at, row.get_optional_time(first + 3));
    KORVANE_SQL_TRY(status, row.get_text(first + 4));
    KORVANE_SQL_TRY(run.error_message, row.get_optional_text(first + 5));
    KORVANE_SQL_TRY(run.bytes_uploaded, row.get_u64(first + 6));
    KORVANE_SQL_TRY(run.snapshot_id, row.get_optional_text(first + 7));
    run.status = parse_run_status(status);
    return run;
}

SqlResult<RunRecord> read_run_row(const Row& row) { return read_run_columns(row, 0); }

// Wraps the run so that the query's type already matches what optional_run takes. A row that was
// found gives a filled optional; the empty one comes from optional_run alone.
SqlResult<std::optional<RunRecord>> read_optional_run_row(const Row& row) {
    return read_run_row(row).map([](RunRecord run) { return std::optional<RunRecord>(std::move(run)); });
}

// r.id, r.profile_id, p.name, then the rest of the run columns.
SqlResult<ActivityEntry> read_activity_run_row(const Row& row) {
    ActivityEntry entry;
    KORVANE_SQL_TRY(entry.run.id, row.get_i64(0));
    KORVANE_SQL_TRY(entry.run.profile_id, row.get_i64(1));
    KORVANE_SQL_TRY(entry.profile_name, row.get_text(2));
    std::string status;
    KORVANE_SQL_TRY(entry.run.started_at, row.get_time(3));
    KORVANE_SQL_TRY(entry.run.finished_at, row.get_optional_time(4));
    KORVANE_SQL_TRY(status, row.get_text(5));
    KORVANE_SQL_TRY(entry.run.error_message, row.get_optional_text(6));
    KORVANE_SQL_TRY(entry.run.bytes_uploaded, row.get_u64(7));
    KORVANE_SQL_TRY(entry.run.snapshot_id, row.get_optional_text(8));
    entry.run.status = parse_run_status(status);
    // The profile id is set on the entry as well as on its run. Events have no profile, and their
    // reader leaves both alone.
    entry.profile_id = entry.run.profile_id;
    return entry;
}

// Fits an event into the shape of a run, so that recent_activity can sort both kinds together: the
// display name goes where the profile name would be, the message where the error would be. Runs
// and events are numbered separately, so the same id can occur in both; is_system tells them
// apart.
SqlResult<ActivityEntry> read_activity_event_row(const Row& row) {
    ActivityEntry entry;
    std::string status;
    Timestamp occurred_at{};
    KORVANE_SQL_TRY(entry.run.id, row.get_i64(0));
    KORVANE_SQL_TRY(entry.system_kind, row.get_text(1));
    KORVANE_SQL_TRY(entry.profile_name, row.get_text(2));
    KORVANE_SQL_TRY(status, row.get_text(3));
    KORVANE_SQL_TRY(entry.run.error_message, row.get_optional_text(4));
    KORVANE_SQL_TRY(occurred_at, row.get_time(5));
    entry.run.status = parse_run_status(status);
    entry.run.started_at = occurred_at;
    // An event is a moment and not a span, so it starts and ends at the same time.
    entry.run.finished_at = occurred_at;
    entry.is_system = true;
    return entry;
}

// Optional reads: no row is an absent run, every other failure stays a failure.
Result<std::optional<RunRecord>> optional_run(SqlResult<std::optional<RunRecord>> read) {
    if (read) return std::move(*read);
    if (read.error().is_no_rows()) return std::optional<RunRecord>{};
    return fail(database_error(read.error()));
}

}  // namespace

// The record is put together from the values just written, without reading the row back. Its end,
// error and snapshot are not set here; finish_run supplies them later.
Result<RunRecord> Store::start_run(int64_t profile_id, RunStatus status) {
    // Taken once, so the row and the returned record carry the same time.
    const Timestamp started_at = now();
    auto inserted =
        connection().execute(kStartRun, {profile_id, started_at, std::string(run_status_word(status))});
    if (!inserted) return fail(database_error(inserted.error()));
    RunRecord run;
    run.id = connection().last_insert_rowid();
    run.profile_id = profile_id;
    run.started_at = started_at;
    run.status = status;
    return run;
}

Result<RunRecord> Store::finish_run(int64_t run_id, RunStatus status, const std::optional<std::string>& error_message,
                                    uint64_t bytes_uploaded, const std::optional<std::string>& snapshot_id) {
    // SQLite integers are signed 64-bit, with 9223372036854775807 as the largest. One more would
    // turn negative in the cast below, so it is refused before the row is touched.
    if (bytes_uploaded > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(database_error(SqlError::conversion(4, sqlite::ColumnType::Integer,
                                                        "out of range integral type conversion attempted")));
    }
    auto updated = connection().execute(kFinishRun, {now(), std::string(run_status_word(status)), error_message,
                                                     static_cast<int64_t>(bytes_uploaded), snapshot_id, run_id});
    if (!updated) return fail(database_error(updated.error()));
    // The number of updated rows is not checked above; an unknown run id comes out here, as
    // get_run's error.
    return get_run(run_id);
}

// A missing run is an error here, whereas latest_run and last_successful_run answer with an empty
// optional.
Result<RunRecord> Store::get_run(int64_t run_id) {
    auto run = connection().query_row<RunRecord>(kGetRun, {run_id}, read_run_row);
    if (!run) return fail(database_error(run.error()));
    return std::move(*run);
}

// The latest run counts whatever its status, including one that has not finished.
Result<std::optional<RunRecord>> Store::latest_run(int64_t profile_id) {
    return optional_run(connection().query_row<std::optional<RunRecord>>(kLatestRun, {profile_id}, read_optional_run_row));
}

Result<std::optional<RunRecord>> Store::last_successful_run(int64_t profile_id) {
    return optional_run(
        connection().query_row<std::optional<RunRecord>>(kLastSuccessfulRun, {profile_id}, read_optional_run_row));
}

Result<std::vector<RunRecord>> Store::list_runs(int64_t profile_id, uint32_t limit) {
    auto runs = connection().query_map<RunRecord>(kListRuns, {profile_id, limit}, read_run_row);
    if (!runs) return fail(database_error(runs.error()));
    return std::move(*runs);
}

// Having nothing to delete is a success too, so this can be called without checking whether a
// retry is pending.
Result<void> Store::clear_pending_retry(int64_t profile_id) {
    if (auto deleted = connection().execute(kClearPendingRetry, {profile_id}); !deleted) {
        return fail(database_error(deleted.error()));
    }
    return {};
}

// The creation time is renewed along with the other values when an earlier retry is replaced.
Result<void> Store::upsert_pending_retry(int64_t profile_id, Timestamp retry_after, std::string_view reason) {
    if (auto stored = connection().execute(kUpsertPendingRetry, {profile_id, retry_after, reason, now()}); !stored) {
        return fail(database_error(stored.error()));
    }
    return {};
}

Result<HistoryDeleted> Store::delete_history_before(Timestamp cutoff) {
    // Every time column holds the store's one UTC form, so text order is time order.
    HistoryDeleted deleted;
    auto runs = connection().execute(kDeleteRunsBefore, {cutoff});
    if (!runs) return fail(database_error(runs.error()));
    deleted.runs = static_cast<uint64_t>(*runs);
    auto events = connection().execute(kDeleteSystemEventsBefore, {cutoff});
    if (!events) return fail(database_error(events.error()));
    deleted.system_events = static_cast<uint64_t>(*events);
    return deleted;
}

// The time of the event is the moment of this insert; callers cannot pass an earlier one.
Result<void> Store::insert_system_event(std::string_view kind, std::string_view display_name, RunStatus status,
                                        const std::optional<std::string>& message) {
    auto inserted = connection().execute(
        kInsertSystemEvent, {kind, display_name, std::string(run_status_word(status)), message, now()});
    if (!inserted) return fail(database_error(inserted.error()));
    return {};
}

// Turns a waiting install result into a system event. No result means nothing to do. Any status
// other than success is recorded as failed, with the result's message kept.
Result<void> Store::record_pbs_install_result() {
    auto result = take_pbs_install_result();
    if (!result) return {};
    const RunStatus status = result->status == PbsInstallStatus::success ? RunStatus::success : RunStatus::failed;
    return insert_system_event(kPbsInstallKind, kPbsInstallDisplayName, status, result->message);
}

Result<std::vector<ActivityEntry>> Store::recent_activity(uint32_t limit) {
    // Done before the queries, so an install result that was waiting already appears in this
    // answer. If it cannot be recorded, the whole call fails.
    if (auto recorded = record_pbs_install_result(); !recorded) return fail(recorded.error());

    // Doubled in 64 bits and then capped: a limit of 50 fetches up to 100 from each table, while
    // 3000000000 would give 6000000000 and is cut to 4294967295 instead of wrapping round.
    const uint32_t fetch = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{limit} * 2, std::numeric_limits<uint32_t>::max()));
    auto entries = connection().query_map<ActivityEntry>(kRecentRuns, {fetch}, read_activity_run_row);
    if (!entries) return fail(database_error(entries.error()));
    auto events = connection().query_map<ActivityEntry>(kRecentEvents, {fetch}, read_activity_event_row);
    if (!events) return fail(database_error(events.error()));

    // Runs are in the list first and events are appended behind them. The stable sort below
    // depends on this order for entries with equal times.
    entries->insert(entries->end(), std::make_move_iterator(events->begin()),
                    std::make_move_iterator(events->end()));
    // Stable: on equal times runs stay ahead of events, each in its query's order.
    std::stable_sort(entries->begin(), entries->end(), [](const ActivityEntry& a, const ActivityEntry& b) {
        // Newest first. The comparison must stay strict, because the sort requires that an entry
        // does not come before an equal one.
        return a.run.started_at > b.run.started_at;
    });
    // Cut only after merging, since either table may hold the newest entries. With a limit of 3,
    // runs at 10:00 and 08:00 and events at 09:00 and 07:00 give 10:00, 09:00 and 08:00.
    if (entries->size() > limit) entries->resize(limit);
    return std::move(*entries);
}

// Two separate queries, because the latest run may have failed or still be going while an earlier
// one succeeded. Having no runs at all is not an error; both values are then empty.
Result<ProfileStatus> Store::read_profile_status(const Profile& profile, bool backup_in_progress) {
    auto latest = latest_run(profile.id);
    if (!latest) return fail(latest.error());
    auto last_success = last_successful_run(profile.id);
    if (!last_success) return fail(last_success.error());
    // Health counts from when the last good backup ended; one that never ended gives none.
    std::optional<Timestamp> success_time;
    if (*last_success) success_time = (*last_success)->finished_at;
    return profile_status(profile, std::move(*latest), backup_in_progress, success_time);
}

}  // namespace korvane
