/*
 * Checks how child processes are started, fed, read, timed out, signalled and reaped. Most tests
 * wrap a small shell script in options, run it to its end and compare the result; those that need
 * a live handle spawn the child and call wait, signal or release themselves. What became of a
 * process is read from /proc, usually by polling, since a kill or a background reap takes effect a
 * little later. Tests that change signal handling or need a parent to be killed do so in a forked
 * process, to keep the test program itself unchanged.
 */
#include "core/support/process.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/helpers/reap_orphans.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using korvane::testing::eventually;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;


// Arguments appended after the script become $0, $1 and so on inside it, which the thread test
// below uses.
ProcessOptions shell(const std::string& script) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

// For runs that are expected to start. A spawn error is recorded as a failure and turned into a
// default result, so the caller can go on reading fields; tests that expect the error call
// run_process directly.
ProcessResult run_ok(const ProcessOptions& options) {
    auto result = run_process(options);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? *result : ProcessResult{};
}

// The steady clock keeps the limits below independent of changes to the system time.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Gone means no longer running: absent, or a zombie waiting for a parent that is not us.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the search starts from the end. The state letter comes two characters after it: in "42 (sh)
    // Z 1" the parenthesis is at index 6 and the state at 8.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(ProcessTest, FloodsOfBothStreamsAreCapturedWhole) {
    // stderr first: a reader that drained stdout to its end first would stall the child.
    auto options = shell("head -c 4194304 /dev/zero | tr '\\0' e >&2; head -c 4194304 /dev/zero | tr '\\0' o");
    options.deadline = 60s;  // a stall fails the test instead of hanging it
    auto result = run_ok(options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    // 4 << 20 is 4194304, the count given to head. That is far more than a pipe holds, so the
    // child can finish only if both streams are drained while it runs.
    EXPECT_EQ(result.stdout_text, std::string(4 << 20, 'o'));
    EXPECT_EQ(result.stderr_text, std::string(4 << 20, 'e'));
}

TEST(ProcessTest, ExitCodeAndSignalAreReported) {
    EXPECT_EQ(run_ok(shell("exit 3")).exit_code, 3);
    // $$ is the shell itself. A death by signal is reported as exit code -1 with the signal's
    // number beside it, so it cannot be taken for a normal exit.
    auto killed = run_ok(shell("kill -TERM $$; sleep 5"));
    EXPECT_EQ(killed.exit_code, -1);
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_FALSE(killed.success());
    EXPECT_FALSE(killed.timed_out);
}

TEST(ProcessTest, DeadlineKillsTheChild) {
    // exec: the shell becomes the sleeper, so the one process killed is all there is.
    auto options = shell("echo before; exec sleep 30");
    options.deadline = 200ms;
    auto start = Clock::now();
    auto result = run_ok(options);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.signal, SIGKILL);
    // Output that was written before the kill is kept.
    EXPECT_EQ(result.stdout_text, "before\n");
}

TEST(ProcessTest, AbandonedChildRunsOnAndIsReapedInTheBackground) {
    testing::TempDir dir;
    auto marker = dir / "done";
    // The script needs 0.5 s and the deadline is 100 ms, so a wait that returns within 0.4 s
    // cannot have waited for the script to finish.
    auto options = shell("sleep 0.5; touch '" + marker.string() + "'");
    options.deadline = 100ms;
    options.on_deadline = OnDeadline::Abandon;
    auto start = Clock::now();
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    pid_t pid = (*child)->pid();
    auto result = (*child)->wait();
    EXPECT_LT(seconds_since(start), 0.4);
    EXPECT_TRUE(result.timed_out);
    // How the child will end is not known yet, so there is neither an exit code nor a signal to
    // report.
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.signal, 0);
    child->reset();  // dropping the handle must not kill an abandoned child

    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    // A zombie still has its /proc entry, so only the disappearance of the entry proves the
    // reaping; process_gone would accept a zombie.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
        << "the abandoned child was not reaped";
    int status;
    // ECHILD says that this process has no such child left to collect.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A middle process starts `sleep` and is killed with SIGKILL, as kill -9 would end us: the
// child it waited for dies with it unless it was told to outlive its parent.
TEST(ProcessTest, AChildDiesWithAKilledParentUnlessToldOtherwise) {
    for (bool die_with_parent : {true, false}) {
        testing::TempDir dir;
        const auto pid_file = dir / "pid";
        const pid_t middle = fork();
        ASSERT_GE(middle, 0);
        if (middle == 0) {
            auto options = shell("sleep 30");
            options.die_with_parent = die_with_parent;
            auto child = spawn_process(options);
            // The fork copied the whole test program, so the middle process leaves through _exit,
            // which skips the destructors and exit handlers that belong to the original.
            if (!child) _exit(1);
            // The temporary stream is closed at the end of this statement, so the pid is in the
            // file before wait blocks.
            std::ofstream(pid_file) << (*child)->pid();
            (*child)->wait();
            _exit(0);
        }
        ASSERT_TRUE(eventually(
            [&] {
                std::error_code ignored;
                // On an error file_size returns the largest possible value, which is above zero,
                // so the error code has to be checked as well.
                return std::filesystem::file_size(pid_file, ignored) > 0 && ignored.value() == 0;
            },
            5000ms));
        pid_t child = 0;
        std::ifstream(pid_file) >> child;
        ASSERT_GT(child, 0);
        // SIGKILL cannot be caught, so the middle process gets no chance to end its child itself.
        // If the child dies, that was arranged when it was started.
        kill(middle, SIGKILL);
        waitpid(middle, nullptr, 0);
        if (die_with_parent) {
            EXPECT_TRUE(eventually([&] { return process_gone(child); })) << "the child outlived its parent";
        } else {
            // Survival cannot be polled for; the pause gives a wrongly sent kill time to show. The
            // child is then killed by hand, as it would otherwise sleep on for 30 s.
            std::this_thread::sleep_for(200ms);
            EXPECT_FALSE(process_gone(child)) << "a child told to outlive its parent was killed";
            kill(child, SIGKILL);
        }
    }
}

TEST(ProcessTest, DeadlineKillsTheWholeGroup) {
    pid_t grandchild = 0;
    // $! is the pid of the background sleep, which the line callback passes out. A kill of the
    // shell alone would leave that sleep running.
    auto options = shell("sleep 30 & echo $!; wait");
    options.new_process_group = true;
    options.deadline = 300ms;
    options.on_stdout_line = [&](std::string_view line) { grandchild = std::stoi(std::string(line)); };
    auto result = run_ok(options);
    EXPECT_TRUE(result.timed_out);
    // With no pid the next check would prove nothing: /proc/0 does not exist, and process_gone
    // counts that as gone.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(ProcessTest, SignalReachesTheGroupAndNotAReapedChild) {
    auto options = shell("sleep 30 & echo $!; wait");
    options.new_process_group = true;
    pid_t grandchild = 0;
    std::mutex lock;
    std::condition_variable seen;
    // Output is handled while the waiter thread is inside wait, so the pid is handed over under
    // the lock.
    options.on_stdout_line = [&](std::string_view line) {
        std::lock_guard guard(lock);
        grandchild = std::stoi(std::string(line));
        seen.notify_all();
    };
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    std::thread waiter([&] {
        auto result = (*child)->wait();
        EXPECT_EQ(result.signal, SIGTERM);
    });
    {
        std::unique_lock guard(lock);
        // The signal must not be sent before the sleep exists, or the test would not show that the
        // whole group is reached.
        ASSERT_TRUE(seen.wait_for(guard, 5s, [&] { return grandchild > 0; }));
    }
    EXPECT_TRUE((*child)->signal(SIGTERM));  // while the other thread waits
    waiter.join();
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    // The child has been reaped by now and its pid may belong to another process, so signal has to
    // refuse.
    EXPECT_FALSE((*child)->signal(SIGTERM));
}

TEST(ProcessTest, GrandchildHoldingThePipesDoesNotExtendTheDeadline) {
    // The shell exits at once, but the sleep has inherited its output pipes and keeps them open,
    // so end of file does not come. The deadline has to cover this reading as well, and the run
    // counts as timed out although the shell itself has ended.
    auto options = shell("sleep 30 & echo started");
    options.new_process_group = true;  // so that the kill also ends the sleeper
    options.deadline = 300ms;
    auto start = Clock::now();
    auto result = run_ok(options);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.stdout_text, "started\n");
}

TEST(ProcessTest, WithoutDeadlineOutputIsReadUntilTheLastHolderClosesIt) {
    // The shell is gone about 0.3 s before "late" is written. Without a deadline, the end of the
    // output and not the end of the shell completes the run.
    auto result = run_ok(shell("(sleep 0.3; echo late) & echo early"));
    EXPECT_EQ(result.stdout_text, "early\nlate\n");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
}

TEST(ProcessTest, MissingProgramIsASpawnError) {
    // One name is searched for in PATH and the other is used as a path. Both must give the error
    // from the start itself and not a result with an exit code, as a shell would report it.
    for (std::string program : {"korvane-no-such-program", "/nonexistent/program"}) {
        ProcessOptions options;
        options.argv = {program};
        auto result = run_process(options);
        ASSERT_FALSE(result.has_value()) << program;
        EXPECT_EQ(result.error().errnum, ENOENT);
        EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
    }
}

TEST(ProcessTest, ExecAndWorkingDirectoryFailuresAreSpawnErrors) {
    testing::TempDir dir;
    testing::write_file(dir / "plain", "not a program\n");
    ProcessOptions options;
    // The file exists but has no execute permission, which gives EACCES and not ENOENT.
    options.argv = {(dir / "plain").string()};
    auto not_executable = run_process(options);
    ASSERT_FALSE(not_executable.has_value());
    EXPECT_EQ(not_executable.error().errnum, EACCES);
    EXPECT_EQ(not_executable.error().message, "Permission denied (os error 13)");

    // The program is now a valid one, so the ENOENT below can come only from the working
    // directory.
    options.argv = {"/bin/true"};
    options.cwd = (dir / "missing").string();
    auto bad_cwd = run_process(options);
    ASSERT_FALSE(bad_cwd.has_value());
    EXPECT_EQ(bad_cwd.error().errnum, ENOENT);
}

TEST(ProcessTest, UnpassableArgumentsAreRefusedBeforeAnythingStarts) {
    testing::TempDir dir;
    auto marker = (dir / "ran").string();
    ProcessOptions nul_arg;
    // The explicit length keeps the NUL in the string; built from the literal alone it would end
    // after "a". A program receives its arguments as NUL-terminated strings, so the rest would be
    // lost on the way.
    nul_arg.argv = {"/bin/sh", "-c", "touch " + marker, std::string("a\0b", 3)};
    ProcessOptions nul_env = shell("touch " + marker);
    nul_env.env = {{"NAME", std::string("x\0y", 3)}};
    ProcessOptions bad_name = shell("touch " + marker);
    // An environment entry is written as NAME=value, so "A=B=c" would reach the child as A with
    // the value "B=c".
    bad_name.env = {{"A=B", "c"}};
    ProcessOptions empty;
    for (const auto* options : {&nul_arg, &nul_env, &bad_name, &empty}) {
        auto result = run_process(*options);
        ASSERT_FALSE(result.has_value());
        // No system call has failed at this point, so the error carries a message and no errno
        // value.
        EXPECT_EQ(result.error().errnum, 0);
        EXPECT_FALSE(result.error().message.empty());
    }
    EXPECT_THAT(run_process(nul_arg).error().message, HasSubstr("NUL"));
    // Three of the four options would create this file if their script ran, so its absence shows
    // that they were refused before the start.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, PipesDoNotLeakIntoConcurrentChildren) {
    // Children that keep running for 2 s are started all the time on another thread; had one
    // of them inherited a write end of a quick run's pipe, that run would last 2 s too.
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Child>> sleepers;
    std::thread spawner([&] {
        ProcessOptions sleeper;
        sleeper.argv = {"sleep", "2"};
        sleeper.stdout_mode = OutputMode::Null;
        sleeper.stderr_mode = OutputMode::Null;
        // The limit of 200 bounds the number of processes if the quick runs take long. Only this
        // thread touches the vector until it has been joined.
        while (!stop && sleepers.size() < 200) {
            auto child = spawn_process(sleeper);
            if (child) sleepers.push_back(std::move(*child));
        }
    });
    auto quick = shell("echo a");
    // Piped input adds a third pipe that a sleeper could inherit; a stray copy of its write end
    // would keep a reader from seeing end of file.
    quick.stdin_mode = StdinMode::Pipe;
    quick.stdin_data = "input";
    double slowest = 0;
    for (int i = 0; i < 30; ++i) {
        auto start = Clock::now();
        EXPECT_EQ(run_ok(quick).stdout_text, "a\n");
        slowest = std::max(slowest, seconds_since(start));
    }
    stop = true;
    spawner.join();
    // Half of a sleeper's 2 s: a run held up by an inherited pipe lasts longer, while an ordinary
    // one stays well below.
    EXPECT_LT(slowest, 1.0);
    sleepers.clear();  // killed and reaped
}

TEST(ProcessTest, StdinDataIsDeliveredWhileOutputIsRead) {
    auto options = shell("cat");
    options.stdin_mode = StdinMode::Pipe;
    options.deadline = 60s;
    // This makes 1,088,890 bytes, more than the pipes can hold. cat writes back what it reads, so
    // sending all the input before reading any output would leave both sides waiting for each
    // other.
    for (int i = 0; i < 100000; ++i) options.stdin_data += "line " + std::to_string(i) + "\n";
    auto result = run_ok(options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.stdout_text, options.stdin_data);
}

TEST(ProcessTest, ChildThatDoesNotReadStdinNeitherBlocksNorEndsUs) {
    auto options = shell("exit 0");
    options.stdin_mode = StdinMode::Pipe;
    // The shell exits without reading, so most of this has no reader. Writing to such a pipe
    // raises SIGPIPE, whose default action would end the test program.
    options.stdin_data = std::string(4 << 20, 'x');
    options.deadline = 60s;
    auto result = run_ok(options);  // SIGPIPE is not ignored in this test program
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
}

TEST(ProcessTest, NullAndEmptyStdinGiveEndOfFile) {
    auto options = shell("cat; echo end");
    // cat returns only at end of file, so "end" appears only if the default input provides one.
    EXPECT_EQ(run_ok(options).stdout_text, "end\n");
    options.stdin_mode = StdinMode::Pipe;
    // With a pipe and no data, the write end still has to be closed, or cat would wait forever.
    EXPECT_EQ(run_ok(options).stdout_text, "end\n");
}

TEST(ProcessTest, OutputToTheNullDevice) {
    auto options = shell("echo out; echo err >&2");
    options.stdout_mode = OutputMode::Null;
    auto result = run_ok(options);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "err\n");
}

TEST(ProcessTest, EnvironmentAdditionsAndRemovals) {
    ASSERT_EQ(setenv("KORVANE_PROCESS_TEST_GONE", "here", 1), 0);
    // ${NAME-unset} gives "unset" only for a variable that does not exist, not for an empty one,
    // so this tells a removal from a blanked value.
    auto options = shell("echo \"$KORVANE_A:$KORVANE_B:${KORVANE_PROCESS_TEST_GONE-unset}\"");
    // The later of two entries for the same name wins, and a value may itself contain an equals
    // sign.
    options.env = {{"KORVANE_A", "1"}, {"KORVANE_B", "first"}, {"KORVANE_B", "second=x"}};
    options.env_remove = {"KORVANE_PROCESS_TEST_GONE"};
    EXPECT_EQ(run_ok(options).stdout_text, "1:second=x:unset\n");
    // Later tests run in the same process and would otherwise inherit the variable.
    unsetenv("KORVANE_PROCESS_TEST_GONE");
}

TEST(ProcessTest, BareNamesAreLookedUpInTheChildsPath) {
    testing::TempDir dir;
    testing::write_file(dir / "empty" / "korvane-probe", "not executable\n");
    testing::write_file(dir / "bin" / "korvane-probe", "#!/bin/sh\necho probe \"$@\"\n");
    chmod((dir / "bin" / "korvane-probe").c_str(), 0755);
    ProcessOptions options;
    options.argv = {"korvane-probe", "x"};
    // The search has to pass a directory that does not exist and a file that is not executable
    // before it reaches the right one. This PATH holds no system directories, so the probe names
    // /bin/sh in full and uses only the shell's own echo.
    options.env = {{"PATH", (dir / "missing").string() + ":" + (dir / "empty").string() + ":" + (dir / "bin").string()}};
    EXPECT_EQ(run_ok(options).stdout_text, "probe x\n");
}

TEST(ProcessTest, WorkingDirectory) {
    testing::TempDir dir;
    // -P prints the path with symbolic links resolved, so the expected value is made canonical as
    // well.
    auto options = shell("pwd -P");
    options.cwd = dir.path().string();
    EXPECT_EQ(run_ok(options).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, LineCallbacksSplitOnNewlineAndCrLfAndGetTheLastPartialLine) {
    std::vector<std::string> out, err;
    // The output holds a line ended by LF, one ended by CRLF, an empty line, and a last one with
    // no ending. The empty line is passed on, and "c" is delivered once the stream ends.
    auto options = shell("printf 'a\\nb\\r\\n\\nc'; printf 'e1\\r\\ne2' >&2");
    options.on_stdout_line = [&](std::string_view line) { out.emplace_back(line); };
    options.on_stderr_line = [&](std::string_view line) { err.emplace_back(line); };
    // Turns off only the collected text; the callbacks still receive their lines.
    options.keep_output = false;
    auto result = run_ok(options);
    EXPECT_THAT(out, ElementsAre("a", "b", "", "c"));
    EXPECT_THAT(err, ElementsAre("e1", "e2"));
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "");
}

TEST(ProcessTest, LinesSplitAcrossReadsAreWhole) {
    std::vector<std::string> lines;
    // The pauses push the pieces into separate reads. The CR comes before its LF, so it may not be
    // passed on as part of "ab" or treated as a line end by itself. The collected text still keeps
    // both characters.
    auto options = shell("printf 'ab\\r'; sleep 0.1; printf '\\ncd'; sleep 0.1; printf 'ef\\n'");
    options.on_stdout_line = [&](std::string_view line) { lines.emplace_back(line); };
    EXPECT_EQ(run_ok(options).stdout_text, "ab\r\ncdef\n");
    EXPECT_THAT(lines, ElementsAre("ab", "cdef"));
}

TEST(ProcessTest, DroppingARunningChildKillsAndReapsIt) {
    ProcessOptions options;
    options.argv = {"sleep", "30"};
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    pid_t pid = (*child)->pid();
    child->reset();
    // Checked once, without polling: the child must already be reaped when reset returns, since a
    // zombie would still have an entry.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// A released child keeps running when its handle goes, is never signalled through it again,
// and is reaped once it ends; has_ended tells both states apart without waiting.
TEST(ProcessTest, AReleasedChildOutlivesItsHandleAndIsReaped) {
    testing::TempDir dir;
    const auto go = dir / "go";
    // The script runs until the file appears, so the test decides when the child ends.
    auto options = shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done");
    options.die_with_parent = false;
    options.stderr_mode = OutputMode::Null;
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    const pid_t pid = (*child)->pid();
    EXPECT_FALSE((*child)->has_ended());
    (*child)->release();
    EXPECT_FALSE((*child)->signal(SIGKILL));
    // Releasing gives up signalling but not observing, and the refused SIGKILL above must not have
    // reached the child.
    EXPECT_FALSE((*child)->has_ended());
    child->reset();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(process_gone(pid)) << "dropping a released child killed it";

    testing::write_file(go, "x");
    // No handle is left to wait through, so the entry can disappear only if something else
    // collects the child.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
        << "the released child was not reaped";
}

TEST(ProcessTest, HasEndedSeesAnExitWithoutReaping) {
    auto options = shell("exit 3");
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(eventually([&] { return (*child)->has_ended(); }));
    // The exit status is still there to be collected. Had has_ended reaped the child, this wait
    // could not report 3.
    EXPECT_EQ((*child)->wait().exit_code, 3);
    EXPECT_TRUE((*child)->has_ended());
}

TEST(ProcessTest, ManyThreadsSpawnAndWaitAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                auto options = shell("echo $0 $1");
                options.argv.push_back(std::to_string(t));
                options.argv.push_back(std::to_string(i));
                auto result = run_process(options);
                // A failed start and a mixed-up output both leave the count short of 120. The
                // threads only count, and the expectation is made once after all have been joined.
                if (result && result->stdout_text == std::to_string(t) + " " + std::to_string(i) + "\n") ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good, 8 * 15);
}

TEST(ProcessTest, SignalDispositionsAndMaskAreResetInTheChild) {
    int status = testing::run_in_child([] {
        // Ignored signals and the blocked mask normally pass through exec to the new program. They
        // are changed in a separate process so that other tests do not see them.
        signal(SIGPIPE, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        ProcessOptions options;
        // grep is started directly, so /proc/self describes the very process that was launched,
        // with no shell in between that could have changed its signals.
        options.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
        auto result = run_ok(options);
        EXPECT_EQ(result.stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcessTest, IdentityIsTakenBeforeTheProgramRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    auto options = shell("id -u; id -g; id -G");
    // The group list is empty, so id -G may print only the main group. Groups left over from the
    // calling process would show up there as extra numbers.
    options.identity = ChildIdentity{65534, 65534, {}};
    EXPECT_EQ(run_ok(options).stdout_text, "65534\n65534\n65534\n");

    // If the groups cannot be set, the start must fail; running the program with the wrong
    // identity is not an acceptable fallback.
    options.identity->groups.assign(100000, 65534);  // more than the kernel accepts
    auto refused = run_process(options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().errnum, EINVAL);
}

TEST(ProcessTest, IgnoreSigpipe) {
    int status = testing::run_in_child([] {
        // Runs in a child because the change applies to a whole process, and the test with unread
        // input above needs the default action of SIGPIPE.
        ignore_sigpipe();
        struct sigaction action {};
        // With a null new action, sigaction only reads the current setting.
        sigaction(SIGPIPE, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_IGN);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane
