// The health monitor against a real store, the real notify-send and a recording notification
// server on a private bus: which ticks notify, what the state file holds, and the built daemon's
// first tick at start.
#include "daemon/health_monitor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/db.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/log_capture.h"
#include "tests/helpers/notification_server.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/task_clock.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using korvane::testing::Notified;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// The fixed clocks below are offsets from this instant, so ages come out as exact day counts. The
// dereference relies on the literal being valid RFC 3339.
const Timestamp kStart = *parse_rfc3339("2025-06-15T12:00:00Z");
constexpr auto kDay = std::chrono::hours(24);

NewProfile sample(const std::string& name, bool enabled = true) {
    NewProfile p;
    p.name = name;
    p.enabled = enabled;
    p.repository = R"({"user":"u@pbs","host":"pbs.lan","token":"","datastore":"d"})";
    p.backup_id = name;
    // Warning from 2 days without a success, critical from 5. The tests use both edges: an age of
    // exactly 2 days already warns and one of exactly 5 is already critical, so changing these
    // numbers changes the expected texts.
    p.health_check = {2, 5};
    return p;
}

// A successful run that ended at `finished`.
void succeed_at(Store& store, int64_t profile_id, Timestamp finished) {
    // start_run and finish_run take no time, so the clock is pinned instead; the run starts and
    // ends at the same instant.
    ScopedFixedClock at(finished);
    const int64_t run = store.start_run(profile_id, RunStatus::running).value().id;
    // In a helper, a failing ASSERT leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(store.finish_run(run, RunStatus::success, std::nullopt, 1, "snap"));
}

// Summary and body become one string, so a whole sequence of notifications can be compared in one
// expectation and is printed in full when it differs.
std::vector<std::string> texts(const std::vector<Notified>& seen) {
    std::vector<std::string> out;
    for (const Notified& n : seen) out.push_back(n.summary + " / " + n.body);
    return out;
}

// A test passes its steps to run(), which builds the surroundings and then calls them. run() sets
// server_ and service_ inside the child, so shown(), tick() and with_store() may only be called
// from within that body.
class HealthMonitorTest : public ::testing::Test {
protected:
    // In a child with a private home and bus: profiles Alpha (1, never backed up), Beta (2,
    // disabled) and Docs (3, last success three days before kStart).
    void run(const std::function<void()>& body) {
        const int status = korvane::testing::run_in_child([&] {
            korvane::testing::enter_sandbox_home(dir_.path());
            // The expected notification texts are English, so the language is fixed rather than
            // taken from the machine.
            setenv("LANGUAGE", "en", 1);
            korvane::testing::PrivateBus bus;
            // Must be set before the first tick: this is how a notification finds the private bus,
            // and with it the recording server, instead of the desktop of whoever runs the tests.
            setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
            korvane::testing::NotificationServer server(bus.address());
            ASSERT_TRUE(server.ready());
            // Points at a local of this lambda, so it is good only until the body has returned.
            server_ = &server;
            Store store = Store::open().value();
            // The insertion order gives the ids 1, 2 and 3, which the state files and log lines
            // below contain as literal text.
            ASSERT_EQ(store.insert_profile(sample("Alpha")).value().id, 1);
            ASSERT_EQ(store.insert_profile(sample("Beta", false)).value().id, 2);
            ASSERT_EQ(store.insert_profile(sample("Docs")).value().id, 3);
            succeed_at(store, 3, kStart - 3 * kDay);
            // The store moves into the service here, so the sample run has to be stored before
            // this line. Afterwards a body reaches the store through with_store().
            service_ = std::make_shared<DaemonService>(std::move(store));
            // A tick under this clock finds the last success of Docs exactly 3 days old; a test
            // that needs another age sets a later clock of its own.
            ScopedFixedClock clock(kStart);
            body();
        });
        // The body ran in another process, so its exit status is what the parent has to judge it
        // by.
        EXPECT_EQ(status, 0);
    }

    std::vector<std::string> shown() const { return texts(server_->seen()); }
    std::string state_file() const { return read_file(health_notify_state_path()); }
    void tick() {
        const auto ticked = health_monitor_tick(*service_);
        ASSERT_TRUE(ticked) << ticked.error().display();
    }
    template <typename F>
    auto with_store(F&& body) {
        return service_->with_db(std::forward<F>(body));
    }

    TempDir dir_;
    korvane::testing::NotificationServer* server_ = nullptr;
    std::shared_ptr<DaemonService> service_;
};

// The 3 days are kStart less the last success that run() stores for Docs. The daemon test at the
// end arrives at the same text from a profile and times of its own.
const std::string kWarning = "Backup warning: Docs / No successful backup for 3 days.";

TEST_F(HealthMonitorTest, EnteringWarningOrCriticalNotifiesOnceAndASuccessReArmsSilently) {
    run([&] {
        // Profile 3 has no entry, so its warning counts as newly entered. Profile 2 is the
        // disabled one, and 9 is an id that no profile has.
        write_file(health_notify_state_path(), R"({"by_profile":{"2":"critical","9":"ok"}})");
        tick();
        EXPECT_EQ(shown(), std::vector<std::string>{kWarning});
        // Alpha has never been backed up: it is recorded as unknown and causes no notification.
        // The compact input comes back indented and with the missing ids added.
        EXPECT_EQ(state_file(), "{\n  \"by_profile\": {\n    \"1\": \"unknown\",\n    \"2\": \"critical\",\n"
                                "    \"3\": \"warning\",\n    \"9\": \"ok\"\n  }\n}")
            << "a disabled or deleted profile keeps its word";
        tick();
        EXPECT_EQ(shown().size(), 1u) << "the same state again is quiet";

        // The last success is now 3 + 2 = 5 days old, which reaches the critical threshold. Going
        // from warning to critical notifies again; the second tick finds critical already recorded
        // and stays quiet.
        ScopedFixedClock later(kStart + 2 * kDay);
        tick();
        tick();
        EXPECT_EQ(shown(), (std::vector<std::string>{
                               kWarning,
                               "Backup overdue: Docs / No successful backup for 5 days (critical threshold reached)."}));
        EXPECT_NE(state_file().find("\"3\": \"critical\""), std::string::npos);

        // The success falls on the current instant, so its age is zero days. The tick records ok
        // without a notification, and it is this recorded ok that lets a later warning count as
        // new.
        with_store([](Store& s) { succeed_at(s, 3, kStart + 2 * kDay); });
        tick();
        EXPECT_EQ(shown().size(), 2u);
        EXPECT_NE(state_file().find("\"3\": \"ok\""), std::string::npos);

        // The success at kStart + 2 days is now 4 - 2 = 2 days old, so Docs enters the warning
        // state for the second time.
        ScopedFixedClock two_days_on(kStart + 4 * kDay);
        tick();
        ASSERT_EQ(shown().size(), 3u);
        EXPECT_EQ(shown().back(), "Backup warning: Docs / No successful backup for 2 days.");
        EXPECT_EQ(server_->seen().back().timeout, 10000);
    });
}

TEST_F(HealthMonitorTest, AStateFileThatDoesNotReadOrDiffersInCaseNotifiesAgain) {
    // None of these gives a usable earlier state for profile 3: wrong case, no JSON, a repeated
    // member, text after the document, a number for a string, an array for an object. Each counts
    // as nothing recorded, so the standing warning is shown again.
    const std::vector<std::string> files = {
        R"({"by_profile":{"3":"Warning"}})",
        "not json",
        R"({"by_profile":{"3":"warning"},"by_profile":{"3":"warning"}})",
        R"({"by_profile":{"3":"warning"}} trailing)",
        R"({"by_profile":{"3":1}})",
        R"({"by_profile":["warning"]})",
    };
    run([&] {
        for (const std::string& content : files) {
            write_file(health_notify_state_path(), content);
            tick();
            // content refers to an element of files, so the pointer difference is its index: 1
            // notification is expected after the first file and 6 after the last. Iterating by
            // value would break this.
            EXPECT_EQ(shown().size(), &content - files.data() + 1u) << content;
            // The tick also replaces the unusable file with a good one, which is why each round
            // has to write its own content first.
            EXPECT_NE(state_file().find("\"3\": \"warning\""), std::string::npos) << content;
        }
        // An unknown member is passed over.
        write_file(health_notify_state_path(), R"({"other":1,"by_profile":{"3":"warning"}})");
        // The recorded warning was read in spite of the extra member, so the count stays at six.
        tick();
        EXPECT_EQ(shown().size(), files.size());
    });
}

TEST_F(HealthMonitorTest, WithHealthNotificationsOffNothingIsReadOrWritten) {
    run([&] {
        // Either switch is enough to silence the monitor: the first pass has the master switch off
        // and health warnings on, the second the reverse.
        for (const bool master : {false, true}) {
            AppSettings settings = load_app_settings();
            settings.notifications.enabled = master;
            settings.notifications.notify_on_health_warning = !master;
            ASSERT_TRUE(save_app_settings(settings));
            // This text is not JSON, and the test above shows that a working tick would notify and
            // replace such a file. Finding it unchanged means the tick stopped before that point.
            write_file(health_notify_state_path(), "left alone");
            tick();
            EXPECT_EQ(state_file(), "left alone");
        }
        EXPECT_TRUE(shown().empty());
    });
}

TEST_F(HealthMonitorTest, AStoreFailureMidTickSavesNothingAndTheLoopLogsIt) {
    run([&] {
        // A saved state would be indented and hold entries for the profiles, so even a save with
        // nothing to notify would show as a difference from this text.
        const std::string before = R"({"by_profile":{}})";
        write_file(health_notify_state_path(), before);
        // A store open for the settings' first load applies the schema: a dropped table would
        // come back, a renamed column does not.
        with_store([](Store& s) {
            ASSERT_TRUE(s.connection().execute_batch("ALTER TABLE runs RENAME COLUMN status TO state"));
        });
        korvane::testing::LogCapture log;
        test::ManualTaskClock clock(kStart);
        // Two sleeps are allowed before the loop returns, which gives two ticks an hour apart. Two
        // equal log lines then show that the first failure did not end the loop.
        clock.set_sleep_budget(2);
        health_monitor_loop(service_, clock);

        EXPECT_EQ(state_file(), before);
        EXPECT_TRUE(shown().empty());
        EXPECT_EQ(clock.sleeps(), (std::vector<Timestamp>{kStart, kStart + 1h}));
        const std::string line =
            "WARN korvane_daemon::health_monitor: health monitor tick failed err=\"database error: no such column: "
            "status\"";
        EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
    });
}

TEST_F(HealthMonitorTest, AStateFileThatCannotBeWrittenFailsTheTickAfterItsNotifications) {
    run([&] {
        // The state path itself becomes a directory, and one with content, so a file can be
        // neither written there nor renamed over it. It holds no earlier state to read either, so
        // the warning is due.
        std::filesystem::create_directories(health_notify_state_path() / "in-the-way");
        const auto ticked = health_monitor_tick(*service_);
        ASSERT_FALSE(ticked);
        EXPECT_EQ(ticked.error().kind(), ErrorKind::Io);
        EXPECT_TRUE(ticked.error().display().starts_with("io error: ")) << ticked.error().display();
        EXPECT_EQ(shown(), std::vector<std::string>{kWarning});
        std::filesystem::remove_all(health_notify_state_path());
        // Both ticks use the same service object, so the repeated warning shows that what was
        // notified is remembered in the file and not in memory.
        tick();
        EXPECT_EQ(shown().size(), 2u) << "nothing was recorded, so the warning comes again";
    });
}

TEST_F(HealthMonitorTest, TheLoopTicksHourlyAndLogsEachNotificationAtDebugLevel) {
    run([&] {
        // The line expected below is at debug level, so the capture asks for that level for this
        // one target.
        korvane::testing::LogCapture log("korvane_daemon::health_monitor=debug");
        test::ManualTaskClock clock(kStart);
        clock.set_sleep_budget(3);
        health_monitor_loop(service_, clock);

        EXPECT_EQ(shown(), std::vector<std::string>{kWarning});
        EXPECT_EQ(clock.sleeps(), (std::vector<Timestamp>{kStart, kStart + 1h, kStart + 2h}));
        // Three ticks give one line, because only the first one notifies. The log writes the state
        // as Warning while the state file holds warning, and the file is read with case taken into
        // account.
        EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG korvane_daemon::health_monitor: health notification "
                                                        "sent profile_id=3 health=Warning days=3"});
    });
}

// The log-retention monitor's prunes at start are seen here too.
TEST(HealthMonitorDaemonTest, TheDaemonsFirstTicksComeAtStart) {
    TempDir dir;
    const int status = korvane::testing::run_in_child([&] {
        korvane::testing::enter_sandbox_home(dir.path());
        {
            // The inner block closes this store before the daemon opens the same database.
            Store store = Store::open().value();
            const int64_t id = store.insert_profile(sample("Docs")).value().id;
            succeed_at(store, id, now() - 100 * kDay);
            // The daemon runs on the real clock. An age of 3 days and one hour reads as 3 days,
            // and the time the daemon takes to start does not change that count.
            succeed_at(store, id, now() - 3 * kDay - 1h);
        }
        korvane::testing::PrivateBus bus;
        korvane::testing::NotificationServer server(bus.address());
        ASSERT_TRUE(server.ready());
        korvane::testing::DaemonOnBus daemon(bus, {{"LANGUAGE", "en"}});
        ASSERT_TRUE(server.wait_for(1));
        EXPECT_EQ(texts(server.seen()), std::vector<std::string>{kWarning});
        // The state is saved after the notification has gone out, so the file may not exist yet
        // when the server has seen the message. Hence the polling.
        EXPECT_TRUE(korvane::testing::eventually([] {
            return std::filesystem::exists(health_notify_state_path()) &&
                   read_file(health_notify_state_path()) == "{\n  \"by_profile\": {\n    \"1\": \"warning\"\n  }\n}";
        }));
        // Of the two runs only the one from 100 days ago is past the 90 days kept, so one is
        // pruned and the recent one is still listed at the end.
        const std::string pruned = "INFO korvane_daemon::service: pruned old activity log entries runs=1 "
                                   "system_events=0 retain_days=90";
        ASSERT_TRUE(daemon.process().wait_for_output(pruned));
        const std::string out = daemon.process().output();
        // The first and the last match are at the same place only if the line occurs once.
        EXPECT_EQ(out.find(pruned), out.rfind(pruned)) << "the second prune finds nothing: " << out;
        EXPECT_EQ(Store::open().value().list_runs(1, 10).value().size(), 1u);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::daemon
