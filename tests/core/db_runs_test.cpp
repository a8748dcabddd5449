/*
 * Checks how backup runs, pending retries and the activity log are stored and read back. Tests
 * that need no files use an in-memory store with one profile already in it, while the activity
 * tests open an on-disk store in a child process, because reading the log may consume a file from
 * the data directory. In both, time comes from a fixed clock that the test moves by hand, so order
 * and stored timestamps are exact. Many checks write or damage rows with raw SQL and then see what
 * the store's own reads make of them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <tuple>
#include <vector>

#include "core/db.h"
#include "core/paths.h"
#include "core/runs.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::run_in_child;
using testing::TempDir;

const Timestamp kStart = from_unix_seconds(1'750'000'000);  // 2025-06-15T15:06:40Z

// Names only the columns it must and leaves the rest to the schema. EXPECT is used since ASSERT
// cannot return from a function with a result, and the row id is fetched straight after the
// insert, before another insert on this connection can change it.
int64_t add_profile(Store& store, const std::string& name) {
    EXPECT_TRUE(store.connection().execute(
        "INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at) "
        "VALUES (?1, 'backup@pbs@pbs.lan:store1', 'pc', '{\"type\":\"daily\"}', ?2, ?2)",
        {name, "2025-01-01T00:00:00+00:00"}));
    return store.connection().last_insert_rowid();
}

// The table name is joined into the SQL because an identifier cannot be a bound parameter; callers
// pass literals.
int64_t count(Store& store, const std::string& table) {
    return store.connection()
        .query_row<int64_t>("SELECT COUNT(*) FROM " + table, {}, [](const sqlite::Row& row) { return row.get_i64(0); })
        .value();
}

// Gives the stored text, so a test can check the exact format on disk and not only that the store
// can read back what it wrote.
std::string run_column(Store& store, int64_t run_id, const std::string& column) {
    return store.connection()
        .query_row<std::string>("SELECT " + column + " FROM runs WHERE id = ?1", {run_id},
                                [](const sqlite::Row& row) { return row.get_text(0); })
        .value();
}

// Run operations that never reach the activity log need no private home.
class StoreRunsTest : public ::testing::Test {
protected:
    // Runs with the clock already fixed, because members are constructed before SetUp. If the open
    // fails, ASSERT stops here and the test body is skipped, so store() is not used on an empty
    // optional.
    void SetUp() override {
        auto opened = Store::open_in_memory();
        ASSERT_TRUE(opened) << opened.error().display();
        store_.emplace(std::move(*opened));
        profile_ = add_profile(*store_, "Home");
    }
    Store& store() { return *store_; }

    // Declared before the store, so it outlives it: members are destroyed in reverse order.
    ScopedFixedClock clock_{kStart};
    std::optional<Store> store_;
    int64_t profile_ = 0;
};

TEST_F(StoreRunsTest, StartAndFinishWriteTheRowAndReadItBack) {
    // A quarter second is added to show that fractions are kept; the stored text below ends in
    // .250 before the offset.
    clock_.set(kStart + 250ms);
    auto started = store().start_run(profile_, RunStatus::running);
    ASSERT_TRUE(started) << started.error().display();
    // Fields not set here keep their defaults, so the comparison also requires that a running run
    // has no finish time, error or snapshot.
    RunRecord expected;
    expected.id = started->id;
    expected.profile_id = profile_;
    expected.started_at = kStart + 250ms;
    expected.status = RunStatus::running;
    EXPECT_EQ(*started, expected);
    EXPECT_EQ(run_column(store(), started->id, "started_at"), "2025-06-15T15:06:40.250+00:00");
    EXPECT_EQ(run_column(store(), started->id, "status"), "running");
    // The record returned by start and a fresh read of the row must agree, so callers may use
    // either.
    EXPECT_EQ(store().get_run(started->id).value(), expected);

    clock_.set(kStart + 1h);
    auto finished = store().finish_run(started->id, RunStatus::success, std::nullopt, 4096, "host/pc/2025-06-15");
    ASSERT_TRUE(finished) << finished.error().display();
    expected.finished_at = kStart + 1h;
    expected.status = RunStatus::success;
    expected.bytes_uploaded = 4096;
    expected.snapshot_id = "host/pc/2025-06-15";
    EXPECT_EQ(*finished, expected);

    // A second finish overwrites all five columns, clearing the snapshot id.
    clock_.set(kStart + 2h);
    // Finishing is not limited to running runs: a success can still be turned into a failure, for
    // instance when a later hook fails. The new values replace the old ones and are not merged, so
    // 4096 bytes become 0.
    auto refinished = store().finish_run(started->id, RunStatus::failed, "post-backup hook failed", 0, std::nullopt);
    ASSERT_TRUE(refinished);
    EXPECT_EQ(refinished->finished_at, std::optional<Timestamp>(kStart + 2h));
    EXPECT_EQ(refinished->status, RunStatus::failed);
    EXPECT_EQ(refinished->error_message, std::optional<std::string>("post-backup hook failed"));
    EXPECT_EQ(refinished->bytes_uploaded, 0u);
    EXPECT_EQ(refinished->snapshot_id, std::nullopt);
}

TEST_F(StoreRunsTest, EveryStatusIsStoredAsItsWord) {
    for (RunStatus status : {RunStatus::pending, RunStatus::running, RunStatus::success, RunStatus::failed,
                             RunStatus::skipped, RunStatus::cancelled}) {
        auto run = store().start_run(profile_, status).value();
        // Checks the stored word apart from the read, since a matching mistake in writing and
        // reading would cancel out in the round trip below.
        EXPECT_EQ(run_column(store(), run.id, "status"), run_status_word(status));
        EXPECT_EQ(store().get_run(run.id).value().status, status);
    }
}

TEST_F(StoreRunsTest, AStartForAMissingProfileFailsOnTheForeignKey) {
    // No profile has this id, and the schema is what refuses the row, which works in SQLite only
    // while foreign keys are switched on for the connection.
    auto started = store().start_run(profile_ + 100, RunStatus::running);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "database error: FOREIGN KEY constraint failed");
    EXPECT_EQ(count(store(), "runs"), 0);
}

TEST_F(StoreRunsTest, FinishingAMissingRunIsNoRowsAndChangesNothing) {
    auto run = store().start_run(profile_, RunStatus::running).value();
    // An update that matches no row is not an SQL error by itself, so the store has to report it.
    // The existing run is compared as a whole afterwards to show it was not touched.
    auto finished = store().finish_run(run.id + 1, RunStatus::success, std::nullopt, 10, std::nullopt);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().display(), "database error: Query returned no rows");
    EXPECT_EQ(count(store(), "runs"), 1);
    EXPECT_EQ(store().get_run(run.id).value(), run);
    EXPECT_EQ(store().get_run(run.id + 1).error().display(), "database error: Query returned no rows");
}

TEST_F(StoreRunsTest, AByteCountBeyondTheSignedRangeIsRefusedBeforeWriting) {
    // SQLite integers are signed 64-bit, so this is the largest count a row can hold. Adding 1 is
    // done in unsigned arithmetic and gives 2^63 without overflow.
    constexpr uint64_t kLargest = std::numeric_limits<int64_t>::max();
    auto run = store().start_run(profile_, RunStatus::running).value();
    for (uint64_t bytes : {kLargest + 1, std::numeric_limits<uint64_t>::max()}) {
        auto refused = store().finish_run(run.id, RunStatus::success, std::nullopt, bytes, "snap");
        ASSERT_FALSE(refused) << bytes;
        EXPECT_EQ(refused.error().display(),
                  "database error: Conversion error from type Integer at index: 4, out of range integral type conversion attempted");
        // The row must still equal the freshly started run, status included: the refusal comes
        // before any column is written.
        EXPECT_EQ(store().get_run(run.id).value(), run) << bytes;
    }
    // The limit itself is accepted and comes back unchanged, so the check must not be off by one.
    EXPECT_EQ(store().finish_run(run.id, RunStatus::success, std::nullopt, kLargest, "snap").value().bytes_uploaded,
              kLargest);
}

TEST_F(StoreRunsTest, RunReadsAreNewestFirstAndPerProfile) {
    const int64_t other = add_profile(store(), "Other");
    std::vector<int64_t> ids;
    // One status per minute from the start: the two successes come first, then the failed and the
    // skipped run, so the latest run and the latest success are different rows.
    const RunStatus statuses[] = {RunStatus::success, RunStatus::success, RunStatus::failed, RunStatus::skipped};
    for (int i = 0; i < 4; ++i) {
        clock_.set(kStart + i * 1min);
        ids.push_back(store().start_run(profile_, statuses[i]).value().id);
    }
    // A success in another profile that is newer than all of the above. It would show up in the
    // checks below if a query forgot to filter by profile.
    clock_.set(kStart + 10min);
    store().start_run(other, RunStatus::success).value();

    EXPECT_EQ(store().latest_run(profile_).value()->id, ids[3]);
    // The newest success, passing over the later failed and skipped runs.
    EXPECT_EQ(store().last_successful_run(profile_).value()->id, ids[1]);

    struct Case {
        uint32_t limit;
        std::vector<int64_t> expected;
    };
    // Limit 0 gives an empty list and not an unlimited one, 2 cuts off the older runs, and 100
    // returns the four there are.
    for (const Case& c : {Case{0, {}}, Case{2, {ids[3], ids[2]}}, Case{100, {ids[3], ids[2], ids[1], ids[0]}}}) {
        auto runs = store().list_runs(profile_, c.limit);
        ASSERT_TRUE(runs);
        std::vector<int64_t> got;
        for (const auto& r : *runs) got.push_back(r.id);
        EXPECT_EQ(got, c.expected) << "limit " << c.limit;
    }

    const int64_t empty = add_profile(store(), "Empty");
    // A profile without runs is a successful read holding no value; errors are kept for rows that
    // cannot be read.
    EXPECT_EQ(store().latest_run(empty).value(), std::nullopt);
    EXPECT_EQ(store().last_successful_run(empty).value(), std::nullopt);
    EXPECT_TRUE(store().list_runs(empty, 10).value().empty());
}

TEST_F(StoreRunsTest, StoredColumnsThatDoNotReadFailTheRead) {
    auto run = store().start_run(profile_, RunStatus::running).value();
    struct Case {
        const char* assignment;
        bool readable;
        RunStatus status;
    };
    // An unknown status word reads as pending, and matching is case-sensitive, so 'Success' is
    // unknown too. A time with a space and a Z is accepted, but an unreadable time or a byte count
    // that is negative or text fails the read. The status of an unreadable case is not looked at.
    const Case cases[] = {
        {"status = 'Success'", true, RunStatus::pending},
        {"status = ''", true, RunStatus::pending},
        {"finished_at = NULL", true, RunStatus::running},
        {"finished_at = '2025-06-15 15:06:40Z'", true, RunStatus::running},
        {"started_at = 'yesterday'", false, {}},
        {"finished_at = 'soon'", false, {}},
        {"bytes_uploaded = -1", false, {}},
        {"bytes_uploaded = 'many'", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assignment);
        // Puts the row back into a good state first, so a case sees its own damage and nothing
        // left over from the one before.
        ASSERT_TRUE(store().connection().execute(
            "UPDATE runs SET started_at = '2025-06-15T15:06:40+00:00', finished_at = NULL, status = 'running', "
            "bytes_uploaded = 0 WHERE id = ?1",
            {run.id}));
        ASSERT_TRUE(store().connection().execute(std::string("UPDATE runs SET ") + c.assignment + " WHERE id = ?1",
                                                 {run.id}));
        auto read = store().get_run(run.id);
        // The single read, the latest run and the list must agree, so that one bad row is not
        // reported by one method and hidden by another.
        EXPECT_EQ(store().latest_run(profile_).has_value(), c.readable);
        auto listed = store().list_runs(profile_, 10);
        EXPECT_EQ(listed.has_value(), c.readable);
        // ASSERT, because the branch below dereferences the result.
        ASSERT_EQ(read.has_value(), c.readable);
        if (c.readable) {
            EXPECT_EQ(read->status, c.status);
        } else {
            EXPECT_EQ(listed.error().kind(), ErrorKind::Database);
        }
    }
}

TEST_F(StoreRunsTest, ClearingAPendingRetryDeletesOnlyThatProfilesRow) {
    const int64_t other = add_profile(store(), "Other");
    // Both profiles get a retry, so a delete without a profile filter would leave 0 rows instead
    // of 1.
    for (int64_t id : {profile_, other}) {
        ASSERT_TRUE(store().connection().execute(
            "INSERT INTO pending_retries (profile_id, retry_after, created_at) VALUES (?1, ?2, ?2)",
            {id, "2025-06-15T16:00:00+00:00"}));
    }
    EXPECT_TRUE(store().clear_pending_retry(profile_));
    EXPECT_EQ(count(store(), "pending_retries"), 1);
    EXPECT_TRUE(store().clear_pending_retry(profile_));  // nothing left to delete is still success
    EXPECT_EQ(count(store(), "pending_retries"), 1);
}

TEST_F(StoreRunsTest, APendingRetryIsStoredAndThenReplacedWhole) {
    // Joins the three columns into one string so a single comparison covers them. In SQL, joining
    // with NULL gives NULL, so none of them may be missing.
    auto row = [&] {
        return store()
            .connection()
            .query_row<std::string>(
                "SELECT retry_after || ' ' || reason || ' ' || created_at FROM pending_retries WHERE profile_id = ?1",
                {profile_}, [](const sqlite::Row& r) { return r.get_text(0); })
            .value();
    };
    // Half an hour after 15:06:40 gives 15:36:40, while the creation time comes from the clock.
    ASSERT_TRUE(store().upsert_pending_retry(profile_, kStart + std::chrono::minutes(30), "network: down"));
    EXPECT_EQ(row(), "2025-06-15T15:36:40+00:00 network: down 2025-06-15T15:06:40+00:00");
    clock_.advance(std::chrono::minutes(5));
    // The second call replaces the row: created_at moves to 15:11:40 with the clock, and
    // retry_after is 16:06:40 because it is counted from kStart, not from the current time. The
    // count below confirms there is still one row per profile.
    ASSERT_TRUE(store().upsert_pending_retry(profile_, kStart + std::chrono::hours(1), "tcp: refused"));
    EXPECT_EQ(row(), "2025-06-15T16:06:40+00:00 tcp: refused 2025-06-15T15:11:40+00:00");
    EXPECT_EQ(count(store(), "pending_retries"), 1);
    // The profile must exist; for an unknown id the call returns a database error.
    const auto missing = store().upsert_pending_retry(profile_ + 100, kStart, "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Database);
}

TEST_F(StoreRunsTest, HistoryBeforeTheCutoffGoesWhateverItsStatusAndFraction) {
    const int64_t other = add_profile(store(), "Other");
    // started_at, status; the cutoff is 2025-03-01T12:00:00.500+00:00.
    const std::vector<std::tuple<std::string, std::string, bool>> runs = {
        {"2025-03-01T12:00:00+00:00", "success", true},
        {"2025-03-01T12:00:00.499999+00:00", "running", true},
        {"2025-03-01T12:00:00.500+00:00", "failed", false},
        {"2025-03-01T12:00:00.500000001+00:00", "skipped", false},
        {"2025-03-01T12:00:01+00:00", "pending", false},
        {"2024-12-31T23:59:59+00:00", "cancelled", true},
    };
    std::vector<int64_t> kept;
    for (const auto& [started, status, goes] : runs) {
        // Runs that should go belong to one profile and those that should stay to the other, so
        // listing the second profile later shows exactly what was kept.
        ASSERT_TRUE(store().connection().execute("INSERT INTO runs (profile_id, started_at, status) VALUES (?1, ?2, ?3)",
                                                 {goes ? profile_ : other, started, status}));
        if (!goes) kept.push_back(store().connection().last_insert_rowid());
    }
    // One event lies on each side of the half second, so one of the two should be deleted.
    for (const char* occurred : {"2025-03-01T12:00:00.250+00:00", "2025-03-01T12:00:00.750+00:00"}) {
        ASSERT_TRUE(store().connection().execute(
            "INSERT INTO system_events (kind, display_name, status, occurred_at) VALUES ('restore_started', 'x', "
            "'success', ?1)",
            {std::string(occurred)}));
    }

    // Written as .5Z while the rows say .500+00:00: the comparison must depend on the moment, not
    // on how it is spelled.
    const Timestamp cutoff = *parse_rfc3339("2025-03-01T12:00:00.5Z");
    const auto deleted = store().delete_history_before(cutoff);
    ASSERT_TRUE(deleted) << deleted.error().display();
    // Three runs and one event, in that order.
    EXPECT_EQ(*deleted, (HistoryDeleted{3, 1}));
    const std::vector<RunRecord> newest_first = store().list_runs(other, 10).value();
    std::vector<int64_t> left;
    // The list comes newest first, so inserting at the front turns it round to match the kept ids,
    // which were collected from oldest to newest.
    for (const RunRecord& run : newest_first) left.insert(left.begin(), run.id);
    EXPECT_EQ(left, kept);
    EXPECT_EQ(count(store(), "runs"), 3);
    EXPECT_EQ(count(store(), "system_events"), 1);
    EXPECT_EQ(*store().delete_history_before(cutoff), (HistoryDeleted{0, 0}));

    // Without the events table the second half of the cleanup must fail. Moving the cutoff on by
    // an hour makes the three remaining runs old enough, so there is something for the first half
    // to delete.
    ASSERT_TRUE(store().connection().execute_batch("DROP TABLE system_events"));
    const auto failed = store().delete_history_before(cutoff + std::chrono::hours(1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
    EXPECT_EQ(count(store(), "runs"), 0) << "the runs deleted before the failure stay deleted";
}

// The activity log picks up the install result from the data directory, so these run in a
// child with a private home.
class ActivityTest : public ::testing::Test {
protected:
    // Hands the body the clock as well as the store, because order in the activity log depends on
    // time. The home is switched before the store opens and before data_dir() is used.
    void in_sandbox(const std::function<void(Store&, ScopedFixedClock&)>& body) {
        int status = run_in_child([&] {
            testing::enter_sandbox_home(root_.path());
            ScopedFixedClock clock(kStart);
            auto store = Store::open();
            ASSERT_TRUE(store) << store.error().display();
            body(*store, clock);
        });
        EXPECT_EQ(status, 0);
    }
    // Call this inside the sandbox body, where the data directory lies in the private home. Being
    // static, it can be called from lambdas that capture nothing.
    static void leave_install_result(const std::string& content) {
        testing::write_file(data_dir() / "pbs-client-install-result.json", content);
    }
    TempDir root_;
};

// What the entries are, newest first: "run <id>" or "event <id>".
std::vector<std::string> labels(const std::vector<ActivityEntry>& entries) {
    std::vector<std::string> out;
    // Runs and events are numbered separately, so the word in front is needed to tell run 1 from
    // event 1.
    for (const auto& e : entries) out.push_back((e.is_system ? "event " : "run ") + std::to_string(e.run.id));
    return out;
}

TEST_F(ActivityTest, TheNewestRunsAndEventsMergeUpToTheLimit) {
    in_sandbox([](Store& store, ScopedFixedClock& clock) {
        const int64_t profile = add_profile(store, "Home");
        // Runs at even minutes, events at odd minutes: 0 (run 1), 1 (event 1), ... 19 (event 10).
        for (int i = 0; i < 10; ++i) {
            clock.set(kStart + (2 * i) * 1min);
            ASSERT_TRUE(store.start_run(profile, RunStatus::success));
            clock.set(kStart + (2 * i + 1) * 1min);
            ASSERT_TRUE(store.insert_system_event("restore_started", "Restore", RunStatus::running, std::nullopt));
        }
        auto three = store.recent_activity(3);
        ASSERT_TRUE(three) << three.error().display();
        // The three newest are minute 19 (event 10), minute 18 (run 10) and minute 17 (event 9),
        // so the limit counts the merged list, not the two kinds apart.
        EXPECT_EQ(labels(*three), (std::vector<std::string>{"event 10", "run 10", "event 9"}));

        // The largest possible limit must return all 20 entries; any arithmetic on the limit must
        // not wrap round to a small number.
        auto all = store.recent_activity(std::numeric_limits<uint32_t>::max());
        ASSERT_TRUE(all) << all.error().display();
        EXPECT_EQ(all->size(), 20u);

        // Events lean more recent than any run: the run side fetches enough to fill the limit.
        for (int i = 0; i < 3; ++i) {
            clock.set(kStart + 1h + i * 1min);
            ASSERT_TRUE(store.insert_system_event("snapshot_mount", "Mount", RunStatus::success, std::nullopt));
        }
        // Events 11 to 13 fall at minutes 60 to 62. The fourth place goes to event 10 at minute
        // 19, just ahead of run 10 at minute 18.
        EXPECT_EQ(labels(store.recent_activity(4).value()),
                  (std::vector<std::string>{"event 13", "event 12", "event 11", "event 10"}));
    });
}

TEST_F(ActivityTest, EntriesCarryTheRunOrTheEventDressedAsARun) {
    in_sandbox([](Store& store, ScopedFixedClock& clock) {
        const int64_t profile = add_profile(store, "Home");
        auto run = store.start_run(profile, RunStatus::running).value();
        // Keeps the finished record, which is what the log entry should carry.
        run = store.finish_run(run.id, RunStatus::success, std::nullopt, 512, "host/pc/x").value();
        clock.advance(1s);
        ASSERT_TRUE(store.insert_system_event("restore_finished", "Restore of Home", RunStatus::failed, "disk full"));
        // Renamed after the run has ended, so the name has to be looked up when the log is read.
        ASSERT_TRUE(store.connection().execute("UPDATE profiles SET name = 'Renamed' WHERE id = ?1", {profile}));

        auto entries = store.recent_activity(10).value();
        ASSERT_EQ(entries.size(), 2u);

        // An event has a single time, which fills both the start and the finish of the run. Its
        // display name takes the place of the profile name, and the profile id is left at its
        // default.
        ActivityEntry event;
        event.profile_name = "Restore of Home";
        event.run.id = 1;
        event.run.started_at = kStart + 1s;
        event.run.finished_at = kStart + 1s;
        event.run.status = RunStatus::failed;
        event.run.error_message = "disk full";
        event.is_system = true;
        event.system_kind = "restore_finished";
        EXPECT_EQ(entries[0], event);

        // A run shows its profile's current name.
        EXPECT_EQ(entries[1], (ActivityEntry{profile, "Renamed", run, false, std::nullopt}));
    });
}

TEST_F(ActivityTest, OnEqualTimesTheRunComesBeforeTheEvent) {
    in_sandbox([](Store& store, ScopedFixedClock&) {
        const int64_t profile = add_profile(store, "Home");
        // The event is written first and has the lower id; order is by time, then runs first.
        ASSERT_TRUE(store.insert_system_event("snapshot_mount", "Mount", RunStatus::success, std::nullopt));
        ASSERT_TRUE(store.start_run(profile, RunStatus::running));
        EXPECT_EQ(labels(store.recent_activity(2).value()), (std::vector<std::string>{"run 1", "event 1"}));
        // With room for one entry the run still wins, so the tie is settled before the list is cut
        // to the limit.
        EXPECT_EQ(labels(store.recent_activity(1).value()), (std::vector<std::string>{"run 1"}));
    });
}

TEST_F(ActivityTest, DeletingAProfileTakesItsRunsButLeavesTheEvents) {
    in_sandbox([](Store& store, ScopedFixedClock& clock) {
        const int64_t gone = add_profile(store, "Gone");
        const int64_t kept = add_profile(store, "Kept");
        ASSERT_TRUE(store.start_run(gone, RunStatus::success));
        clock.advance(1s);
        ASSERT_TRUE(store.start_run(kept, RunStatus::success));
        clock.advance(1s);
        ASSERT_TRUE(store.insert_system_event("restore_started", "Restore of Gone", RunStatus::running, std::nullopt));
        ASSERT_TRUE(store.connection().execute(
            "INSERT INTO pending_retries (profile_id, retry_after, created_at) VALUES (?1, ?2, ?2)",
            {gone, "2025-06-15T16:00:00+00:00"}));

        // Sent straight to the connection, not through the store, so it is the schema that has to
        // remove the profile's run and its pending retry. The event has no tie to the profile and
        // stays, with the old name still in its text.
        ASSERT_TRUE(store.connection().execute("DELETE FROM profiles WHERE id = ?1", {gone}));
        EXPECT_EQ(labels(store.recent_activity(10).value()), (std::vector<std::string>{"event 1", "run 2"}));
        EXPECT_EQ(count(store, "pending_retries"), 0);
    });
}

TEST_F(ActivityTest, AWaitingInstallResultIsRecordedOnceEvenWithLimitZero) {
    in_sandbox([](Store& store, ScopedFixedClock& clock) {
        leave_install_result(R"({"status":"failed","message":"package not found"})");
        // Asking for no entries still picks up the waiting result: the list is empty, but the file
        // is gone and the event has been recorded.
        auto none = store.recent_activity(0);
        ASSERT_TRUE(none) << none.error().display();
        EXPECT_TRUE(none->empty());
        EXPECT_FALSE(fs::exists(data_dir() / "pbs-client-install-result.json"));

        // Moves on so that the time of recording and the time of reading differ. The event must
        // show kStart, when the first call took it in, and a second read must not add it again.
        clock.advance(1min);
        auto entries = store.recent_activity(10).value();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].system_kind, std::optional<std::string>("pbs_client_install"));
        EXPECT_EQ(entries[0].profile_name, "Proxmox Backup Client");
        EXPECT_EQ(entries[0].run.status, RunStatus::failed);
        EXPECT_EQ(entries[0].run.error_message, std::optional<std::string>("package not found"));
        EXPECT_EQ(entries[0].run.started_at, kStart);

        // A result without a message is accepted and leaves the error text unset. It is recorded a
        // minute after the first one and therefore comes out on top.
        leave_install_result(R"({"status":"success"})");
        entries = store.recent_activity(10).value();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].run.status, RunStatus::success);
        EXPECT_EQ(entries[0].run.error_message, std::nullopt);

        // An unusable result is dropped and nothing is recorded.
        leave_install_result(R"({"status":"ok"})");
        EXPECT_EQ(store.recent_activity(10).value().size(), 2u);
        // Counts the table itself, so an event that was recorded but left out of the log would be
        // noticed too.
        EXPECT_EQ(count(store, "system_events"), 2);
    });
}

TEST_F(ActivityTest, ARowThatDoesNotReadFailsTheWholeLog) {
    in_sandbox([](Store& store, ScopedFixedClock&) {
        const int64_t profile = add_profile(store, "Home");
        ASSERT_TRUE(store.start_run(profile, RunStatus::success));
        ASSERT_TRUE(store.insert_system_event("snapshot_mount", "Mount", RunStatus::success, std::nullopt));
        // Damages one source at a time, since the log reads from two tables and either could fail
        // alone.
        for (const char* broken : {"UPDATE runs SET started_at = 'never'",
                                   "UPDATE system_events SET occurred_at = 'never'"}) {
            SCOPED_TRACE(broken);
            // Restores both times before the next case, and the read that follows proves the log
            // works again, so the later failure can only come from the damage just done. No WHERE
            // is needed with one row in each table.
            ASSERT_TRUE(store.connection().execute("UPDATE runs SET started_at = '2025-06-15T15:06:40+00:00'"));
            ASSERT_TRUE(
                store.connection().execute("UPDATE system_events SET occurred_at = '2025-06-15T15:06:40+00:00'"));
            ASSERT_TRUE(store.recent_activity(10));
            ASSERT_TRUE(store.connection().execute(broken));
            auto failed = store.recent_activity(10);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
        }
    });
}

}  // namespace
}  // namespace korvane
