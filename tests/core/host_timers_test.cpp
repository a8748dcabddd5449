/*
 * Checks how a backup profile and its schedule become a systemd timer and service pair, and how
 * that pair is installed and removed. The first tests are pure: a name becomes a unit base name, a
 * Schedule an OnCalendar value or a refusal, and a HostTimerSpec unit text. The HostTimerInstall
 * tests then write files below a temporary directory in a child process and compare paths,
 * contents, error texts and the order of the logged systemctl calls. The log grows over a whole
 * test, so a test that counts a new sequence clears it first.
 */
#include "core/host_timers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/systemd_units.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// The time is passed on unchecked, so malformed text such as "25:00" reaches schedule_on_calendar.
// An unset time is valid and becomes 12:00.
Schedule daily(std::optional<std::string> time) {
    Schedule s;
    s.type = ScheduleType::daily;
    s.time = std::move(time);
    return s;
}

// Weekdays run from 1 for Monday to 7 for Sunday, and an unset one becomes Monday. Values such as
// 0 and 8 are let through, which the refusal table relies on.
Schedule weekly(std::optional<uint8_t> weekday, std::optional<std::string> time) {
    Schedule s;
    s.type = ScheduleType::weekly;
    s.weekday = weekday;
    s.time = std::move(time);
    return s;
}

Schedule custom(std::optional<std::string> cron) {
    Schedule s;
    s.type = ScheduleType::custom;
    s.cron_expr = std::move(cron);
    return s;
}

TEST(HostUnitBaseName, SlugsOfProfileNames) {
    // A run of dots or spaces gives one dash, but a typed dash is kept beside it: "x..y" gives
    // x-y, while "a - b" gives a--b. Dashes at either end are cut and non-ASCII letters are
    // dropped. The literal before "b" is split because b is a hex digit and would otherwise be
    // read as part of the \x80 escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Nightly Docs", "korvane-backup-nightly-docs"},
        {"  Home.Docs ", "korvane-backup-home-docs"},
        {"a - b", "korvane-backup-a--b"},
        {"\xc3\x84rger!", "korvane-backup-rger"},
        {"Home Docs", "korvane-backup-home-docs"},
        {"home.docs", "korvane-backup-home-docs"},
        {"a\xc2\xa0\xe3\x80\x80" "b", "korvane-backup-a-b"},  // no-break and ideographic spaces
        {"x..y", "korvane-backup-x-y"},
        {"--lead_and-trail--", "korvane-backup-lead_and-trail"},
        {"-x", "korvane-backup-x"},
        {"Web 2.0 (prod)", "korvane-backup-web-2-0-prod"},
    };
    for (const auto& [name, base] : cases) EXPECT_EQ(host_unit_base_name(name), base) << name;
    // Nothing is left of these names after dropping and trimming. Without the refusal they would
    // all share the bare prefix as their unit name.
    for (const std::string name : {"!!!", "", "   ", "- . -", "\xc3\xa9\xc3\xa9"}) {
        EXPECT_EQ(host_unit_base_name(name), tl::unexpected(std::string("profile name cannot be used for a systemd unit")))
            << name;
    }
}

TEST(ScheduleOnCalendar, AcceptedSchedulesAreWhatSystemdNormalisesThemTo) {
    // Cron numbers may carry a plus sign and be separated by runs of spaces or tabs, so "+5 +1 * *
    // +1" is minute 5, hour 1, Monday. Weekdays 0 and 7 both mean Sunday. A star hour with a fixed
    // minute gives an hourly timer: "30 * * * *" becomes *:30:00.
    const std::vector<std::pair<Schedule, std::string>> cases = {
        {daily(std::nullopt), "*-*-* 12:00:00"},
        {daily("3:05"), "*-*-* 03:05:00"},
        {daily(" 23:59 "), "*-*-* 23:59:00"},
        {Schedule{ScheduleType::hourly, std::nullopt, std::nullopt, std::nullopt}, "*-*-* *:00:00"},
        {weekly(std::nullopt, std::nullopt), "Mon *-*-* 12:00:00"},
        {weekly(7, "08:30"), "Sun *-*-* 08:30:00"},
        {custom("0 3 * * *"), "*-*-* 03:00:00"},
        {custom("30 * * * *"), "*-*-* *:30:00"},
        {custom("  15\t22 * *  5 "), "Fri *-*-* 22:15:00"},
        {custom("0 3 * * 0"), "Sun *-*-* 03:00:00"},
        {custom("0 3 * * 7"), "Sun *-*-* 03:00:00"},
        {custom("+5 +1 * * +1"), "Mon *-*-* 01:05:00"},
        {custom("59 23 * * *"), "*-*-* 23:59:00"},
    };
    // The second comparison, after systemd has normalised the value, shows that the generated text
    // is already in normal form, such as 03:05:00 and not 3:05:00. ASSERT_TRUE ends the test
    // before a failed result is dereferenced.
    for (const auto& [schedule, expected] : cases) {
        auto calendar = schedule_on_calendar(schedule);
        ASSERT_TRUE(calendar) << expected << ": " << calendar.error();
        EXPECT_EQ(*calendar, expected);
        EXPECT_EQ(testing::systemd_normalized_calendar(*calendar), expected);
    }
}

TEST(ScheduleOnCalendar, RefusalsInTheirOrder) {
    // Some rows break two rules and so fix which is reported: weekday 8 with time "bad" names the
    // weekday, but "0 25 * * 9" names the time. The hour 4294967296 is 2 to the power of 32 and
    // must not wrap to 0. In "0 * * * 1" the star hour comes with a weekday, so it is not taken as
    // hourly and fails on the hour.
    const std::vector<std::pair<Schedule, std::string>> cases = {
        {Schedule{ScheduleType::on_login, std::nullopt, std::nullopt, std::nullopt},
         "on-login schedules cannot use a systemd timer"},
        {daily("25:00"), "invalid daily time (use HH:MM)"},
        {daily("3"), "invalid daily time (use HH:MM)"},
        {weekly(8, "bad"), "invalid weekday: 8 (use 1=Mon … 7=Sun)"},
        {weekly(0, "03:00"), "invalid weekday: 0 (use 1=Mon … 7=Sun)"},
        {weekly(2, "3:5:0"), "invalid weekly time (use HH:MM)"},
        {custom(std::nullopt), "cron expression is required"},
        {custom("0 3 * *"), "cron must have five fields (minute hour day month weekday)"},
        {custom(""), "cron must have five fields (minute hour day month weekday)"},
        {custom("0 3 1 * *"), "day/month cron fields are not supported for automatic timers; edit the .timer unit"},
        {custom("0 3 * 1 *"), "day/month cron fields are not supported for automatic timers; edit the .timer unit"},
        {custom("*/15 * * * *"), "unsupported hourly cron; use schedule type Hourly"},
        {custom("5,35 * * * *"), "unsupported hourly cron; use schedule type Hourly"},
        {custom("60 * * * *"), "invalid cron minute"},
        {custom("0 */2 * * *"), "cron hour must be a fixed number for automatic timers"},
        {custom("0 * * * 1"), "cron hour must be a fixed number for automatic timers"},
        {custom("x 3 * * *"), "cron minute must be a fixed number for automatic timers"},
        {custom("0 24 * * *"), "invalid cron time"},
        {custom("60 3 * * *"), "invalid cron time"},
        {custom("0 4294967296 * * *"), "cron hour must be a fixed number for automatic timers"},
        {custom("0 3 * * 1-5"), "cron weekday must be a single number for automatic timers"},
        {custom("0 3 * * mon"), "cron weekday must be a single number for automatic timers"},
        {custom("0 3 * * 8"), "invalid cron weekday: 8"},
        {custom("0 25 * * 9"), "invalid cron time"},
    };
    for (const auto& [schedule, refusal] : cases) {
        EXPECT_EQ(schedule_on_calendar(schedule), tl::unexpected(refusal)) << refusal;
    }
}

// ---------------------------------------------------------------------------------------------
// Unit texts

HostTimerSpec spec_for(std::string profile, std::optional<std::string> user, bool system_scope,
                       fs::path cli = "/usr/bin/korvane-cli") {
    // The text tests pass the calendar value to timer_unit_text separately; the install tests
    // derive it from this schedule and expect 03:00:00.
    HostTimerSpec spec;
    spec.profile = std::move(profile);
    spec.cli_path = std::move(cli);
    spec.schedule = daily("03:00");
    spec.run_as_user = std::move(user);
    spec.system_scope = system_scope;
    return spec;
}

TEST(HostUnitTexts, GoldenUnitsOfNightlyDocs) {
    const HostTimerSpec spec = spec_for("Nightly Docs", std::nullopt, false);
    // Persistent=true makes systemd catch up on a run missed while the timer was inactive. Only
    // the timer has an [Install] section, since it is the unit that gets enabled and it starts the
    // service through its Unit line.
    EXPECT_EQ(timer_unit_text(spec, "*-*-* 03:00:00"),
              "[Unit]\n"
              "Description=Korvane schedule for profile Nightly Docs\n"
              "\n"
              "[Timer]\n"
              "OnCalendar=*-*-* 03:00:00\n"
              "Persistent=true\n"
              "Unit=korvane-backup-nightly-docs.service\n"
              "\n"
              "[Install]\n"
              "WantedBy=timers.target\n");
    EXPECT_EQ(service_unit_text(spec),
              "[Unit]\n"
              "Description=Korvane backup for profile Nightly Docs\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "ExecStart=/usr/bin/korvane-cli --no-update-notice backup \"Nightly Docs\"\n");
    EXPECT_EQ(service_unit_text(spec_for("Nightly Docs", "alice", true)),
              "[Unit]\n"
              "Description=Korvane backup for profile Nightly Docs\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "User=alice\n"
              "ExecStart=/usr/bin/korvane-cli --user alice --no-update-notice backup \"Nightly Docs\"\n");
    // One name needs two kinds of escaping. In Description the percent sign is doubled, because
    // systemd expands specifiers there, and the newline becomes a space. In ExecStart the dollar
    // sign is doubled too, against variable expansion, quotes and backslashes get a backslash, and
    // the newline is written as \x0a. The leading dash calls for -- before the name, which ends
    // the options.
    EXPECT_EQ(service_unit_text(spec_for("-Docs 100% $HOME \"q\" back\\slash semi;colon\nnext", "alice", true)),
              "[Unit]\n"
              "Description=Korvane backup for profile -Docs 100%% $HOME \"q\" back\\slash semi;colon next\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "User=alice\n"
              "ExecStart=/usr/bin/korvane-cli --user alice --no-update-notice backup -- \"-Docs 100%% $$HOME \\\"q\\\" "
              "back\\\\slash semi;colon\\x0anext\"\n");
    // In the user's own manager the program switches itself; there is no one to switch to.
    EXPECT_EQ(testing::unit_setting(service_unit_text(spec_for("Nightly Docs", "alice", false)), "User"), std::nullopt);
}

TEST(HostUnitTexts, AwkwardNamesReachTheProgramUnchangedAndPassSystemdsChecks) {
    TempDir dir;
    const fs::path cli = dir / "bin dir" / "korvane-cli";
    write_file(cli, "#!/bin/sh\n");
    // systemd's check complains about an ExecStart program that is missing or not executable, so a
    // real script is needed. The space in its directory also puts the path itself through quoting.
    fs::permissions(cli, fs::perms::owner_all);
    const std::string awkward = "-Docs 100% $HOME \"q\" back\\slash semi;colon\nnext";

    const std::vector<std::string> names = {"Nightly Docs", awkward, "-x"};
    for (const std::string& name : names) {
        for (const auto& user : {std::optional<std::string>(), std::optional<std::string>("alice")}) {
            for (const bool system_scope : {false, true}) {
                const HostTimerSpec spec = spec_for(name, user, system_scope, cli);
                const std::string service = service_unit_text(spec);
                const auto exec = testing::unit_setting(service, "ExecStart");
                ASSERT_TRUE(exec) << service;
                std::vector<std::string> expected = {cli.string()};
                if (user) expected.insert(expected.end(), {"--user", *user});
                expected.insert(expected.end(), {"--no-update-notice", "backup"});
                if (name[0] == '-') expected.push_back("--");
                expected.push_back(name);
                // Decoding the line back into arguments tests the escaping as a whole: the name
                // must return as one argument, newline included.
                EXPECT_EQ(testing::decode_exec_start(*exec), expected) << service;
                EXPECT_EQ(testing::unit_setting(service, "User").has_value(), system_scope && user.has_value());
                EXPECT_EQ(service.find('\n' + std::string("next")), std::string::npos) << "a name breaks no line";

                const std::string base = host_unit_base_name(name).value();
                const fs::path units = dir / (system_scope ? "system" : "user");
                // Both units must be on disk before the check, since the timer names the service.
                // The path depends on name and scope only, so the variant with a user overwrites
                // the one without.
                write_file(units / (base + ".service"), service);
                write_file(units / (base + ".timer"), timer_unit_text(spec, "*-*-* 03:00:00"));
                const auto verified =
                    testing::systemd_verify({units / (base + ".service"), units / (base + ".timer")}, !system_scope);
                EXPECT_TRUE(verified.ok) << service << verified.output;
                // Warnings need not make the check fail, so its output must be empty as well.
                EXPECT_EQ(verified.output, "") << service;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Installation and removal, with the systemctl stand-in

class HostTimerInstall : public ::testing::Test {
protected:
    // The body runs in a child with a private home, the stand-ins first on PATH and every
    // systemctl call logged.
    void in_home(const std::function<void()>& body) {
        // Bodies change the environment, the unit directory, the working directory and in one case
        // the user id. The child keeps all of that away from later tests, and the parent judges it
        // by its exit status.
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            setenv("KORVANE_TEST_SYSTEMCTL_LOG", log_path().c_str(), 1);
            set_system_unit_dir_for_testing(dir_ / "etc-systemd-system");
            body();
        });
        EXPECT_EQ(status, 0);
    }
    fs::path log_path() const { return dir_ / "systemctl.log"; }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string text = read_file(log_path());
        // Each logged call must end with a newline. For "--version\n--user daemon-reload\n" the
        // first end is 9 and the next start 10; the second end is 30, so start becomes 31, the
        // size of the text, and the loop stops.
        for (size_t start = 0; start < text.size();) {
            const size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    void clear_calls() const { fs::remove(log_path()); }
    fs::path user_units() const { return dir_ / "home/.config/systemd/user"; }

    TempDir dir_;
};

TEST_F(HostTimerInstall, InstallRefreshAndRemovalInTheUserScope) {
    in_home([&] {
        const HostTimerSpec spec = spec_for("Nightly Docs", std::nullopt, false);
        auto installed = install_host_timer(spec);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(installed->base, "korvane-backup-nightly-docs");
        EXPECT_FALSE(installed->system_scope);
        EXPECT_EQ(installed->service_path, user_units() / "korvane-backup-nightly-docs.service");
        EXPECT_EQ(installed->timer_path, user_units() / "korvane-backup-nightly-docs.timer");
        EXPECT_EQ(read_file(installed->service_path), service_unit_text(spec));
        EXPECT_EQ(read_file(installed->timer_path), timer_unit_text(spec, "*-*-* 03:00:00"));
        // The --version probe finds out whether systemctl can be used at all. The reload must
        // precede enable so that systemd knows the new or changed files, and --now starts the
        // timer at once.
        EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "--user daemon-reload",
                                                     "--user enable --now korvane-backup-nightly-docs.timer"}));

        // A refresh overwrites both files with the new schedule.
        clear_calls();
        HostTimerSpec hourly = spec;
        hourly.schedule = Schedule{ScheduleType::hourly, std::nullopt, std::nullopt, std::nullopt};
        ASSERT_TRUE(install_host_timer(hourly));
        EXPECT_NE(read_file(installed->timer_path).find("OnCalendar=*-*-* *:00:00\n"), std::string::npos);
        EXPECT_EQ(calls().size(), 3u);

        clear_calls();
        EXPECT_TRUE(remove_host_timer("Nightly Docs", false));
        EXPECT_FALSE(fs::exists(installed->service_path));
        EXPECT_FALSE(fs::exists(installed->timer_path));
        // Removal stops and disables the timer, not the service it triggers. The reload comes last
        // so that systemd drops the units whose files are gone.
        EXPECT_EQ(calls(), (std::vector<std::string>{"--version",
                                                     "--user disable --now korvane-backup-nightly-docs.timer",
                                                     "--user stop korvane-backup-nightly-docs.timer",
                                                     "--user daemon-reload"}));
    });
}

TEST_F(HostTimerInstall, SystemctlFailuresAreReportedWithTheirTexts) {
    in_home([&] {
        const HostTimerSpec spec = spec_for("Docs", std::nullopt, false);
        setenv("KORVANE_TEST_SYSTEMCTL_FAIL_VERB", "daemon-reload", 1);
        setenv("KORVANE_TEST_SYSTEMCTL_FAIL_STDERR", "  Failed to connect to bus \n", 1);
        EXPECT_EQ(install_host_timer(spec), tl::unexpected(std::string("systemctl daemon-reload failed: Failed to "
                                                                       "connect to bus")));
        // Nothing is rolled back.
        EXPECT_TRUE(fs::exists(user_units() / "korvane-backup-docs.service"));
        EXPECT_TRUE(fs::exists(user_units() / "korvane-backup-docs.timer"));
        EXPECT_EQ(remove_host_timer("Docs", false),
                  tl::unexpected(std::string("systemctl daemon-reload failed: Failed to connect to bus")));

        unsetenv("KORVANE_TEST_SYSTEMCTL_FAIL_STDERR");
        setenv("KORVANE_TEST_SYSTEMCTL_FAIL_VERB", "enable", 1);
        EXPECT_EQ(install_host_timer(spec), tl::unexpected(std::string("systemctl enable --now korvane-backup-docs.timer "
                                                                       "failed")));

        // Removal goes on past a failing disable or stop.
        for (const char* verb : {"disable", "stop"}) {
            // On the first pass the timer file is still there from the install that failed at
            // enable, so no install is tried while enable is set to fail. Later passes find the
            // files reinstalled at the end of the loop body.
            ASSERT_TRUE(fs::exists(user_units() / "korvane-backup-docs.timer") || install_host_timer(spec));
            setenv("KORVANE_TEST_SYSTEMCTL_FAIL_VERB", verb, 1);
            EXPECT_TRUE(remove_host_timer("Docs", false)) << verb;
            EXPECT_FALSE(fs::exists(user_units() / "korvane-backup-docs.timer")) << verb;
            unsetenv("KORVANE_TEST_SYSTEMCTL_FAIL_VERB");
            ASSERT_TRUE(install_host_timer(spec));
        }

        EXPECT_EQ(remove_host_timer("!!!", false),
                  tl::unexpected(std::string("profile name cannot be used for a systemd unit")));

        // With no systemctl on PATH the program cannot be started, which is a different error from
        // a verb that fails. run_systemctl is called directly because install and removal make the
        // --version probe first and would stop there.
        setenv("PATH", (dir_ / "empty").c_str(), 1);
        const auto unstartable = run_systemctl(false, {"daemon-reload"});
        ASSERT_FALSE(unstartable);
        EXPECT_EQ(unstartable.error(), "systemctl failed: No such file or directory (os error 2)");
    });
}

TEST_F(HostTimerInstall, WithoutSystemctlNothingIsDone) {
    in_home([&] {
        setenv("KORVANE_TEST_SYSTEMCTL_NO_VERSION", "1", 1);
        EXPECT_EQ(install_host_timer(spec_for("Docs", std::nullopt, false)),
                  tl::unexpected(std::string("systemctl is not available")));
        EXPECT_FALSE(fs::exists(user_units()));
        write_file(user_units() / "korvane-backup-docs.timer", "kept");
        EXPECT_EQ(remove_host_timer("Docs", false), tl::unexpected(std::string("systemctl is not available")));
        remove_host_timers_all_scopes("Docs");
        EXPECT_TRUE(fs::exists(user_units() / "korvane-backup-docs.timer"));
        // One probe for each of the three operations. Removal from all scopes gives up after its
        // first probe and does not go on to the separate scopes.
        EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "--version", "--version"}));
    });
}

TEST_F(HostTimerInstall, RemovalFromAllScopesTriesBoth) {
    in_home([&] {
        write_file(user_units() / "korvane-backup-docs.service", "x");
        write_file(dir_ / "etc-systemd-system/korvane-backup-docs.timer", "x");
        remove_host_timers_all_scopes("Docs");
        EXPECT_FALSE(fs::exists(user_units() / "korvane-backup-docs.service"));
        if (is_root()) {
            EXPECT_FALSE(fs::exists(dir_ / "etc-systemd-system/korvane-backup-docs.timer"));
        }
        const auto logged = calls();
        // Nine calls are one probe for the whole operation plus four for each scope: probe,
        // disable, stop and reload. Indexes 1 to 4 are the user scope, 5 to 8 the system scope.
        // The system calls are expected without root too, though the file is then not checked.
        ASSERT_EQ(logged.size(), 9u);
        EXPECT_EQ(logged[2], "--user disable --now korvane-backup-docs.timer");
        EXPECT_EQ(logged[5], "--version");
        EXPECT_EQ(logged[6], "disable --now korvane-backup-docs.timer");
        EXPECT_EQ(logged[8], "daemon-reload");
    });
}

TEST_F(HostTimerInstall, SystemScopeNeedsRootBeforeAnyFileAndScheduleErrorsComeFirst) {
    in_home([&] {
        if (is_root()) {
            // The system scope of root: units in the (moved) system directory, no "--user".
            HostTimerSpec spec = spec_for("Docs", "nobody", true);
            auto installed = install_host_timer(spec);
            ASSERT_TRUE(installed) << installed.error();
            EXPECT_EQ(installed->service_path, dir_ / "etc-systemd-system/korvane-backup-docs.service");
            EXPECT_EQ(calls().back(), "enable --now korvane-backup-docs.timer");
            // The root install created this directory; it has to go so that its absence at the end
            // of the test means something.
            fs::remove_all(dir_ / "etc-systemd-system");
            // The rest as an ordinary user.
            const passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            // The mode must be changed before the switch, while the process may still do so, or
            // the new user could not write here. setresuid replaces the real, effective and saved
            // ids together, so there is no way back to root.
            chmod(dir_.path().c_str(), 0777);
            ASSERT_EQ(setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid), 0);
            unsetenv("KORVANE_TEST_SYSTEMCTL_LOG");
        }
        // This spec breaks two rules, an on-login schedule and missing root rights, and the
        // schedule must be reported first. With a valid schedule the root check answers, still
        // before the unit directory is created.
        HostTimerSpec spec = spec_for("Docs", std::nullopt, true);
        spec.schedule = Schedule{ScheduleType::on_login, std::nullopt, std::nullopt, std::nullopt};
        EXPECT_EQ(install_host_timer(spec), tl::unexpected(std::string("on-login schedules cannot use a systemd timer")));
        spec.schedule = daily("03:00");
        EXPECT_EQ(install_host_timer(spec), tl::unexpected(std::string("installing system-wide timers requires root")));
        EXPECT_FALSE(fs::exists(dir_ / "etc-systemd-system"));
    });
}

TEST_F(HostTimerInstall, TheRealSystemctlReachesNoManagerAndTheFilesStay) {
    in_home([&] {
        setenv("PATH", "/usr/bin:/bin", 1);
        // No user manager of a desktop session either.
        fs::create_directories(dir_ / "runtime");
        // systemctl --user looks for its manager's socket below this directory, and an empty one
        // gives it nothing to connect to.
        setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        auto installed = install_host_timer(spec_for("Docs", std::nullopt, false));
        ASSERT_FALSE(installed);
        // rfind at position 0 tests the prefix alone, as the rest is systemctl's own wording.
        EXPECT_EQ(installed.error().rfind("systemctl daemon-reload failed: ", 0), 0u) << installed.error();
        EXPECT_TRUE(fs::exists(user_units() / "korvane-backup-docs.service"));
        EXPECT_TRUE(fs::exists(user_units() / "korvane-backup-docs.timer"));
    });
}

TEST_F(HostTimerInstall, TheSpecTakesAnAbsoluteProgramPathAndResolvesTheScope) {
    in_home([&] {
        write_file(dir_ / "tools/korvane-cli", "#!/bin/sh\n");
        // KORVANE_CLI is relative, so the working directory decides what it names. The spec needs
        // the absolute path because systemd will not start the program from this directory.
        fs::current_path(dir_.path());
        setenv("KORVANE_CLI", "tools/korvane-cli", 1);
        const HostTimerSpec spec = host_timer_spec("Docs", daily("1:00"), "bob", HostTimerScope::automatic);
        EXPECT_EQ(spec.cli_path, dir_ / "tools/korvane-cli");
        EXPECT_EQ(spec.profile, "Docs");
        EXPECT_EQ(spec.schedule, daily("1:00"));
        EXPECT_EQ(spec.run_as_user, "bob");
        // The automatic scope follows the caller, system for root and user otherwise; the explicit
        // scopes below hold whoever runs the test.
        EXPECT_EQ(spec.system_scope, is_root());
        EXPECT_TRUE(host_timer_spec("Docs", daily("1:00"), std::nullopt, HostTimerScope::system).system_scope);
        EXPECT_FALSE(host_timer_spec("Docs", daily("1:00"), std::nullopt, HostTimerScope::user).system_scope);
        unsetenv("KORVANE_CLI");
        // With no variable set and nothing on PATH, the bare program name is the fallback.
        setenv("PATH", "/nonexistent", 1);
        EXPECT_EQ(host_timer_spec("Docs", daily("1:00"), std::nullopt, HostTimerScope::user).cli_path, "korvane-cli");
    });
}

TEST_F(HostTimerInstall, ProfilesWhoseNamesShareUnitsAreFound) {
    in_home([&] {
        auto store = Store::open();
        ASSERT_TRUE(store) << store.error().display();
        const auto add = [&](const std::string& name, ExecutionContext context) {
            NewProfile p;
            p.name = name;
            p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
            p.backup_id = "b";
            p.paths = {"/x"};
            p.conditions.execution_context = context;
            return store->insert_profile(p).value().id;
        };
        const int64_t home_docs = add("Home Docs", ExecutionContext::host_cli);
        const int64_t desktop = add("home docs!", ExecutionContext::desktop);
        add("Other", ExecutionContext::host_cli);
        // The id names the profile to leave out, with 0 when there is none. "home.docs" has the
        // same base name as "Home Docs" and finds it. "Home Docs" itself finds nothing, although
        // "home docs!" shares its base name, because a profile with the desktop context does not
        // count. Asked the other way round, the desktop profile does find "Home Docs".
        EXPECT_EQ(profile_sharing_units(*store, 0, "home.docs").value(), std::optional<std::string>("Home Docs"));
        EXPECT_EQ(profile_sharing_units(*store, home_docs, "Home Docs").value(), std::optional<std::string>());
        EXPECT_EQ(profile_sharing_units(*store, desktop, "home docs!").value(), std::optional<std::string>("Home Docs"));
        EXPECT_EQ(profile_sharing_units(*store, 0, "Nightly").value(), std::optional<std::string>());
        EXPECT_EQ(units_shared_text("korvane-backup-home-docs", "Home Docs"),
                  "systemd unit korvane-backup-home-docs is already used by profile Home Docs");
    });
}

}  // namespace
}  // namespace korvane
