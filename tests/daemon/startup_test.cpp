// Start-up: the closing of runs left unfinished, and the built program's start on a private
// bus, with every way it can fail to start.
#include <gio/gio.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/paths.h"
#include "core/support/log.h"
#include "daemon/startup.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BusClient;
using testing::daemon_options;
using testing::DaemonOnBus;
using testing::PrivateBus;
using testing::run_in_child;
using testing::TempDir;
using testing::WatchedProcess;

// The name is the only thing that differs between two profiles made here; the id exists only once
// insert_profile has returned the stored row.
NewProfile sample(const std::string& name) {
    NewProfile p;
    p.name = name;
    p.enabled = true;
    p.repository = R"({"user":"u@pbs","host":"pbs.lan","token":"","datastore":"d"})";
    p.backup_id = "pc";
    p.schedule.type = ScheduleType::daily;
    return p;
}

// Holds the profile's backup lock in a separate process, so code under test meets a lock it does
// not own itself. The caller keeps the returned pointer for as long as the lock is needed; the
// sleep ends it after 60 seconds at the latest.
std::unique_ptr<WatchedProcess> lock_from_outside(int64_t profile_id) {
    // flock creates a missing lock file but not its directory.
    std::filesystem::create_directories(profile_dir(profile_id));
    ProcessOptions options;
    // flock starts the command only once it has the lock, so "locked" cannot be printed too early.
    // The exec puts sleep in the shell's place instead of leaving both running.
    options.argv = {"/usr/bin/flock", "--exclusive", (profile_dir(profile_id) / "backup.lock").string(), "-c",
                    "echo locked; exec sleep 60"};
    auto holder = std::make_unique<WatchedProcess>(options);
    // Without this wait the caller could go on before the lock is taken. An ASSERT is not possible
    // in a function that returns a value, so a failure is recorded and the holder is returned all
    // the same.
    EXPECT_TRUE(holder->wait_for_output("locked"));
    return holder;
}

// Reads the whole stream and leaves it open; closing it stays with the caller. The rewind is
// needed because writing left the position at the end, and a stream must be repositioned between
// writing and reading.
std::string captured_text(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    // Each block is appended with its length, since fread puts no terminating zero after it.
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

class StartupTest : public ::testing::Test {
protected:
    // Runs the body in a child process, so changes to the environment, the log sink and the clock
    // do not reach the next test. The parent sees only the exit status.
    void in_home(const std::function<void()>& body) {
        const int status = run_in_child([&] {
            // Has to come before the body, which opens the store and asks for profile directories
            // by the home in force.
            testing::enter_sandbox_home(dir_.path());
            body();
        });
        EXPECT_EQ(status, 0);
    }
    TempDir dir_;
};

// One profile for each situation: a running row, a pending row, a stale running row behind a newer
// success, a running row whose lock is held, and no run at all. Only the first two may change.
TEST_F(StartupTest, OnlyARunNobodyWorksOnIsClosed) {
    in_home([] {
        auto store = Store::open().value();
        const int64_t crashed = store.insert_profile(sample("a-crashed")).value().id;
        const int64_t pending = store.insert_profile(sample("b-pending")).value().id;
        const int64_t done = store.insert_profile(sample("c-done")).value().id;
        const int64_t live = store.insert_profile(sample("d-live")).value().id;
        store.insert_profile(sample("e-never")).value();

        const int64_t crashed_run = store.start_run(crashed, RunStatus::running).value().id;
        const int64_t pending_run = store.start_run(pending, RunStatus::pending).value().id;
        // The full records are kept here and for the next two runs, so the checks below notice a
        // change in any compared field, not just in the status.
        const RunRecord old_running = store.start_run(done, RunStatus::running).value();
        const int64_t success = store.start_run(done, RunStatus::running).value().id;
        const RunRecord succeeded = store.finish_run(success, RunStatus::success, std::nullopt, 5, "snap").value();
        const RunRecord live_run = store.start_run(live, RunStatus::running).value();
        // Taken before the reconcile and held to the end of the body: the lock is what sets this
        // running row apart from the crashed one.
        auto holder = lock_from_outside(live);

        std::FILE* log_file = std::tmpfile();
        log::install(log::Filter::parse("korvane=info"), log_file, false);
        // Fixed only after the rows are seeded, and still in force at the checks, so finished_at
        // can be compared with now() exactly.
        ScopedFixedClock clock(parse_rfc3339("2026-12-21T10:00:00Z").value());
        // The service gets a store of its own on the same database; the results are read back
        // through the test's store.
        daemon::DaemonService service(Store::open().value());
        daemon::reconcile_interrupted_runs(service);
        // The log must let go of the file before it is read and closed.
        log::uninstall();
        const std::string logged = captured_text(log_file);
        std::fclose(log_file);

        for (int64_t run_id : {crashed_run, pending_run}) {
            const RunRecord closed = store.get_run(run_id).value();
            EXPECT_EQ(closed.status, RunStatus::failed);
            EXPECT_EQ(closed.error_message, "Interrupted (application restarted)");
            EXPECT_EQ(closed.finished_at, now());
            EXPECT_EQ(closed.bytes_uploaded, 0u);
            EXPECT_EQ(closed.snapshot_id, std::nullopt);
        }
        EXPECT_EQ(store.get_run(old_running.id).value(), old_running);
        EXPECT_EQ(store.get_run(success).value(), succeeded);
        EXPECT_EQ(store.get_run(live_run.id).value(), live_run);

        // One line for each closed run, so the three other profiles have logged nothing.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
        EXPECT_NE(logged.find("INFO korvane_daemon::service: reconciled interrupted backup run profile_id=" +
                              std::to_string(crashed) + " run_id=" + std::to_string(crashed_run)),
                  std::string::npos)
            << logged;
    });
}

// The program's own start, without a bus or a database to reach.
struct Started {
    // Empty when the process had not ended by the time the wait gave up.
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Collects the output after the wait, so that a process that has ended is judged by all it wrote.
Started start_and_wait(ProcessOptions options) {
    WatchedProcess daemon(std::move(options));
    Started started;
    started.status = daemon.wait_exit();
    started.out = daemon.output();
    started.err = daemon.errors();
    return started;
}

TEST_F(StartupTest, ItAnnouncesItselfOnTheBus) {
    in_home([] {
        PrivateBus bus;
        DaemonOnBus daemon(bus);
        // Read without a wait, so the line must have been printed by the time DaemonOnBus is
        // constructed.
        const std::string out = daemon.process().output();
        EXPECT_NE(out.find(" INFO korvane_daemon: Korvane daemon running name=qz.brumewick.korvane.daemon "
                           "path=/qz/brumewick/korvane/daemon\n"),
                  std::string::npos)
            << out;
        // The name has an owner, and it is this very process.
        EXPECT_EQ(daemon.client().owner_pid("qz.brumewick.korvane.daemon"), daemon.process().pid());
    });
}

TEST_F(StartupTest, ADatabaseThatCannotBeOpenedEndsTheStart) {
    in_home([] {
        // A regular file stands where the data directory should be, so nothing can be created
        // below it.
        const std::filesystem::path blocker = std::filesystem::path(getenv("HOME")) / "blocker";
        testing::write_file(blocker, "not a directory");
        const Started started = start_and_wait(daemon_options(std::nullopt, {{"XDG_DATA_HOME", blocker.string()}}));
        EXPECT_EQ(started.status, 1);
        // rfind with position 0 matches at the start only, which makes this a test of the prefix.
        EXPECT_EQ(started.err.rfind("Error: failed to open database\n\nCaused by:\n    ", 0), 0u) << started.err;
        // Four line ends: the error, the blank line, "Caused by:" and a single cause.
        EXPECT_EQ(std::count(started.err.begin(), started.err.end(), '\n'), 4) << started.err;
        EXPECT_EQ(started.out, "");
    });
}

TEST_F(StartupTest, WithoutABusTheStartEndsAfterTheReconcile) {
    in_home([] {
        auto store = Store::open().value();
        const int64_t id = store.insert_profile(sample("a")).value().id;
        const int64_t run = store.start_run(id, RunStatus::running).value().id;
        const std::filesystem::path runtime = std::filesystem::path(getenv("HOME")) / "runtime";
        std::filesystem::create_directories(runtime);

        // No address and no socket in the runtime directory.
        const Started started = start_and_wait(daemon_options(std::nullopt, {{"XDG_RUNTIME_DIR", runtime.string()}}));
        EXPECT_EQ(started.status, 1);
        EXPECT_EQ(started.err.rfind("Error: failed to start D-Bus service\n\nCaused by:\n    ", 0), 0u) << started.err;
        EXPECT_EQ(std::count(started.err.begin(), started.err.end(), '\n'), 4) << started.err;
        // The start failed, yet the row is closed: the reconcile comes before the connection to
        // the bus.
        EXPECT_EQ(store.get_run(run).value().status, RunStatus::failed);

        // An address that is none: the library's text alone.
        const Started garbled = start_and_wait(daemon_options("no-address-here"));
        EXPECT_EQ(garbled.status, 1);
        EXPECT_EQ(garbled.err.rfind("Error: ", 0), 0u) << garbled.err;
        EXPECT_EQ(garbled.err.find("failed to start"), std::string::npos) << garbled.err;
        // A single line, so no "Caused by:" part follows.
        EXPECT_EQ(std::count(garbled.err.begin(), garbled.err.end(), '\n'), 1) << garbled.err;
    });
}

TEST_F(StartupTest, TheNameGoesToTheNewestInstanceUnlessItsOwnerHoldsOn) {
    in_home([] {
        PrivateBus bus;
        {
            // An owner that allows no replacement keeps the name.
            BusClient squatter(bus.address());
            // The call takes over the floating parameters, so only the reply has to be released.
            // No error pointer is passed; a null reply is the sole sign of failure.
            GVariant* reply = g_dbus_connection_call_sync(
                squatter.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "qz.brumewick.korvane.daemon", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            ASSERT_NE(reply, nullptr);
            g_variant_unref(reply);
            const Started refused = start_and_wait(daemon_options(bus.address()));
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err.rfind("Error: failed to start D-Bus service\n\nCaused by:\n    ", 0), 0u)
                << refused.err;
        }

        // The squatter's scope has ended, so the name is free for the first instance.
        DaemonOnBus first(bus);
        DaemonOnBus second(bus);
        EXPECT_EQ(second.client().owner_pid("qz.brumewick.korvane.daemon"), second.process().pid());
        // An empty result after 300 ms means the process is still alive, although it has lost the
        // name.
        EXPECT_EQ(first.process().wait_exit(300ms), std::nullopt) << "the first instance keeps running";
        EXPECT_EQ(second.client().call_text("ListProfiles"), "[]");
    });
}

}  // namespace
}  // namespace korvane
