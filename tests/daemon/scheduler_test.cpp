// The scheduler: slot keys on fixed local times, ticks on a fixed clock through the real start
// path (an in-process service, a real store, the stand-in client), the loop on a manual clock,
// and once end to end in the built daemon.
#include "daemon/scheduler.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/db.h"
#include "core/preflight.h"
#include "core/profile.h"
#include "core/runs.h"
#include "core/support/log.h"
#include "core/support/text.h"
#include "core/support/time.h"
#include "daemon/backup_run.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/local_port.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/task_clock.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// Shared by the repository strings and by the end-to-end test, which searches the daemon's output
// for it.
constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";

// For literals in the tests only: text that does not parse has no value to take.
Timestamp at(const char* text) { return parse_rfc3339(text).value(); }

// A field left out stays empty, so the scheduler's own defaults decide: noon for the time and
// Monday for the weekday.
Profile scheduled(ScheduleType type, std::optional<std::string> time = std::nullopt,
                  std::optional<uint8_t> weekday = std::nullopt, std::optional<std::string> cron = std::nullopt) {
    Profile p;
    // The profile never enters a store, so the id is arbitrary.
    p.id = 7;
    p.enabled = true;
    p.schedule = Schedule{type, std::move(time), weekday, std::move(cron)};
    return p;
}

Profile custom(const std::string& cron) { return scheduled(ScheduleType::custom, std::nullopt, std::nullopt, cron); }

struct KeyCase {
    Profile profile;
    const char* local_time;  // TZ=UTC
    // Empty means that the schedule does not fire in this minute.
    std::optional<std::string> key;
};

// The key carries as much of the local time as tells two occurrences apart: the date for daily,
// date and hour for hourly, date, hour and minute for custom. On-login profiles get none here,
// since no minute is theirs.
TEST(ScheduleSlotKey, NamesTheOccurrenceOfThisMinuteOrNone) {
    Profile disabled = scheduled(ScheduleType::daily);
    // Otherwise the same as the first row, which fires at this time, so the flag alone explains
    // the missing key.
    disabled.enabled = false;
    const std::optional<std::string> none;
    // Times may have blanks and single digits, so " 7:5 " fires at 07:05, but "24:00", a time with
    // seconds and a word match nothing. Weekdays count from Monday as 1 to Sunday as 7: 2025-03-07
    // is a Friday and matches 5, and 2025-03-09 is a Sunday and matches 7, while 0 and 8 match no
    // day.
    const std::vector<KeyCase> cases = {
        {scheduled(ScheduleType::daily), "2025-03-07T12:00:00Z", "daily-2025-03-07"},
        {scheduled(ScheduleType::daily), "2025-03-07T12:01:00Z", none},
        {scheduled(ScheduleType::daily, " 7:5 "), "2025-03-07T07:05:00Z", "daily-2025-03-07"},
        {scheduled(ScheduleType::daily, "24:00"), "2025-03-07T00:00:00Z", none},
        {scheduled(ScheduleType::daily, "12:00:00"), "2025-03-07T12:00:00Z", none},
        {scheduled(ScheduleType::daily, "noon"), "2025-03-07T12:00:00Z", none},
        {disabled, "2025-03-07T12:00:00Z", none},
        {scheduled(ScheduleType::weekly, "12:00", 5), "2025-03-07T12:00:00Z", "weekly-2025-03-07-5"},
        {scheduled(ScheduleType::weekly, "12:00", 5), "2025-03-06T12:00:00Z", none},
        {scheduled(ScheduleType::weekly), "2025-03-10T12:00:00Z", "weekly-2025-03-10-1"},
        {scheduled(ScheduleType::weekly), "2025-03-07T12:00:00Z", none},
        {scheduled(ScheduleType::weekly, "12:00", 7), "2025-03-09T12:00:00Z", "weekly-2025-03-09-7"},
        {scheduled(ScheduleType::weekly, "12:00", 0), "2025-03-09T12:00:00Z", none},
        {scheduled(ScheduleType::weekly, "12:00", 8), "2025-03-09T12:00:00Z", none},
        {scheduled(ScheduleType::hourly), "2025-03-07T10:37:00Z", "hourly-2025-03-07-10"},
        {scheduled(ScheduleType::on_login), "2025-03-07T10:00:00Z", none},
        {custom("30 6 * * *"), "2025-03-07T06:30:00Z", "custom-2025-03-07-06-30"},
        // A late tick still falls into its minute.
        {custom("30 6 * * *"), "2025-03-07T06:30:07Z", "custom-2025-03-07-06-30"},
        {custom(" 0 30 6 * * * "), "2025-03-07T06:30:00Z", "custom-2025-03-07-06-30"},
        {custom("*/15 6 * * mon-fri"), "2025-03-07T06:00:00Z", "custom-2025-03-07-06-00"},
        {custom("*/15 6 * * mon-fri"), "2025-03-07T06:15:00Z", "custom-2025-03-07-06-15"},
        {custom("*/15 6 * * mon-fri"), "2025-03-07T06:30:00Z", "custom-2025-03-07-06-30"},
        {custom("*/15 6 * * mon-fri"), "2025-03-07T06:45:00Z", "custom-2025-03-07-06-45"},
        {custom("*/15 6 * * mon-fri"), "2025-03-07T06:10:00Z", none},
        {custom("*/15 6 * * mon-fri"), "2025-03-08T06:15:00Z", none},
        {custom("0 0 13 * 5"), "2025-06-13T00:00:00Z", "custom-2025-06-13-00-00"},
        {custom("0 0 13 * 5"), "2025-06-06T00:00:00Z", none},
        {custom("0 0 13 * 5"), "2025-07-13T00:00:00Z", none},
        {custom("0 30 6 * * * *"), "2025-03-07T06:30:00Z", none},
        {custom(""), "2025-03-07T06:30:00Z", none},
        {custom("   "), "2025-03-07T06:30:00Z", none},
        {scheduled(ScheduleType::custom), "2025-03-07T06:30:00Z", none},
        {custom("*/0 * * * *"), "2025-03-07T00:00:00Z", none},
        {custom("60 * * * *"), "2025-03-07T00:00:00Z", none},
        {custom("123456789012345678901234567890 * * * *"), "2025-03-07T00:00:00Z", none},
        {custom("5-1 * * * *"), "2025-03-07T00:03:00Z", none},
        {custom("L * * * *"), "2025-03-07T00:00:00Z", none},
        {custom("@daily"), "2025-03-07T00:00:00Z", none},
        {custom(std::string(100'000, '*')), "2025-03-07T00:00:00Z", none},
        {custom(std::string("0 0 * * *\0", 10)), "2025-03-07T00:00:00Z", none},
    };
    // The time zone is set for the process as a whole, so the change is kept in a child.
    const int status = run_in_child([&] {
        setenv("TZ", "UTC", 1);
        // A cron text has five fields, or six with seconds first; seven give no key. Day of month
        // and weekday must both match: "0 0 13 * 5" fires on 2025-06-13, a Friday, but not on
        // Friday the 6th or on Sunday, July 13. Text that cannot be used gives no key and no
        // error, whether it is a step of zero, a reversed range, a huge number or 100,000 stars.
        // The row built with an explicit length keeps its NUL character, which a plain literal
        // would lose.
        for (const KeyCase& c : cases) {
            // The message cuts the cron text to 40 characters, since one row is 100,000 long.
            EXPECT_EQ(schedule_slot_key(c.profile, to_local_tm(at(c.local_time))), c.key)
                << c.local_time << " " << c.profile.schedule.time.value_or("-") << " "
                << c.profile.schedule.cron_expr.value_or("-").substr(0, 40);
        }
        // This key holds the profile id but no date, so it is the same at each login.
        EXPECT_EQ(on_login_slot_key(7), "on-login-7");
    });
    EXPECT_EQ(status, 0);
}

// Captures the log lines written while it lives.
class CapturedLog {
public:
    // The file is opened before it is handed to the log. The filter goes down to debug because one
    // of the expected lines is written at that level.
    CapturedLog() : file_(std::tmpfile()) { log::install(log::Filter::parse("korvane=debug"), file_, false); }
    // The log has to let go of the file before it is closed, or a later line would be written to a
    // closed stream.
    ~CapturedLog() {
        log::uninstall();
        std::fclose(file_);
    }
    // The log writes and this method reads through the same stream. C requires a flush or a seek
    // between the two directions, and the order of calls here provides it.
    std::vector<std::string> lines() const {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> out;
        // A log line of more than 4095 characters would come back as several entries, and a search
        // for parts on both sides of the cut would miss it.
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, file_)) out.emplace_back(buffer);
        // Back to the end, so that the next log line is appended and does not overwrite what was
        // just read.
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    // The lines that contain every one of `parts`.
    std::vector<std::string> with(std::initializer_list<std::string> parts) const {
        std::vector<std::string> found;
        for (const std::string& line : lines()) {
            bool all = true;
            // Parts may appear in any order within the line. With no parts at all, each line
            // matches.
            for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
            if (all) found.push_back(line);
        }
        return found;
    }

private:
    // Owned: opened by the constructor and closed by the destructor.
    std::FILE* file_;
};

// A private home with the stand-in client and its datastore; the service runs in the test's
// process, and the test reads and writes the store through a connection of its own.
class SchedulerTest : public ::testing::Test {
protected:
    // Builds the home, store and service, runs `body` and takes them down again. A failed ASSERT
    // leaves only `body`, so the cleanup after it still happens.
    void in_home(const std::function<void()>& body, const char* tz = "UTC") {
        // Each call a home of its own.
        dir_ = std::make_unique<TempDir>();
        // Variables, probe timings and fields changed in here stay in the child, so a test that
        // calls this several times starts fresh each time.
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_->path());
            // Has to be set before the first conversion to local time, because slot keys are built
            // from local time.
            setenv("TZ", tz, 1);
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", (*dir_ / "datastore").c_str(), 1);
            // Both probe targets are on this machine, so the result does not depend on the network
            // the tests run in.
            setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
            setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
            setenv("LANGUAGE", "en", 1);
            write_file(documents() / "report.txt", "quarterly");
            store_ = std::make_unique<Store>(Store::open().value());
            // Also makes the first service: there is no earlier one to wait for yet.
            restart();
            body();
            // Backups go on in the background after a tick. They have to end before the service
            // and the store they write to are gone.
            wait_idle();
            service_.reset();
            store_.reset();
        });
        EXPECT_EQ(status, 0);
    }

    // A new service on the same database, as after a restart of the daemon.
    void restart() {
        // Lets the old service finish its runs first. Profiles marked with `hold` have to be
        // released before this, since the marks are not carried over to the new service and
        // `wait_idle` would wait for them in vain.
        if (service_) wait_idle();
        service_ = std::make_shared<DaemonService>(Store::open().value());
    }

    // An enabled profile whose backup succeeds as it stands. Tests change single fields before
    // inserting it to bring about another outcome.
    NewProfile profile(const std::string& name, ScheduleType type) const {
        NewProfile p;
        p.name = name;
        p.enabled = true;
        p.repository = std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1";
        p.backup_id = name + "-pc";
        p.paths = {documents().string()};
        p.schedule.type = type;
        return p;
    }
    int64_t insert(const NewProfile& p) { return store_->insert_profile(p).value().id; }

    // One tick at `wall`, its backups run to their end.
    void tick_at(const char* wall) {
        {
            // The fixed time covers the tick alone and ends with the block, before the wait. What
            // the tick stamps, such as a retry at 10:30 for a tick at 10:00, is therefore settled
            // inside it.
            ScopedFixedClock clock(at(wall));
            run_scheduler_tick(service_);
        }
        // Without this the checks after a tick would race with the backups it started.
        wait_idle();
    }
    // Until no backup runs but those the test marked busy itself.
    void wait_idle() {
        // Compares with the held profiles and not with an empty set, because those stay busy until
        // the test releases them. The set is read through `with`, as running backups change it
        // too.
        EXPECT_TRUE(eventually([&] { return service_->busy_profiles.with([&](auto& busy) { return busy == held_; }); }));
    }
    void hold(int64_t id, bool busy) {
        // Applied to both sets, so they stay equal once no real backup is running. `wait_idle`
        // relies on that.
        auto change = [&](std::set<int64_t>& ids) {
            if (busy) ids.insert(id);
            else ids.erase(id);
        };
        change(held_);
        service_->busy_profiles.with(change);
    }

    // The limit is far above what a test creates, so the size of the result is the real number of
    // runs.
    std::vector<RunRecord> runs(int64_t id) { return store_->list_runs(id, 1000).value(); }
    bool slot(int64_t id, const std::string& key) { return store_->scheduler_slot_exists(id, key).value(); }
    // Reads the table directly to get the stored text, which also pins down its format, such as
    // "2025-03-07T10:30:00+00:00". A profile with no pending retry gives nothing.
    std::optional<std::string> retry_after(int64_t id) {
        auto text = store_->connection().query_row<std::string>(
            "SELECT retry_after FROM pending_retries WHERE profile_id = ?1", {id},
            [](const sqlite::Row& row) { return row.get_text(0); });
        if (!text) return std::nullopt;
        return *text;
    }
    // Loads the settings before changing one of them, so the others keep their values. The next
    // tick takes the change into account.
    void set_paused(bool paused) {
        AppSettings settings = load_app_settings();
        settings.tray.pause_all_backups = paused;
        ASSERT_TRUE(save_app_settings(settings));
    }

    // Usable only once `in_home` has created the directory.
    fs::path documents() const { return *dir_ / "home/Documents"; }

    // A pointer, so that each call of `in_home` can put a new directory in its place.
    std::unique_ptr<TempDir> dir_;
    // The profiles that the test itself marked busy through `hold`.
    std::set<int64_t> held_;
    // The test's own connection, apart from the one the service holds.
    std::unique_ptr<Store> store_;
    std::shared_ptr<DaemonService> service_;
};

TEST_F(SchedulerTest, StoreRecordsSlotsAndListsDueRetriesOldestFirst) {
    in_home([&] {
        const int64_t a = insert(profile("a", ScheduleType::daily));
        const int64_t b = insert(profile("b", ScheduleType::daily));
        const int64_t c = insert(profile("c", ScheduleType::daily));
        EXPECT_FALSE(slot(a, "daily-2025-03-07"));
        ASSERT_TRUE(store_->upsert_scheduler_slot(a, "daily-2025-03-07"));
        // Recording the same slot again succeeds and changes nothing, so a repeated write does no
        // harm.
        ASSERT_TRUE(store_->upsert_scheduler_slot(a, "daily-2025-03-07"));
        EXPECT_TRUE(slot(a, "daily-2025-03-07"));
        // Slots belong to a profile: the same key is still free for another one.
        EXPECT_FALSE(slot(b, "daily-2025-03-07"));
        EXPECT_FALSE(store_->upsert_scheduler_slot(999, "daily-2025-03-07"));  // no such profile

        // Inserted in neither due order nor id order, so only sorting by time can give the
        // expected list.
        ASSERT_TRUE(store_->upsert_pending_retry(c, at("2025-03-07T10:00:00Z"), "later"));
        // Half a second after the retry of b: fractions have to count when the order is made.
        ASSERT_TRUE(store_->upsert_pending_retry(a, at("2025-03-07T09:00:00.5Z"), "second"));
        ASSERT_TRUE(store_->upsert_pending_retry(b, at("2025-03-07T09:00:00Z"), "first"));
        EXPECT_EQ(store_->due_pending_retries(at("2025-03-07T09:30:00Z")).value(), (std::vector<int64_t>{b, a}));
        // The limit is inclusive: a retry due at 10:00:00 is listed at exactly that time.
        EXPECT_EQ(store_->due_pending_retries(at("2025-03-07T10:00:00Z")).value(), (std::vector<int64_t>{b, a, c}));
        // One second before the earliest retry nothing is due, and the answer is an empty list,
        // not an error.
        EXPECT_TRUE(store_->due_pending_retries(at("2025-03-07T08:59:59Z")).value().empty());
    });
}

// Each outcome of a start, and whether its occurrence counts as fired.
TEST_F(SchedulerTest, TicksRecordTheSlotOfEveryOutcomeButABusyProfile) {
    in_home([&] {
        const int64_t started = insert(profile("a-started", ScheduleType::hourly));
        NewProfile offline = profile("b-offline", ScheduleType::hourly);
        offline.conditions.require_network = {"home-wifi"};  // never up here: a retryable failure
        const int64_t retryable = insert(offline);
        // Its source folder does not exist, so the checks before the start refuse it. That uses up
        // the hour just as a success does.
        NewProfile broken = profile("c-broken", ScheduleType::hourly);
        broken.paths = {(*dir_ / "missing").string()};
        const int64_t refused = insert(broken);
        NewProfile host = profile("d-host", ScheduleType::hourly);
        // Profiles meant for the host's command line are passed over by the scheduler: no run, no
        // slot.
        host.conditions.execution_context = ExecutionContext::host_cli;
        const int64_t host_cli = insert(host);
        const int64_t busy = insert(profile("e-busy", ScheduleType::hourly));
        // The key for the whole hour from 10:00 to 10:59, so the ticks at 10:01 to 10:19 below
        // meet it again.
        const std::string hour10 = "hourly-2025-03-07-10";

        CapturedLog log;
        // Marks the profile as if a backup of it were running, which holds for the first two
        // ticks.
        hold(busy, true);
        tick_at("2025-03-07T10:00:00Z");
        ASSERT_EQ(runs(started).size(), 1u);
        EXPECT_EQ(runs(started)[0].status, RunStatus::success);
        ASSERT_EQ(runs(retryable).size(), 1u);
        EXPECT_EQ(runs(retryable)[0].status, RunStatus::skipped);
        // Half an hour after the tick.
        EXPECT_EQ(retry_after(retryable), "2025-03-07T10:30:00+00:00");
        ASSERT_EQ(runs(refused).size(), 1u);
        EXPECT_EQ(runs(refused)[0].status, RunStatus::skipped);
        EXPECT_TRUE(runs(host_cli).empty());
        EXPECT_TRUE(runs(busy).empty());
        // A skipped run fires the slot as well; otherwise the scheduler would try the same profile
        // again each minute.
        for (int64_t id : {started, retryable, refused}) EXPECT_TRUE(slot(id, hour10)) << id;
        EXPECT_FALSE(slot(host_cli, hour10));
        EXPECT_FALSE(slot(busy, hour10));
        // The parts have to be on one line, and exactly one such line may exist, so a second
        // handling would fail here too.
        EXPECT_EQ(log.with({"INFO korvane_daemon::scheduler: scheduled backup handled", "profile_id=" +
                            std::to_string(retryable), "started=false skipped=true retryable=true",
                            "schedule_type=Hourly slot=" + hour10})
                      .size(),
                  1u);
        EXPECT_EQ(log.with({"DEBUG korvane_daemon::scheduler: scheduled backup skipped: already running",
                            "profile_id=" + std::to_string(busy)})
                      .size(),
                  1u);

        // Still busy: nothing. Free again within the hour: its backup runs, once.
        tick_at("2025-03-07T10:01:00Z");
        // No slot was recorded for it, so this tick tried it again and found it still busy.
        EXPECT_TRUE(runs(busy).empty());
        hold(busy, false);
        // This tick starts the backup and records the slot. The one at 10:03 finds the slot and
        // leaves the profile alone.
        tick_at("2025-03-07T10:02:00Z");
        tick_at("2025-03-07T10:03:00Z");
        ASSERT_EQ(runs(busy).size(), 1u);
        EXPECT_EQ(runs(busy)[0].status, RunStatus::success);
        // The retryable skip fired its slot: no second preflight within the hour.
        EXPECT_EQ(runs(retryable).size(), 1u);

        // A restart within the hour starts nothing again; the next hour does.
        restart();
        // The slots are in the database, so the new service knows them. At 10:19 the retry set for
        // 10:30 is not due yet.
        tick_at("2025-03-07T10:19:00Z");
        for (int64_t id : {started, refused, busy}) EXPECT_EQ(runs(id).size(), 1u) << id;
        // The key now ends in 11, which has not been recorded, so the profile fires again.
        tick_at("2025-03-07T11:00:00Z");
        EXPECT_EQ(runs(started).size(), 2u);
    });
}

TEST_F(SchedulerTest, DueRetriesGoToTheStartPathOldestFirstAndWaitOutAPause) {
    in_home([&] {
        // Daily at 03:00: no schedule of theirs falls into the ticks below.
        auto make = [&](const std::string& name, auto&& change) {
            NewProfile p = profile(name, ScheduleType::daily);
            // The ticks are at 10:00 and later, so only a retry can start these profiles.
            p.schedule.time = "03:00";
            change(p);
            return insert(p);
        };
        const int64_t ready = make("a-ready", [](NewProfile&) {});
        const int64_t disabled = make("b-disabled", [](NewProfile& p) { p.enabled = false; });
        const int64_t host = make("c-host", [](NewProfile& p) {
            p.conditions.execution_context = ExecutionContext::host_cli;
        });
        const int64_t offline = make("d-offline", [](NewProfile& p) { p.conditions.require_network = {"home-wifi"}; });
        // Due in this order, which is not the order of names or ids.
        ASSERT_TRUE(store_->upsert_pending_retry(offline, at("2025-03-07T09:00:00Z"), "earlier"));
        ASSERT_TRUE(store_->upsert_pending_retry(host, at("2025-03-07T09:10:00Z"), "earlier"));
        ASSERT_TRUE(store_->upsert_pending_retry(ready, at("2025-03-07T09:20:00Z"), "earlier"));
        ASSERT_TRUE(store_->upsert_pending_retry(disabled, at("2025-03-07T09:30:00Z"), "earlier"));

        CapturedLog log;
        // The four retries lie between 09:00 and 09:30, so one tick finds them all due.
        tick_at("2025-03-07T10:00:00Z");
        std::vector<std::string> order;
        for (const std::string& line :
             log.with({"INFO korvane_daemon::service: retrying backup after scheduled preflight retry"})) {
            // The id is the last field of the line, so the rest of the line is the id with its
            // newline. That is why the expected texts end in one.
            order.push_back(line.substr(line.find("profile_id=")));
        }
        // Sorted by due time, which puts the profile inserted last, offline, first.
        EXPECT_EQ(order, (std::vector<std::string>{"profile_id=" + std::to_string(offline) + "\n",
                                                   "profile_id=" + std::to_string(host) + "\n",
                                                   "profile_id=" + std::to_string(ready) + "\n",
                                                   "profile_id=" + std::to_string(disabled) + "\n"}));
        EXPECT_EQ(runs(ready).at(0).status, RunStatus::success);
        // A success removes the pending retry.
        EXPECT_EQ(retry_after(ready), std::nullopt);
        // A due retry goes to the start path even for profiles the schedule would pass over. There
        // it ends as a skipped run, and the retry is dropped, so it does not come back.
        for (int64_t id : {disabled, host}) {
            ASSERT_EQ(runs(id).size(), 1u) << id;
            EXPECT_EQ(runs(id)[0].status, RunStatus::skipped);
            EXPECT_EQ(retry_after(id), std::nullopt) << id;
        }
        // The network is still missing, so a new retry replaces the old one, half an hour after
        // the tick.
        EXPECT_EQ(retry_after(offline), "2025-03-07T10:30:00+00:00");

        // Nothing is due any more, so the next tick starts nothing.
        tick_at("2025-03-07T10:01:00Z");
        for (int64_t id : {ready, disabled, host, offline}) EXPECT_EQ(runs(id).size(), 1u) << id;

        // Paused: the due retry is left alone, and starts at the first tick after the pause.
        ASSERT_TRUE(store_->upsert_pending_retry(ready, at("2025-03-07T10:05:00Z"), "again"));
        set_paused(true);
        tick_at("2025-03-07T10:06:00Z");
        tick_at("2025-03-07T10:07:00Z");
        EXPECT_EQ(runs(ready).size(), 1u);
        // The time is unchanged: ticks during the pause neither use the retry up nor push it back.
        EXPECT_EQ(retry_after(ready), "2025-03-07T10:05:00+00:00");
        set_paused(false);
        // The retry is three minutes overdue by now and still counts as due.
        tick_at("2025-03-07T10:08:00Z");
        ASSERT_EQ(runs(ready).size(), 2u);
        EXPECT_EQ(runs(ready)[0].status, RunStatus::success);
        EXPECT_EQ(retry_after(ready), std::nullopt);
    });
}

TEST_F(SchedulerTest, RepeatedAndSkippedLocalHoursFireOnceOrNot) {
    in_home(
        [&] {
            // Paused, every start is a skipped run at once: each run is one firing.
            set_paused(true);
            const int64_t hourly = insert(profile("hourly", ScheduleType::hourly));
            NewProfile p = profile("daily-0230", ScheduleType::daily);
            p.schedule.time = "02:30";
            const int64_t daily = insert(p);
            // Outside the repeated hour, but inside the hour that follows the gap in March.
            p = profile("daily-0330", ScheduleType::daily);
            p.schedule.time = "03:30";
            const int64_t later = insert(p);
            p = profile("cron-0230", ScheduleType::custom);
            p.schedule.cron_expr = "30 2 * * *";
            const int64_t cron = insert(p);

            // Leaves out the end time. It does not wait between ticks, because a paused start is
            // finished when the tick returns.
            auto tick_every_minute = [&](Timestamp from, Timestamp to) {
                for (Timestamp t = from; t < to; t += 1min) {
                    ScopedFixedClock clock(t);
                    run_scheduler_tick(service_);
                }
            };
            // Local 02:00-02:59 twice: summer time, then winter time.
            tick_every_minute(at("2025-10-26T00:00:00Z"), at("2025-10-26T02:00:00Z"));
            // The 120 ticks cover 02:00 to 02:59 local time twice. Both passes give a key with the
            // same date and hour, so the second pass finds the slot taken.
            EXPECT_EQ(runs(hourly).size(), 1u);
            // 00:30 and 01:30 UTC are both 02:30 in Berlin; the second one meets the recorded
            // slot.
            EXPECT_EQ(runs(daily).size(), 1u);
            EXPECT_EQ(runs(cron).size(), 1u);
            EXPECT_TRUE(slot(daily, "daily-2025-10-26"));
            EXPECT_TRUE(slot(cron, "custom-2025-10-26-02-30"));

            // Local 02:00-02:59 does not exist.
            tick_every_minute(at("2025-03-30T00:00:00Z"), at("2025-03-30T02:00:00Z"));
            // Still the one run from October. At 01:00 UTC the local clock goes from 01:59 to
            // 03:00, so 02:30 never comes and is not made up for later.
            EXPECT_EQ(runs(daily).size(), 1u);
            EXPECT_EQ(runs(cron).size(), 1u);
            // Its first run: 01:30 UTC is 03:30 local time here, while the October ticks ended at
            // 02:59.
            EXPECT_EQ(runs(later).size(), 1u);
            EXPECT_TRUE(slot(later, "daily-2025-03-30"));
        },
        "Europe/Berlin");
}

TEST_F(SchedulerTest, ATickWithNothingDueRunsNoProgram) {
    in_home([&] {
        NewProfile p = profile("daily", ScheduleType::daily);
        // Seven hours before the tick, so the daily profile is not due.
        p.schedule.time = "03:00";
        insert(p);
        insert(profile("login", ScheduleType::on_login));
        // Its hour would be due. Only the execution context keeps it from starting.
        NewProfile host = profile("host", ScheduleType::hourly);
        host.conditions.execution_context = ExecutionContext::host_cli;
        insert(host);
        p = profile("cron", ScheduleType::custom);
        // A cron text that gives no key, so the profile is never due.
        p.schedule.cron_expr = "L * * * *";
        insert(p);

        const fs::path secret_calls = *dir_ / "secret-tool.log";
        const fs::path client_calls = *dir_ / "client.log";
        // Set before the tick, so that a program started by it would inherit the variables and
        // write its log.
        setenv("KORVANE_TEST_SECRET_TOOL_LOG", secret_calls.c_str(), 1);
        setenv("KORVANE_STANDIN_LOG", client_calls.c_str(), 1);
        tick_at("2025-03-07T10:00:00Z");
        // A log file exists only if its program ran, so both missing means that neither was
        // started.
        EXPECT_FALSE(fs::exists(secret_calls));
        EXPECT_FALSE(fs::exists(client_calls));
    });
}

TEST_F(SchedulerTest, FailuresAreWarnedAndTheTaskGoesOn) {
    in_home([&] {
        // The start has no result to check here, so the warnings in the log are the evidence.
        CapturedLog log;
        // A profile gone between the listing and its start.
        trigger_scheduled_backup(service_, 999, "daily-2025-03-07", ScheduleType::daily);
        EXPECT_EQ(log.with({"WARN korvane_daemon::scheduler: scheduled backup could not start", "profile_id=999",
                            "err=\"profile not found: 999\""})
                      .size(),
                  1u);

        // Makes the queries for profiles fail while the database stays open. The service sees the
        // change through its own connection.
        ASSERT_TRUE(store_->connection().execute_batch("ALTER TABLE profiles RENAME TO gone"));
        run_on_login_pass(service_);
        // Reaching the checks below shows that a tick returns normally when the profiles cannot be
        // listed.
        tick_at("2025-03-07T10:00:00Z");
        EXPECT_EQ(log.with({"WARN korvane_daemon::scheduler: scheduler: could not list profiles for on-login backups",
                            "err=\"database error: "})
                      .size(),
                  1u);
        // The "err=" right after the text keeps the on-login warning from matching, since that one
        // goes on with "for on-login backups".
        EXPECT_EQ(log.with({"WARN korvane_daemon::scheduler: scheduler: could not list profiles err="}).size(), 1u);
    });
}

TEST_F(SchedulerTest, TheLoopTicksOnTheFirstFullLocalMinuteAfterTheOnLoginPass) {
    struct Case {
        const char* started;
        std::vector<std::string> sleeps;  // the on-login delay, then the ticks
        size_t noon_runs;
    };
    // The on-login pass comes 15 seconds after the start, and the ticks fall on full minutes from
    // there. Started at 11:59:50, the pass is at 12:00:05 and the first tick at 12:01:00, so the
    // noon profile does not fire. Started at 11:59:45, the pass ends exactly at 12:00:00 and the
    // first tick is still within noon.
    const Case cases[] = {
        // The interval is made at 12:00:05: 12:00 has passed.
        {"2025-03-07T11:59:50Z", {"2025-03-07T12:00:05Z", "2025-03-07T12:01:00Z", "2025-03-07T12:02:00Z"}, 0},
        {"2025-03-07T12:00:25Z", {"2025-03-07T12:00:40Z", "2025-03-07T12:01:00Z", "2025-03-07T12:02:00Z"}, 0},
        // Made at second 0: the first tick is at once.
        {"2025-03-07T11:59:45Z", {"2025-03-07T12:00:00Z", "2025-03-07T12:00:00Z", "2025-03-07T12:01:00Z"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.started);
        in_home([&] {
            // Starts become skipped runs at once, so the number of runs is the number of firings
            // and no backup is left to wait for.
            set_paused(true);
            const int64_t noon = insert(profile("noon", ScheduleType::daily));
            const int64_t login = insert(profile("login", ScheduleType::on_login));
            CapturedLog log;
            {
                test::ManualTaskClock clock(at(c.started));
                // The loop has no end of its own in normal use; using up the budget is what makes
                // this call return.
                clock.set_sleep_budget(c.sleeps.size());
                scheduler_loop(service_, clock);
                std::vector<std::string> slept;
                // Compared as text, so a failure shows readable times.
                for (Timestamp t : clock.sleeps()) slept.push_back(format_json_time(t));
                EXPECT_EQ(slept, c.sleeps);
            }
            EXPECT_EQ(runs(noon).size(), c.noon_runs);
            EXPECT_EQ(runs(login).size(), 1u);
            // A paused start counts as fired for on-login profiles too.
            EXPECT_TRUE(slot(login, "on-login-" + std::to_string(login)));
            const auto lines = log.lines();
            // Gives the index of the first line with the text, or the number of lines if there is
            // none.
            auto position = [&](const std::string& text) {
                for (size_t i = 0; i < lines.size(); ++i) {
                    if (lines[i].find(text) != std::string::npos) return i;
                }
                return lines.size();
            };
            EXPECT_LT(position("schedule_type=OnLogin"), position("backup scheduler started interval_secs=60"));
            // Needed besides the comparison above, which would also hold if the second line were
            // missing, because its position would then be the number of lines.
            EXPECT_LT(position("backup scheduler started interval_secs=60"), lines.size());
        });
    }
}

// A scheduled start tries a server that fails after the first stage six times; a start on
// request once. A closed port fails in the first stage, at once, in both.
TEST_F(SchedulerTest, AScheduledStartRetriesAServerThatFailsAfterTheFirstStage) {
    in_home([&] {
        // A pause of 10 ms keeps the six attempts short. The normal values are put back at the
        // end.
        detail::set_server_probe_timing(2s, 10ms);
        const fs::path calls = *dir_ / "client.log";
        setenv("KORVANE_STANDIN_LOG", calls.c_str(), 1);
        // Each probe of the server by the client is a call with the word "version", so those log
        // lines are counted.
        auto probes = [&] {
            size_t count = 0;
            for_each_line(read_file(calls), [&](std::string_view line) {
                // The comparison adds 1 or 0, and returning true keeps the walk over the lines
                // going.
                count += line.find("\"version\"") != std::string_view::npos;
                return true;
            });
            return count;
        };
        // First a port that answers one connection and then closes, so that only what follows the
        // first stage fails. Then a port that is closed from the beginning.
        for (bool refusing_later : {true, false}) {
            SCOPED_TRACE(refusing_later);
            // Indexed by `by_scheduler`: 0 for the start on request, 1 for the scheduled one.
            size_t seen[2] = {0, 0};
            for (bool by_scheduler : {false, true}) {
                testing::LocalPort server(refusing_later);
                if (refusing_later) server.close_after_first_connection();
                // Gives the names m1, s1, m2 and s2, so the four profiles do not collide in the
                // shared store.
                NewProfile p = profile(std::string(by_scheduler ? "s" : "m") + (refusing_later ? "1" : "2"),
                                       ScheduleType::daily);
                // The JSON form of a repository, with the address of the test's own port as the
                // host.
                p.repository = R"({"user":"backup@pbs","host":")" + server.address() + R"(","token":"korvane=)" +
                               kSecret + R"(","datastore":"store1"})";
                p.conditions.require_server_reachable = true;
                const int64_t id = insert(p);
                // Each count covers one start only. Removing a file that does not exist is no
                // error.
                fs::remove(calls);
                auto result = by_scheduler ? start_scheduled_backup(service_, id) : start_backup(service_, id, false);
                ASSERT_TRUE(result);
                // Both kinds of start end the same way, as a retryable skip with a stored retry.
                // They differ only in the number of attempts.
                EXPECT_TRUE(result->skipped);
                EXPECT_TRUE(result->retryable);
                EXPECT_TRUE(retry_after(id));
                seen[by_scheduler] = probes();
            }
            // Taking the difference cancels the calls both starts have in common. Six attempts
            // against one leave 5, and a closed port leaves 0, since it ends both starts in the
            // first stage.
            EXPECT_EQ(seen[1] - seen[0], refusing_later ? kScheduledServerAttempts - 1 : 0u);
        }
        detail::set_server_probe_timing(kServerProbeTimeout, kServerAttemptPause);
    });
}

TEST(SchedulerEndToEnd, EachDaemonStartBacksUpTheOnLoginProfiles) {
    TempDir dir;
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir.path());
        // Set before the daemon starts, because it gets its environment from this process.
        setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
        setenv("KORVANE_STANDIN_DATASTORE", (dir / "datastore").c_str(), 1);
        setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
        setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
        write_file(dir / "home/Documents/report.txt", "quarterly");
        // Stays open beside the daemon's own connection, so the test can follow the runs while the
        // daemon writes them.
        auto store = Store::open().value();
        auto make = [&](const std::string& name, bool enabled, ExecutionContext context) {
            NewProfile p;
            p.name = name;
            p.enabled = enabled;
            p.repository = std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1";
            p.backup_id = name + "-pc";
            p.paths = {(dir / "home/Documents").string()};
            p.schedule.type = ScheduleType::on_login;
            p.conditions.execution_context = context;
            return store.insert_profile(p).value().id;
        };
        const int64_t desktop = make("desktop", true, ExecutionContext::desktop);
        // This profile and the next differ from the first in one field each, so that field alone
        // keeps them from running.
        const int64_t disabled = make("disabled", false, ExecutionContext::desktop);
        const int64_t host = make("host", true, ExecutionContext::host_cli);
        // Counts finished backups only, so a run still in progress does not satisfy the wait
        // below.
        auto successes = [&] {
            size_t count = 0;
            const std::vector<RunRecord> runs = store.list_runs(desktop, 100).value();
            for (const RunRecord& run : runs) count += run.status == RunStatus::success;
            return count;
        };

        // Outside the loop: both daemons use the same bus, one after the other.
        testing::PrivateBus bus;
        // The second round is the point of the test. The slot from the first start is already in
        // the database with the same key, yet the profile has to be backed up again.
        for (size_t start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            // Ends with the round, so the next one begins with a new daemon on the same database.
            testing::DaemonOnBus daemon(bus);
            // The line comes only after the on-login delay of 15 seconds, hence the generous
            // limit.
            ASSERT_TRUE(daemon.process().wait_for_output("backup scheduler started", 60s));
            // The total grows by one per start. It is polled because the backup goes on after the
            // log has called it handled.
            EXPECT_TRUE(eventually([&] { return successes() == start; }));
            const std::string output = daemon.process().output();
            const size_t handled = output.find("scheduled backup handled profile_id=" + std::to_string(desktop));
            // A missing first text would give the largest possible position and fail here. The
            // second text has been waited for above.
            EXPECT_LT(handled, output.find("backup scheduler started interval_secs=60")) << output;
            EXPECT_EQ(output.find(kSecret), std::string::npos);
        }
        EXPECT_TRUE(store.scheduler_slot_exists(desktop, "on-login-" + std::to_string(desktop)).value());
        // Neither start left a run for the other two, not even a skipped one.
        EXPECT_TRUE(store.list_runs(disabled, 10).value().empty());
        EXPECT_TRUE(store.list_runs(host, 10).value().empty());
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::daemon
