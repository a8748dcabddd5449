// The log-retention monitor on a real store: which settings prune, where the cutoff falls, what
// it logs, and the loop's two prunes at start.
#include "daemon/log_retention_monitor.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/log_capture.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/task_clock.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;

// A fraction of a second, so that the cutoff has one too.
const Timestamp kNow = *parse_rfc3339("2025-06-15T12:00:00.250Z");
constexpr auto kDay = std::chrono::hours(24);

TEST(LogRetentionTest, ValidDaysAndTheirCutoff) {
    const std::string too_few = "Log retention must be at least 7 days, or 0 to keep all entries.";
    const std::string too_many = "Log retention cannot exceed 3650 days.";
    // Zero is valid although it lies below the minimum, as it means that everything is kept. The
    // other values sit on both sides of each limit: 6 and 7, 3650 and 3651.
    const std::vector<std::pair<uint32_t, std::optional<std::string>>> cases = {
        {0, std::nullopt}, {1, too_few},     {5, too_few},  {6, too_few},     {7, std::nullopt},
        {90, std::nullopt}, {3650, std::nullopt}, {3651, too_many}, {4000, too_many},
    };
    for (const auto& [days, expected] : cases) {
        EXPECT_EQ(validate_log_retention_days({days}), expected) << days;
    }
    // The cutoff is counted back from now(), so the time is fixed first. Ninety days before 15
    // June are 15 days of June, 31 of May, 30 of April and 14 of March, which gives 17 March; the
    // time of day keeps its fraction.
    ScopedFixedClock clock(kNow);
    EXPECT_EQ(log_retention_cutoff({0}), std::nullopt);
    EXPECT_EQ(log_retention_cutoff({90}), *parse_rfc3339("2025-03-17T12:00:00.250Z"));
    EXPECT_EQ(log_retention_cutoff({3650}), kNow - 3650 * kDay);
}

class LogRetentionMonitorTest : public ::testing::Test {
protected:
    // In a child with a private home: one profile whose runs started at `runs_started` and
    // system events that occurred at `events_occurred`, every time text as stored.
    void run(const std::function<void()>& body) {
        // The sandbox home is entered before the store is opened, so that the store is created
        // there and not in the home of whoever runs the test.
        const int status = korvane::testing::run_in_child([&] {
            korvane::testing::enter_sandbox_home(dir_.path());
            ScopedFixedClock clock(kNow);
            Store store = Store::open().value();
            ASSERT_TRUE(store.connection().execute(
                "INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at) "
                "VALUES ('Docs', 'u@pbs@pbs.lan:store', 'pc', '{\"type\":\"daily\"}', ?1, ?1)",
                {kNow}));
            // With 90 days the cutoff is 2025-03-17T12:00:00.250Z. The first run lies a second
            // before it, the second a quarter of a second, and the run of 89 days a day after it.
            // The second is stored without a fraction and must still compare as earlier. Each run
            // has a different status, because status plays no part in pruning.
            const std::vector<std::pair<Timestamp, std::string>> runs = {
                {kNow - 90 * kDay - 1s, "success"},           // 90 days and a second, with the fraction
                {*parse_rfc3339("2025-03-17T12:00:00Z"), "running"},  // before the cutoff, without one
                {kNow - 89 * kDay, "failed"},
                {kNow - 400 * kDay, "skipped"},
            };
            for (const auto& [started, status_word] : runs) {
                ASSERT_TRUE(store.connection().execute(
                    "INSERT INTO runs (profile_id, started_at, status) VALUES (1, ?1, ?2)", {started, status_word}));
            }
            // One event on each side of the 90-day cutoff.
            for (const Timestamp occurred : {kNow - 90 * kDay - 1s, kNow - 89 * kDay}) {
                ASSERT_TRUE(store.connection().execute(
                    "INSERT INTO system_events (kind, display_name, status, occurred_at) VALUES "
                    "('restore_started', 'Docs', 'success', ?1)",
                    {occurred}));
            }
            // The store moves into the service here, so from now on the tests reach it through
            // with_db.
            service_ = std::make_shared<DaemonService>(std::move(store));
            // Starts after the store is set up, so the captured lines are those of the body. The
            // pointer in log_ refers to this local object and is valid only while the body runs.
            korvane::testing::LogCapture log;
            log_ = &log;
            body();
        });
        EXPECT_EQ(status, 0);
    }

    // Changes the saved settings, not the service: pruning picks up the new value at its next
    // call. The settings are loaded first so that the others keep their values.
    static void retain(uint32_t days) {
        AppSettings settings = load_app_settings();
        settings.log_retention.retain_days = days;
        ASSERT_TRUE(save_app_settings(settings));
    }
    // A table name cannot be bound as a parameter, so it is joined into the statement; callers
    // pass literal names.
    int64_t rows(const std::string& table) {
        return service_->with_db([&](Store& store) {
            return store.connection()
                .query_row<int64_t>("SELECT COUNT(*) FROM " + table, {},
                                    [](const sqlite::Row& row) { return row.get_i64(0); })
                .value();
        });
    }
    std::vector<std::string> logged() const { return log_->lines(); }

    korvane::testing::TempDir dir_;
    std::shared_ptr<DaemonService> service_;
    korvane::testing::LogCapture* log_ = nullptr;
};

TEST_F(LogRetentionMonitorTest, OnlyAValidSettingPrunesAndOnlyADeletionIsLogged) {
    struct Case {
        uint32_t days;
        HistoryDeleted deleted;
        int64_t runs_left;
        std::vector<std::string> log;
    };
    const std::string refused = "WARN korvane_daemon::service: invalid log retention settings, skipping prune message=";
    // The cases run in this order on one store, each starting from what the last one left. At 3650
    // days even the run of 400 days is kept. At 90 days three of the four runs and one of the two
    // events go; at 7 days the run and the event of 89 days follow. The repeated 7 finds nothing
    // to delete and so logs nothing.
    const std::vector<Case> cases = {
        {0, {0, 0}, 4, {}},
        {5, {0, 0}, 4, {refused + "\"Log retention must be at least 7 days, or 0 to keep all entries.\""}},
        {4000, {0, 0}, 4, {refused + "\"Log retention cannot exceed 3650 days.\""}},
        {3650, {0, 0}, 4, {}},
        {90, {3, 1}, 1,
         {"INFO korvane_daemon::service: pruned old activity log entries runs=3 system_events=1 retain_days=90"}},
        {7, {1, 1}, 0,
         {"INFO korvane_daemon::service: pruned old activity log entries runs=1 system_events=1 retain_days=7"}},
        {7, {0, 0}, 0, {}},
    };
    run([&] {
        // The capture keeps all lines since the start, so each case compares only those added
        // after the previous one.
        size_t seen = 0;
        for (const Case& c : cases) {
            retain(c.days);
            const auto deleted = prune_activity_log(*service_);
            // A refused setting is a success that deletes nothing, not an error; the refusal shows
            // in the log alone.
            ASSERT_TRUE(deleted) << deleted.error().display();
            EXPECT_EQ(*deleted, c.deleted) << c.days;
            EXPECT_EQ(rows("runs"), c.runs_left) << c.days;
            const std::vector<std::string> lines = logged();
            EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(seen), lines.end()), c.log) << c.days;
            seen = lines.size();
        }
        EXPECT_EQ(rows("system_events"), 0);
    });
}

TEST_F(LogRetentionMonitorTest, TheLoopPrunesTwiceAtStartThenDaily) {
    run([&] {
        test::ManualTaskClock clock(kNow);
        // Three sleeps are granted and the fourth ends the loop. The loop therefore prunes once
        // before its first sleep and once after each of the three, four times in all.
        clock.set_sleep_budget(3);
        log_retention_loop(service_, clock);
        EXPECT_EQ(clock.sleeps(), (std::vector<Timestamp>{kNow, kNow + kDay, kNow + 2 * kDay}));
        // The run of 89 days stands at the cutoff a day later, and goes the day after.
        EXPECT_EQ(rows("runs"), 0);
        EXPECT_EQ(logged(), (std::vector<std::string>{
                                "INFO korvane_daemon::service: pruned old activity log entries runs=3 "
                                "system_events=1 retain_days=90",
                                "INFO korvane_daemon::service: pruned old activity log entries runs=1 "
                                "system_events=1 retain_days=90"}));
    });
}

TEST_F(LogRetentionMonitorTest, AFailedPruneIsLoggedAndTheLoopGoesOn) {
    run([&] {
        // Renaming the column makes every prune fail with a real database error while the tables
        // keep their rows.
        service_->with_db([](Store& store) {
            ASSERT_TRUE(store.connection().execute_batch("ALTER TABLE runs RENAME COLUMN started_at TO begun_at"));
        });
        test::ManualTaskClock clock(kNow);
        // One sleep is enough for two prunes, the initial one and the one after the sleep. They
        // log different texts, and the second line shows that the first failure did not end the
        // loop.
        clock.set_sleep_budget(1);
        log_retention_loop(service_, clock);
        const std::string err = "err=\"database error: no such column: started_at\"";
        EXPECT_EQ(logged(), (std::vector<std::string>{
                                "WARN korvane_daemon::log_retention_monitor: initial activity log prune failed " + err,
                                "WARN korvane_daemon::log_retention_monitor: activity log prune failed " + err}));
        // Both events are still there, although one is past the cutoff and its table is intact: a
        // prune that fails on the runs deletes no events either.
        EXPECT_EQ(rows("system_events"), 2);
    });
}

}  // namespace
}  // namespace korvane::daemon
