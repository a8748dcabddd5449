// The profile wizard of the built korvane-cli on a pseudo-terminal, in a temporary home with the
// stand-ins of the backup client, the secret store and systemctl. When the tests run as root the
// program runs as a user made for the test, so that a timer goes to that user's units and never
// under /etc/systemd.
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/backup_job.h"
#include "core/db.h"
#include "core/pbs_repository.h"
#include "core/support/process.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/pty_session.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::PtyEnd;
using testing::PtySession;
using testing::Ran;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";
// The escape sequence a terminal sends for the Down arrow. In a list prompt each one moves the
// choice by one entry.
constexpr const char* kDown = "\x1b[B";
// Standard output is compared with this text and the two hints character by character, so a
// changed word in the wizard has to be changed here too.
const std::string kIntro = "\nCreate a new backup profile (interactive).\nPress Ctrl+C to cancel at any time.\n\n";
const std::string kUserHint = "PBS username only (e.g. pbs-node-07), not the full API token line.\n";
const std::string kTokenHint = "Paste the API token from PBS (tokenname@pbs!secret) or enter tokenname=secret / UUID.\n";

// A text to wait for on the screen, then the keys to type.
struct Step {
    // A part of the prompt is enough, since it is looked for within what the terminal shows.
    std::string shown;
    // Text prompts need a closing "\r", while yes/no prompts take a single key. Empty keys only
    // wait for the text, as for the message about an existing profile name.
    std::string keys;
};
using Steps = std::vector<Step>;

// With kDown and 2 times this gives two Down presses, which lead from the first entry of a list to
// the third; 0 times gives an empty string.
std::string repeat(const std::string& keys, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += keys;
    return all;
}

// What one run left behind. The program's standard output goes to a file and prompts are drawn on
// the terminal, so out holds only the lasting lines and screen the prompts; end tells the exit
// status or signal and the terminal modes found afterwards.
struct Wizard {
    PtyEnd end;
    std::string out;
    std::string screen;
};

// Each test does its work inside in_home, which prepares an empty home and environment in a child
// process and then calls the body. The body uses cli for plain commands and run for the
// interactive wizard; both take their identity from as_, which SetUp fills only under root. Checks
// inside the body count through the child's status, which in_home expects to be 0.
class CliWizardTest : public ::testing::Test {
protected:
    // Without root it returns early, user_ and as_ stay empty, and the program runs as whoever
    // started the tests.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(testing::cli_program_path()));
        if (geteuid() != 0) return;
        // The process id keeps parallel test processes apart, and the remainder keeps the name
        // short: process 1234567 gives kvwiz34567.
        user_.emplace("kvwiz" + std::to_string(getpid() % 100000));
        ASSERT_TRUE(user_->created()) << user_->error();
        const passwd* entry = getpwnam(user_->name().c_str());
        ASSERT_NE(entry, nullptr);
        // The ids are copied out at once because getpwnam returns a pointer to storage that a
        // later call may overwrite.
        as_ = ChildIdentity{entry->pw_uid, entry->pw_gid, {entry->pw_gid}};
        // The directory belongs to root, so the test user needs the execute bit to reach files
        // inside it. Mode 0711 lets it pass through without listing the directory.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    // A fresh home for each body, run in a child.
    void in_home(const std::function<void()>& body) {
        // The environment variables and the working directory set below change only the child, so
        // neither the next case nor the next test inherits them.
        const int status = run_in_child([&] {
            // dir_ lives as long as the test, and EdgeCases calls in_home many times. Emptying it
            // makes every case start without a database, which is why expected ids begin at 1 each
            // time.
            for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
            testing::enter_sandbox_home(dir_.path());
            fs::create_directories(dir_ / "datastore");
            fs::create_directories(dir_ / "data");
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", (dir_ / "datastore").c_str(), 1);
            setenv("KORVANE_STANDIN_TOKEN", kSecret, 1);
            setenv("KORVANE_STANDIN_LOG", (dir_ / "client.log").c_str(), 1);
            setenv("KORVANE_TEST_SECRET_TOOL_LOG", (dir_ / "secret-tool.log").c_str(), 1);
            setenv("KORVANE_TEST_SYSTEMCTL_LOG", (dir_ / "systemctl.log").c_str(), 1);
            setenv("KORVANE_CLI", testing::cli_program_path().c_str(), 1);
            setenv("LANGUAGE", "en", 1);
            // A log level inherited from the developer's shell would put log lines into the output
            // that is compared exactly.
            unsetenv("KORVANE_LOG");
            // Relative names given to the program, such as docs.yaml in EdgeCases, resolve here.
            fs::current_path(dir_.path());
            // This has to follow the creation of the directories and come before the body, or the
            // program, running as the test user, could not write to its home. Files the body
            // itself writes later keep the owner of the test process.
            chown_home();
            body();
        });
        EXPECT_EQ(status, 0);
    }

    // Does nothing when no user was made. The colon with no group after the name makes chown use
    // that user's login group.
    void chown_home() {
        if (!user_) return;
        ProcessOptions chown;
        chown.argv = {"chown", "-R", user_->name() + ":", dir_.path().string()};
        ASSERT_TRUE(run_process(chown));
    }

    // For commands that need no terminal. An empty as_ leaves the identity unchanged.
    Ran cli(const std::vector<std::string>& args, const std::string& input = {}) {
        return testing::korvane_cli(args, input, as_);
    }

    // Runs the program on a terminal and answers each step once its text shows.
    Wizard run(const Steps& steps, std::vector<std::string> args = {"profile", "create"},
               PtySession::CliOptions options = {}, bool as_root = false) {
        // Read only after the program has ended. It lies in dir_, so the next in_home removes it.
        const fs::path out = dir_ / "stdout.txt";
        options.stdout_file = out;
        // With as_root the program keeps the identity of the test process, as needed for the
        // --user option.
        if (!as_root) options.as = as_;
        PtySession session(PtySession::cli(args, options));
        for (const Step& step : steps) {
            // Waiting before typing keeps keys from reaching a prompt that is not ready for them
            // or belongs to an earlier question.
            if (!session.wait_for(step.shown)) {
                // The failure is recorded without leaving the function, so the session is still
                // finished and the caller gets a filled Wizard to report.
                ADD_FAILURE() << "never shown: " << step.shown << "\n" << session.screen();
                break;
            }
            session.type(step.keys);
        }
        Wizard wizard;
        // The program's end is collected first, so the screen and the file read next include its
        // last output.
        wizard.end = session.finish();
        wizard.screen = session.screen();
        wizard.out = fs::exists(out) ? read_file(out) : "";
        return wizard;
    }

    // Has to run before the wizard, which asks for an encryption key only when one exists. In a
    // fresh home this key gets id 1.
    void add_key() {
        const Ran made = cli({"key", "create", "--name", "Vault", "--password", "key password"});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
    }

    size_t profile_count() {
        const Ran list = cli({"--json", "list"});
        size_t count = 0;
        // The opening quote is part of the search text, so "backup_id": does not count as a match.
        // Going on from at + 1 finds the next one, and an empty list gives 0.
        for (size_t at = list.out.find("\"id\":"); at != std::string::npos; at = list.out.find("\"id\":", at + 1)) ++count;
        return count;
    }

    std::string client_calls() {
        return fs::exists(dir_ / "client.log") ? read_file(dir_ / "client.log") : std::string();
    }

    TempDir dir_;
    // Set only under root; tests that need root check it to skip themselves.
    std::optional<testing::TestUser> user_;
    // Set together with user_, so a test that has checked user_ may dereference it.
    std::optional<ChildIdentity> as_;
};

// The answers of a run that goes all the way; each edge case changes a few.
struct Answers {
    std::string name = "Docs";
    // The part before the equals sign is the token name: with the username backup@pbs it is stored
    // as backup@pbs!korvane.
    std::string token = std::string("korvane=") + kSecret;
    std::string test = "y";
    // This and cli_installed describe the surroundings rather than an answer. They must agree with
    // the case's setup, because they decide whether a prompt is expected at all.
    bool key_in_store = true;
    bool cli_installed = true;
    std::string how = "\r";  // Host CLI
    std::string schedule = repeat(kDown, 2) + "\r";  // Weekly
    // Must match schedule: only the weekly choice is followed by questions for a weekday and a
    // time.
    bool weekly = true;
    // Enter alone accepts the preselected yes, here and for create.
    std::string enable = "\r";
    std::string create = "\r";
    std::optional<std::string> timer = "y";  // none: no offer expected
};

Steps steps_of(const Answers& a, const fs::path& dir) {
    Steps steps = {
        {"Profile name", a.name + "\r"},
        {"PBS username", "backup@pbs\r"},
        {"PBS server (hostname)", "https://pbs.lan:8007/\r"},
        {"PBS API token", a.token + "\r"},
        {"PBS datastore", "store1\r"},
        {"PBS namespace (optional, empty to skip)", "\r"},
        {"Test PBS connection now?", a.test},
        {"PBS backup ID", "docs\r"},
        {"PBS TLS fingerprint (optional, empty to skip)", "\r"},
        {"Folder or file to back up", (dir / "data").string() + "\r"},
        {"Add another backup path?", "y"},
        {"Another path to back up", (dir / "missing").string() + "\r"},
        {"Add another backup path?", "\r"},
        {"Add exclude patterns?", "y"},
        {"Exclude pattern (glob)", "*.tmp\r"},
        {"Add another exclude pattern?", "n"},
    };
    // The key is one entry below the preselected one, so a single Down picks it.
    if (a.key_in_store) steps.push_back({"Encryption key", std::string(kDown) + "\r"});
    steps.push_back({"Backup schedule", a.schedule});
    if (a.weekly) {
        // Four Downs lead to day 5 in the summary, and Enter at the time prompt keeps 03:00.
        steps.push_back({"Weekday", repeat(kDown, 4) + "\r"});
        steps.push_back({"Time (HH:MM)", "\r"});
    }
    if (a.cli_installed) steps.push_back({"How backups run", a.how});
    steps.push_back({"Enable profile immediately?", a.enable});
    steps.push_back({"Create this profile?", a.create});
    // The offer comes after the profile is created, so it is the last step.
    if (a.timer) steps.push_back({"Install a systemd timer for this schedule?", *a.timer});
    return steps;
}

TEST_F(CliWizardTest, AFullRunStoresTheProfileAndItsTimer) {
    in_home([&] {
        add_key();
        const Wizard w = run(steps_of(Answers{}, dir_.path()));
        EXPECT_TRUE(w.end.exited) << w.screen;
        EXPECT_EQ(w.end.status, 0) << w.screen;
        const std::string dir = dir_.path().string();
        // The whole output is compared, so a prompt or log line that strayed to standard output
        // would fail here.
        EXPECT_EQ(w.out, kIntro + kUserHint + kTokenHint +
                             "PBS connection verified.\n"
                             "Warning: path does not exist: " + dir + "/missing\n"
                             "\n"
                             "Summary:\n"
                             "  Name: Docs\n"
                             "  Paths:\n"
                             "    - " + dir + "/data\n"
                             "    - " + dir + "/missing\n"
                             "  Excludes:\n"
                             "    - *.tmp\n"
                             "  Encryption key id: 1\n"
                             "  Schedule: weekly (day 5) at 03:00\n"
                             "  Execution: host-cli\n"
                             "  Enabled: yes\n"
                             "\n"
                             "Created profile Docs (id 1).\n"
                             "Installed user systemd timer korvane-backup-docs.timer for profile Docs.\n"
                             "Check with: systemctl --user status korvane-backup-docs.timer\n");
        EXPECT_TRUE(fs::exists(dir_ / "home/.config/systemd/user/korvane-backup-docs.timer"));
        // The token is typed with echo off, so this shows that the program turned it on again.
        EXPECT_TRUE(w.end.modes.c_lflag & ECHO);

        // A second run with every log event on, to look for the token in all that left.
        setenv("KORVANE_LOG", "trace", 1);
        // Profile names must be unique, so the second run in the same home needs another name.
        Answers traced;
        traced.name = "Traced";
        traced.timer = "n";
        const Wizard t = run(steps_of(traced, dir_.path()));
        EXPECT_EQ(t.end.status, 0) << t.screen;
        unsetenv("KORVANE_LOG");

        // Reads the database directly, not through the program, to see what was really stored. Id
        // 1 is the profile of the first run.
        auto store = Store::open();
        ASSERT_TRUE(store) << store.error().display();
        auto stored = store->get_profile(1);
        ASSERT_TRUE(stored);
        NewProfile expected;
        expected.name = "Docs";
        expected.enabled = true;
        // Taken from the stored profile itself so that the comparison covers the other fields; the
        // repository is checked by its parts below.
        expected.repository = stored->repository;
        expected.backup_id = "docs";
        expected.paths = {dir + "/data", dir + "/missing"};
        expected.excludes = {"*.tmp"};
        expected.schedule = Schedule{ScheduleType::weekly, "03:00", 5, std::nullopt};
        expected.conditions.execution_context = ExecutionContext::host_cli;
        expected.encryption_key_id = 1;
        EXPECT_EQ(new_profile_from_profile(*stored), expected);
        auto credentials = parse_repository(stored->repository);
        ASSERT_TRUE(credentials);
        EXPECT_EQ(credentials->user, "backup@pbs!korvane");
        EXPECT_EQ(credentials->host, "pbs.lan:8007");
        EXPECT_EQ(credentials->datastore, "store1");
        // The stored repository carries no secret, as the search below confirms for the data
        // files, so the token has to be joined from where it is kept.
        auto with_token = load_profile_with_token(*store, 1);
        ASSERT_TRUE(with_token);
        EXPECT_EQ(api_token_secret(*parse_repository(with_token->repository)), kSecret);

        // Collects both runs' output and screens, the logs of the client and the secret tool, and
        // each regular file under the data directory, then searches them in one go.
        std::string outside = w.out + w.screen + t.out + t.screen + client_calls();
        outside += read_file(dir_ / "secret-tool.log");
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "home/.local/share")) {
            if (entry.is_regular_file()) outside += read_file(entry.path());
        }
        EXPECT_EQ(outside.find(kSecret), std::string::npos);
        // Guards the check above: with the log silent, the absence of the secret would prove
        // nothing about logging.
        EXPECT_NE(t.out.find("verifying pbs credentials"), std::string::npos) << "the log was on";
    });
}

// The common start of runs that end early or go wrong at the token. The caller supplies the token
// keys with their "\r", or with Ctrl+C in its place.
Steps until_token(const std::string& token_keys) {
    return {{"Profile name", "Docs\r"},
            {"PBS username", "backup@pbs\r"},
            {"PBS server (hostname)", "pbs.lan\r"},
            {"PBS API token", token_keys}};
}

TEST_F(CliWizardTest, EdgeCases) {
    const fs::path dir = dir_.path();
    const std::string hints = kIntro + kUserHint + kTokenHint;
    // With the connection test declined the client must not be called, and with creation declined
    // no profile exists for which a timer could be offered.
    Answers declined;
    declined.test = "n";
    declined.create = "n";
    declined.timer.reset();
    Answers no_keys;
    no_keys.key_in_store = false;
    no_keys.timer = "n";
    // Without the command-line program there is no question how backups run; the profile falls to
    // desktop and gets no timer offer.
    Answers no_cli;
    no_cli.cli_installed = false;
    no_cli.timer.reset();
    Answers disabled;
    disabled.enable = "n";
    disabled.timer.reset();
    Answers at_login;
    // Three Downs reach "At login", one entry past Weekly, and no weekday or time is asked.
    at_login.schedule = repeat(kDown, 3) + "\r";
    at_login.weekly = false;
    at_login.timer.reset();
    Answers no_systemctl;
    no_systemctl.timer.reset();
    Steps refused = until_token("korvane=not-the-secret\r");
    refused.insert(refused.end(), {{"PBS datastore", "store1\r"},
                                   {"PBS namespace (optional, empty to skip)", "\r"},
                                   {"Test PBS connection now?", "\r"},
                                   {"Continue anyway?", "\r"}});
    // Spaces and a tab count as no token. The wizard still asks for datastore and namespace and
    // ends with status 1 before it offers the connection test.
    Steps blank_token = until_token("  \t \r");
    blank_token.insert(blank_token.end(),
                       {{"PBS datastore", "store1\r"}, {"PBS namespace (optional, empty to skip)", "\r"}});

    struct EdgeCase {
        const char* what;
        // Runs inside the child after the home is ready and before the wizard, so variables it
        // sets do not reach the next case.
        std::function<void()> setup;
        Steps steps;
        int status;  // the negative signal number when it ends by one
        std::vector<std::string> out_has;  // in this order; the first is the whole start
        // Empty means that nothing is checked.
        std::string screen_lacks;
        size_t profiles;
        bool client_called;
    };
    const auto none = [] {};
    const std::vector<EdgeCase> cases = {
        {"blank name", none, {{"Profile name", "   \r"}}, 1, {kIntro}, "", 0, false},
        {"existing name in other case",
         [&] {
             // Stored as "Docs" while the wizard gets " DOCS ": the message shows the name
             // trimmed, and the comparison ignores case.
             write_file(dir / "docs.yaml", std::string("name: Docs\nrepository: backup@pbs@pbs.lan!korvane=") + kSecret + "@store1\n"
                                           "backup_id: docs\npaths:\n- /tmp\nschedule:\n  type: hourly\n");
             const Ran made = cli({"profile", "create", "--file", "docs.yaml"});
             ASSERT_EQ(made.status, 0) << made.err;
         },
         {{"Profile name", " DOCS \r"}, {"Profile already exists: DOCS", ""}}, 1, {kIntro}, "", 1, false},
        {"blank token", none, blank_token, 1, {hints}, "Test PBS", 0, false},
        {"refused test, Enter at Continue anyway?", none, refused, 0,
         {hints + "PBS connection failed: ",
          "\nTip: username is only the PBS account (e.g. pbs-node-07); paste the full API token line into the token "
          "field.\n"},
         "PBS backup ID", 0, true},
        {"declined test, declined creation", [&] { add_key(); }, steps_of(declined, dir), 0,
         {hints + "Warning: path does not exist", "Summary:", "  Enabled: yes\n\n"}, "", 0, false},
        {"no keys", none, steps_of(no_keys, dir), 0,
         {hints + "PBS connection verified.\n", "No encryption keys configured (skipping).\n",
          "  Encryption key id: none\n"},
         "", 1, true},
        {"no command-line program", [&] { add_key(); setenv("KORVANE_CLI", "/bin/false", 1); },
         steps_of(no_cli, dir), 0, {hints, "  Execution: desktop\n"}, "Install a systemd timer", 1, true},
        {"disabled Host CLI", [&] { add_key(); }, steps_of(disabled, dir), 0, {hints, "  Enabled: no\n"},
         "Install a systemd timer", 1, true},
        {"At login Host CLI", [&] { add_key(); }, steps_of(at_login, dir), 0, {hints, "  Schedule: at login\n"},
         "Install a systemd timer", 1, true},
        {"systemctl missing", [&] { add_key(); setenv("KORVANE_TEST_SYSTEMCTL_NO_VERSION", "1", 1); },
         steps_of(no_systemctl, dir), 0,
         {hints, "Created profile Docs (id 1).\nsystemd not found — configure a timer or cron manually.\n"},
         "Install a systemd timer", 1, true},
        {"Ctrl+C at the token", none, until_token("half\x03"), -SIGINT, {hints}, "half", 0, false},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        in_home([&] {
            c.setup();
            const Wizard w = run(c.steps);
            // For the Ctrl+C case status is -SIGINT, that is -2, and the program must have ended
            // by signal 2 rather than exited.
            if (c.status < 0) {
                EXPECT_EQ(w.end.signal, -c.status) << w.screen;
            } else {
                EXPECT_TRUE(w.end.exited) << w.screen;
                EXPECT_EQ(w.end.status, c.status) << w.screen;
            }
            EXPECT_TRUE(w.end.modes.c_lflag & ECHO);
            // ICANON is line-by-line input. Together with ECHO it must be back after every ending,
            // the interrupted one included, or the user's shell would be left unusable.
            EXPECT_TRUE(w.end.modes.c_lflag & ICANON);
            EXPECT_EQ(w.out.substr(0, c.out_has.front().size()), c.out_has.front()) << w.out;
            size_t at = 0;
            for (const std::string& part : c.out_has) {
                // Each search starts where the last part was found, so the parts must appear in
                // the listed order. After a miss the loop stops, since searching from npos would
                // only repeat the failure.
                at = w.out.find(part, at);
                EXPECT_NE(at, std::string::npos) << part << "\n" << w.out;
                if (at == std::string::npos) break;
            }
            if (!c.screen_lacks.empty()) {
                EXPECT_EQ(w.screen.find(c.screen_lacks), std::string::npos) << w.screen;
            }
            EXPECT_EQ(profile_count(), c.profiles);
            // The connection test makes the client run its list command, so that word in the log
            // tells whether the test took place.
            EXPECT_EQ(client_calls().find("\"list\"") != std::string::npos, c.client_called);
        });
    }
}

TEST_F(CliWizardTest, StandardErrorNotATerminalEndsAtTheFirstPrompt) {
    in_home([&] {
        PtySession::CliOptions options;
        options.stderr_to_null = true;
        // No steps: nothing is typed, and the program has to end by itself instead of waiting for
        // an answer.
        const Wizard w = run({}, {"profile", "create"}, options);
        EXPECT_TRUE(w.end.exited);
        EXPECT_EQ(w.end.status, 0);
        EXPECT_EQ(w.out, kIntro);
        EXPECT_EQ(profile_count(), 0u);
    });
}

TEST_F(CliWizardTest, GuidedModeRefusesJsonAndAPipe) {
    in_home([&] {
        const Ran json = cli({"--json", "profile", "create"});
        EXPECT_EQ(json.status, 2);
        // With --json even the refusal is JSON on standard output, while the refusal of a pipe
        // goes to standard error and leaves standard output empty, without the introduction.
        EXPECT_EQ(json.out, "{\"success\":false,\"message\":\"Guided mode does not support --json.\"}\n");
        const Ran piped = cli({"profile", "create"}, "Docs\n");
        EXPECT_EQ(piped.status, 2);
        EXPECT_EQ(piped.err, "Guided mode requires an interactive terminal.\n");
        EXPECT_EQ(piped.out, "");
    });
}

// Root acting for a user: what the wizard made in the user's home is the user's, after an
// interrupted run as after a finished one.
TEST_F(CliWizardTest, AsRootForAUserTheFilesAreHandedOver) {
    // user_ is empty without root, and the as_ dereferenced below is set only along with it.
    if (!user_) GTEST_SKIP() << "needs root";
    in_home([&] {
        // With --user the program works in that user's own home, not the sandbox home. in_home
        // does not empty it, so both runs below share one database.
        const fs::path home = fs::path("/home") / user_->name();
        const std::vector<std::string> args = {"--user", user_->name(), "profile", "create"};
        // Ctrl+C comes at the connection test, when the database file already exists but no
        // profile has been created.
        Steps interrupted = until_token("korvane=x\r");
        interrupted.insert(interrupted.end(), {{"PBS datastore", "store1\r"},
                                               {"PBS namespace (optional, empty to skip)", "\r"},
                                               {"Test PBS connection now?", "\x03"}});
        const Wizard stopped = run(interrupted, args, {}, true);
        EXPECT_EQ(stopped.end.signal, SIGINT) << stopped.screen;
        const fs::path db = home / ".local/share/korvane/korvane.db";
        ASSERT_TRUE(fs::exists(db));
        struct stat info {};
        ASSERT_EQ(::stat(db.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, as_->uid);

        Answers desktop;
        desktop.key_in_store = false;
        // One Down moves from Host CLI to desktop, which brings no timer offer.
        desktop.how = std::string(kDown) + "\r";
        desktop.timer.reset();
        const Wizard made = run(steps_of(desktop, dir_.path()), args, {}, true);
        EXPECT_EQ(made.end.status, 0) << made.screen;
        // Id 1 shows that the interrupted run left no profile behind.
        EXPECT_NE(made.out.find("Created profile Docs (id 1).\n"), std::string::npos) << made.out;
        // The token is expected in a file named after the profile id. The database is checked
        // again because the second run wrote to it.
        for (const fs::path& made_file : {db, home / ".config/korvane/tokens/1.secret"}) {
            ASSERT_EQ(::stat(made_file.c_str(), &info), 0) << made_file;
            EXPECT_EQ(info.st_uid, as_->uid) << made_file;
        }
    });
}

// What stays on the screen, read back from a real terminal emulator.
class TmuxScreen {
public:
    explicit TmuxScreen(const fs::path& socket) : socket_(socket.string()) {}
    // Ends only the server behind this object's socket; a developer's own tmux session uses
    // another one.
    ~TmuxScreen() { (void)tmux({"kill-server"}); }
    // A copy would stop the server in its destructor while the first object still uses it.
    TmuxScreen(const TmuxScreen&) = delete;
    TmuxScreen& operator=(const TmuxScreen&) = delete;

    bool start(const std::string& command) {
        // An empty configuration and a fixed size of 100 by 40 keep line breaks and scrolling the
        // same on every machine. The new server takes over the environment that in_home has set.
        return tmux({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "40", "-s", "w", command}).exit_code == 0;
    }
    // tmux translates names such as Enter, Down or C-c into keys; a word it does not know as a key
    // is sent as characters.
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args = {"send-keys", "-t", "w"};
        args.insert(args.end(), names.begin(), names.end());
        (void)tmux(args);
    }
    // The -l option switches that translation off, so a text that happens to be a key name is
    // typed as it stands.
    void text(const std::string& literal) { (void)tmux({"send-keys", "-t", "w", "-l", literal}); }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "w"}).stdout_text; }
    // Polls, because tmux and the program draw on their own time.
    bool shows(const std::string& text) {
        return testing::eventually([&] { return screen().find(text) != std::string::npos; });
    }

private:
    ProcessResult tmux(std::vector<std::string> args) {
        ProcessOptions options;
        // Every call names the socket, so all of them reach the same server. The arguments go as a
        // list and need no shell quoting.
        options.argv = {"tmux", "-S", socket_};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        auto result = run_process(options);
        return result ? *result : ProcessResult{};
    }
    std::string socket_;
};

TEST_F(CliWizardTest, AnsweredPromptsLeaveOneLineEach) {
    in_home([&] {
        TmuxScreen tmux(dir_ / "tmux.sock");
        ASSERT_TRUE(tmux.start(testing::cli_program_path().string() + " profile create"));
        // The secret is typed alone, without a token name, and the empty namespace text means
        // Enter only.
        const std::vector<std::pair<std::string, std::string>> typed = {
            {"Profile name", "Docs"}, {"PBS username", "backup@pbs"}, {"PBS server", "pbs.lan"},
            {"PBS API token", kSecret}, {"PBS datastore", "store1"}, {"PBS namespace", ""}};
        for (const auto& [shown, text] : typed) {
            ASSERT_TRUE(tmux.shows(shown)) << tmux.screen();
            if (!text.empty()) tmux.text(text);
            tmux.keys({"Enter"});
        }
        ASSERT_TRUE(tmux.shows("Test PBS connection now?"));
        tmux.keys({"n"});
        ASSERT_TRUE(tmux.shows("PBS backup ID"));
        tmux.text("docs");
        tmux.keys({"Enter"});
        ASSERT_TRUE(tmux.shows("PBS TLS fingerprint"));
        tmux.keys({"Enter"});
        ASSERT_TRUE(tmux.shows("Folder or file to back up"));
        tmux.text("/tmp");
        tmux.keys({"Enter"});
        ASSERT_TRUE(tmux.shows("Add another backup path?"));
        tmux.keys({"n"});
        ASSERT_TRUE(tmux.shows("Add exclude patterns?"));
        tmux.keys({"n"});
        // No key was added, so the schedule list follows the exclude question directly.
        ASSERT_TRUE(tmux.shows("Hourly"));
        tmux.keys({"Down", "Down", "Enter"});
        // The weekday list shows that the schedule prompt has been answered and redrawn; capturing
        // earlier could still find its open list.
        ASSERT_TRUE(tmux.shows("Wednesday")) << tmux.screen();
        const std::string screen = tmux.screen();
        // The answered list must have shrunk to one line with the next prompt right below it, and
        // no entry such as Hourly may remain.
        EXPECT_NE(screen.find("\n✔ Backup schedule · Weekly\n? Weekday ›"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Hourly"), std::string::npos) << screen;
        // The answered token prompt keeps its label with nothing after it, not even a mask that
        // would tell the length.
        EXPECT_NE(screen.find("\nPBS API token:\n"), std::string::npos) << screen;
        EXPECT_EQ(screen.find(kSecret), std::string::npos) << screen;
        EXPECT_NE(screen.find("✔ Test PBS connection now? · no\n"), std::string::npos) << screen;
        tmux.keys({"C-c"});
        // Waits because the program needs a moment to react to Ctrl+C. The check holds whether the
        // list is erased or the pane closes with the program.
        EXPECT_TRUE(testing::eventually([&] { return tmux.screen().find("Wednesday") == std::string::npos; }));
    });
}

}  // namespace
}  // namespace korvane
