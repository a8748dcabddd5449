// The built korvane-cli's `profile` commands in a temporary home, with the stand-ins of the
// secret store, the backup client and systemctl.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/process.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/systemd_units.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::Ran;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// Drives the profile commands of the built program with YAML documents and checks the exit status,
// the exact output, the stored profiles and the systemd units they lead to. The document helper
// builds the input, with_file writes it and runs the command on it, and in_home gives each test a
// fresh home in a child process, so ids count up from 1. The program's calls to systemctl collect
// in one log per test, which the tests read back. This secret is part of the default document, so
// a test can look for it in output where it must not appear.
constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";

// The name goes in unquoted, so a caller adds YAML quotes where blanks or escapes matter, as in "'
// dOCS '". The extra text lands at top level after the eight fixed lines and must end its own
// lines.
std::string document(const std::string& name, const std::string& extra = "",
                     const std::string& repository = std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1") {
    return "name: " + name + "\nrepository: " + repository +
           "\nbackup_id: docs\npaths:\n- /home/u/Documents\nschedule:\n  type: daily\n  time: '03:00'\n" + extra;
}

// Without this block a profile gets the desktop context, which no systemd timer accepts.
const std::string kHostCli = "conditions:\n  execution_context: host_cli\n";

// Works on its own copy of the text. The daily block must be in it: if find gives npos, replace
// throws std::out_of_range.
std::string replaced_schedule(std::string text, const std::string& schedule) {
    const std::string daily = "  type: daily\n  time: '03:00'\n";
    return text.replace(text.find(daily), daily.size(), schedule);
}

// Tests call in_home once and do their work inside it. The helpers rely on what it sets up, above
// all on the working directory and the log path.
class CliProfileTest : public ::testing::Test {
protected:
    // The program and the test share a private home; the body runs in a child.
    void in_home(const std::function<void()>& body) {
        // Stops with a clear failure when the program has not been built, before any command fails
        // for that reason.
        ASSERT_TRUE(fs::exists(testing::cli_program_path()));
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            // The path the program takes for itself. It comes back in the ExecStart line of the
            // units it writes.
            setenv("KORVANE_CLI", testing::cli_program_path().c_str(), 1);
            setenv("KORVANE_TEST_SYSTEMCTL_LOG", (dir_ / "systemctl.log").c_str(), 1);
            setenv("LANGUAGE", "en", 1);
            // The program inherits this directory, so bare names such as p.yaml in the arguments
            // mean the files with_file wrote.
            fs::current_path(dir_.path());
            body();
        });
        EXPECT_EQ(status, 0);
    }

    // While as_ is empty the program runs as the current user; the timer test sets it before
    // entering the home.
    Ran cli(const std::vector<std::string>& args) { return testing::korvane_cli(args, {}, as_); }

    // Writes the document to `file` and runs the command on it.
    Ran with_file(const std::string& file, const std::string& text, std::vector<std::string> args) {
        // The file name is not added to the arguments, so the caller names it there again. Some
        // tests pass an update or import of the same file.
        write_file(dir_ / file, text);
        return cli(args);
    }

    size_t profile_count() {
        const Ran list = cli({"--json", "list"});
        EXPECT_EQ(list.status, 0) << list.err;
        size_t count = 0;
        // Counts the "id" keys in the JSON list, one for each profile. The opening quote in the
        // search text keeps keys such as "backup_id" out of the count, and at + 1 moves past the
        // last hit.
        for (size_t at = list.out.find("\"id\":"); at != std::string::npos; at = list.out.find("\"id\":", at + 1)) ++count;
        return count;
    }

    // The log grows over the whole test, so a comparison covers every call since its start, and an
    // empty string means systemctl was never called.
    std::string systemctl_calls() { return read_file(dir_ / "systemctl.log"); }
    fs::path user_units() const { return dir_ / "home/.config/systemd/user"; }

    TempDir dir_;
    std::optional<ChildIdentity> as_;
};

TEST_F(CliProfileTest, DocumentsGoInAndComeOut) {
    in_home([&] {
        Ran created = with_file("p.yaml", document("Docs"), {"profile", "create", "--file", "p.yaml"});
        EXPECT_EQ(created.status, 0) << created.err;
        EXPECT_EQ(created.out, "Created profile Docs (id 1).\n");
        created = with_file("q.yaml", document("Other"), {"--json", "profile", "create", "-f", "q.yaml"});
        EXPECT_EQ(created.out, "{\"success\":true,\"updated\":false,\"id\":2,\"name\":\"Other\"}\n");

        // The store finds names without regard to case and surrounding blanks.
        const Ran taken = with_file("d.yaml", document("' dOCS '"), {"profile", "create", "--file", "d.yaml"});
        EXPECT_EQ(taken.status, 1);
        // The message gives the name as written, blanks included, hence the two spaces on each
        // side of it.
        EXPECT_EQ(taken.err, "profile already exists:  dOCS  (use `profile import --replace` or `profile update`)\n");
        EXPECT_EQ(profile_count(), 2u);

        const Ran shown = cli({"profile", "show", "docs"});
        EXPECT_EQ(shown.status, 0);
        // The export fills in what the document left out, such as the conditions and health-check
        // limits. Of the repository's token neither name nor secret remains: !korvane=...@store1
        // becomes !@store1.
        EXPECT_EQ(shown.out,
                  "name: Docs\nenabled: true\nrepository: backup@pbs@pbs.lan!@store1\nbackup_id: docs\npaths:\n"
                  "- /home/u/Documents\nexcludes: []\nschedule:\n  type: daily\n  time: 03:00\nconditions:\n"
                  "  execution_context: desktop\n  require_ac_power: false\n  require_vpn: false\n"
                  "  require_server_reachable: false\nhealth_check:\n  warn_after_days: 2\n  critical_after_days: 5\n");
        EXPECT_EQ(shown.out.find(kSecret), std::string::npos);
        // The command prints YAML with or without --json, and takes an id as well as a name.
        EXPECT_EQ(cli({"--json", "profile", "show", "1"}).out, shown.out);
        // One look in the secret store tells both the token's presence and its absence from the text.
        setenv("KORVANE_TEST_SECRET_TOOL_LOG", (dir_ / "secret-tool.log").c_str(), 1);
        ASSERT_EQ(cli({"profile", "show", "Docs"}).status, 0);
        unsetenv("KORVANE_TEST_SECRET_TOOL_LOG");
        const std::string lookups = read_file(dir_ / "secret-tool.log");
        // The first and the last hit are at the same place only when there is no second lookup.
        EXPECT_EQ(lookups.find("lookup "), lookups.rfind("lookup ")) << lookups;

        // Longer than the export, so a file that was overwritten without being cut would keep a
        // tail and fail the comparison below.
        write_file(dir_ / "out.yaml", "old content that is longer than the export will be, by far, really\n");
        const Ran exported = cli({"profile", "export", "Docs", "-o", "out.yaml"});
        EXPECT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(exported.out, "Wrote profile to out.yaml.\n");
        EXPECT_EQ(read_file(dir_ / "out.yaml"), shown.out);
        // The path comes back as given, with its leading "./".
        EXPECT_EQ(cli({"--json", "profile", "export", "Docs", "--output", "./out.yaml"}).out,
                  "{\"success\":true,\"written\":true,\"path\":\"./out.yaml\"}\n");
        // A missing directory is not created.
        const Ran nowhere = cli({"profile", "export", "Docs", "-o", "missing/out.yaml"});
        EXPECT_EQ(nowhere.status, 2);
        EXPECT_EQ(nowhere.err, "missing/out.yaml: No such file or directory (os error 2)\n");

        const Ran again = cli({"profile", "import", "-f", "p.yaml"});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, "profile already exists: Docs (use --replace to update)\n");
        // Replacing keeps the id. The added line turns the profile off, so the change can be seen
        // in the output of show.
        const Ran replaced = with_file("p.yaml", document("Docs", "enabled: false\n"),
                                       {"profile", "import", "-f", "p.yaml", "--replace"});
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_EQ(replaced.out, "Updated profile Docs (id 1).\n");
        EXPECT_NE(cli({"profile", "show", "Docs"}).out.find("enabled: false\n"), std::string::npos);
        const Ran imported = with_file("n.yaml", document("New"), {"--json", "profile", "import", "-f", "n.yaml"});
        EXPECT_EQ(imported.out, "{\"success\":true,\"updated\":false,\"id\":3,\"name\":\"New\"}\n");

        // A name that would drive the terminal is shown with its control characters escaped.
        const Ran evil = with_file("e.yaml", document("\"Evil\\e[31m\""), {"profile", "create", "-f", "e.yaml"});
        EXPECT_EQ(evil.status, 0) << evil.err;
        EXPECT_EQ(evil.out.find('\x1b'), std::string::npos) << evil.out;
        EXPECT_NE(cli({"profile", "show", "4"}).out.find("name: \"Evil\\e[31m\"\n"), std::string::npos);
    });
}

TEST_F(CliProfileTest, RejectedDocumentsEndWithTwoAndStoreNothing) {
    in_home([&] {
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"name: [\n", "yaml error: "},
            {"repository: x\n", "yaml error: missing field `name` at line 1 column 1\n"},
            {document("Docs", "paths: []\n"), "yaml error: duplicate field `paths` at line 9 column 1\n"},
            {document("'  '"), "pbs command failed: profile name is required\n"},
            {document("Docs", "", "backup@pbs@pbs.lan!!korvane@store1"),
             "pbs command failed: repository must include an API token (user@host!token@datastore)\n"},
            {document("Docs", "encryption_key_name: Nope\n"), "pbs command failed: encryption key not found: Nope\n"},
        };
        for (const auto& [text, error] : cases) {
            // Create and import must refuse a document in the same way.
            for (const std::string verb : {"create", "import"}) {
                const Ran rejected = with_file("bad.yaml", text, {"profile", verb, "--file", "bad.yaml"});
                EXPECT_EQ(rejected.status, 2) << text;
                EXPECT_EQ(rejected.err.substr(0, error.size()), error) << rejected.err;
                EXPECT_EQ(rejected.out, "");
            }
        }
        // Without --file, create starts its guided mode, which ends at once when there is no
        // terminal.
        const Ran wizard = cli({"profile", "create"});
        EXPECT_EQ(wizard.status, 2);
        EXPECT_EQ(wizard.err, "Guided mode requires an interactive terminal.\n");
        const Ran unreadable = cli({"profile", "create", "--file", "nope.yaml"});
        EXPECT_EQ(unreadable.status, 2);
        EXPECT_EQ(unreadable.err, "nope.yaml: No such file or directory (os error 2)\n");
        // With --json the same error text moves to standard output, inside an object.
        const Ran json = with_file("bad.yaml", "repository: x\n", {"--json", "profile", "import", "-f", "bad.yaml"});
        EXPECT_EQ(json.out, "{\"success\":false,\"message\":\"yaml error: missing field `name` at line 1 column 1\"}\n");
        // Covers every attempt above, so it has to come before the first valid profile is created.
        EXPECT_EQ(profile_count(), 0u);

        // Update needs an existing profile, so that a refusal comes from the document and not from
        // the name.
        ASSERT_EQ(with_file("p.yaml", document("Docs"), {"profile", "create", "-f", "p.yaml"}).status, 0);
        const Ran update = with_file("bad.yaml", document("Docs", "paths: []\n"), {"profile", "update", "Docs", "-f", "bad.yaml"});
        EXPECT_EQ(update.status, 2);
        // The document is valid here; the profile named on the command line is what cannot be
        // found.
        const Ran missing = with_file("u.yaml", document("Docs"), {"profile", "update", "Nope", "-f", "u.yaml"});
        EXPECT_EQ(missing.status, 2);
        EXPECT_EQ(missing.err, "pbs command failed: profile not found: Nope\n");
    });
}

TEST_F(CliProfileTest, UpdatingWithoutASecretKeepsTheStoredTokenAndItsName) {
    in_home([&] {
        setenv("KORVANE_STANDIN_AUTH_ID", "backup@pbs!korvane", 1);
        setenv("KORVANE_STANDIN_TOKEN", kSecret, 1);
        ASSERT_EQ(with_file("p.yaml", document("Docs"), {"profile", "create", "-f", "p.yaml"}).status, 0);
        const std::string exported = cli({"profile", "export", "Docs"}).out;
        // An ASSERT, because the edit below would throw if this text were not found.
        ASSERT_NE(exported.find("repository: backup@pbs@pbs.lan!@store1\n"), std::string::npos) << exported;

        // The export names its token again, without the secret, and renames the profile.
        std::string edited = exported;
        // The 8 characters of "!@store1" become "!!korvane@store1", a token name with no secret.
        // Create refuses this form, but update can take the secret from the stored profile.
        edited.replace(edited.find("!@store1"), 8, "!!korvane@store1");
        // The name is the first line of an export, so everything up to the first line break is
        // replaced.
        edited.replace(0, edited.find('\n'), "name: Renamed");
        write_file(dir_ / "edited.yaml", edited);
        const Ran updated = cli({"profile", "update", "Docs", "--file", "edited.yaml"});
        EXPECT_EQ(updated.status, 0) << updated.err;
        EXPECT_EQ(updated.out, "Updated profile Renamed (id 1).\n");
        // Addressed by id, since the old name is gone. Applying the same document again changes
        // nothing and still succeeds.
        EXPECT_EQ(cli({"--json", "profile", "update", "1", "-f", "edited.yaml"}).out,
                  "{\"success\":true,\"updated\":true,\"id\":1,\"name\":\"Renamed\"}\n");

        // Succeeds only if the stored secret and its token name both came through the two updates.
        const Ran verified = cli({"profile", "verify", "Renamed"});
        EXPECT_EQ(verified.status, 0) << verified.err;
        EXPECT_EQ(verified.out, "PBS connection verified.\n");
        EXPECT_EQ(cli({"--json", "profile", "verify", "1"}).out, "{\"message\":null,\"ok\":true}\n");

        setenv("KORVANE_STANDIN_TOKEN", "0a1b2c3d-0000-4000-8000-000000000009", 1);
        const Ran refused = cli({"profile", "verify", "Renamed"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err, "");
        const Ran refused_json = cli({"--json", "profile", "verify", "Renamed"});
        EXPECT_EQ(refused_json.status, 1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check that leaves the message itself open.
        EXPECT_EQ(refused_json.out.rfind("{\"message\":\"", 0), 0u) << refused_json.out;
        EXPECT_NE(refused_json.out.find("\"ok\":false}\n"), std::string::npos);
        EXPECT_EQ(cli({"profile", "verify", "Nope"}).status, 2);

    });
}

TEST_F(CliProfileTest, EnableDisableCloneAndDelete) {
    in_home([&] {
        ASSERT_EQ(with_file("p.yaml", document("Docs"), {"profile", "create", "-f", "p.yaml"}).status, 0);
        EXPECT_EQ(cli({"profile", "disable", "Docs"}).out, "Disabled profile Docs.\n");
        // Disabling a disabled profile is no error and reports the same state.
        const Ran twice = cli({"--json", "profile", "disable", "Docs"});
        EXPECT_EQ(twice.status, 0);
        EXPECT_EQ(twice.out, "{\"success\":true,\"id\":1,\"name\":\"Docs\",\"enabled\":false}\n");
        EXPECT_EQ(cli({"profile", "enable", "1"}).out, "Enabled profile Docs.\n");
        EXPECT_EQ(cli({"profile", "enable", "Nope"}).status, 2);

        // A clone without a name gets "(copy)", and the next one "(copy 2)" because the first is
        // taken.
        EXPECT_EQ(cli({"profile", "clone", "Docs"}).out, "Created profile Docs (copy) (id 2).\n");
        EXPECT_EQ(cli({"--json", "profile", "clone", "Docs"}).out,
                  "{\"success\":true,\"updated\":false,\"id\":3,\"name\":\"Docs (copy 2)\"}\n");
        EXPECT_EQ(cli({"profile", "clone", "Docs", "--name", "Mine"}).out, "Created profile Mine (id 4).\n");
        // " mine " counts as the taken name Mine, so the clone is refused and the number of
        // profiles stays at four.
        EXPECT_EQ(cli({"profile", "clone", "Docs", "--name", " mine "}).status, 2);

        // Without --yes nothing is deleted and the question goes to the error stream. With --json,
        // as for profile 3 below, the deletion goes ahead without --yes.
        const Ran asked = cli({"profile", "delete", "Mine"});
        EXPECT_EQ(asked.status, 1);
        EXPECT_EQ(asked.out, "");
        EXPECT_EQ(asked.err, "Delete profile «Mine»? Re-run with --yes to confirm.\n");
        EXPECT_EQ(profile_count(), 4u);
        EXPECT_EQ(cli({"--json", "profile", "delete", "3"}).out,
                  "{\"success\":true,\"deleted\":true,\"id\":3,\"name\":\"Docs (copy 2)\"}\n");
        const Ran deleted = cli({"profile", "delete", "Mine", "--yes"});
        EXPECT_EQ(deleted.status, 0);
        EXPECT_EQ(deleted.out, "Deleted profile Mine.\n");
        // Four profiles less the two deleted ones.
        EXPECT_EQ(profile_count(), 2u);
        // Deleting a Desktop profile touches no units.
        EXPECT_EQ(systemctl_calls(), "");
        EXPECT_EQ(cli({"profile", "delete", "Nope", "--yes"}).err, "pbs command failed: profile not found: Nope\n");
    });
}

TEST_F(CliProfileTest, InstallScheduleRefusesWhatNoTimerCanRun) {
    in_home([&] {
        ASSERT_EQ(with_file("d.yaml", document("Desk"), {"profile", "create", "-f", "d.yaml"}).status, 0);
        ASSERT_EQ(with_file("l.yaml", replaced_schedule(document("Login", kHostCli), "  type: on_login\n"),
                            {"profile", "create", "-f", "l.yaml"})
                      .status,
                  0);
        // The third cron field asks for day 1 of the month, which automatic timers do not support.
        ASSERT_EQ(with_file("c.yaml", replaced_schedule(document("Cron", kHostCli), "  type: custom\n  cron_expr: 0 3 1 * *\n"),
                            {"profile", "create", "-f", "c.yaml"})
                      .status,
                  0);
        ASSERT_EQ(with_file("h.yaml", document("Home Docs", kHostCli), {"profile", "create", "-f", "h.yaml"}).status, 0);
        // "Home Docs" and "home.docs" both give the unit name part home-docs.
        ASSERT_EQ(with_file("i.yaml", document("home.docs", kHostCli), {"profile", "create", "-f", "i.yaml"}).status, 0);

        // The clash in the last case is found although Home Docs never had a timer installed: that
        // the other profile exists is enough.
        const std::vector<std::tuple<std::string, int, std::string>> cases = {
            {"Desk", 1, "systemd timers apply only to profiles with execution context Host CLI.\n"},
            {"Login", 1, "on-login schedules cannot use a systemd timer.\n"},
            {"Nope", 1, "pbs command failed: profile not found: Nope\n"},
            {"Cron", 2, "day/month cron fields are not supported for automatic timers; edit the .timer unit\n"},
            {"home.docs", 2, "systemd unit korvane-backup-home-docs is already used by profile Home Docs\n"},
        };
        for (const auto& [profile, status, error] : cases) {
            const Ran refused = cli({"profile", "install-schedule", profile});
            EXPECT_EQ(refused.status, status) << profile;
            EXPECT_EQ(refused.err, error);
            EXPECT_EQ(refused.out, "");
        }
        EXPECT_FALSE(fs::exists(user_units()));
        // The system directory is checked as well as the user's, because a run as root could write
        // there.
        EXPECT_FALSE(fs::exists("/etc/systemd/system/korvane-backup-home-docs.timer"));
        // Each refusal comes before the first call to systemctl, even the --version probe.
        EXPECT_EQ(systemctl_calls(), "");
    });
}

// Timers in the user scope: as an unprivileged user made for the test when the tests run as
// root, so that nothing reaches the system's unit directory.
TEST_F(CliProfileTest, TimersOfHostCliProfilesEndToEnd) {
    // Declared outside in_home so that the user exists until the child is done.
    std::optional<testing::TestUser> user;
    if (geteuid() == 0) {
        // The process id keeps names of parallel runs apart, and the remainder keeps them short:
        // 1234567 gives kvtimer34567.
        user.emplace("kvtimer" + std::to_string(getpid() % 100000));
        ASSERT_TRUE(user->created()) << user->error();
        // getpwnam returns shared storage that a later lookup may overwrite, so its values are
        // copied into as_ straight away.
        const passwd* entry = getpwnam(user->name().c_str());
        ASSERT_NE(entry, nullptr);
        as_ = ChildIdentity{entry->pw_uid, entry->pw_gid, {entry->pw_gid}};
        // Others may pass through the directory but not list it.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    in_home([&] {
        // Runs after in_home has set up the home, so those files change owner too. The colon after
        // the name also sets the user's login group. Files the test writes later keep the test's
        // own user, and the program only has to read them.
        if (user) {
            ProcessOptions chown;
            chown.argv = {"chown", "-R", user->name() + ":", dir_.path().string()};
            ASSERT_TRUE(run_process(chown));
        }
        ASSERT_EQ(with_file("n.yaml", document("Nightly Docs", kHostCli), {"profile", "create", "-f", "n.yaml"}).status,
                  0);
        const Ran installed = cli({"profile", "install-schedule", "Nightly Docs"});
        EXPECT_EQ(installed.status, 0) << installed.err;
        EXPECT_EQ(installed.out,
                  "Installed user systemd timer korvane-backup-nightly-docs.timer for profile Nightly Docs.\n"
                  "Check with: systemctl --user status korvane-backup-nightly-docs.timer\n");
        const fs::path service = user_units() / "korvane-backup-nightly-docs.service";
        const fs::path timer = user_units() / "korvane-backup-nightly-docs.timer";
        // Split into arguments before comparing, so the profile name with its blank must arrive as
        // one argument whatever quoting the unit uses.
        EXPECT_EQ(testing::decode_exec_start(testing::unit_setting(read_file(service), "ExecStart").value_or("")),
                  (std::vector<std::string>{testing::cli_program_path().string(), "--no-update-notice", "backup",
                                            "Nightly Docs"}));
        // The document's daily 03:00 becomes every date at 03:00:00.
        EXPECT_EQ(testing::unit_setting(read_file(timer), "OnCalendar"), "*-*-* 03:00:00");
        // First the probe that systemctl is there, then the reload, then the enabling: systemd
        // must read the new units before it can enable one.
        EXPECT_EQ(systemctl_calls(),
                  "--version\n--user daemon-reload\n--user enable --now korvane-backup-nightly-docs.timer\n");
        // Installing over existing units succeeds. Here an id is accepted, and --json prints
        // nothing on success.
        const Ran quiet = cli({"--json", "profile", "install-schedule", "1"});
        EXPECT_EQ(quiet.status, 0) << quiet.out;
        EXPECT_EQ(quiet.out, "");

        const Ran removed = cli({"profile", "remove-schedule", "Nightly Docs"});
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(removed.out, "Removed systemd timer for profile Nightly Docs.\n");
        EXPECT_FALSE(fs::exists(service));
        EXPECT_FALSE(fs::exists(timer));
        // The argument is a name, never an id.
        write_file(user_units() / "korvane-backup-1.timer", "");
        EXPECT_EQ(cli({"--json", "profile", "remove-schedule", "1"}).out, "");
        EXPECT_FALSE(fs::exists(user_units() / "korvane-backup-1.timer"));
        setenv("KORVANE_TEST_SYSTEMCTL_FAIL_VERB", "daemon-reload", 1);
        setenv("KORVANE_TEST_SYSTEMCTL_FAIL_STDERR", "no manager", 1);
        // The units are already gone, yet the reload still runs, and its failure is reported with
        // what systemctl printed.
        const Ran failed = cli({"profile", "remove-schedule", "Nightly Docs"});
        EXPECT_EQ(failed.status, 2);
        EXPECT_EQ(failed.err, "systemctl daemon-reload failed: no manager\n");
        unsetenv("KORVANE_TEST_SYSTEMCTL_FAIL_VERB");

        // Deleting a Host CLI profile removes its units, unless systemctl is missing or another
        // Host CLI profile's name gives the same units.
        ASSERT_EQ(cli({"profile", "install-schedule", "Nightly Docs"}).status, 0);
        ASSERT_EQ(with_file("s.yaml", document("nightly.docs", kHostCli), {"profile", "create", "-f", "s.yaml"}).status,
                  0);
        EXPECT_EQ(cli({"profile", "install-schedule", "nightly.docs"}).err,
                  "systemd unit korvane-backup-nightly-docs is already used by profile Nightly Docs\n");
        // Nightly Docs still lays claim to the shared units, so they stay.
        EXPECT_EQ(cli({"profile", "delete", "nightly.docs", "--yes"}).status, 0);
        EXPECT_TRUE(fs::exists(service));
        EXPECT_TRUE(fs::exists(timer));
        // Makes the probe fail, so the program takes systemctl for missing.
        setenv("KORVANE_TEST_SYSTEMCTL_NO_VERSION", "1", 1);
        ASSERT_EQ(with_file("o.yaml", document("Other", kHostCli), {"profile", "create", "-f", "o.yaml"}).status, 0);
        // Written by hand: an installation is not possible while systemctl counts as missing.
        write_file(user_units() / "korvane-backup-other.timer", "");
        EXPECT_EQ(cli({"profile", "delete", "Other", "--yes"}).status, 0);
        EXPECT_TRUE(fs::exists(user_units() / "korvane-backup-other.timer"));
        // The probe has to work again for the last deletion to remove units.
        unsetenv("KORVANE_TEST_SYSTEMCTL_NO_VERSION");
        // No other profile shares the unit name any more, so this time both files go.
        EXPECT_EQ(cli({"profile", "delete", "Nightly Docs", "--yes"}).out, "Deleted profile Nightly Docs.\n");
        EXPECT_FALSE(fs::exists(service));
        EXPECT_FALSE(fs::exists(timer));
    });
}

}  // namespace
}  // namespace korvane
