/*
 * Tests the backup, cancel, preflight and hook commands by calling them directly and comparing
 * exit status, standard output and standard error with the expected texts. in_sandbox does the
 * setup: in a child process it enters a temporary home, points the environment at a test client,
 * fills a store and hands that store and the id of Docs to the test's body. The commands receive
 * no store and open their own in the same home, so the body can check through its handle what they
 * wrote.
 */
#include "cli/backup_ops.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "cli/output.h"
#include "core/backup_job.h"
#include "core/backup_lock.h"
#include "core/paths.h"
#include "core/running_backups.h"
#include "core/profile.h"
#include "tests/helpers/cli_output.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane::cli {
namespace {

using korvane::testing::capture;
using korvane::testing::Printed;
using korvane::testing::read_file;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// The other options keep their defaults, so a case varies in its output form alone.
Cli cli_with(bool json) {
    Cli cli{};
    cli.json = json;
    return cli;
}

class BackupOpsTest : public ::testing::Test {
protected:
    // Usable only once in_sandbox has set dir_, which is null before that.
    fs::path root() const { return dir_->path(); }

    // A fresh private home with the stand-in client and a store holding two other profiles
    // and "Docs", which therefore has id 3.
    void in_sandbox(const std::function<void(Store&, int64_t docs)>& body,
                    const std::function<void(NewProfile&)>& adjust = {}) {
        // A new directory for each call, so several sandboxes in one test share no files.
        dir_ = std::make_unique<TempDir>();
        // The environment is changed in the child only: a variable that one case sets, such as the
        // one that makes the client fail, is gone in the next.
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(root());
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", (root() / "datastore").c_str(), 1);
            // The network probe is aimed at this machine, because the host in the repository
            // string need not exist.
            setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
            setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
            write_file(root() / "src/Documents/a.txt", "alpha");
            auto store = Store::open();
            ASSERT_TRUE(store) << store.error().display();
            // These two take ids 1 and 2, so a command that picked the first profile instead of
            // the named one would print a wrong id.
            for (const char* other : {"Laptop", "Server"}) {
                NewProfile p = profile();
                p.name = other;
                ASSERT_TRUE(store->insert_profile(p));
            }
            NewProfile docs = profile();
            // Called before the insert, so that what a test changes, such as its hook steps, is
            // stored with the profile.
            if (adjust) adjust(docs);
            auto inserted = store->insert_profile(docs);
            ASSERT_TRUE(inserted) << inserted.error().display();
            // The expected texts of the tests spell out id 3.
            ASSERT_EQ(inserted->id, 3);
            body(*store, inserted->id);
        });
        EXPECT_EQ(status, 0);
    }

    NewProfile profile() const {
        NewProfile p;
        p.name = "Docs";
        p.enabled = true;
        p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
        // Holds the child's process id, so that test processes running at the same time use
        // different backup ids.
        p.backup_id = "docs-" + std::to_string(getpid());
        p.paths = {(root() / "src/Documents").string()};
        p.schedule.type = ScheduleType::daily;
        return p;
    }

    std::unique_ptr<TempDir> dir_;
};

// What a command must leave behind, compared in full: a missing final newline or a message on the
// wrong stream fails the test.
struct Expected {
    int status;
    std::string out;
    std::string err;
};

// One command, in text or JSON form, and what it must print.
struct CommandCase {
    const char* name;
    bool json;
    std::function<int(const Cli&)> command;
    Expected expected;
};

// The text in `what` names the case when a comparison fails, since many cases share these three
// lines.
void expect_printed(const Printed& printed, const Expected& expected, const std::string& what) {
    EXPECT_EQ(printed.status, expected.status) << what;
    EXPECT_EQ(printed.out, expected.out) << what;
    EXPECT_EQ(printed.err, expected.err) << what;
}

// A profile can be given by name, whatever its letter case, or by id: "docs" and "3" both reach
// Docs. With nothing running, cancelling one profile fails with status 1, while cancelling all
// succeeds with 0 stopped.
TEST_F(BackupOpsTest, DryRunCancelAndCancelAllOfAnIdleProfile) {
    // The two flags are dry run and cancel, in that order.
    const auto dry_run = [](const Cli& cli) { return run_backup_command(cli, "docs", true, false); };
    const auto cancel = [](const Cli& cli) { return run_backup_command(cli, "3", false, true); };
    const CommandCase cases[] = {
        {"dry run", false, dry_run, {0, "would run backup for profile Docs (id 3)\n", ""}},
        {"dry run json", true, dry_run,
         {0,
          R"j({"already_running":false,"dry_run":true,"message":"would run backup for profile Docs (id 3)","profile_id":3})j"
          "\n",
          ""}},
        {"cancel", false, cancel, {1, "", "No running backup for profile Docs.\n"}},
        {"cancel json", true, cancel,
         {1, R"({"success":false,"cancelled":false,"profile_id":3,"message":"No running backup for profile Docs."})" "\n",
          ""}},
        {"cancel-all", false, run_cancel_all, {0, "No running backups to cancel.\n", ""}},
        {"cancel-all json", true, run_cancel_all, {0, R"({"success":true,"stopped":0})" "\n", ""}},
    };
    in_sandbox([&](Store& store, int64_t docs) {
        for (const CommandCase& c : cases) {
            const Cli cli = cli_with(c.json);
            expect_printed(capture([&] { return c.command(cli); }), c.expected, c.name);
        }
        // Nothing of this starts a run.
        EXPECT_FALSE(store.latest_run(docs).value());
    });
}

// The text form puts the error on standard error and leaves standard output empty; the JSON form
// does the reverse. The status is 2 in both.
TEST_F(BackupOpsTest, AnUnknownProfileIsOneErrorWithStatusTwo) {
    // The backup command appears three times, as a plain start, a dry run and a cancel, because
    // each must reject the name.
    const std::function<int(const Cli&)> commands[] = {
        [](const Cli& cli) { return run_preflight_command(cli, "Nope"); },
        [](const Cli& cli) { return run_backup_command(cli, "Nope", false, false); },
        [](const Cli& cli) { return run_backup_command(cli, "Nope", true, false); },
        [](const Cli& cli) { return run_backup_command(cli, "Nope", false, true); },
        [](const Cli& cli) { return run_pre_backup_command(cli, "Nope"); },
        [](const Cli& cli) { return run_post_backup_command(cli, "Nope"); },
    };
    in_sandbox([&](Store&, int64_t) {
        for (size_t i = 0; i < std::size(commands); ++i) {
            // The index tells which command failed: "text 3" is the cancel form, "text 0" the
            // preflight.
            expect_printed(capture([&] { return commands[i](cli_with(false)); }),
                           {2, "", "pbs command failed: profile not found: Nope\n"}, "text " + std::to_string(i));
            expect_printed(capture([&] { return commands[i](cli_with(true)); }),
                           {2, R"({"success":false,"message":"pbs command failed: profile not found: Nope"})" "\n", ""},
                           "json " + std::to_string(i));
        }
    });
}

// Another process (the daemon, a second invocation) holds the profile's backup lock.
TEST_F(BackupOpsTest, ABackupRunningElsewhereIsRefusedAndCannotBeCancelledFromHere) {
    // The lock is held until the body ends while this process has no client registered, so the
    // commands meet a backup that they can see but not stop. Cancelling therefore ends with status
    // 2, not with the 1 of an idle profile.
    in_sandbox([&](Store& store, int64_t docs) {
        auto lock = BackupLock::try_acquire(docs);
        // Two questions in one: the outer result tells whether the lock could be tested, the inner
        // value whether it was free.
        ASSERT_TRUE(lock && lock->has_value());

        expect_printed(capture([] { return run_backup_command(cli_with(false), "Docs", false, false); }),
                       {1, "", "backup already running for profile Docs (id 3)\n"}, "backup");
        EXPECT_FALSE(store.latest_run(docs).value()) << "a refused start writes no run row";

        // A dry run only answers a question, so the same conflict gives status 0 and goes to
        // standard output.
        expect_printed(capture([] { return run_backup_command(cli_with(false), "Docs", true, false); }),
                       {0, "would not start backup for profile Docs (id 3): already running\n", ""}, "dry run");
        expect_printed(
            capture([] { return run_backup_command(cli_with(true), "Docs", true, false); }),
            {0,
             R"({"already_running":true,"dry_run":true,"message":"would not start backup for profile Docs (id 3): already running","profile_id":3})"
             "\n",
             ""},
            "dry run json");

        // Both forms fail alike: the JSON form must not claim a success the text form denies.
        expect_printed(capture([] { return run_backup_command(cli_with(false), "Docs", false, true); }),
                       {2, "", "Could not cancel backup.\n"}, "cancel");
        expect_printed(capture([] { return run_backup_command(cli_with(true), "Docs", false, true); }),
                       {2, R"({"success":false,"cancelled":false,"profile_id":3,"name":"Docs"})" "\n", ""},
                       "cancel json");
    });
}

// Runs a job on a second thread, so that its client is registered in this process, and then
// cancels it from the test's thread. Each case has a sandbox of its own, because a cancelled run
// leaves nothing for the next command to stop.
TEST_F(BackupOpsTest, ABackupOfThisProcessIsCancelledByBackupCancelAndByCancelAll) {
    const auto cancel = [](const Cli& cli) { return run_backup_command(cli, "Docs", false, true); };
    const CommandCase cases[] = {
        {"cancel", false, cancel, {0, "Cancelled backup for profile Docs.\n", ""}},
        {"cancel json", true, cancel, {0, R"({"success":true,"cancelled":true,"profile_id":3,"name":"Docs"})" "\n", ""}},
        {"cancel-all", false, run_cancel_all, {0, "Cancelled 1 running backup(s).\n", ""}},
        {"cancel-all json", true, run_cancel_all, {0, R"({"success":true,"stopped":1})" "\n", ""}},
    };
    for (const CommandCase& c : cases) {
        in_sandbox([&](Store& store, int64_t docs) {
            // Makes the test client hang, so that the backup is still running when the command
            // comes.
            setenv("KORVANE_STANDIN_HANG", "1", 1);
            // The async policy forces a separate thread; a deferred job would start only at get(),
            // after the cancel.
            auto running = std::async(std::launch::async, [docs] {
                auto own = Store::open();  // a store is used by one thread at a time
                return run_backup_job(own.value(), docs, false);
            });
            // The job registers its client at a moment this thread cannot know, so the registry is
            // polled every 20 ms for at most 60 seconds. A cancel sent earlier would find nothing
            // running.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!is_backup_running(docs) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(is_backup_running(docs));
            const Cli cli = cli_with(c.json);
            expect_printed(capture([&] { return c.command(cli); }), c.expected, c.name);
            // Waits for the job to end, so that the run row read below is in its final state.
            auto outcome = running.get();
            // A cancelled backup is an outcome with its own status, not an error of the job.
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->status, RunStatus::cancelled) << c.name;
            EXPECT_EQ(store.latest_run(docs).value()->status, RunStatus::cancelled);
        });
    }
}

// Covers three ends of a run, a success, a failed client and a failed preflight, each in text and
// JSON form. Every command starts a new run, so run ids are read back from the store.
TEST_F(BackupOpsTest, ABackupRunPrintsItsOutcomeAndEndsWithItsStatus) {
    in_sandbox([&](Store& store, int64_t docs) {
        Printed done = capture([] { return run_backup_command(cli_with(false), "Docs", false, false); });
        expect_printed(done, {0, "", ""}, "a success prints nothing");
        auto run = store.latest_run(docs).value();
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status, RunStatus::success);

        Printed json = capture([] { return run_backup_command(cli_with(true), "Docs", false, false); });
        // The first value() unwraps the store read, the second the row, which must exist after the
        // run.
        auto latest = store.latest_run(docs).value().value();
        ASSERT_TRUE(latest.snapshot_id);
        EXPECT_EQ(json.status, 0);
        // Size and snapshot id are not known beforehand, so the expected text is built from the
        // row just written. That also proves that the output and the store agree.
        EXPECT_EQ(json.out, R"({"already_running":false,"bytes_uploaded":)" + std::to_string(latest.bytes_uploaded) +
                                R"(,"message":null,"run_id":)" + std::to_string(latest.id) + R"(,"snapshot_id":")" +
                                *latest.snapshot_id + R"(","status":"success","success":true})" "\n");
        // Without this, an output and a row that both said 0 would pass the comparison above.
        EXPECT_GT(latest.bytes_uploaded, 0u);
    });

    // The variable and its value bring about the failure; the rest is what both output forms must
    // show for it.
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        Expected text;
        const char* json_tail;  // the result map after its run_id
    };
    const std::string skipped = "proxmox-backup-client installed: proxmox-backup-client not found";
    const Case cases[] = {
        {"failed client", "KORVANE_STANDIN_FAIL", "permission denied", {1, "", "permission denied\n"},
         R"(,"snapshot_id":null,"status":"failed","success":false})"},
        // A failed preflight is a skipped run: not an error, but its reason is shown.
        {"failed preflight", "KORVANE_PBS_CLIENT", "/nonexistent/client", {0, "", skipped + "\n"},
         R"(,"snapshot_id":null,"status":"skipped","success":false})"},
    };
    for (const Case& c : cases) {
        in_sandbox([&](Store& store, int64_t docs) {
            setenv(c.variable, c.value, 1);
            // PATH leads nowhere as well, so that an installed client cannot be found in place of
            // the missing one.
            if (std::string(c.variable) == "KORVANE_PBS_CLIENT") setenv("PATH", "/nonexistent", 1);
            expect_printed(capture([] { return run_backup_command(cli_with(false), "Docs", false, false); }), c.text,
                           c.name);
            Printed json = capture([] { return run_backup_command(cli_with(true), "Docs", false, false); });
            const auto run = store.latest_run(docs).value().value();
            // The JSON message is the text form's error without its newline: "permission denied\n"
            // becomes "permission denied".
            const std::string message = c.text.err.substr(0, c.text.err.size() - 1);
            EXPECT_EQ(json.status, c.text.status) << c.name;
            EXPECT_EQ(json.out, R"({"already_running":false,"bytes_uploaded":0,"message":")" + message +
                                    R"(","run_id":)" + std::to_string(run.id) + c.json_tail + "\n")
                << c.name;
            EXPECT_EQ(json.err, "") << c.name;
        });
    }
}

TEST_F(BackupOpsTest, PreflightPrintsOneLinePerCheckAndTheSummaryOnFailure) {
    in_sandbox([&](Store&, int64_t) {
        Printed passed = capture([] { return run_preflight_command(cli_with(false), "Docs"); });
        EXPECT_EQ(passed.status, 0);
        EXPECT_EQ(passed.err, "");
        // Searched for inside the output, so the test does not depend on the other checks or their
        // order.
        EXPECT_NE(passed.out.find("[ok] Read permission on backup path\n"), std::string::npos) << passed.out;
        EXPECT_EQ(passed.out.find("[failed]"), std::string::npos) << passed.out;

        // Taking the source folder away makes a check fail while the stored profile stays the
        // same.
        fs::remove_all(root() / "src/Documents");
        Printed failed = capture([] { return run_preflight_command(cli_with(false), "Docs"); });
        EXPECT_EQ(failed.status, 1);
        const std::string missing = "Backup path exists: path does not exist: " + (root() / "src/Documents").string();
        EXPECT_NE(failed.out.find("[failed] " + missing + "\n"), std::string::npos) << failed.out;
        // Standard error repeats the failed check without its "[failed]" mark, and the list of
        // checks stays on standard output.
        EXPECT_EQ(failed.err, missing + "\n");

        Printed json = capture([] { return run_preflight_command(cli_with(true), "Docs"); });
        EXPECT_EQ(json.status, 1);
        // rfind from position 0 can match only at the very start, so this compares the beginning
        // and leaves the checks themselves open.
        EXPECT_EQ(json.out.rfind(R"({"ok":false,"checks":[{"id":)", 0), 0u) << json.out;
        EXPECT_EQ(json.err, "");
    });
}

// Docs is stored without hook steps here. Having nothing to run is a success with a message, and
// the JSON form still carries an empty list of steps.
TEST_F(BackupOpsTest, HookCommandsWithoutStepsSayWhy) {
    in_sandbox([&](Store&, int64_t) {
        expect_printed(capture([] { return run_pre_backup_command(cli_with(false), "Docs"); }),
                       {0, "pre-backup hooks disabled or not configured\n", ""}, "pre-backup");
        expect_printed(capture([] { return run_post_backup_command(cli_with(false), "Docs"); }),
                       {0, "post-backup hooks disabled or not configured\n", ""}, "post-backup");
        expect_printed(capture([] { return run_post_backup_command(cli_with(true), "Docs"); }),
                       {0, R"({"ok":true,"steps":[],"message":"post-backup hooks disabled or not configured"})" "\n", ""},
                       "post-backup json");
    });
}

// The pre-backup hooks hold a step that works, one that fails and one that must not be reached;
// the post-backup hooks hold a single step. The recording steps save the variables they were
// given, which the test reads back.
TEST_F(BackupOpsTest, HookCommandsRunTheStepsAndReportEach) {
    const auto configure = [this](NewProfile& p) {
        // The quote opened before the path is closed by the suffix added to it: "pre.txt'" makes
        // the file env-pre.txt.
        const std::string record = "env | grep ^KORVANE_ | sort > '" + (root() / "env-").string();
        p.pre_backup.enabled = true;
        // Ends the list at the first failing step, so the third one never creates its file.
        p.pre_backup.fail_on_error = true;
        // The second step has no name and is reported by its position, as "step 2"; its exit
        // status 3 makes it fail.
        p.pre_backup.steps = {HookStep{"record", record + "pre.txt'", {}}, HookStep{"", "echo broken >&2; exit 3", {}},
                              HookStep{"never", "touch '" + (root() / "never").string() + "'", {}}};
        // The post-backup steps run whatever `when` says, told of a successful run.
        p.post_backup.enabled = true;
        p.post_backup.when = PostBackupWhen::failure;
        p.post_backup.steps = {HookStep{"record", record + "post.txt'", {}}};
    };
    in_sandbox(
        [&](Store&, int64_t docs) {
            Printed pre = capture([] { return run_pre_backup_command(cli_with(false), "Docs"); });
            EXPECT_EQ(pre.status, 1);
            // Only the beginning is compared: indented detail follows the failed step, and its
            // wording is left open.
            EXPECT_EQ(pre.out.rfind("[ok] record\n[failed] step 2\n  ", 0), 0u) << pre.out;
            EXPECT_EQ(pre.out.find("never"), std::string::npos);
            // The output above shows that the third step was not reported, the absent file that it
            // did not run.
            EXPECT_FALSE(fs::exists(root() / "never"));
            EXPECT_NE(pre.err, "");
            // The newline right after the equals sign proves that the variable is set but empty:
            // no run stands behind a hook started by hand.
            EXPECT_NE(read_file(root() / "env-pre.txt").find("KORVANE_RUN_ID=\n"), std::string::npos);

            Printed post = capture([] { return run_post_backup_command(cli_with(true), "Docs"); });
            EXPECT_EQ(post.status, 0);
            EXPECT_EQ(post.out, R"({"ok":true,"steps":[{"name":"record","command":"env | grep ^KORVANE_ | sort > ')" +
                                    (root() / "env-post.txt").string() + R"('","ok":true}]})" "\n");
            const std::string env = read_file(root() / "env-post.txt");
            EXPECT_NE(env.find("KORVANE_RUN_STATUS=success\n"), std::string::npos) << env;
            EXPECT_NE(env.find("KORVANE_RUN_ID=\n"), std::string::npos) << env;
            EXPECT_NE(env.find("KORVANE_BYTES_UPLOADED=0\n"), std::string::npos) << env;
            // Unlike the run id, the snapshot variable is left out altogether, not set to an empty
            // value.
            EXPECT_EQ(env.find("KORVANE_SNAPSHOT_ID"), std::string::npos) << env;
            EXPECT_NE(env.find("KORVANE_STAGING_DIR=" + profile_staging_dir(docs).string() + "\n"), std::string::npos);
            // A step may use the staging directory at once, so it must exist and not only be
            // named.
            EXPECT_TRUE(fs::is_directory(profile_staging_dir(docs)));
        },
        configure);
}

}  // namespace
}  // namespace korvane::cli
