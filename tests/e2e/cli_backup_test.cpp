// The built korvane-cli backing up a real folder with the stand-in client, in a temporary home.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/profile.h"
#include "core/runs.h"
#include "core/support/fd.h"
#include "core/support/process.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::eventually;
using testing::id_of;
using testing::korvane_cli;
using testing::Ran;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::TestUser;
using testing::write_file;

// The program run with its output dropped: its exit status and the peak resident memory in
// KiB of it and the children it waited for. A small Python parent starts it, since a child
// forked from this test would carry the test's own high-water mark.
struct Measured {
    // Stays at -1 when the program could not be run or its numbers could not be read.
    int status = -1;
    long peak_kib = 0;
};

// Python prints the return code and the peak of its finished children, and sscanf takes the two
// apart: "0 24576" means status 0 and 24576 KiB, or 24 MiB. The peak is that of the largest single
// process, not a sum over the program and its client.
Measured korvane_cli_measured(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.argv = {"python3", "-c",
                    "import resource, subprocess, sys\n"
                    "ran = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                    "print(ran.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
                    testing::cli_program_path().string()};
    // What follows the script text becomes sys.argv[1:], so the program's path and arguments reach
    // subprocess.run unchanged, with no shell in between.
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.deadline = std::chrono::minutes(5);
    auto result = run_process(options);
    Measured measured;
    // Fewer than two numbers mean that the Python parent itself failed, and its error output then
    // tells why.
    if (!result || std::sscanf(result->stdout_text.c_str(), "%d %ld", &measured.status, &measured.peak_kib) != 2) {
        ADD_FAILURE() << "no measurement: " << (result ? result->stderr_text : result.error().message);
    }
    return measured;
}

// The backup id carries the process id. Each test body runs in a child of its own, so separate
// tests use separate ids, while profiles made within one test share theirs.
NewProfile docs_profile(const fs::path& source) {
    NewProfile p;
    p.name = "Docs";
    p.enabled = true;
    p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
    p.backup_id = "docs-" + std::to_string(getpid());
    p.paths = {source.string()};
    p.schedule.type = ScheduleType::daily;
    return p;
}

// Opens the store of whatever home the environment names at this moment. A failure is recorded and
// gives 0 instead of ending the body, since an expectation does not return from the function.
int64_t insert_profile(const NewProfile& profile) {
    auto store = Store::open();
    EXPECT_TRUE(store) << store.error().display();
    if (!store) return 0;
    auto inserted = store->insert_profile(profile);
    EXPECT_TRUE(inserted) << inserted.error().display();
    return inserted ? inserted->id : 0;
}

// Runs each body in a child process, so the home and the environment variables set for it vanish
// with the child and cannot reach the next test.
class CliBackupTest : public ::testing::Test {
protected:
    // The program and this test share a private home, the stand-in client and its datastore.
    void in_home(const std::function<void()>& body) {
        ASSERT_TRUE(fs::exists(testing::cli_program_path())) << testing::cli_program_path();
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", (dir_ / "datastore").c_str(), 1);
            setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
            setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
            setenv("LANGUAGE", "en", 1);
            write_file(dir_ / "home/Documents/report.txt", "quarterly");
            write_file(dir_ / "home/Documents/notes/todo.txt", "call back");
            body();
        });
        EXPECT_EQ(status, 0);
    }

    fs::path documents() const { return dir_ / "home/Documents"; }

    // Each test gets a fixture of its own and with it a fresh directory.
    TempDir dir_;
};

// Follows one backup to the places where it has to show up: the stored run, the snapshot on disk,
// and the output of history and status.
TEST_F(CliBackupTest, ABackupOfARealFolderIsRecordedWithItsBytesAndSnapshot) {
    in_home([&] {
        const NewProfile profile = docs_profile(documents());
        const int64_t id = insert_profile(profile);

        const Ran backup = korvane_cli({"backup", "Docs"});
        EXPECT_EQ(backup.status, 0) << backup.err;
        EXPECT_EQ(backup.out, "");
        EXPECT_EQ(backup.err, "");

        auto store = Store::open();
        ASSERT_TRUE(store);
        // There are two layers to open: whether the query worked, and whether the profile has a
        // run at all.
        const RunRecord run = store->latest_run(id).value().value();
        EXPECT_EQ(run.status, RunStatus::success);
        // Must stop the body when empty, because the id is dereferenced for the path below.
        ASSERT_TRUE(run.snapshot_id);
        EXPECT_GT(run.bytes_uploaded, 0u);
        const fs::path snapshot = dir_ / "datastore/root/host" / profile.backup_id / *run.snapshot_id;
        EXPECT_EQ(read_file(snapshot / "Documents.pxar/notes/todo.txt"), "call back");

        // The profile is called Docs; the lower-case argument shows that names are matched without
        // regard to case.
        const Ran history = korvane_cli({"history", "docs"});
        EXPECT_EQ(history.status, 0) << history.err;
        EXPECT_NE(history.out.find("success"), std::string::npos) << history.out;
        // The spaces on both sides keep the number from matching inside a longer one.
        EXPECT_NE(history.out.find("  " + std::to_string(run.bytes_uploaded) + " "), std::string::npos) << history.out;

        const Ran json = korvane_cli({"--json", "history", "Docs"});
        EXPECT_EQ(json.status, 0);
        // Matched as one stretch of text, which makes the order of the fields and the lack of
        // spaces part of the check.
        EXPECT_NE(json.out.find(R"("status":"success","bytes_uploaded":)" + std::to_string(run.bytes_uploaded) +
                                R"(,"snapshot_id":")" + *run.snapshot_id + "\"}"),
                  std::string::npos)
            << json.out;

        const Ran status = korvane_cli({"--json", "status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_NE(status.out.find(R"("profile_name":"Docs","enabled":true,"health":"ok")"), std::string::npos)
            << status.out;
    });
}

TEST_F(CliBackupTest, FailuresEndWithTheirStatusAndMessage) {
    in_home([&] {
        insert_profile(docs_profile(documents()));

        const Ran unknown = korvane_cli({"backup", "Nope"});
        // Status 2 is for a request that could not be started, such as one for an unknown profile;
        // a backup that was attempted and failed gives 1.
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(unknown.err, "pbs command failed: profile not found: Nope\n");

        // Reaches the client through korvane-cli and makes it fail with this text, which has to
        // come out as the program's own message.
        setenv("KORVANE_STANDIN_FAIL", "datastore is full", 1);
        const Ran failed = korvane_cli({"backup", "Docs"});
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, "datastore is full\n");
        // With --json the reason moves to standard output, as part of the report.
        const Ran json = korvane_cli({"--json", "backup", "Docs"});
        EXPECT_EQ(json.status, 1);
        EXPECT_NE(json.out.find(R"("message":"datastore is full")"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find(R"("status":"failed","success":false})"), std::string::npos) << json.out;
        // Cleared so that the next failure can come from the lock alone.
        unsetenv("KORVANE_STANDIN_FAIL");

        // A server that holds the group for someone else: the client's reason, never silence.
        setenv("KORVANE_STANDIN_LOCKED", "1", 1);
        const Ran locked = korvane_cli({"backup", "Docs"});
        EXPECT_EQ(locked.status, 1);
        EXPECT_NE(locked.err.find("unable to acquire backup group lock"), std::string::npos) << locked.err;
    });
}

// A client that writes millions of lines costs no more memory than a quiet one: its output is
// read as it comes and only what the run needs of it is kept.
TEST_F(CliBackupTest, AFloodOfClientOutputSucceedsWithinASmallMemoryBound) {
    in_home([&] {
        const int64_t id = insert_profile(docs_profile(documents()));
        // The quiet run sets the measure, as a fixed bound would depend on the build and the
        // machine. With a quiet peak of 20000 KiB, the flood has to stay below 20000 + 32768 =
        // 52768 KiB.
        const Measured quiet = korvane_cli_measured({"backup", "Docs"});
        EXPECT_EQ(quiet.status, 0);
        setenv("KORVANE_STANDIN_FLOOD", "3000000", 1);
        const Measured flood = korvane_cli_measured({"backup", "Docs"});
        EXPECT_EQ(flood.status, 0);
        auto store = Store::open();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->latest_run(id).value()->status, RunStatus::success);
        // Keeping the whole stream would take well over 100 MiB.
        EXPECT_LT(flood.peak_kib, quiet.peak_kib + 32 * 1024) << "quiet run: " << quiet.peak_kib << " KiB";
    });
}

// Whether someone holds the stand-in server's lock on the profile's backup group, as a client
// does for as long as it runs.
bool group_locked(const fs::path& datastore, const std::string& backup_id) {
    const fs::path lock = datastore / "root" / "host" / backup_id / ".lock";
    UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    // No lock file yet means that no client has reached the group, which counts as unlocked.
    if (!fd) return false;
    // LOCK_NB turns this into a probe. A free lock is taken for a moment and falls again when fd
    // closes on return.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
    // Just this error proves another holder; a different failure counts as unlocked. The
    // comparison happens before fd closes, so closing cannot overwrite errno.
    return errno == EWOULDBLOCK;
}

// A backup started with the client hanging inside its run, once the client holds the group.
std::unique_ptr<Child> hanging_backup(const fs::path& datastore, const std::string& backup_id) {
    ProcessOptions options;
    options.argv = {testing::cli_program_path().string(), "backup", "Docs"};
    // Given to this one process instead of being set with setenv, so that commands run by the test
    // afterwards meet a client that does not hang.
    options.env = {{"KORVANE_STANDIN_HANG", "1"}};
    options.keep_output = true;
    auto child = spawn_process(options);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return nullptr;
    // A signal sent before this point could arrive before the client has started, and the tests
    // would then not show what happens to a client in the middle of its run.
    EXPECT_TRUE(eventually([&] { return group_locked(datastore, backup_id); })) << "the client never started";
    // The caller owns the running child and has to end it and wait for it.
    return std::move(*child);
}

// The three commands that tell whether a backup runs must agree.
void expect_no_backup_in_progress() {
    // One match is enough because the homes used here have a single profile. With several, an idle
    // profile could match and hide a busy one.
    EXPECT_NE(korvane_cli({"list", "--json"}).out.find(R"("backup_in_progress":false)"), std::string::npos);
    EXPECT_EQ(korvane_cli({"running", "--json"}).out, "[]\n");
    EXPECT_NE(korvane_cli({"status", "--json"}).out.find(R"("backup_in_progress":false)"), std::string::npos);
}

TEST_F(CliBackupTest, AnEndingSignalCancelsTheRunStopsTheClientAndEndsWithItsStatus) {
    in_home([&] {
        const NewProfile profile = docs_profile(documents());
        const int64_t id = insert_profile(profile);
        // The three passes share one home, so a pass can start only if the one before released the
        // group.
        for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
            auto backup = hanging_backup(dir_ / "datastore", profile.backup_id);
            ASSERT_TRUE(backup);
            ::kill(backup->pid(), signo);
            const ProcessResult ended = backup->wait();
            // The shell's convention for a death by signal: 130 for SIGINT (2), 143 for SIGTERM
            // (15), 129 for SIGHUP (1).
            EXPECT_EQ(ended.exit_code, 128 + signo) << ended.stderr_text;
            EXPECT_NE(ended.stderr_text.find("Backup cancelled"), std::string::npos) << ended.stderr_text;
            // A client may end a little later than the program that started it, hence the polling.
            // Its lock falls when the client's descriptors close.
            EXPECT_TRUE(eventually([&] { return !group_locked(dir_ / "datastore", profile.backup_id); }))
                << "the client outlived the cancel";

            auto store = Store::open();
            const RunRecord run = store->latest_run(id).value().value();
            EXPECT_EQ(run.status, RunStatus::cancelled) << signo;
            EXPECT_EQ(run.error_message, std::optional<std::string>("Backup cancelled"));
            EXPECT_TRUE(run.finished_at);
            expect_no_backup_in_progress();
        }
    });
}

TEST_F(CliBackupTest, AKilledCommandLeavesNoClientAndTheNextBackupClosesItsRun) {
    in_home([&] {
        const NewProfile profile = docs_profile(documents());
        const int64_t id = insert_profile(profile);
        auto backup = hanging_backup(dir_ / "datastore", profile.backup_id);
        ASSERT_TRUE(backup);
        ::kill(backup->pid(), SIGKILL);
        // SIGKILL cannot be handled, so the program has no chance to stop its client or close its
        // run, and it ends with a signal instead of an exit status.
        EXPECT_EQ(backup->wait().signal, SIGKILL);
        EXPECT_TRUE(eventually([&] { return !group_locked(dir_ / "datastore", profile.backup_id); }))
            << "the client outlived korvane-cli";

        auto store = Store::open();
        // The id is kept because latest_run will return the next backup's run further down.
        const int64_t left_open = store->latest_run(id).value().value().id;
        EXPECT_EQ(store->latest_run(id).value()->status, RunStatus::running) << "nobody could close it";
        // The store still says running at this point, so the commands cannot go by the recorded
        // status alone.
        expect_no_backup_in_progress();

        const Ran next = korvane_cli({"backup", "Docs"});
        EXPECT_EQ(next.status, 0) << next.err;
        // Fetched by id: the stale run is closed as failed, next to the new run that succeeded.
        const RunRecord closed = store->get_run(left_open).value();
        EXPECT_EQ(closed.status, RunStatus::failed);
        EXPECT_EQ(closed.error_message, std::optional<std::string>("Interrupted (application restarted)"));
        EXPECT_TRUE(closed.finished_at);
        EXPECT_EQ(store->latest_run(id).value()->status, RunStatus::success);
        expect_no_backup_in_progress();
    });
}

// Each command asks the secret store at most once per profile it works on, and not at all when
// it needs no repository.
TEST_F(CliBackupTest, CommandsLookTokensUpOncePerProfileAtMost) {
    in_home([&] {
        // Three profiles make needless lookups visible: a command that asked for each of them
        // would count 3 where 0 or 1 is allowed.
        for (const char* name : {"Docs", "Music", "Photos"}) {
            NewProfile profile = docs_profile(documents());
            profile.name = name;
            insert_profile(profile);
        }
        const fs::path log = dir_ / "secret-tool.log";
        setenv("KORVANE_TEST_SECRET_TOOL_LOG", log.c_str(), 1);

        struct Case {
            std::vector<std::string> args;
            int most;
        };
        // The numbers are upper limits, not exact counts, so a command that finds another way to
        // its token still passes.
        const std::vector<Case> cases = {
            {{"list"}, 0},        {{"list", "--json"}, 0},   {{"status"}, 0},  {{"status", "--json"}, 0},
            {{"running"}, 0},     {{"history", "Music"}, 0}, {{"log"}, 0},     {{"preflight", "Music"}, 1},
            {{"backup", "Music"}, 1},
        };
        for (const Case& c : cases) {
            // Removed before each command so that the counts do not add up. If the file is still
            // missing afterwards, there was no call at all.
            fs::remove(log);
            const Ran ran = korvane_cli(c.args);
            // A command refused with status 2 may not have got as far as a lookup, and its low
            // count would prove nothing. Other failures are let through.
            EXPECT_NE(ran.status, 2) << c.args[0] << ": " << ran.err;
            int lookups = 0;
            std::istringstream calls(fs::exists(log) ? read_file(log) : std::string());
            // rfind at position 0 tests for a prefix, and its result adds 0 or 1, so other calls
            // to the tool are not counted.
            for (std::string line; std::getline(calls, line);) lookups += line.rfind("lookup ", 0) == 0;
            EXPECT_LE(lookups, c.most) << c.args[0];
        }
    });
}

TEST_F(CliBackupTest, RootActingForAUserRunsTheHooksAsThatUserAndLeavesTheirFilesToThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // The process id keeps test runs apart, and the remainder limits it to five digits: 1234567
    // gives kvtest34567.
    TestUser user("kvtest" + std::to_string(getpid() % 100000));
    ASSERT_TRUE(user.created()) << user.error();
    // The text keeps the line feed that id prints. The files written by the hooks end the same
    // way, which is why the owner check at the end adds one before comparing.
    const std::string uid = id_of("-u", user.name());
    ASSERT_FALSE(uid.empty());

    in_home([&] {
        const fs::path home = fs::path("/home") / user.name();
        ASSERT_TRUE(fs::is_directory(home));
        write_file(home / "Pictures/cat.txt", "meow");
        const uid_t owner = static_cast<uid_t>(std::stoul(uid));
        const gid_t group = static_cast<gid_t>(std::stoul(id_of("-g", user.name())));
        // Files written by this test belong to root; left so, they would be reported by the
        // ownership check below.
        ASSERT_EQ(::chown((home / "Pictures").c_str(), owner, group), 0);
        ASSERT_EQ(::chown((home / "Pictures/cat.txt").c_str(), owner, group), 0);
        // As the program will see it after --user: the user's home, the default directories.
        setenv("HOME", home.c_str(), 1);
        // These would take precedence over HOME and lead the store back into the sandbox home.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        NewProfile profile = docs_profile(home / "Pictures");
        profile.pre_backup.enabled = true;
        // Written into the staging directory, which the backup then takes along.
        profile.pre_backup.steps = {HookStep{"who", "id -u > \"$KORVANE_STAGING_DIR/pre-uid\"", {}}};
        profile.post_backup.enabled = true;
        // $HOME is expanded when the hook runs, so the file tells both who ran it and whose home
        // it was given.
        profile.post_backup.steps = {HookStep{"who", "id -u > \"$HOME/post-uid\"", {}}};
        // Goes into the store under the HOME set above, so it has to come before HOME is set back.
        const int64_t id = insert_profile(profile);
        // The program starts from the root's own home, as it would from a timer.
        setenv("HOME", (dir_ / "home").c_str(), 1);

        const Ran backup = korvane_cli({"--user", user.name(), "backup", "Docs"});
        EXPECT_EQ(backup.status, 0) << backup.err;
        // HOME names the root's home again, so the user's store has to be opened by its path.
        auto store = Store::open_at(home / ".local/share/korvane/korvane.db");
        ASSERT_TRUE(store);
        const RunRecord run = store->latest_run(id).value().value();
        ASSERT_TRUE(run.snapshot_id) << run.error_message.value_or("");
        EXPECT_EQ(read_file(dir_ / "datastore/root/host" / profile.backup_id / *run.snapshot_id / "staging.pxar/pre-uid"),
                  uid);
        EXPECT_EQ(read_file(home / "post-uid"), uid);

        // Runs the hooks on their own, without a backup, and reports the outcome of the step by
        // its name.
        const Ran hooks = korvane_cli({"--user", user.name(), "post-backup", "Docs"});
        EXPECT_EQ(hooks.status, 0) << hooks.err;
        EXPECT_EQ(hooks.out, "[ok] who\n");

        // Everything in the user's home is theirs: the store, the profile's directory, the
        // files their hooks wrote.
        std::set<std::string> foreign;
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            // lstat looks at a link itself and not at its target, which may lie outside the home
            // and belong to someone else. An entry that is gone by now is skipped.
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0 && std::to_string(st.st_uid) + "\n" != uid) {
                foreign.insert(entry.path().string());
            }
        }
        for (const std::string& path : foreign) ADD_FAILURE() << "not the user's: " << path;
        // A home without a store would pass the ownership check too, so this makes sure that there
        // was one to look at.
        EXPECT_TRUE(fs::exists(home / ".local/share/korvane/korvane.db"));
    });
}

}  // namespace
}  // namespace korvane
