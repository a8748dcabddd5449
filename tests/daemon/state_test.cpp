// The shared state's operations and the read-only methods, on a DaemonService in the test's
// own process: statuses with the busy set, the client registry, progress texts and another
// process's backup lock; the activity log and run lists; the refusal of a second start and
// the cancel of a backup not yet at its client.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/paths.h"
#include "core/running_backups.h"
#include "core/support/log.h"
#include "core/support/process.h"
#include "daemon/state.h"
#include "daemon/status_methods.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/sample_profile.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using testing::run_in_child;
using testing::TempDir;

NewProfile sample(const std::string& name) { return testing::sample_profile(name); }

// Unwraps a text result. An error is recorded with its message and becomes an empty string, so the
// test goes on to its next check; a result that holds something other than a string makes std::get
// throw.
std::string text_of(const CallResult& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? std::get<std::string>(*result) : std::string();
}

// A run that ended `ago` before now with `status`.
int64_t finished_run(Store& store, int64_t profile_id, std::chrono::nanoseconds ago, RunStatus status) {
    // The real time is read before the clock is fixed. Start and finish then both fall on that one
    // moment, and the clock is released when the function returns.
    ScopedFixedClock clock(system_now() - ago);
    const int64_t id = store.start_run(profile_id, RunStatus::running).value().id;
    EXPECT_TRUE(store.finish_run(id, status, std::nullopt, 10, std::nullopt));
    return id;
}

// Holds a profile's backup lock from another process, as a command-line backup does.
std::unique_ptr<testing::WatchedProcess> lock_from_outside(int64_t profile_id) {
    // The directory has to exist before flock can create the lock file in it.
    std::filesystem::create_directories(profile_dir(profile_id));
    ProcessOptions options;
    options.argv = {"/usr/bin/flock", "--exclusive", (profile_dir(profile_id) / "backup.lock").string(), "-c",
                    "echo locked; exec sleep 60"};
    // The lock is certain only after "locked" has been read, because flock runs the command once
    // it has acquired it. Callers keep the pointer while they need the lock.
    auto holder = std::make_unique<testing::WatchedProcess>(options);
    EXPECT_TRUE(holder->wait_for_output("locked"));
    return holder;
}

class StateTest : public ::testing::Test {
protected:
    // Gives the body a service and a second store on the same database: the test seeds and
    // inspects through the store while the service works through its own. Both live only for the
    // length of the call, in a child process.
    void with_service(const std::function<void(DaemonService&, Store&)>& body) {
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            auto store = Store::open();
            // A failed ASSERT leaves just this lambda, so the body is skipped and never gets a
            // store that did not open.
            ASSERT_TRUE(store) << store.error().display();
            auto own = Store::open();
            ASSERT_TRUE(own);
            DaemonService service(std::move(*own));
            body(service, *store);
        });
        EXPECT_EQ(status, 0);
    }
    TempDir dir_;
};

// The whole text is compared, so it also shows what is left out: without a success there is no
// days_since_last_success, and without a progress text no progress_message.
TEST_F(StateTest, AProfileThatNeverRanHasThisExactStatus) {
    with_service([](DaemonService& service, Store& store) {
        EXPECT_EQ(text_of(list_statuses_method(service)), "[]");
        const int64_t id = store.insert_profile(sample("Docs")).value().id;
        EXPECT_EQ(text_of(list_statuses_method(service)),
                  R"([{"profile_id":)" + std::to_string(id) +
                      R"(,"profile_name":"Docs","enabled":true,"health":"unknown","last_run":null,)"
                      R"("backup_in_progress":false}])");
    });
}

// Days are cut off, not rounded: 47 hours are one day and 23 hours, hence 1, while 49 hours give 2
// and 120 hours exactly 5.
TEST_F(StateTest, HealthCountsWholeDaysSinceTheLastSuccess) {
    struct Case {
        std::chrono::hours ago;
        const char* health;
        int days;
    };
    // The cases share the fixture's directory and so one database. Each adds a profile under its
    // own name, such as P47, and deletes it at the end, which leaves a single entry in the list
    // the next case reads.
    for (const Case& c : {Case{47h, "ok", 1}, Case{49h, "warning", 2}, Case{120h, "critical", 5}}) {
        with_service([&](DaemonService& service, Store& store) {
            const int64_t id = store.insert_profile(sample("P" + std::to_string(c.ago.count()))).value().id;
            finished_run(store, id, c.ago, RunStatus::success);
            // A later failure is the last run, but health counts from the success.
            const int64_t failed = finished_run(store, id, 1h, RunStatus::failed);
            const std::string json = text_of(list_statuses_method(service));
            EXPECT_NE(json.find(std::string(R"("health":")") + c.health + "\""), std::string::npos) << json;
            // The closing brace ends the number, so an expected 1 does not match 10.
            EXPECT_NE(json.find(R"("days_since_last_success":)" + std::to_string(c.days) + "}"), std::string::npos)
                << json;
            EXPECT_NE(json.find(R"("last_run":{"id":)" + std::to_string(failed)), std::string::npos) << json;
            EXPECT_TRUE(store.delete_profile(id));
        });
    }
}

// Three sources count as a backup in progress: the busy set, the registry of running clients and a
// lock held by another process. One profile stands for each, and a fourth has nothing but a
// progress text.
TEST_F(StateTest, InProgressFromAnyOfTheDaemonsRecordsOrAnotherProcess) {
    with_service([](DaemonService& service, Store& store) {
        const int64_t busy = store.insert_profile(sample("a-busy")).value().id;
        const int64_t registered = store.insert_profile(sample("b-registered")).value().id;
        const int64_t outside = store.insert_profile(sample("c-outside")).value().id;
        const int64_t idle = store.insert_profile(sample("d-idle")).value().id;

        service.busy_profiles.with([&](std::set<int64_t>& set) { set.insert(busy); });
        ProcessOptions sleeper;
        sleeper.argv = {"/bin/sleep", "60"};
        // Shared between the registry and the test, which still needs the process after the cancel
        // to wait for its end.
        std::shared_ptr<Child> client = spawn_process(sleeper).value();
        register_running_backup(registered, client);
        auto holder = lock_from_outside(outside);
        // A progress text is shown even without a backup.
        service.set_progress(idle, "Uploading x");

        const std::string json = text_of(list_statuses_method(service));
        for (int64_t id : {busy, registered, outside}) {
            EXPECT_NE(json.find(R"("profile_id":)" + std::to_string(id) + R"(,"profile_name")"), std::string::npos);
        }
        // The brace right after true shows that this entry carries no progress_message.
        EXPECT_NE(json.find(R"("profile_name":"a-busy","enabled":true,"health":"unknown","last_run":null,)"
                            R"("backup_in_progress":true})"),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find(R"("b-registered","enabled":true,"health":"unknown","last_run":null,)"
                            R"("backup_in_progress":true})"),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find(R"("c-outside","enabled":true,"health":"unknown","last_run":null,)"
                            R"("backup_in_progress":true})"),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find(R"("d-idle","enabled":true,"health":"unknown","last_run":null,)"
                            R"("backup_in_progress":false,"progress_message":"Uploading x"})"),
                  std::string::npos)
            << json;

        // The refusal of a second start names the running row, or 0 without one.
        const int64_t running = store.start_run(outside, RunStatus::running).value().id;
        // A value means refusal, and an empty result means that the profile is free to start.
        const auto refused = ensure_not_running(service, outside);
        // An ASSERT, because the lines below dereference the result.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->run_id, running);
        EXPECT_TRUE(refused->skipped && refused->already_running && !refused->started && !refused->retryable);
        EXPECT_EQ(refused->message, "A backup for this profile is already running. Use Stop to cancel it first.");
        // This gives the busy profile a run that has ended, so there is still no running row to
        // name and the refusal reports 0.
        finished_run(store, busy, 1h, RunStatus::success);
        EXPECT_EQ(ensure_not_running(service, busy)->run_id, 0);
        EXPECT_TRUE(ensure_not_running(service, registered));
        // A progress text alone does not block a start.
        EXPECT_FALSE(ensure_not_running(service, idle));

        // A busy profile whose client has not started yet: shown as cancelling, not stopped.
        EXPECT_FALSE(cancel_profile_backup(service, busy));
        EXPECT_EQ(service.progress_of(busy), "Cancelling backup…");
        EXPECT_FALSE(cancel_profile_backup(service, idle));
        EXPECT_EQ(service.progress_of(idle), "Uploading x");
        EXPECT_TRUE(cancel_profile_backup(service, registered));
        // The sleep would have exited with 0 after its 60 seconds; -1 shows that the cancel ended
        // it early.
        EXPECT_EQ(client->wait().exit_code, -1);
        // Takes the entry out of the process-wide registry once the client has ended.
        take_running_backup(registered);
    });
}

TEST_F(StateTest, ActivityAndRunLists) {
    with_service([](DaemonService& service, Store& store) {
        const int64_t id = store.insert_profile(sample("Docs")).value().id;
        // The runs end 10, 9, 8 and 7 hours ago, so they are stored oldest first.
        for (int i = 0; i < 4; ++i) finished_run(store, id, std::chrono::hours(10 - i), RunStatus::success);
        // Listing the activity turns this result file into a system event, which makes five
        // entries together with the four runs.
        testing::write_file(data_dir() / "pbs-client-install-result.json", R"({"status":"success"})");

        EXPECT_EQ(text_of(list_recent_activity_method(service, 0)), "[]");
        const std::string five = text_of(list_recent_activity_method(service, 5));
        EXPECT_EQ(std::count(five.begin(), five.end(), '{') - std::count(five.begin(), five.end(), '}'), 0);
        EXPECT_NE(five.find(R"("is_system":true,"system_kind":"pbs_client_install"})"), std::string::npos) << five;
        const std::string again = text_of(list_recent_activity_method(service, 100));
        // The first and the last occurrence are at the same place, so a second listing has not
        // added the event again.
        EXPECT_EQ(again.find("pbs_client_install"), again.rfind("pbs_client_install")) << "picked up once";
        EXPECT_EQ(store.recent_activity(100).value().size(), 5u);
        EXPECT_EQ(store.recent_activity(5).value().size(), 5u);

        // An unknown profile gives an empty list, not an error.
        EXPECT_EQ(text_of(list_runs_for_profile_method(service, 999, 10)), "[]");
        EXPECT_EQ(text_of(list_runs_for_profile_method(service, id, 0)), "[]");
        // The method returns the store's own list as compact JSON, in the same order.
        EXPECT_EQ(text_of(list_runs_for_profile_method(service, id, 10)),
                  json::to_compact(store.list_runs(id, 10).value()));
    });
}

TEST_F(StateTest, ASystemEventThatCannotBeWrittenIsLoggedOnly) {
    with_service([](DaemonService& service, Store&) {
        std::FILE* captured = std::tmpfile();
        log::install(log::Filter::parse("korvane=info"), captured, false);
        // Dropping the table makes the insert that follows fail, while the rest of the database
        // stays usable.
        service.with_db([](Store& store) { return store.connection().execute("DROP TABLE system_events"); }).value();
        // Nothing is returned to check, so the log line is the only trace of the failure.
        record_system_event(service, "snapshot_mount", "Docs", RunStatus::success, std::nullopt);
        log::uninstall();
        std::rewind(captured);
        char buffer[1024] = {};
        // fread runs before the string is built, as both are arguments of its constructor, and its
        // count gives the length. At most 1023 bytes are read.
        const std::string line(buffer, std::fread(buffer, 1, sizeof buffer - 1, captured));
        std::fclose(captured);
        EXPECT_NE(line.find("ERROR korvane_daemon::service: failed to record activity log system event"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("kind=snapshot_mount display_name=Docs"), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    });
}

// The deadline is counted from the time passed in, so no fixed clock is needed: 12:00 gives 12:30.
TEST(RetryDeadline, IsHalfAnHourLater) {
    EXPECT_EQ(format_json_time(retry_deadline(parse_rfc3339("2026-12-21T12:00:00Z").value())),
              "2026-12-21T12:30:00Z");
}

}  // namespace
}  // namespace korvane::daemon
