#include "core/backup_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "core/backup_lock.h"
#include "core/paths.h"
#include "core/backup_client.h"
#include "core/pbs_repository.h"
#include "core/preflight.h"
#include "core/running_backups.h"
#include "core/support/process.h"
#include "tests/helpers/local_port.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// Part of the repository strings, and also the text that the first test searches for in the
// client's log to prove that it stays off the command line.
constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";

// Every relative file below `root`, directories marked with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
    // A set, because the directory iterator promises no order and the callers compare with a
    // literal set.
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Relative names keep the temporary path out of the expected values: a folder sub holding
        // c.txt gives "sub/" and "sub/c.txt", so an unexpected empty folder shows up too.
        std::string rel = fs::relative(entry.path(), root).string();
        entries.insert(entry.is_directory() ? rel + "/" : rel);
    }
    return entries;
}

// The temporary folder belongs to the parent process and lives for one whole test. A test that
// calls in_sandbox in a loop may therefore find what earlier rounds left there, which is why
// bodies take ids from insert_profile and do not assume 1.
class BackupJobTest : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path(); }
    fs::path datastore() const { return dir_ / "datastore"; }

    // A private home with the stand-in client, a source tree of two folders and a store.
    void in_sandbox(const std::function<void(Store&)>& body) {
        // Environment variables and the detail:: timeouts hold for a whole process, so each body
        // gets its own child and cannot disturb the next one.
        int status = run_in_child([&] {
            // The home has to be in place before Store::open below, or the store would be looked
            // for in the home of whoever runs the tests.
            testing::enter_sandbox_home(root());
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", datastore().c_str(), 1);
            setenv("KORVANE_STANDIN_LOG", (root() / "client.log").c_str(), 1);
            // Loopback values, so that the result does not hang on the network of the machine
            // running the tests.
            setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
            setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
            write_file(root() / "src/Documents/a.txt", "alpha");
            // Matches the "*.tmp" exclude of profile(), so it must be absent from the snapshot.
            write_file(root() / "src/Documents/b.tmp", "scratch");
            write_file(root() / "src/Documents/sub/c.txt", "gamma");
            // The blank in the folder name tests both the archive name and the passing of the path
            // as one argument.
            write_file(root() / "src/My Files/d.txt", "delta");
            auto store = Store::open();
            ASSERT_TRUE(store) << store.error().display();
            body(*store);
        });
        // Failed expectations in the child are not recorded in the parent's test result; the exit
        // status is what carries them over.
        EXPECT_EQ(status, 0);
    }

    // A profile that passes the preflight checks and backs up both folders. Call it inside the
    // in_sandbox body, because the backup id is built from the pid of the calling process.
    NewProfile profile() const {
        NewProfile p;
        p.name = "Laptop";
        p.enabled = true;
        p.repository = std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1";
        p.namespace_ = "site/a";
        // The pid keeps the id apart from that of another test process running at the same time,
        // and lets the time-out test find its own client by command line.
        p.backup_id = "laptop-" + std::to_string(getpid());
        p.paths = {(root() / "src/Documents").string(), (root() / "src/My Files").string()};
        p.excludes = {"*.tmp"};
        p.schedule.type = ScheduleType::daily;
        return p;
    }

    TempDir dir_;
};

TEST_F(BackupJobTest, BacksUpExactlyTheProfilesFilesWithHooksAndStaging) {
    in_sandbox([&](Store& store) {
        NewProfile p = profile();
        p.pre_backup.enabled = true;
        // The step writes into the staging folder, so the list of variables it saw travels in the
        // snapshot and can be read back from there.
        p.pre_backup.steps = {HookStep{"dump", "env | grep ^KORVANE_ | sort > \"$KORVANE_STAGING_DIR/env.txt\"", {}}};
        p.post_backup.enabled = true;
        // This one writes outside the staging folder: the snapshot is already complete when it
        // runs, and the staging folder is expected to be empty at the end.
        p.post_backup.steps = {
            HookStep{"report", "env | grep ^KORVANE_ | sort > '" + (root() / "post-env.txt").string() + "'", {}}};
        const int64_t id = store.insert_profile(p).value().id;

        auto outcome = run_backup_job(store, id, false);
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(outcome->status, RunStatus::success) << outcome->message.value_or("");
        EXPECT_FALSE(outcome->already_running);
        ASSERT_TRUE(outcome->snapshot_id);
        EXPECT_GT(outcome->bytes_uploaded, 0u);

        // The snapshot holds the two folders without the excluded file, and the staging folder.
        const fs::path snapshot = datastore() / "site/a/host" / p.backup_id / *outcome->snapshot_id;
        // The path is built from namespace, "host", backup id and snapshot id, so this also proves
        // that the namespace and the returned id were used.
        ASSERT_TRUE(fs::is_directory(snapshot)) << snapshot;
        EXPECT_EQ(tree(snapshot / "Documents.pxar"), (std::set<std::string>{"a.txt", "sub/", "sub/c.txt"}));
        // "My Files" is not used as an archive name; the folder goes by its position in the
        // profile's paths, counted from 0, hence path1. "Documents" keeps its own name.
        EXPECT_EQ(tree(snapshot / "path1.pxar"), (std::set<std::string>{"d.txt"}));
        EXPECT_EQ(tree(snapshot / "staging.pxar"), (std::set<std::string>{"env.txt"}));
        EXPECT_EQ(read_file(snapshot / "Documents.pxar/sub/c.txt"), "gamma");

        const std::string pre_env = read_file(snapshot / "staging.pxar/env.txt");
        EXPECT_NE(pre_env.find("KORVANE_PROFILE_ID=" + std::to_string(id)), std::string::npos) << pre_env;
        EXPECT_NE(pre_env.find("KORVANE_RUN_ID=" + std::to_string(outcome->run_id)), std::string::npos);
        const std::string post_env = read_file(root() / "post-env.txt");
        // Status and snapshot id exist only once the client is done, so they are looked for in the
        // environment of the post-backup step.
        EXPECT_NE(post_env.find("KORVANE_RUN_STATUS=success"), std::string::npos) << post_env;
        EXPECT_NE(post_env.find("KORVANE_SNAPSHOT_ID=" + *outcome->snapshot_id), std::string::npos);
        // The folder itself has to survive the run, as is_empty throws for a path that does not
        // exist.
        EXPECT_TRUE(fs::is_empty(profile_staging_dir(id)));

        // The row in the store must tell the same story as the returned outcome.
        auto run = store.get_run(outcome->run_id).value();
        EXPECT_EQ(run.status, RunStatus::success);
        EXPECT_EQ(run.bytes_uploaded, outcome->bytes_uploaded);
        EXPECT_EQ(run.snapshot_id, outcome->snapshot_id);
        EXPECT_TRUE(run.finished_at);

        // The client's command line, and no secret on it.
        const std::string log = read_file(root() / "client.log");
        EXPECT_EQ(log.find(kSecret), std::string::npos);
        // The log puts each argument in quotes. Searching with both quotes matches a whole
        // argument, so the path with the blank below is shown to arrive in one piece.
        EXPECT_NE(log.find("\"--ns=site/a\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"--exclude=*.tmp\""), std::string::npos);
        EXPECT_NE(log.find("\"path1.pxar:" + (root() / "src/My Files").string() + "\""), std::string::npos);
    });
}

TEST_F(BackupJobTest, ClientFailuresBecomeTheRunsStatusAndMessage) {
    // One environment variable that makes the run go wrong, with the status and message expected
    // from it.
    struct Case {
        const char* variable;
        const char* value;
        RunStatus status;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"KORVANE_STANDIN_FAIL", "permission denied", RunStatus::failed, "permission denied"},
        // The summary has no words for a group that another client holds: the client's own line.
        {"KORVANE_STANDIN_LOCKED", "1", RunStatus::failed, "unable to acquire backup group lock"},
        // The preflight checks notice a missing client before any run starts.
        {"KORVANE_PBS_CLIENT", "/nonexistent/client", RunStatus::skipped,
         "proxmox-backup-client installed: proxmox-backup-client not found"},
    };
    for (const auto& c : cases) {
        in_sandbox([&](Store& store) {
            setenv(c.variable, c.value, 1);
            // A client installed on the machine could otherwise be found through PATH, and nothing
            // would be missing.
            if (std::string(c.variable) == "KORVANE_PBS_CLIENT") setenv("PATH", "/nonexistent", 1);
            const int64_t id = store.insert_profile(profile()).value().id;
            auto outcome = run_backup_job(store, id, false);
            ASSERT_TRUE(outcome) << outcome.error().display();
            EXPECT_EQ(outcome->status, c.status) << c.variable;
            EXPECT_EQ(outcome->message, c.message) << c.variable;
            // The message is stored with the run as well, for the skipped run just as for the
            // failed ones.
            EXPECT_EQ(store.get_run(outcome->run_id).value().error_message, c.message);
        });
    }
}

TEST_F(BackupJobTest, AClientPastItsTimeOutFailsTheRun) {
    in_sandbox([&](Store& store) {
        setenv("KORVANE_STANDIN_HANG", "1", 1);
        detail::set_backup_client_timeout(std::chrono::milliseconds(1500));
        // Kept in a variable because the clean-up below needs its backup id.
        NewProfile p = profile();
        const int64_t id = store.insert_profile(p).value().id;
        auto outcome = run_backup_job(store, id, false);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, RunStatus::failed);
        EXPECT_EQ(outcome->message, std::optional<std::string>("pbs command failed: backup timed out"));
        // The client is left to run on; the test does not leave it behind.
        ProcessOptions pkill;
        // With -f the pattern is compared with full command lines, and the pid inside the backup
        // id keeps other clients out of reach. The leading dashes are left off, since pkill would
        // read them as an option of its own.
        pkill.argv = {"pkill", "-f", "backup-id=" + p.backup_id};
        (void)run_process(pkill);
    });
}

TEST_F(BackupJobTest, ACancelEndsAsCancelledAndFurtherStartsAreRefusedMeanwhile) {
    in_sandbox([&](Store& store) {
        setenv("KORVANE_STANDIN_HANG", "1", 1);
        const int64_t id = store.insert_profile(profile()).value().id;
        // The hung client blocks run_backup_job, so the run needs a thread of its own.
        // std::launch::async matters: a deferred task would not start before get(), and the loop
        // below would wait in vain.
        auto first = std::async(std::launch::async, [id] {
            auto own = Store::open();  // a store is used by one thread at a time
            return run_backup_job(own.value(), id, false);
        });
        // Puts an end to the polling if the run never starts; the assertion after the loop then
        // reports it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!is_backup_running(id) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(is_backup_running(id));
        EXPECT_TRUE(is_backup_in_progress(store, id).value());

        // Twice, because a first refusal that wrongly released the running backup's hold would let
        // the second start through.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto refused = run_backup_job(store, id, false);
            ASSERT_TRUE(refused);
            EXPECT_TRUE(refused->already_running);
            // A refused start is an outcome with status skipped, not an error; already_running
            // tells it from a run that the preflight checks skipped.
            EXPECT_EQ(refused->status, RunStatus::skipped);
            EXPECT_EQ(refused->message, std::optional<std::string>(std::string(kAlreadyRunningMessage)));
        }
        // Another process sees the backup too, through the lock.
        EXPECT_EQ(run_in_child([&] {
                      auto other = Store::open();
                      ASSERT_TRUE(other);
                      EXPECT_TRUE(is_backup_in_progress(*other, id).value());
                  }),
                  0);

        // Must come before first.get(), which would otherwise wait on the hung client.
        EXPECT_TRUE(cancel_running_backup(id));
        auto outcome = first.get();
        ASSERT_TRUE(outcome) << outcome.error().display();
        EXPECT_EQ(outcome->status, RunStatus::cancelled);
        EXPECT_EQ(outcome->message, std::optional<std::string>("Backup cancelled"));
        EXPECT_FALSE(is_backup_in_progress(store, id).value());
        // The refused starts left rows of their own, newer than the cancelled run. The latest run
        // is thus a skipped one, and the cancelled run has to be fetched by its id.
        EXPECT_EQ(store.latest_run(id).value()->status, RunStatus::skipped);
        EXPECT_TRUE(store.get_run(outcome->run_id).value().finished_at);
    });
}

// A stop request reaches the run wherever it waits, and the run ends as cancelled at once: the
// pauses and steps below would each last a minute.
TEST_F(BackupJobTest, AStopEndsTheRunAtOnceAsCancelledWhereverItWaits) {
    using namespace std::chrono_literals;
    // Setup changes the profile or the environment so that the run gets stuck in one particular
    // stage; scheduled is handed on to run_backup_job.
    struct Case {
        const char* name;
        std::function<void(NewProfile&)> setup;
        bool scheduled = false;
    };
    const HookStep long_step{"wait", "sleep 60", {}};
    // One case per stage that can wait: preflight, pre-backup step, client and post-backup step. A
    // new stage that waits needs an entry here.
    const Case cases[] = {
        {"preflight wait between server attempts",
         [](NewProfile& p) { p.conditions.require_server_reachable = true; }, true},
        {"pre-backup step",
         [&](NewProfile& p) {
             p.pre_backup.enabled = true;
             p.pre_backup.steps = {long_step};
         }},
        {"client", [](NewProfile&) { setenv("KORVANE_STANDIN_HANG", "1", 1); }},
        {"post-backup step, after a backup that succeeded",
         [&](NewProfile& p) {
             p.post_backup.enabled = true;
             p.post_backup.when = PostBackupWhen::always;
             p.post_backup.steps = {long_step};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_sandbox([&](Store& store) {
            // The first stage of the server check gets through, every attempt after it is refused.
            testing::LocalPort server(true);
            server.close_after_first_connection();
            // The 60 s is well above the 30 s allowed below, so a run that sat through it would be
            // noticed.
            detail::set_server_probe_timing(2s, 60s);
            NewProfile p = profile();
            p.repository = "backup@pbs@" + server.address() + "!korvane=" + kSecret + "@store1";
            // Runs after the repository is set and before the insert, since the job works from the
            // stored profile.
            c.setup(p);
            const int64_t id = store.insert_profile(p).value().id;

            std::stop_source stop;
            BackupJobOptions options;
            options.stop = stop.get_token();
            const auto started = std::chrono::steady_clock::now();
            // run_backup_job holds this thread until it ends, so the stop has to come from
            // another. The delay gives the run time to reach the stage where it waits.
            std::thread stopper([&] {
                std::this_thread::sleep_for(1500ms);
                stop.request_stop();
            });
            auto outcome = run_backup_job(store, id, c.scheduled, options);
            // Joined before the assertions: a failing ASSERT leaves the lambda at once, and
            // destroying a thread that is still joinable terminates the process.
            stopper.join();
            // The stop comes after 1.5 s and the waits last 60 s, so 30 s separates a run that was
            // interrupted from one that waited, with room for a slow machine.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
            ASSERT_TRUE(outcome) << outcome.error().display();
            // Holds for the post-backup case too, although the backup itself had succeeded by
            // then.
            EXPECT_EQ(outcome->status, RunStatus::cancelled) << outcome->message.value_or("");
            EXPECT_EQ(outcome->message, std::optional<std::string>("Backup cancelled"));
            const RunRecord run = store.get_run(outcome->run_id).value();
            EXPECT_EQ(run.status, RunStatus::cancelled);
            EXPECT_TRUE(run.finished_at);
            EXPECT_FALSE(is_backup_in_progress(store, id).value());
        });
    }
}

TEST_F(BackupJobTest, AFailedPreflightIsASkippedRunWithoutRetry) {
    in_sandbox([&](Store& store) {
        NewProfile p = profile();
        p.enabled = false;
        const int64_t id = store.insert_profile(p).value().id;
        auto outcome = run_backup_job(store, id, false);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->status, RunStatus::skipped);
        // Tells this skip from the refusal of a second start, which has the same status.
        EXPECT_FALSE(outcome->already_running);
        // The message is the name of the failed check, a colon and its detail, the same form as
        // for the missing client above.
        EXPECT_EQ(outcome->message, std::optional<std::string>("Profile enabled: profile is disabled"));
        // The quotes are part of the search, so an argument that merely contains the word, such as
        // one with the backup id, does not match.
        EXPECT_EQ(read_file(root() / "client.log").find("\"backup\""), std::string::npos);  // no client run
        // Counted in the table itself: a skipped run must not queue another attempt.
        auto retries = store.connection().query_row<int64_t>(
            "SELECT count(*) FROM pending_retries", {}, [](const sqlite::Row& row) { return row.get_i64(0); });
        EXPECT_EQ(retries.value(), 0);
    });
}

TEST_F(BackupJobTest, PostBackupHookFailuresFailTheRunWhenAskedTo) {
    in_sandbox([&](Store& store) {
        NewProfile p = profile();
        p.post_backup.enabled = true;
        p.post_backup.fail_on_error = true;
        // The step has to run after the failed backup further down as well as after the successful
        // one.
        p.post_backup.when = PostBackupWhen::always;
        p.post_backup.steps = {HookStep{"fails", "exit 1", {}}};
        const int64_t id = store.insert_profile(p).value().id;

        auto succeeded = run_backup_job(store, id, false);
        ASSERT_TRUE(succeeded);
        // The client succeeded here, so the failed status and the message both come from the step.
        EXPECT_EQ(succeeded->status, RunStatus::failed);
        EXPECT_EQ(succeeded->message, std::optional<std::string>("exit code 1"));

        setenv("KORVANE_STANDIN_FAIL", "permission denied", 1);
        auto failed = run_backup_job(store, id, false);
        ASSERT_TRUE(failed);
        // Now client and step both fail, and the client's message must not be replaced by the
        // "exit code 1" of the step.
        EXPECT_EQ(failed->message, std::optional<std::string>("permission denied"));
    });
}

TEST_F(BackupJobTest, ProfilesAreNamedByIdOrNameAndTheClientSettingsAreWritten) {
    in_sandbox([&](Store& store) {
        NewProfile named42 = profile();
        // A name that reads like an id. The new store holds just two profiles and neither has id
        // 42, so the text has to be resolved as a name.
        named42.name = "42";
        const int64_t a = store.insert_profile(named42).value().id;
        NewProfile laptop = profile();
        laptop.name = "laptop";
        laptop.namespace_.reset();
        const int64_t b = store.insert_profile(laptop).value().id;

        EXPECT_EQ(resolve_profile_id(store, std::to_string(b)).value(), b);
        EXPECT_EQ(resolve_profile_id(store, "42").value(), a);
        // Blanks around the name and upper or lower case make no difference: " Laptop " finds
        // "laptop".
        EXPECT_EQ(resolve_profile_id(store, " Laptop ").value(), b);
        EXPECT_EQ(resolve_profile_id(store, "nope").error().display(), "pbs command failed: profile not found: nope");

        auto profile_b = load_profile_with_token(store, b).value();
        ASSERT_TRUE(write_pbs_client_settings(profile_b));
        const auto credentials = parse_repository(profile_b.repository).value();
        // Compared character by character, so key order, the two-space indent and the missing
        // newline at the end all count.
        EXPECT_EQ(read_file(profile_dir(b) / "backup-client.json"),
                  "{\n  \"backup-id\": \"" + laptop.backup_id + "\",\n  \"repository\": \"" +
                      pbs_repository_string(credentials, auth_id(credentials).value()) + "\"\n}");

        EXPECT_TRUE(profiles_with_latest_run(store).value().empty());
        // A running row alone is not enough, as a process that died would leave one behind.
        auto run = store.start_run(b, RunStatus::running).value();
        EXPECT_TRUE(profiles_with_latest_run(store).value().empty()) << "nobody holds the lock";
        auto lock = BackupLock::try_acquire(b);
        // The outer value is false on an error, the inner one when somebody else holds the lock,
        // so both are checked.
        ASSERT_TRUE(lock && *lock);
        auto running = profiles_with_latest_run(store).value();
        // Row and lock together make the profile appear. The other profile has neither and stays
        // out of the list.
        ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].run_id, run.id);
        EXPECT_EQ(running[0].profile_name, "laptop");
    });
}

}  // namespace
}  // namespace korvane
