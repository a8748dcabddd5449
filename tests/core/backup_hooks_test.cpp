/*
 * Runs real shell commands through the hook runner and checks what it reports. The first groups
 * cover one step, its time-out and lists of steps; the later ones cover the wrappers that add a
 * staging directory before a backup and the run's outcome after it. A step passes its result on
 * through the returned details or through a file it writes, which the test then reads. Tests that
 * touch the data directory run in a child process with their own XDG_DATA_HOME.
 */
#include "core/backup_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/post_backup.h"
#include "core/pre_backup.h"
#include "core/support/text.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;
using namespace korvane;
using korvane::testing::read_file;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;
using korvane::testing::write_file;

namespace {

HookStep step(std::string command, std::string name = {}, std::optional<std::string> working_dir = std::nullopt) {
    return HookStep{std::move(name), std::move(command), std::move(working_dir)};
}

// Most callers test one aspect, so the label is fixed and the rest defaults to stopping at the
// first failure, 30 seconds and no added variables.
HookRunResult run(const std::vector<HookStep>& steps, bool fail_on_error = true, uint32_t timeout_secs = 30,
                  const HookEnv& env = {}) {
    return run_hook_steps(steps, kPreBackupLabel, env, timeout_secs, fail_on_error);
}

// A pid that is gone or only waits to be reaped no longer runs.
bool still_running(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The command name stands in parentheses and may itself contain blanks or parentheses, so the
    // search starts from the end. In "12 (a) b) S 1" the last ")" is followed by a blank and then
    // the state letter S; Z marks a process waiting to be reaped.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Killing takes effect with a delay, so this polls for up to ten seconds instead of looking once.
bool stops_running_soon(pid_t pid) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (still_running(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Profile profile_with_pre_hooks(std::vector<HookStep> steps, bool include_staging = true) {
    Profile profile;
    profile.id = 7;
    profile.name = "Laptop home";
    profile.paths = {"/etc"};
    profile.pre_backup.enabled = true;
    profile.pre_backup.timeout_secs = 30;
    profile.pre_backup.include_staging_in_backup = include_staging;
    profile.pre_backup.steps = std::move(steps);
    return profile;
}

// Runs `body` in a child process whose data directory lies under a fresh directory.
void in_data_home(const std::function<void(const fs::path&)>& body) {
    TempDir dir;
    EXPECT_EQ(run_in_child([&] {
                  // The directory is named but not created, which lets a test see whether the code
                  // under test made it.
                  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
                  body(dir.path());
              }),
              0);
}

}  // namespace

// ---- one step and its outcome ---------------------------------------------------------------

TEST(HookStepOutcome, FailureDetailsAndSuccess) {
    struct Case {
        std::string command;
        bool ok;
        std::string detail;
    };
    // Stderr is preferred, and stdout is quoted when stderr is blank; both are trimmed, and blank
    // output adds nothing. Death by a signal gives -1, and an invalid byte becomes U+FFFD.
    // "/usr/local/bin/job --full" is taken as one program path, blank included, so the whole text
    // is reported as not found. A ";" or "|" sends the command to the shell instead, where the
    // last program decides the exit code.
    const std::vector<Case> cases = {
        {"true", true, ""},
        {"  exit 0  ", true, ""},
        {"echo oops >&2; exit 3", false, "exit code 3; stderr: oops"},
        {"echo hi; exit 1", false, "exit code 1; stdout: hi"},
        {"echo out; echo '  err  ' >&2; exit 2", false, "exit code 2; stderr: err"},
        {"printf '\\n\\t\\n'; exit 4", false, "exit code 4"},
        {"exit 4", false, "exit code 4"},
        {"kill -9 $$", false, "exit code -1"},
        {"printf 'bad \\377 byte' >&2; exit 5", false, "exit code 5; stderr: bad \xEF\xBF\xBD byte"},
        {"/nonexistent/tool", false, "hook command not found: /nonexistent/tool"},
        {"/usr/local/bin/job --full", false, "hook command not found: /usr/local/bin/job --full"},
        {"/bin/true; /bin/false", false, "exit code 1"},
        {"/bin/echo piped | /bin/false", false, "exit code 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        HookRunResult result = run({step(c.command)});
        ASSERT_EQ(result.steps.size(), 1u);
        const HookStepResult& s = result.steps[0];
        // The result carries the trimmed command, not the text as configured.
        EXPECT_EQ(s.command, std::string(trim(c.command)));
        EXPECT_EQ(s.ok, c.ok);
        EXPECT_EQ(result.ok, c.ok);
        if (c.ok) {
            EXPECT_FALSE(s.detail.has_value());
            EXPECT_FALSE(result.message.has_value());
        } else {
            EXPECT_EQ(s.detail.value_or("<none>"), c.detail);
            // With a single step the list's message is that step's detail.
            EXPECT_EQ(result.message.value_or("<none>"), c.detail);
        }
    }
}

TEST(HookStepOutcome, PlainProgramPathStartsDirectlyWithoutArgumentsOrInput) {
    TempDir dir;
    const fs::path report = dir / "report";
    const fs::path program = dir / "probe";
    // The probe records its argument count and where its standard input leads. The expected "0
    // /dev/null" means no arguments and an input that ends at once, so a hook cannot wait for
    // typing.
    write_file(program, "#!/bin/sh\necho \"$# $(readlink /proc/self/fd/0)\" > '" + report.string() + "'\n");
    // The program is started directly, so it needs the execute bit.
    fs::permissions(program, fs::perms::owner_all);

    // The blanks around the path must be trimmed before it is judged to be a plain program and
    // started.
    HookRunResult result = run({step("  " + program.string() + "  ")});
    ASSERT_TRUE(result.ok) << result.message.value_or("");
    EXPECT_EQ(read_file(report), "0 /dev/null\n");
}

TEST(HookStepOutcome, ShellCommandsRunThroughBash) {
    // "[[" exists in bash only; /bin/sh on Debian is dash.
    HookRunResult result = run({step("[[ -n \"$BASH_VERSION\" ]]")});
    EXPECT_TRUE(result.ok) << result.message.value_or("");
}

TEST(HookStepOutcome, WorkingDirectory) {
    TempDir dir;
    const fs::path report = dir / "pwd";
    const std::string command = "pwd > '" + report.string() + "'";

    ASSERT_TRUE(run({step(command, "", dir.path().string())}).ok);
    EXPECT_EQ(read_file(report), dir.path().string() + "\n");

    // A blank directory means none: the step runs where we are.
    ASSERT_TRUE(run({step(command, "", "   ")}).ok);
    EXPECT_EQ(read_file(report), fs::current_path().string() + "\n");

    // A missing directory is reported as a failed start with the system's error text, not as an
    // exit code, since the command did not run.
    HookRunResult missing = run({step("true", "", (dir / "nope").string())});
    ASSERT_EQ(missing.steps.size(), 1u);
    EXPECT_EQ(missing.steps[0].detail.value_or(""), "failed to start hook: No such file or directory (os error 2)");
}

TEST(HookStepOutcome, EnvironmentComesOnTopOfTheInheritedOne) {
    TempDir dir;
    const fs::path report = dir / "env";
    // The quotes would break the command if the value were pasted into it; as an environment
    // variable it arrives unchanged.
    HookEnv env = {{"KORVANE_PROFILE_NAME", "it's \"quoted\""}, {"PATH", "/usr/bin:/bin"}};
    setenv("KORVANE_TEST_INHERITED", "kept", 1);
    HookRunResult result = run({step("printf '%s|%s' \"$KORVANE_PROFILE_NAME\" \"$KORVANE_TEST_INHERITED\" > '" +
                                     report.string() + "'")},
                               true, 30, env);
    // Cleared before the assertion, because this test changes its own process and a failed ASSERT
    // would return and leave the variable for later tests.
    unsetenv("KORVANE_TEST_INHERITED");
    ASSERT_TRUE(result.ok) << result.message.value_or("");
    EXPECT_EQ(read_file(report), "it's \"quoted\"|kept");
}

TEST(HookStepOutcome, RunsUnderTheGivenIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
    HookRunOptions options;
    // User, group and supplementary groups are all replaced, so the child keeps none of root's
    // groups.
    options.identity = ChildIdentity{65534, 65534, {65534}};
    // The step fails on purpose: output is quoted in the detail of a failed step, which is how the
    // ids get back here.
    HookRunResult result = run_hook_steps({step("id -u; id -g; exit 1")}, kPostBackupLabel, {}, 30, true, options);
    ASSERT_EQ(result.steps.size(), 1u);
    EXPECT_EQ(result.steps[0].detail.value_or(""), "exit code 1; stdout: 65534\n65534");
}

// ---- time-outs --------------------------------------------------------------------------------

TEST(HookTimeout, SlowStepIsKilledAtItsTimeOut) {
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    // A time-out of 0 does not mean unlimited; it is raised to one second, so both values give the
    // same message.
    for (uint32_t timeout : {0u, 1u}) {
        SCOPED_TRACE(timeout);
        auto started = std::chrono::steady_clock::now();
        // With exec the shell becomes sleep and keeps its pid, so the number in the file is that
        // of the process to be killed.
        HookRunResult result = run({step("echo $$ > '" + pid_file.string() + "'; exec sleep 30")}, true, timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        ASSERT_EQ(result.steps.size(), 1u);
        EXPECT_EQ(result.steps[0].detail.value_or(""), "hook timed out after 1 seconds");
        EXPECT_FALSE(result.ok);
        pid_t pid = std::stoi(read_file(pid_file));
        EXPECT_TRUE(stops_running_soon(pid));
    }
}

TEST(HookTimeout, DescendantHoldingTheOutputPipesCannotHoldTheRun) {
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    // The shell exits at once; its background child keeps stdout and stderr open.
    const std::string command = "sleep 30 & echo $! > '" + pid_file.string() + "'; exit 0";
    auto started = std::chrono::steady_clock::now();
    HookRunResult result = run({step(command)}, true, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_EQ(result.steps.size(), 1u);
    EXPECT_EQ(result.steps[0].detail.value_or(""), "hook timed out after 1 seconds");
    pid_t grandchild = std::stoi(read_file(pid_file));
    // The kill must reach the descendant as well, although the shell that started it has already
    // gone.
    EXPECT_TRUE(stops_running_soon(grandchild));
}

// ---- lists of steps -------------------------------------------------------------------------

TEST(HookList, BlankCommandsAreSkippedButCounted) {
    // A list with nothing but blank commands is a success with a message, not an error, and yields
    // no step results.
    HookRunResult only_blank = run_hook_steps({step(""), step(" \t\n")}, kPostBackupLabel, {}, 30, true);
    EXPECT_TRUE(only_blank.ok);
    EXPECT_TRUE(only_blank.steps.empty());
    EXPECT_EQ(only_blank.message.value_or(""), "post-backup hooks not configured");

    // Default names use the position in the configured list, blanks included: the second entry is
    // "step 2" although it is the first to run. A blank name counts as none, and a given name is
    // trimmed.
    HookRunResult labelled = run({step("  "), step("true"), step("true", "  dump db "), step("true", " ")});
    ASSERT_EQ(labelled.steps.size(), 3u);
    EXPECT_EQ(labelled.steps[0].name, "step 2");
    EXPECT_EQ(labelled.steps[1].name, "dump db");
    EXPECT_EQ(labelled.steps[2].name, "step 4");
    EXPECT_TRUE(labelled.ok);
    EXPECT_FALSE(labelled.message.has_value());
}

TEST(HookList, FailOnErrorDecidesWhetherTheListGoesOn) {
    TempDir dir;
    const fs::path marker = dir / "second-ran";
    const std::vector<HookStep> steps = {step("echo first broke >&2; exit 1"), step("touch '" + marker.string() + "'"),
                                         step("exit 2")};

    HookRunResult stopped = run(steps, true);
    EXPECT_FALSE(stopped.ok);
    // There is one result, not three: steps after the failure are neither run nor listed.
    ASSERT_EQ(stopped.steps.size(), 1u);
    EXPECT_EQ(stopped.message.value_or(""), "exit code 1; stderr: first broke");
    EXPECT_FALSE(fs::exists(marker));

    // When errors are tolerated, the list is ok as a whole while the single steps keep their own
    // outcome. The message stays that of the first failure, so "exit code 2" from the last step
    // does not replace it.
    HookRunResult went_on = run(steps, false);
    EXPECT_TRUE(went_on.ok);
    ASSERT_EQ(went_on.steps.size(), 3u);
    EXPECT_FALSE(went_on.steps[0].ok);
    EXPECT_TRUE(went_on.steps[1].ok);
    EXPECT_FALSE(went_on.steps[2].ok);
    EXPECT_EQ(went_on.message.value_or(""), "exit code 1; stderr: first broke");
    EXPECT_TRUE(fs::exists(marker));
}

TEST(HookList, JsonForm) {
    HookRunResult result = run({step("true", "ok step"), step("exit 4")}, false);
    // Absent values are left out and not written as null: the good step has no "detail", and a
    // list without a message has no "message".
    EXPECT_EQ(json::to_compact(result),
              R"({"ok":true,"steps":[{"name":"ok step","command":"true","ok":true},)"
              R"({"name":"step 2","command":"exit 4","ok":false,"detail":"exit code 4"}],"message":"exit code 4"})");
    EXPECT_EQ(json::to_compact(HookRunResult{}), R"({"ok":true,"steps":[]})");
    EXPECT_EQ(json::to_compact(skipped_hook_result("nothing to do")),
              R"({"ok":true,"steps":[],"message":"nothing to do"})");
}

TEST(HookConfig, Validation) {
    struct Case {
        bool enabled;
        std::string_view label;
        std::vector<HookStep> steps;
        std::optional<std::string> error;
    };
    // Disabled hooks pass whatever they contain, even a NUL character. Enabled ones need at least
    // one command that is not blank, a name alone being too little, and no NUL in a command. The
    // explicit lengths 3 and 5 keep the NUL inside the string, which would otherwise end at it.
    const std::vector<Case> cases = {
        {false, kPreBackupLabel, {}, std::nullopt},
        {false, kPreBackupLabel, {step(std::string("a\0b", 3))}, std::nullopt},
        {true, kPreBackupLabel, {}, "pre-backup is enabled but no commands are configured"},
        {true, kPostBackupLabel, {step("  "), step("", "named")}, "post-backup is enabled but no commands are configured"},
        {true, kPostBackupLabel, {step("true"), step(std::string(" x\0y ", 5))}, "post-backup command contains invalid characters"},
        {true, kPreBackupLabel, {step(""), step("pg_dump db > $KORVANE_STAGING_DIR/db.sql")}, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(validate_hook_config(cases[i].enabled, cases[i].label, cases[i].steps), cases[i].error);
    }
}

TEST(HookConfig, DirectProgramRule) {
    // A blank does not make a command a shell command: "/opt/my tool --full" is one absolute path,
    // since program paths may contain blanks.
    for (std::string_view direct : {"/usr/bin/true", "/opt/my tool --full"}) {
        EXPECT_TRUE(is_direct_hook_program(direct)) << direct;
    }
    // A path that is not absolute goes to the shell, and so does an absolute one with an operator
    // or a line break. The empty command is not a program either.
    for (std::string_view shell : {"true", "./run.sh", "/bin/a && /bin/b", "/bin/a; b", "/bin/a | b", "/bin/a &",
                                   "/bin/a\n/bin/b", ""}) {
        EXPECT_FALSE(is_direct_hook_program(shell)) << shell;
    }
}

// ---- pre-backup hooks and the staging directory -----------------------------------------------

TEST(PreBackupHooks, StepsSeeTheirEnvironment) {
    in_data_home([](const fs::path& dir) {
        // An inherited run id must not show through: the first run replaces it with 42, and the
        // second, without an id, sets it to the empty string.
        setenv("KORVANE_RUN_ID", "inherited", 1);
        const fs::path report = dir / "env";
        // Sorting gives a fixed order to compare with. The filter lets through any variable with
        // this prefix, so an unexpected addition fails the test as well.
        const std::string dump = "env | grep ^KORVANE_ | sort > '" + report.string() + "'";
        Profile profile = profile_with_pre_hooks({step(dump)});

        HookRunResult result = run_pre_backup_hooks(profile, 42);
        ASSERT_TRUE(result.ok) << result.message.value_or("");
        const std::string profile_dir = (dir / "data" / "korvane" / "profiles" / "7").string();
        EXPECT_EQ(read_file(report), "KORVANE_PROFILE_DIR=" + profile_dir +
                                         "\n"
                                         "KORVANE_PROFILE_ID=7\n"
                                         "KORVANE_PROFILE_NAME=Laptop home\n"
                                         "KORVANE_RUN_ID=42\n"
                                         "KORVANE_STAGING_DIR=" +
                                         profile_dir + "/staging\n");

        ASSERT_TRUE(run_pre_backup_hooks(profile, std::nullopt).ok);
        EXPECT_NE(read_file(report).find("KORVANE_RUN_ID=\n"), std::string::npos);
    });
}

TEST(PreBackupHooks, InactiveHooksCreateNothing) {
    in_data_home([](const fs::path& dir) {
        Profile disabled = profile_with_pre_hooks({step("true")});
        disabled.pre_backup.enabled = false;
        // The second profile is enabled but has just a blank command; it is treated the same as a
        // disabled one.
        for (const Profile& profile : {disabled, profile_with_pre_hooks({step(" ")})}) {
            HookRunResult result = run_pre_backup_hooks(profile, 1);
            EXPECT_TRUE(result.ok);
            EXPECT_TRUE(result.steps.empty());
            EXPECT_EQ(result.message.value_or(""), "pre-backup hooks disabled or not configured");
        }
        // Hooks that do not run must not leave a staging directory behind.
        EXPECT_FALSE(fs::exists(dir / "data"));
        // Resetting a directory that does not exist must not create it.
        reset_staging_dir(7);
        EXPECT_FALSE(fs::exists(dir / "data"));
    });
}

TEST(PreBackupHooks, StagingDirectoryIsCreatedAndEmptiedAfterTheRun) {
    in_data_home([](const fs::path&) {
        // Fixes the mask so that the expected mode is certain: 0777 without 022 is 0755.
        umask(022);
        Profile profile = profile_with_pre_hooks(
            {step("mkdir \"$KORVANE_STAGING_DIR/sub\" && echo dump > \"$KORVANE_STAGING_DIR/sub/db.sql\"")});
        ASSERT_TRUE(run_pre_backup_hooks(profile, 3).ok);
        const fs::path staging = profile_staging_dir(7);
        EXPECT_EQ(read_file(staging / "sub" / "db.sql"), "dump\n");
        EXPECT_EQ(fs::status(staging).permissions(), fs::perms(0755));

        // The reset removes nested content but keeps the directory itself.
        reset_staging_dir(7);
        EXPECT_TRUE(fs::is_directory(staging));
        EXPECT_TRUE(fs::is_empty(staging));
    });
}

TEST(PreBackupHooks, StagingDirectoryThatCannotBeCreatedFailsTheHooks) {
    in_data_home([](const fs::path& dir) {
        // A regular file where a parent directory belongs makes creation fail with "Not a
        // directory". The hooks then fail before any step, hence the empty list and the absent
        // marker.
        write_file(dir / "data" / "korvane" / "profiles", "a file in the way");
        const fs::path marker = dir / "ran";
        HookRunResult result =
            run_pre_backup_hooks(profile_with_pre_hooks({step("touch '" + marker.string() + "'")}), 1);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.steps.empty());
        EXPECT_EQ(result.message.value_or(""), "could not create staging directory " +
                                                   profile_staging_dir(7).string() +
                                                   ": Not a directory (os error 20)");
        EXPECT_FALSE(fs::exists(marker));
    });
}

TEST(PreBackupHooks, StagingPathJoinsTheBackupPaths) {
    in_data_home([](const fs::path&) {
        const std::string staging = profile_staging_dir(7).string();
        Profile active = profile_with_pre_hooks({step("true")});
        // No hook has run here, so the path is worked out from the profile alone and does not
        // depend on the directory existing.
        EXPECT_EQ(staging_path_for_backup(active), staging);
        EXPECT_EQ(backup_paths_with_staging(active), (std::vector<std::string>{"/etc", staging}));

        Profile listed = active;
        // A staging path the user already listed is not added again, and the order of the list is
        // kept.
        listed.paths = {staging, "/etc"};
        EXPECT_EQ(backup_paths_with_staging(listed), listed.paths);

        Profile not_included = profile_with_pre_hooks({step("true")}, false);
        Profile disabled = active;
        disabled.pre_backup.enabled = false;
        for (const Profile& p : {not_included, disabled}) {
            EXPECT_FALSE(staging_path_for_backup(p).has_value());
            EXPECT_EQ(backup_paths_with_staging(p), p.paths);
        }
    });
}

// ---- post-backup hooks ------------------------------------------------------------------------

TEST(PostBackupHooks, WhenTheyRun) {
    const std::vector<RunStatus> statuses = {RunStatus::pending, RunStatus::running, RunStatus::success,
                                             RunStatus::failed,  RunStatus::skipped, RunStatus::cancelled};
    struct Case {
        PostBackupWhen when;
        std::vector<RunStatus> runs_for;
    };
    // A cancelled run counts as a failure, while a skipped one matches neither success nor
    // failure. The last setting does not look at the status, so even pending and running are
    // accepted.
    const std::vector<Case> cases = {
        {PostBackupWhen::success, {RunStatus::success}},
        {PostBackupWhen::failure, {RunStatus::failed, RunStatus::cancelled}},
        {PostBackupWhen::always, statuses},
    };
    for (const Case& c : cases) {
        PostBackupConfig config;
        config.enabled = true;
        config.when = c.when;
        // The blank step checks that one usable command among blanks is enough.
        config.steps = {step(" "), step("true")};
        for (RunStatus status : statuses) {
            bool expected = std::find(c.runs_for.begin(), c.runs_for.end(), status) != c.runs_for.end();
            EXPECT_EQ(post_backup_should_run(config, status), expected)
                << static_cast<int>(c.when) << " / " << run_status_word(status);
        }
        // Either condition switches the hooks off by itself, whatever the status: not being
        // enabled, or having blank commands alone.
        PostBackupConfig disabled = config;
        disabled.enabled = false;
        PostBackupConfig blank = config;
        blank.steps = {step("  ")};
        for (const PostBackupConfig& off : {disabled, blank}) {
            EXPECT_FALSE(post_backup_has_steps(off));
            EXPECT_FALSE(post_backup_should_run(off, RunStatus::success));
        }
    }
}

TEST(PostBackupHooks, EnvironmentDescribesTheFinishedRun) {
    in_data_home([](const fs::path& dir) {
        // One variable is inherited and the other is certainly unset, so the checks below can tell
        // a fallback to the environment from a value that is left out.
        setenv("KORVANE_SNAPSHOT_ID", "inherited-snapshot", 1);
        unsetenv("KORVANE_ERROR_MESSAGE");
        Profile profile = profile_with_pre_hooks({});
        const fs::path staging = profile_staging_dir(profile.id);

        HookEnv done = post_backup_env(profile, 9, staging,
                                       {"2025-03-01T10:15:00Z", "disk; full", 1234, RunStatus::failed});
        EXPECT_EQ(done.at("KORVANE_RUN_ID"), "9");
        EXPECT_EQ(done.at("KORVANE_STAGING_DIR"), staging.string());
        EXPECT_EQ(done.at("KORVANE_RUN_STATUS"), "failed");
        EXPECT_EQ(done.at("KORVANE_BYTES_UPLOADED"), "1234");
        EXPECT_EQ(done.at("KORVANE_SNAPSHOT_ID"), "2025-03-01T10:15:00Z");
        EXPECT_EQ(done.at("KORVANE_ERROR_MESSAGE"), "disk; full");

        // With values missing, a run id becomes an empty string, and a pending run is reported as
        // "running". A missing snapshot falls back to the inherited one, and the error message is
        // omitted because there is none to inherit.
        HookEnv unfinished =
            post_backup_env(profile, std::nullopt, staging, {std::nullopt, std::nullopt, 0, RunStatus::pending});
        EXPECT_EQ(unfinished.at("KORVANE_RUN_ID"), "");
        EXPECT_EQ(unfinished.at("KORVANE_RUN_STATUS"), "running");
        EXPECT_EQ(unfinished.at("KORVANE_BYTES_UPLOADED"), "0");
        EXPECT_EQ(unfinished.at("KORVANE_SNAPSHOT_ID"), "inherited-snapshot");
        EXPECT_EQ(unfinished.count("KORVANE_ERROR_MESSAGE"), 0u);

        // The variables reach a step as they are, through the shell and all.
        const fs::path report = dir / "seen";
        HookRunResult result = run_hook_steps(
            {step("printf '%s' \"$KORVANE_ERROR_MESSAGE\" > '" + report.string() + "'")}, kPostBackupLabel,
            done, 30, true);
        ASSERT_TRUE(result.ok) << result.message.value_or("");
        // The semicolon would end the command if the message were pasted into it; in the variable
        // it is plain text.
        EXPECT_EQ(read_file(report), "disk; full");
    });
}
