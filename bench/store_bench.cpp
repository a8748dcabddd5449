// The store's run and activity reads over a large history (1,000 profiles, 1,000,000 runs,
// 100,000 system events), each against the same SQL run straight through the SQLite C API on
// the same connection: once building the same records by hand, once only copying the
// columns. Prints the query plans first and, at the end, the medians and the store's ratio to
// each baseline; a ratio near 1 means the store's layer costs next to nothing.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/db.h"
#include "core/profile.h"
#include "core/runs.h"

namespace fs = std::filesystem;

namespace {

// With a million runs, this gives each profile 1,000 runs, enough to fill the limit of 100 in the
// list_runs benchmark for any of them.
constexpr int kProfiles = 1'000;
constexpr int kRuns = 1'000'000;
constexpr int kEvents = 100'000;
// Unix time of the first run. Runs follow every 7 seconds and events every 70, so both histories
// cover the same 7,000,000 seconds, about 81 days.
constexpr int64_t kBaseSeconds = 1'600'000'000;

// The statements of the store's reads, as it runs them.
const char* const kRecentRunsSql =
    "SELECT r.id, r.profile_id, p.name, r.started_at, r.finished_at, r.status, r.error_message, r.bytes_uploaded, "
    "r.snapshot_id FROM runs r INNER JOIN profiles p ON p.id = r.profile_id ORDER BY r.started_at DESC LIMIT ?1";
const char* const kRecentEventsSql =
    "SELECT id, kind, display_name, status, message, occurred_at FROM system_events ORDER BY occurred_at DESC "
    "LIMIT ?1";
const char* const kListRunsSql =
    "SELECT id, profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id FROM runs "
    "WHERE profile_id = ?1 ORDER BY started_at DESC LIMIT ?2";
const char* const kLatestRunSql =
    "SELECT id, profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id FROM runs "
    "WHERE profile_id = ?1 ORDER BY started_at DESC LIMIT 1";
const char* const kLastSuccessfulRunSql =
    "SELECT id, profile_id, started_at, finished_at, status, error_message, bytes_uploaded, snapshot_id FROM runs "
    "WHERE profile_id = ?1 AND status = 'success' ORDER BY started_at DESC LIMIT 1";

// Writes times with the store's own formatter. The ORDER BY clauses compare these columns as text,
// so every generated row needs the same form for text order to be time order.
std::string time_text(int64_t seconds) { return korvane::format_store_time(korvane::from_unix_seconds(seconds)); }

// Accepts the three codes that mean success, including those of a step, and ends the program with
// SQLite's message on any other. Must be called right after the failing call, while the connection
// still holds that message.
void must(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Prepares `sql` once and inserts `count` rows, `bind` setting the parameters of row i.
template <typename Bind>
void insert_rows(sqlite3* db, const char* sql, int count, Bind bind) {
    sqlite3_stmt* insert = nullptr;
    must(sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), db, sql);
    for (int i = 0; i < count; ++i) {
        // Reset keeps the earlier bindings, so bind has to set every parameter that differs
        // between rows, NULLs included.
        bind(insert, i);
        must(sqlite3_step(insert), db, sql);
        // A statement that has been stepped must be reset before its parameters can be bound
        // again.
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
}

// Runs of profile p are spread over the whole history; every fifth block of a thousand is a
// success, so the newest success of a profile lies a few runs behind its newest run.
void fill(sqlite3* db) {
    // One transaction around all the inserts; otherwise each of the more than one million rows
    // would be committed on its own.
    must(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    const std::string created = time_text(kBaseSeconds);
    insert_rows(db,
                "INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at) "
                "VALUES (?1, 'backup@pbs@pbs.lan:store1', 'pc', '{\"type\":\"daily\"}', ?2, ?2)",
                kProfiles, [&](sqlite3_stmt* insert, int i) {
                    // Row i gets id i + 1 in the new table. The runs below and the profiles in
                    // Fixture count on ids 1 to 1,000.
                    const std::string name = "Profile " + std::to_string(i + 1);
                    // SQLite must take its own copy here: the step comes after this function has
                    // returned and its strings are gone.
                    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
                    // The statement uses this parameter twice, for the creation and the update
                    // time.
                    sqlite3_bind_text(insert, 2, created.c_str(), -1, SQLITE_TRANSIENT);
                });
    insert_rows(db,
                "INSERT INTO runs (profile_id, started_at, finished_at, status, error_message, bytes_uploaded, "
                "snapshot_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                kRuns, [](sqlite3_stmt* insert, int i) {
                    // i / kProfiles is the block number, in which each profile has one run. Blocks
                    // 0, 5, 10 and so on succeed, up to 995, while the last block is 999. Profile
                    // 1 thus has its newest run at i = 999,000 and its newest success at i =
                    // 995,000, four runs back, and 200 successes in all.
                    const bool success = (i / kProfiles) % 5 == 0;
                    // No two runs start at the same second, so an order by start time has no ties.
                    const std::string started = time_text(kBaseSeconds + int64_t{i} * 7);
                    const std::string finished = time_text(kBaseSeconds + int64_t{i} * 7 + 5);
                    const std::string snapshot = "host/pc/" + started;
                    // Takes the profiles in turn, 1 to 1,000 and round again, which spreads the
                    // runs of one profile across the table.
                    sqlite3_bind_int64(insert, 1, i % kProfiles + 1);
                    sqlite3_bind_text(insert, 2, started.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(insert, 3, finished.c_str(), -1, SQLITE_TRANSIENT);
                    sqlite3_bind_text(insert, 4, success ? "success" : "failed", -1, SQLITE_STATIC);
                    // Both branches bind parameters 5 and 7. Leaving one out would carry over the
                    // value of the row before, for example an error message into a successful run.
                    if (success) {
                        sqlite3_bind_null(insert, 5);
                        sqlite3_bind_text(insert, 7, snapshot.c_str(), -1, SQLITE_TRANSIENT);
                    } else {
                        sqlite3_bind_text(insert, 5, "connection refused", -1, SQLITE_STATIC);
                        sqlite3_bind_null(insert, 7);
                    }
                    sqlite3_bind_int64(insert, 6, success ? int64_t{i} * 1024 : 0);
                });
    insert_rows(db,
                "INSERT INTO system_events (kind, display_name, status, message, occurred_at) "
                "VALUES ('snapshot_mount', 'Mount of Profile 1', 'success', NULL, ?1)",
                kEvents, [](sqlite3_stmt* insert, int i) {
                    // Run starts are multiples of 7 seconds from the base and events lie 3 seconds
                    // past such a multiple, so an event and a run never share a start time. That
                    // leaves no ties when the two lists are merged.
                    const std::string occurred = time_text(kBaseSeconds + int64_t{i} * 70 + 3);
                    sqlite3_bind_text(insert, 1, occurred.c_str(), -1, SQLITE_TRANSIENT);
                });
    must(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// Explains the statement without running it, which is why its parameters can stay unbound, then
// prints SQLite's plan and a verdict drawn from the wording of its lines.
void print_plan(sqlite3* db, const char* label, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    const std::string explain = std::string("EXPLAIN QUERY PLAN ") + sql;
    must(sqlite3_prepare_v2(db, explain.c_str(), -1, &statement, nullptr), db, "prepare plan");
    std::printf("%s\n", label);
    bool scan = false;
    bool bare_scan = false;
    bool sort = false;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Column 3 holds the readable step of the plan. It is copied because the pointer is valid
        // only until the next step.
        const std::string detail = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        std::printf("    %s\n", detail.c_str());
        // "SCAN r USING INDEX ..." sets scan alone, while "SCAN runs" sets bare_scan as well. A
        // line starting with SEARCH sets neither, so a plan made up of such lines gets no verdict.
        if (detail.rfind("SCAN ", 0) == 0) {
            scan = true;
            if (detail.find(" USING ") == std::string::npos) bare_scan = true;
        }
        // This wording appears when SQLite sorts the rows itself because no index delivers them in
        // the wanted order.
        if (detail.find("TEMP B-TREE FOR ORDER BY") != std::string::npos) sort = true;
    }
    // An index walked in the ORDER BY's order stops at the LIMIT; a scan feeding a sort does not.
    if (bare_scan || (scan && sort)) {
        std::printf("    => FULL SCAN: every row is read before the limit applies\n");
    } else if (scan) {
        std::printf("    => index walked in order, stops at the limit\n");
    }
    sqlite3_finalize(statement);
}

// Reads every page of the runs table and of both indexes once, so that the first benchmark
// does not pay for loading the page cache on behalf of the later ones.
void warm_up(sqlite3* db) {
    // The lengths and sums make SQLite visit the rows themselves. INDEXED BY forces the named
    // index and is an error if that index is missing, so a renamed index stops the program here.
    // The last query tests message, a column outside the index on occurred_at, and so reads the
    // event rows.
    for (const char* sql : {"SELECT sum(length(snapshot_id)), sum(bytes_uploaded) FROM runs",
                            "SELECT count(*) FROM (SELECT profile_id, started_at FROM runs "
                            "INDEXED BY idx_runs_profile_started ORDER BY profile_id, started_at DESC)",
                            "SELECT count(*) FROM (SELECT occurred_at FROM system_events "
                            "INDEXED BY idx_system_events_occurred ORDER BY occurred_at DESC)",
                            "SELECT count(*) FROM system_events WHERE message IS NULL"}) {
        must(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, "warm up");
    }
}

// The database is built once per process. The bare baselines run on the store's own
// connection, so that both sides see the same page cache.
struct Fixture {
    // Holds the database file and is removed with everything in it once the store is closed.
    fs::path dir;
    // Optional so that it can be opened in the constructor's body and closed before the folder is
    // deleted.
    std::optional<korvane::Store> store;
    // Built in memory with the ids and names of the inserted rows; BM_ProfileStatusAll and its
    // baseline walk this list.
    std::vector<korvane::Profile> profiles;

    Fixture() {
        char pattern[] = "/tmp/korvane-store-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::exit(1);
        dir = pattern;
        // The activity log looks for an install result in the data directory: keep it in here.
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // Creates the database in the empty folder. fill depends on the tables being there
        // already.
        auto opened = korvane::Store::open_at(dir / "korvane.db");
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().display().c_str());
            std::exit(1);
        }
        store.emplace(std::move(*opened));
        fill(store->connection().handle());
        // Room for the whole file, so that the timings measure the code rather than the
        // machine's page reads, which vary from run to run on a shared machine.
        must(sqlite3_exec(store->connection().handle(), "PRAGMA cache_size = -1048576", nullptr, nullptr, nullptr),
             store->connection().handle(), "cache size");
        // Has to follow the change of the cache size: in a smaller cache, early pages would be
        // pushed out again by later ones. The negative value set above counts KiB, so the room is
        // 1 GiB.
        warm_up(store->connection().handle());
        for (int p = 1; p <= kProfiles; ++p) {
            korvane::Profile profile;
            profile.id = p;
            profile.name = "Profile " + std::to_string(p);
            profile.enabled = true;
            profiles.push_back(profile);
        }
    }
    ~Fixture() {
        // Closes the connection first, so that no database file is open while the folder is
        // deleted.
        store.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Fixture& fixture() {
    // Constructed on the first call, which main makes before any benchmark runs, so filling the
    // tables is in none of the timings.
    static Fixture f;
    return f;
}

sqlite3* bare_handle() { return fixture().store->connection().handle(); }

// A statement prepared once, stepped through with `read` called on every row.
class RawQuery {
public:
    RawQuery(sqlite3* db, const char* sql) {
        // The persistent flag tells SQLite that the statement will be kept and reused many times.
        must(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr), db, sql);
    }
    // Must run while the connection is open. The benchmarks hold their queries as locals, so they
    // are gone before the fixture is destroyed at exit.
    ~RawQuery() { sqlite3_finalize(statement_); }

    template <typename Read>
    size_t run(std::initializer_list<int64_t> params, Read&& read) {
        // SQLite numbers parameters from 1, so the list is bound in the order ?1, ?2.
        int index = 1;
        for (int64_t p : params) sqlite3_bind_int64(statement_, index++, p);
        size_t rows = 0;
        // Stops at the first result that is not a row, be it the end or an error. The benchmarks
        // compare the returned count with the number they expect, which is how a failed read shows
        // up.
        while (sqlite3_step(statement_) == SQLITE_ROW) {
            read(statement_);
            ++rows;
        }
        // Readies the statement for the next run and ends its read of the database.
        sqlite3_reset(statement_);
        return rows;
    }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// The least a caller does: every column copied out, nothing converted.
void copy_columns(sqlite3_stmt* s) {
    const int columns = sqlite3_column_count(s);
    for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_INTEGER) {
            benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
        } else if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
            std::string text(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                             static_cast<size_t>(sqlite3_column_bytes(s, c)));
            benchmark::DoNotOptimize(text);
        }
    }
}

// A view into SQLite's own memory, valid until the next step or reset, so the callers copy or
// parse it at once. Inside the braces the text is fetched before its length, the order SQLite asks
// for. Meant for columns that are not NULL.
std::string_view text_at(sqlite3_stmt* s, int c) {
    return {reinterpret_cast<const char*>(sqlite3_column_text(s, c)), static_cast<size_t>(sqlite3_column_bytes(s, c))};
}
// Keeps NULL apart from an empty text, which comes back as an empty string.
std::optional<std::string> optional_text_at(sqlite3_stmt* s, int c) {
    if (sqlite3_column_type(s, c) == SQLITE_NULL) return std::nullopt;
    return std::string(text_at(s, c));
}
// Text that does not parse becomes a default Timestamp instead of an error.
korvane::Timestamp time_at(sqlite3_stmt* s, int c) {
    return korvane::parse_rfc3339(text_at(s, c)).value_or(korvane::Timestamp{});
}

// The records the store hands out, built by hand: times parsed in place, without checks.
korvane::RunRecord run_at(sqlite3_stmt* s) {
    korvane::RunRecord run;
    run.id = sqlite3_column_int64(s, 0);
    run.profile_id = sqlite3_column_int64(s, 1);
    run.started_at = time_at(s, 2);
    // A NULL leaves finished_at unset.
    if (sqlite3_column_type(s, 3) != SQLITE_NULL) run.finished_at = time_at(s, 3);
    run.status = korvane::parse_run_status(text_at(s, 4));
    run.error_message = optional_text_at(s, 5);
    run.bytes_uploaded = static_cast<uint64_t>(sqlite3_column_int64(s, 6));
    run.snapshot_id = optional_text_at(s, 7);
    return run;
}

// Reads the columns of kRecentRunsSql. The profile's name sits at position 2, so everything from
// started_at on is one place further than in run_at.
korvane::ActivityEntry activity_run_at(sqlite3_stmt* s) {
    korvane::ActivityEntry entry;
    entry.run.id = sqlite3_column_int64(s, 0);
    // The profile id is wanted in two places, in the entry and in the run inside it.
    entry.run.profile_id = entry.profile_id = sqlite3_column_int64(s, 1);
    entry.profile_name = std::string(text_at(s, 2));
    entry.run.started_at = time_at(s, 3);
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) entry.run.finished_at = time_at(s, 4);
    entry.run.status = korvane::parse_run_status(text_at(s, 5));
    entry.run.error_message = optional_text_at(s, 6);
    entry.run.bytes_uploaded = static_cast<uint64_t>(sqlite3_column_int64(s, 7));
    entry.run.snapshot_id = optional_text_at(s, 8);
    return entry;
}

// Reads the columns of kRecentEventsSql into the same type as a run, so both kinds can be sorted
// in one list. The display name takes the place of the profile's name.
korvane::ActivityEntry activity_event_at(sqlite3_stmt* s) {
    korvane::ActivityEntry entry;
    entry.run.id = sqlite3_column_int64(s, 0);
    entry.system_kind = std::string(text_at(s, 1));
    entry.profile_name = std::string(text_at(s, 2));
    entry.run.status = korvane::parse_run_status(text_at(s, 3));
    entry.run.error_message = optional_text_at(s, 4);
    entry.run.started_at = time_at(s, 5);
    // An event has a single time, which serves as both start and finish. The merge sorts by
    // started_at, so that field must be set for events as well.
    entry.run.finished_at = entry.run.started_at;
    entry.is_system = true;
    return entry;
}

// Two bare baselines: `records` builds what the store returns, `copy` only copies columns.
enum class Reading { records, copy };

// With its counterpart for an optional, this lets read_rows fill either kind of target; the type
// of the target picks the overload.
template <typename Record>
void keep(std::vector<Record>& into, Record record) {
    into.push_back(std::move(record));
}
// A later row would replace an earlier one, but the statements read this way end in LIMIT 1.
template <typename Record>
void keep(std::optional<Record>& into, Record record) {
    into = std::move(record);
}

// Every row of one run of `query`, kept as the store keeps it: a list, or the one row.
template <typename Into, typename Build>
size_t read_rows(RawQuery& query, std::initializer_list<int64_t> params, Reading reading, Build build, Into& into) {
    // The row count is returned in both modes, so the callers can check a copy run too, although
    // `into` stays empty there.
    return query.run(params, [&](sqlite3_stmt* s) {
        if (reading == Reading::copy) {
            copy_columns(s);
        } else {
            keep(into, build(s));
        }
    });
}

// The machine is shared: the ratios compare medians of several repetitions.
void repeated(benchmark::internal::Benchmark* b) {
    // Nine repetitions of at least one second each. Only their aggregates are reported, and
    // RatioReporter picks the median out of these.
    b->Repetitions(9)->MinTime(1.0)->ReportAggregatesOnly(true);
}

// Gives 1 to 1,000 and then starts over: counter 0 gives 1, 999 gives 1,000 and 1,000 gives 1
// again. The store and its baselines thus visit the profiles in the same order.
int64_t next_profile(int64_t& counter) { return counter++ % kProfiles + 1; }

void BM_RecentActivity(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto entries = f.store->recent_activity(50);
        if (!entries || entries->size() != 50) state.SkipWithError("recent_activity failed");
        benchmark::DoNotOptimize(entries);
    }
}

// Rebuilds the activity list by hand: the newest 100 runs and the newest 100 events, merged,
// sorted and cut to 50. Both statements are prepared before the loop, so preparing them is not
// timed.
void BM_RecentActivity_SqliteC(benchmark::State& state, Reading reading) {
    RawQuery runs(bare_handle(), kRecentRunsSql);
    RawQuery events(bare_handle(), kRecentEventsSql);
    for (auto _ : state) {
        std::vector<korvane::ActivityEntry> entries;
        // The two reads may happen in either order, as C++ leaves that open for the operands of +.
        // The sort below puts the entries in their final order either way.
        const size_t rows = read_rows(runs, {100}, reading, activity_run_at, entries) +
                            read_rows(events, {100}, reading, activity_event_at, entries);
        if (rows != 200) state.SkipWithError("query failed");
        // Newest first. With the generated times, the 50 entries kept are 46 runs and 4 events.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.run.started_at > b.run.started_at;
        });
        // The check matters in copy mode, where the list is empty: a bare resize would grow it to
        // 50 default entries and add work that copying columns does not have.
        if (entries.size() > 50) entries.resize(50);
        benchmark::DoNotOptimize(entries);
    }
}

void BM_ListRuns(benchmark::State& state) {
    auto& f = fixture();
    int64_t counter = 0;
    for (auto _ : state) {
        auto runs = f.store->list_runs(next_profile(counter), 100);
        // Tests for a failed read first, since the size may be looked at only when there is a
        // result.
        if (!runs || runs->size() != 100) state.SkipWithError("list_runs failed");
        benchmark::DoNotOptimize(runs);
    }
}

void BM_ListRuns_SqliteC(benchmark::State& state, Reading reading) {
    RawQuery query(bare_handle(), kListRunsSql);
    int64_t counter = 0;
    for (auto _ : state) {
        std::vector<korvane::RunRecord> runs;
        // Asks for the same profile and limit as the store's benchmark, and expects the limit to
        // be reached.
        if (read_rows(query, {next_profile(counter), 100}, reading, run_at, runs) != 100) {
            state.SkipWithError("query failed");
        }
        benchmark::DoNotOptimize(runs);
    }
}

using OneRunRead = korvane::Result<std::optional<korvane::RunRecord>> (korvane::Store::*)(int64_t);

// latest_run and last_successful_run, one profile after the other.
void time_one_run(benchmark::State& state, OneRunRead read) {
    auto& f = fixture();
    int64_t counter = 0;
    for (auto _ : state) {
        // Calls the member function that `read` points to on the store inside the optional.
        auto run = (*f.store.*read)(next_profile(counter));
        // Two different failures: the read itself went wrong, or it found no run. Every generated
        // profile has both a run and a success, so an empty answer is an error here.
        if (!run || !*run) state.SkipWithError("run read failed");
        benchmark::DoNotOptimize(run);
    }
}

// Serves both single-run statements, because they select the same columns and run_at fits either.
void time_one_run_bare(benchmark::State& state, Reading reading, const char* sql) {
    RawQuery query(bare_handle(), sql);
    int64_t counter = 0;
    for (auto _ : state) {
        std::optional<korvane::RunRecord> run;
        if (read_rows(query, {next_profile(counter)}, reading, run_at, run) != 1) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(run);
    }
}

void BM_LatestRun(benchmark::State& state) { time_one_run(state, &korvane::Store::latest_run); }
void BM_LatestRun_SqliteC(benchmark::State& state, Reading reading) {
    time_one_run_bare(state, reading, kLatestRunSql);
}
// Going back from a profile's newest run, the fifth one is the first success, so this read has to
// get past four failed runs that latest_run does not meet.
void BM_LastSuccessfulRun(benchmark::State& state) { time_one_run(state, &korvane::Store::last_successful_run); }
void BM_LastSuccessfulRun_SqliteC(benchmark::State& state, Reading reading) {
    time_one_run_bare(state, reading, kLastSuccessfulRunSql);
}

// The status of every profile, as both programs build it: latest run, last success, verdict.
void BM_ProfileStatusAll(benchmark::State& state) {
    // One iteration covers all 1,000 profiles and so makes 2,000 reads; the reported time is for
    // the whole round, not for one profile.
    auto& f = fixture();
    for (auto _ : state) {
        for (const auto& profile : f.profiles) {
            auto latest = f.store->latest_run(profile.id);
            auto success = f.store->last_successful_run(profile.id);
            // An empty success is ruled out because its finish time is read below. An empty latest
            // run is passed on to profile_status as it is.
            if (!latest || !success || !*success) {
                state.SkipWithError("run read failed");
                // Leaves the loop over the profiles; the skipped state then ends the outer loop.
                break;
            }
            auto status = korvane::profile_status(profile, std::move(*latest), false, (*success)->finished_at);
            benchmark::DoNotOptimize(status);
        }
    }
}

void BM_ProfileStatusAll_SqliteC(benchmark::State& state, Reading reading) {
    auto& f = fixture();
    // Two statements stay prepared side by side, so switching between them for each profile costs
    // no new preparation.
    RawQuery latest(bare_handle(), kLatestRunSql);
    RawQuery success(bare_handle(), kLastSuccessfulRunSql);
    for (auto _ : state) {
        for (const auto& profile : f.profiles) {
            std::optional<korvane::RunRecord> last_run;
            std::optional<korvane::RunRecord> last_success;
            // One row from each statement, so a count other than 2 means that one of them found
            // nothing or failed.
            const size_t rows = read_rows(latest, {profile.id}, reading, run_at, last_run) +
                                read_rows(success, {profile.id}, reading, run_at, last_success);
            if (rows != 2) {
                state.SkipWithError("query failed");
                break;
            }
            // In copy mode both optionals are still empty, and reading last_success would be
            // undefined. The verdict is therefore worked out only when records were built.
            if (reading == Reading::records) {
                auto status = korvane::profile_status(profile, std::move(last_run), false,
                                                      last_success->finished_at);
                benchmark::DoNotOptimize(status);
            }
        }
    }
}

// Each store read and its two bare baselines.
struct Pair {
    // Also the stem of the baselines' names, which main puts together in the same way when it
    // registers them and when it looks up their times.
    const char* name;
    void (*store)(benchmark::State&);
    void (*bare)(benchmark::State&, Reading);
    // Applied to the store's benchmark and to both baselines, so that their times can be divided
    // without conversion.
    benchmark::TimeUnit unit;
};
// Drives both the registration and the closing table. A new read added here, with its store
// function and its baseline, is measured and printed without further changes to main.
const Pair kPairs[] = {
    {"BM_RecentActivity", BM_RecentActivity, BM_RecentActivity_SqliteC, benchmark::kMillisecond},
    {"BM_ListRuns", BM_ListRuns, BM_ListRuns_SqliteC, benchmark::kMicrosecond},
    {"BM_LatestRun", BM_LatestRun, BM_LatestRun_SqliteC, benchmark::kMicrosecond},
    {"BM_LastSuccessfulRun", BM_LastSuccessfulRun, BM_LastSuccessfulRun_SqliteC, benchmark::kMicrosecond},
    {"BM_ProfileStatusAll", BM_ProfileStatusAll, BM_ProfileStatusAll_SqliteC, benchmark::kMillisecond},
};

// Keeps the median time per iteration of each benchmark, with its unit, as it is reported.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The value is in the unit the benchmark was registered with, and the unit's name is kept for
    // printing.
    struct Time {
        double value = 0;
        const char* unit = "";
    };

    // Plain output when standard output is not a terminal, so that colour codes do not end up in a
    // file or a pipe.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Lets the mean and the other aggregates pass by, along with failed runs, so a
            // benchmark that was skipped with an error has no entry in times_.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                const auto& name = run.run_name;
                // Builds the key from the function name and any arguments, leaving out what the
                // library adds for repetitions and timing. main can then look up
                // "BM_ListRuns_SqliteC/records" exactly as it was registered.
                times_[name.function_name + (name.args.empty() ? "" : "/" + name.args)] = {
                    run.GetAdjustedRealTime(), benchmark::GetTimeUnitString(run.time_unit)};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Empty when the benchmark did not run or failed, which main uses to leave out the row.
    std::optional<Time> time_of(const std::string& name) const {
        auto found = times_.find(name);
        if (found == times_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, Time> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Repetitions of the store and of its baselines take turns, so that a busy spell of the
    // machine does not fall on one side only.
    std::vector<char*> args(argv, argv + argc);
    // A named string, not a temporary, because the argument list holds a pointer to its
    // characters.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program's name and so ahead of the caller's options; the same flag
    // given on the command line is read later and wins.
    args.insert(args.begin() + 1, interleave.data());
    // Both have to be updated before Initialize, which reads the flags through them and removes
    // the ones it knows. What remains is reported as unrecognized.
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // The first use of the fixture: the database is built and warmed up here, before the plans are
    // printed.
    sqlite3* db = bare_handle();
    std::printf("Query plans (%d profiles, %d runs, %d events):\n", kProfiles, kRuns, kEvents);
    print_plan(db, "recent_activity, runs", kRecentRunsSql);
    print_plan(db, "recent_activity, events", kRecentEventsSql);
    print_plan(db, "list_runs", kListRunsSql);
    print_plan(db, "latest_run", kLatestRunSql);
    print_plan(db, "last_successful_run", kLastSuccessfulRunSql);
    std::printf("\n");
    // Sends the plans out before the library starts printing its own lines.
    std::fflush(stdout);

    // Registers three benchmarks per pair: the store's read, the baseline that builds records and
    // the one that copies columns. This is done at run time because the names and the extra
    // argument come from the table.
    for (const Pair& pair : kPairs) {
        benchmark::RegisterBenchmark(pair.name, pair.store)->Unit(pair.unit)->Apply(repeated);
        for (const auto& [reading, word] : {std::pair{Reading::records, "records"}, std::pair{Reading::copy, "copy"}}) {
            const std::string name = std::string(pair.name) + "_SqliteC/" + word;
            benchmark::RegisterBenchmark(name.c_str(), pair.bare, reading)->Unit(pair.unit)->Apply(repeated);
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nmedians: store, C API building the same records, C API copying columns; ratios to both\n");
    for (const Pair& pair : kPairs) {
        const auto ours = reporter.time_of(pair.name);
        const auto records = reporter.time_of(std::string(pair.name) + "_SqliteC/records");
        const auto copy = reporter.time_of(std::string(pair.name) + "_SqliteC/copy");
        // A filter on the command line can leave out any of the three, and then the row is
        // skipped. The test for zero keeps the divisions below defined.
        if (!ours || !records || !copy || records->value <= 0 || copy->value <= 0) continue;
        // The ratios are store to records, then store to copy. With medians of 12, 10 and 8 the
        // line ends in 1.20 and 1.50: a fifth more than building the same records by hand, and
        // half as much again as bare copying.
        std::printf("  %-22s %8.1f %8.1f %8.1f %s   %.2f  %.2f\n", pair.name, ours->value, records->value, copy->value,
                    ours->unit, ours->value / records->value, ours->value / copy->value);
    }
    return 0;
}
