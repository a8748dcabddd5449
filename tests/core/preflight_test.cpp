/*
 * Exercises the checks that decide whether a backup profile can run, and compares their ids,
 * labels, results, details and order with exact expected lists. Where a test needs a whole
 * environment, on_machine starts a child process, builds a Machine there and hands it to the test
 * body, which adjusts the profile, the scripted nmcli or the environment before running the
 * checks. Environment variables and the detail:: settings are process-wide, so changing them in
 * the child keeps them away from the other tests. Tests that change such settings in the test
 * process itself put the normal values back at the end.
 */
#include "core/preflight.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/secrets.h"
#include "tests/helpers/local_port.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace std::chrono_literals;
using korvane::testing::LocalPort;
using korvane::testing::read_file;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;
using korvane::testing::write_file;

namespace {

constexpr std::string_view kSecret = "0d8f3a1e-5b7c-4e2a-9f10-3c4d5e6f7a8b";
constexpr std::string_view kTokenText =
    "API token not available for background backups — open the profile and save again";

// Keeps report order and repeated ids, so a comparison also catches a check that moved or ran
// twice.
std::vector<std::string> ids_of(const PreflightReport& report) {
    std::vector<std::string> ids;
    for (const PreflightCheck& check : report.checks) ids.push_back(check.id);
    return ids;
}

// How many logged client invocations name `word` as an argument.
size_t client_calls(const fs::path& log, std::string_view word) {
    const std::string text = read_file(log);
    // The quotes are part of the search text, so a whole argument has to match: "list" is counted,
    // while a longer argument that merely contains those letters is not.
    const std::string quoted = "\"" + std::string(word) + "\"";
    size_t count = 0;
    // Counts occurrences, not log lines, so an invocation that names the word twice adds two.
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) ++count;
    return count;
}

// Gives the first match, although ids such as path_readable can occur several times. The pointer
// refers into the report's own vector and must not be used after the report is gone or its checks
// have changed.
const PreflightCheck* find_check(const PreflightReport& report, std::string_view id) {
    for (const PreflightCheck& check : report.checks) {
        if (check.id == id) return &check;
    }
    return nullptr;
}

// The fixture of one child process: a private home with a stored token, the stand-in
// client, an nmcli of our own first on PATH, the network probe aimed at a local listener, no
// power-supply files and short server time-outs.
struct Machine {
    fs::path root;
    fs::path bin;
    // Initialised before the constructor body runs, which reads its port, and kept open as long as
    // the Machine lives, so the network check passes unless a test points the probe elsewhere.
    LocalPort network{true};

    // Sets up the whole environment before any check runs. The bin directory has to exist before
    // the final nmcli call, which writes its script there. Tests override single settings
    // afterwards, so what is set here is the passing default.
    explicit Machine(const fs::path& dir) : root(dir), bin(dir / "bin") {
        korvane::testing::enter_sandbox_home(root);
        fs::create_directories(bin);
        // The rest of PATH stays available because the nmcli script needs cat. Being first, our
        // nmcli wins over an installed one.
        setenv("PATH", (bin.string() + ":" + getenv("PATH")).c_str(), 1);
        setenv("KORVANE_PBS_CLIENT", (korvane::testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
        setenv("KORVANE_STANDIN_TOKEN", std::string(kSecret).c_str(), 1);
        setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
        // With an empty host name there is no lookup to fall back on, so the connection to the
        // probe port alone decides the network check.
        setenv("KORVANE_NETWORK_PROBE_HOST", "", 1);
        detail::set_network_probe_port(network.port());
        detail::set_sysfs_root(root / "sys");
        // A time-out of two seconds, then the pause between server attempts, kept at 50 ms so that
        // the retry test finishes quickly.
        detail::set_server_probe_timing(2s, 50ms);
        nmcli("", 0);
    }

    // nmcli prints `output`, exits with `code` and notes each call in bin/nmcli.calls.
    void nmcli(const std::string& output, int code) const {
        // The output goes into a file of its own that the script prints with cat, so it needs no
        // shell quoting whatever characters a test puts in it. Calling this again replaces output
        // and exit code but leaves the call log in place.
        write_file(bin / "nmcli.out", output);
        write_file(bin / "nmcli", "#!/bin/sh\necho \"$*\" >> '" + (bin / "nmcli.calls").string() + "'\ncat '" +
                                      (bin / "nmcli.out").string() + "'\nexit " + std::to_string(code) + "\n");
        // The script must be executable, or the search through PATH would not run it.
        fs::permissions(bin / "nmcli", fs::perms::owner_all);
    }
    std::string nmcli_calls() const { return read_file(bin / "nmcli.calls"); }

    // Besides building the profile, this stores the token file under the profile's id. A test that
    // changes the id afterwards therefore has a profile without a stored token. The host is pasted
    // into the JSON as it stands, so it must not contain characters that need escaping.
    Profile profile(const std::string& host) const {
        Profile p;
        p.id = 3;
        p.name = "Work";
        p.enabled = true;
        p.repository = R"({"user":"backup@pbs","host":")" + host + R"(","token":"laptop=)" + std::string(kSecret) +
                       R"(","datastore":"store1"})";
        p.backup_id = "laptop";
        // The sandbox directory itself is the one backup path, so an unchanged profile yields
        // exactly one path_readable check. Tests that index into the report count on that.
        p.paths = {root.string()};
        if (!write_api_token_file(p.id, kSecret)) ADD_FAILURE() << "token file not written";
        return p;
    }
};

// Runs `body` in a child process on a Machine in a fresh directory.
void on_machine(const std::function<void(Machine&)>& body) {
    // Owned by the parent, so the directory outlasts the child that works in it.
    TempDir dir;
    // A result other than 0 from the child fails the test here in the parent.
    EXPECT_EQ(run_in_child([&] {
                  // Built inside the child on purpose: its constructor changes the environment and
                  // the detail:: settings, which would otherwise stay in force for later tests.
                  Machine machine(dir.path());
                  body(machine);
              }),
              0);
}

}  // namespace

// ---- the report as a whole ------------------------------------------------------------------

TEST(PreflightReport, PlainProfileRunsTheFixedChecksInOrder) {
    on_machine([](Machine& machine) {
        const fs::path& dir = machine.root;
        write_file(dir / "file.txt", "x");
        Profile profile = machine.profile("127.0.0.1:1");
        // A file, a missing path and a directory, in that order. Each path gives one check in its
        // own position: path_readable if it exists, path_exists with a failure if it does not. The
        // missing one in the middle shows that later paths are still looked at.
        profile.paths = {(dir / "file.txt").string(), (dir / "missing").string(), dir.string()};

        PreflightReport report = run_preflight_checks(profile, false);
        const std::vector<PreflightCheck> expected = {
            {"network_link", "Network available", true, std::nullopt},
            {"enabled", "Profile enabled", true, std::nullopt},
            {"paths", "Backup paths configured", true, std::nullopt},
            {"path_readable", "Read permission on backup path", true, std::nullopt},
            {"path_exists", "Backup path exists", false, "path does not exist: " + (dir / "missing").string()},
            {"path_readable", "Read permission on backup path", true, std::nullopt},
            {"pbs_client", "proxmox-backup-client installed", true, std::nullopt},
            {"api_token", "API token", true, std::nullopt},
        };
        // Compares everything at once, so a new, dropped or reordered check fails here. There are
        // no server checks in the list because the profile does not ask for a reachable server.
        EXPECT_EQ(report.checks, expected);
        // One failed check out of eight is enough to make the whole report fail.
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(machine.nmcli_calls(), "");  // no condition asks for it
    });
}

TEST(PreflightReport, EveryFailureIsReportedAndTheRestStillRuns) {
    on_machine([](Machine& machine) {
        const fs::path& dir = machine.root;
        // A port that refuses connections. Together with the empty probe host from Machine it
        // leaves the network check no way to succeed.
        LocalPort closed(false);
        detail::set_network_probe_port(closed.port());
        setenv("KORVANE_PBS_CLIENT", (dir / "no-client").c_str(), 1);
        // PATH is cut down to our own directory so that a client installed on the computer running
        // the tests cannot be found instead. The nmcli script could no longer find cat, but no
        // condition here calls it.
        setenv("PATH", machine.bin.c_str(), 1);
        Profile profile = machine.profile("127.0.0.1:1");
        profile.id = 4;  // no token stored for it, so none attached to its repository
        profile.repository = R"({"user":"backup@pbs","host":"127.0.0.1:1","token":"","datastore":"store1"})";
        profile.enabled = false;
        // With no paths at all the single "paths" check fails and no per-path checks follow, hence
        // five entries in the list below.
        profile.paths.clear();

        PreflightReport report = run_preflight_checks(profile, false);
        const std::vector<PreflightCheck> expected = {
            {"network_link", "Network available", false, "no network connectivity detected"},
            {"enabled", "Profile enabled", false, "profile is disabled"},
            {"paths", "Backup paths configured", false, "no backup paths configured"},
            {"pbs_client", "proxmox-backup-client installed", false, "proxmox-backup-client not found"},
            {"api_token", "API token", false, std::string(kTokenText)},
        };
        EXPECT_EQ(report.checks, expected);
        EXPECT_FALSE(report.ok);
        // Failures are joined in report order as "label: detail" with "; " between them.
        EXPECT_EQ(preflight_failure_summary(report),
                  "Network available: no network connectivity detected; Profile enabled: profile is "
                  "disabled; Backup paths configured: no backup paths configured; "
                  "proxmox-backup-client installed: proxmox-backup-client not found; API token: " +
                      std::string(kTokenText));
        EXPECT_TRUE(has_retryable_failure(report));  // the network may come back
    });
}

TEST(PreflightReport, ConditionsAddTheirChecksAfterTheToken) {
    on_machine([](Machine& machine) {
        const fs::path& dir = machine.root;
        machine.nmcli("Home WiFi:802-11-wireless\n", 0);
        // Lies below the directory given to set_sysfs_root, so the power check reads this file and
        // not the computer's real state.
        write_file(dir / "sys" / "class" / "power_supply" / "AC" / "online", "0\n");
        Profile profile = machine.profile("127.0.0.1:1");
        profile.conditions.require_ac_power = true;
        profile.conditions.require_network = {"Office", "Lab"};
        profile.conditions.require_vpn = true;

        PreflightReport report = run_preflight_checks(profile, false);
        // The condition checks come last in the report. Taking the final three and then testing
        // that the entry before them is api_token shows both their place and that there are no
        // more than three.
        std::vector<PreflightCheck> tail(report.checks.end() - 3, report.checks.end());
        const std::vector<PreflightCheck> expected = {
            {"ac_power", "On AC power", false, "device not on AC power"},
            {"network", "Required network active", false, "required network not active (Office, Lab)"},
            {"vpn", "VPN connection active", false, "VPN connection required but not active"},
        };
        EXPECT_EQ(tail, expected);
        EXPECT_EQ(report.checks[report.checks.size() - 4].id, "api_token");

        // Lower case on purpose: a required name matches the connection "Home WiFi" regardless of
        // case.
        profile.conditions.require_network = {"home wifi"};
        // The second connection has type vpn, which satisfies the VPN condition. With the supply
        // file now reading 1, all three conditions hold and the same profile passes.
        machine.nmcli("Home WiFi:802-11-wireless\ncorp:vpn\n", 0);
        write_file(dir / "sys" / "class" / "power_supply" / "AC" / "online", "1\n");
        EXPECT_TRUE(run_preflight_checks(profile, false).ok);
    });
}

TEST(PreflightReport, JsonForm) {
    PreflightReport report;
    push_check(report, "enabled", "Profile enabled", true);
    push_check(report, "paths", "Backup paths configured", false, "no backup paths configured");
    // A check without a detail has no "detail" key at all, not a null one. Pushing the failed
    // check is also what turns the report's own "ok" to false.
    EXPECT_EQ(json::to_compact(report),
              R"({"ok":false,"checks":[{"id":"enabled","label":"Profile enabled","ok":true},)"
              R"({"id":"paths","label":"Backup paths configured","ok":false,"detail":"no backup paths configured"}]})");
    // A report with no checks counts as passed, so code that adds checks starts from success.
    EXPECT_EQ(json::to_compact(PreflightReport{}), R"({"ok":true,"checks":[]})");
}

TEST(PreflightReport, FailureSummary) {
    PreflightReport report;
    push_check(report, "network_link", "Network available", true);
    push_check(report, "enabled", "Profile enabled", false, "profile is disabled");
    // Failed without a detail: the summary then shows the label alone, with no colon after it.
    push_check(report, "custom", "Something", false);
    push_check(report, "api_token", "API token", false, std::string(kTokenText));
    EXPECT_EQ(preflight_failure_summary(report),
              "Profile enabled: profile is disabled; Something; API token: " + std::string(kTokenText));
    EXPECT_EQ(preflight_failure_summary(PreflightReport{}), "");
}

TEST(PreflightReport, FailuresThatMayClearByThemselves) {
    for (std::string_view id : {"vpn", "dns", "tcp", "network", "ac_power", "pbs_auth", "datastore", "network_link"}) {
        EXPECT_TRUE(is_retryable_check(id)) << id;
    }
    // The upper-case "VPN" and the empty string are here to show that ids are compared exactly,
    // and that an unknown id counts as not retryable.
    for (std::string_view id : {"enabled", "paths", "path_exists", "path_readable", "pre_backup_command",
                                "post_backup_command", "pbs_client", "api_token", "pbs_write", "VPN", ""}) {
        EXPECT_FALSE(is_retryable_check(id)) << id;
    }
    PreflightReport report;
    push_check(report, "vpn", "VPN connection active", true);
    push_check(report, "enabled", "Profile enabled", false, "profile is disabled");
    EXPECT_FALSE(has_retryable_failure(report));  // a passed check does not count
    // One retryable failure is enough, even though the disabled profile in the same report will
    // not clear by itself.
    push_check(report, "tcp", "PBS TCP port reachable", false, "cannot reach x");
    EXPECT_TRUE(has_retryable_failure(report));
}

// ---- local tests ------------------------------------------------------------------------------

TEST(PreflightLocal, HookCommandsThatArePlainProgramPaths) {
    TempDir dir;
    PreflightReport report;
    // Seven commands give four checks. The bare program name with arguments, the command with a
    // pipe and the blank one produce no check. "/bin/sh -c true" is looked up as one path,
    // arguments included, and so is not found. A directory does not count as a program, and the
    // spaces around the last "/bin/sh" are trimmed before the lookup.
    check_hook_commands(report, "pre_backup_command", "Pre-backup hook command exists",
                        {{"", "/nonexistent/tool", {}},
                         {"", "rsync -a /src /dst", {}},
                         {"", "/bin/echo x | /bin/cat", {}},
                         {"", "  ", {}},
                         {"", "/bin/sh -c true", {}},
                         {"", dir.path().string(), {}},
                         {"", "  /bin/sh  ", {}}});
    const std::vector<PreflightCheck> expected = {
        {"pre_backup_command", "Pre-backup hook command exists", false, "hook command not found: /nonexistent/tool"},
        {"pre_backup_command", "Pre-backup hook command exists", false, "hook command not found: /bin/sh -c true"},
        {"pre_backup_command", "Pre-backup hook command exists", false,
         "hook command not found: " + dir.path().string()},
        {"pre_backup_command", "Pre-backup hook command exists", true, std::nullopt},
    };
    EXPECT_EQ(report.checks, expected);
}

TEST(PreflightLocal, HookChecksOnlyForActiveHooks) {
    on_machine([](Machine& machine) {
        Profile profile = machine.profile("127.0.0.1:1");
        // The steps are filled in while the hooks are still disabled, so the absence of a check
        // below comes from the switch and not from an empty list.
        profile.pre_backup.steps = {{"", "/nonexistent/pre", {}}};
        profile.post_backup.steps = {{"", "/nonexistent/post", {}}};
        // The report is a temporary, which is fine here because the pointer is compared within the
        // same expression and not kept.
        EXPECT_EQ(find_check(run_preflight_checks(profile, false), "pre_backup_command"), nullptr);

        profile.pre_backup.enabled = true;
        profile.post_backup.enabled = true;
        PreflightReport report = run_preflight_checks(profile, false);
        // Hook checks sit between the "paths" check and the per-path checks, which puts the
        // post-backup hook at index 4 for the detail test below.
        const std::vector<std::string> ids = {"network_link",        "enabled",       "paths",
                                              "pre_backup_command",  "post_backup_command",
                                              "path_readable",       "pbs_client",    "api_token"};
        EXPECT_EQ(ids_of(report), ids);
        EXPECT_EQ(report.checks[4].detail.value_or(""), "hook command not found: /nonexistent/post");
    });
}

TEST(PreflightLocal, PathPermissions) {
    TempDir dir;
    // Lets other users pass through the directory. Without it the unprivileged user below could
    // not reach open.txt, and the test would fail for the wrong reason.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path open_file = dir / "open.txt";
    const fs::path closed_file = dir / "closed.txt";
    const fs::path closed_dir = dir / "closed-dir";
    write_file(open_file, "x");
    write_file(closed_file, "x");
    // Must be written before the permissions are taken away from its directory.
    write_file(closed_dir / "inner.txt", "x");
    fs::permissions(closed_file, fs::perms::none);
    // Write permission alone allows neither listing the directory nor reaching what is inside it.
    // That is why inner.txt is later reported as a path that does not exist and not as an
    // unreadable one.
    fs::permissions(closed_dir, fs::perms::owner_write);
    EXPECT_EQ(run_in_child([&] {
                  // Set up before root rights are dropped, since it creates files in a directory
                  // that belongs to the parent's user.
                  Machine machine(dir / "machine");
                  // Root reads everything; the checks are about an ordinary user.
                  if (geteuid() == 0) {
                      // The group has to change first: after setuid the process is no longer root
                      // and may not switch groups.
                      ASSERT_EQ(setgid(65534), 0);
                      ASSERT_EQ(setuid(65534), 0);
                  }
                  EXPECT_TRUE(path_readable(open_file));
                  EXPECT_TRUE(path_readable(dir.path()));
                  EXPECT_TRUE(path_readable("/dev/null"));
                  EXPECT_FALSE(path_readable(closed_file));
                  EXPECT_FALSE(path_readable(closed_dir));

                  Profile profile;
                  profile.paths = {closed_file.string(), (closed_dir / "inner.txt").string(), open_file.string()};
                  PreflightReport report = run_preflight_checks(profile, false);
                  // Skips network_link, enabled and paths, then takes one check for each of the
                  // three paths in the order they were given.
                  std::vector<PreflightCheck> paths(report.checks.begin() + 3, report.checks.begin() + 6);
                  const std::vector<PreflightCheck> expected = {
                      {"path_readable", "Read permission on backup path", false,
                       "no read permission: " + closed_file.string()},
                      {"path_exists", "Backup path exists", false,
                       "path does not exist: " + (closed_dir / "inner.txt").string()},
                      {"path_readable", "Read permission on backup path", true, std::nullopt},
                  };
                  EXPECT_EQ(paths, expected);
              }),
              0);
}

TEST(PreflightLocal, AcPowerFromThePowerSupplyFiles) {
    struct Case {
        // No value means the file is not created, whereas an empty string creates an empty file.
        // The two differ: with neither file present the machine counts as powered, but an empty AC
        // file counts as not powered.
        std::optional<std::string> ac;
        std::optional<std::string> acad;
        bool on_power;
    };
    // After trimming, only "1" means powered, so " 1 \n" passes and "yes" does not. When both
    // files exist AC decides and ACAD is ignored, as the pair "0" and "1" shows; ACAD counts when
    // AC is absent.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true},  // a desktop without such files
        {"1\n", std::nullopt, true},
        {"0\n", std::nullopt, false},
        {" 1 \n", "0", true},
        {"0", "1", false},  // AC is read first
        {std::nullopt, "1\n", true},
        {std::nullopt, "0\n", false},
        {"", std::nullopt, false},
        {"yes", std::nullopt, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A new directory for each case, so that no supply file is left over from the case before.
        TempDir sys;
        const fs::path supplies = sys / "class" / "power_supply";
        if (cases[i].ac) write_file(supplies / "AC" / "online", *cases[i].ac);
        if (cases[i].acad) write_file(supplies / "ACAD" / "online", *cases[i].acad);
        detail::set_sysfs_root(sys.path());
        EXPECT_EQ(on_ac_power(), cases[i].on_power);
    }
    // This test runs in the test process itself, so the real location has to be restored for later
    // tests. The loop uses EXPECT and not ASSERT, so a failed case does not skip this line.
    detail::set_sysfs_root("/sys");
}

TEST(PreflightLocal, ConnectionsFromNmcli) {
    on_machine([](Machine& machine) {
        struct Case {
            std::string output;
            int code;
            std::vector<std::string> names;
            bool vpn;
        };
        // Blank lines are dropped and names trimmed. A name ends at the first colon, so "odd name
        // :a:vpn" gives "odd name" and is still seen as a VPN. The type counts as a VPN when it
        // contains "vpn" or is "tun" or "tap", in either case; "tunnel" does not. A line without a
        // type still gives a name. With a nonzero exit code the output is ignored entirely.
        const std::vector<Case> cases = {
            {"Home WiFi:802-11-wireless\n\n  Wired 1:802-3-ethernet  \n", 0, {"Home WiFi", "Wired 1"}, false},
            {"corp:vpn\n", 0, {"corp"}, true},
            {"wg0:WireGuard-VPN\n", 0, {"wg0"}, true},
            {"tun0:TUN\n", 0, {"tun0"}, true},
            {"tap0:tap", 0, {"tap0"}, true},
            {"plain:tunnel\n", 0, {"plain"}, false},
            {" lonely \n", 0, {"lonely"}, false},
            {"odd name :a:vpn\n", 0, {"odd name"}, true},
            {"corp:vpn\n", 1, {}, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.output);
            machine.nmcli(c.output, c.code);
            ActiveConnections active = active_connections();
            EXPECT_EQ(active.names, c.names);
            EXPECT_EQ(active.vpn, c.vpn);
        }
        // The log gains one line for each call, so cutting at the first newline gives the
        // arguments of the first one.
        EXPECT_EQ(machine.nmcli_calls().substr(0, machine.nmcli_calls().find('\n')),
                  "-t -f NAME,TYPE con show --active");

        fs::remove(machine.bin / "nmcli");
        // Removing our script is not enough, as an installed nmcli could be found further along
        // PATH. Without the program there are no connections, so a required VPN or network counts
        // as missing and raises no error.
        setenv("PATH", machine.bin.c_str(), 1);
        EXPECT_TRUE(active_connections().names.empty());
        EXPECT_FALSE(vpn_active(true));
        EXPECT_FALSE(required_network_active({"anything"}));
    });
}

TEST(PreflightLocal, RequiredNetworkAndVpn) {
    on_machine([](Machine& machine) {
        machine.nmcli("Home WiFi:802-11-wireless\n", 0);
        // Starts from no log at all, so that the file's absence after the next two calls shows
        // that neither ran nmcli.
        fs::remove(machine.bin / "nmcli.calls");
        // Nothing required: nmcli is not asked.
        EXPECT_TRUE(required_network_active({}));
        EXPECT_TRUE(vpn_active(false));
        EXPECT_FALSE(fs::exists(machine.bin / "nmcli.calls"));

        // One match among the required names is enough, and both case and surrounding spaces are
        // ignored. The lines below show the limits: "Home" does not match as part of a longer
        // name, and a blank name matches nothing.
        EXPECT_TRUE(required_network_active({"Office", " home wifi "}));
        EXPECT_FALSE(required_network_active({"Office"}));
        EXPECT_FALSE(required_network_active({"  "}));
        EXPECT_FALSE(required_network_active({"Home"}));
        EXPECT_FALSE(vpn_active(true));
    });
}

// ---- the network and the server ---------------------------------------------------------------

TEST(PreflightNetwork, NetworkLinkByConnectionOrByLookup) {
    on_machine([](Machine& machine) {
        LocalPort closed(false);
        struct Case {
            uint16_t port;
            std::string host;
            bool ok;
        };
        // An accepted connection is enough by itself. If it is refused, resolving the probe host
        // can still pass the check, which is why localhost succeeds with a closed port. An empty
        // or malformed name leaves both ways failed.
        const std::vector<Case> cases = {
            {machine.network.port(), "", true},
            {closed.port(), "localhost", true},
            {closed.port(), "", false},
            {closed.port(), "bad..name", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.host);
            detail::set_network_probe_port(c.port);
            setenv("KORVANE_NETWORK_PROBE_HOST", c.host.c_str(), 1);
            // A default profile will do, because the network check comes first in the report
            // whatever the profile contains.
            PreflightReport report = run_preflight_checks(Profile{}, false);
            ASSERT_FALSE(report.checks.empty());
            EXPECT_EQ(report.checks[0].id, "network_link");
            EXPECT_EQ(report.checks[0].ok, c.ok);
        }
    });
}

TEST(PreflightNetwork, ResolveHost) {
    // Set in the test process itself, so the regular timing is put back after the loop.
    detail::set_server_probe_timing(2s, 50ms);
    struct Case {
        std::string host;
        bool ok;
    };
    // Surrounding spaces, a port and the brackets of an IPv6 address are removed before the
    // lookup, so " localhost:8007 " is looked up as "localhost". ":8007" has nothing left once the
    // port is gone and fails like an empty host.
    const std::vector<Case> cases = {
        {"localhost", true}, {" localhost:8007 ", true}, {"127.0.0.1", true}, {"[::1]:8007", true},
        {"[::1]", true},     {"", false},                {"  ", false},       {":8007", false},
        {"bad..name", false},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_host(c.host), c.ok) << c.host;
    detail::set_server_probe_timing(kServerProbeTimeout, kServerAttemptPause);
}

TEST(PreflightNetwork, ClassifyServerErrors) {
    struct Case {
        std::string error;
        std::string_view id;
    };
    // The id is chosen from words in the message, ignoring case: "dns" or "port" decide it, and a
    // text with neither falls to pbs_auth. Rewording an error message can therefore change the
    // check it is reported under, and with it whether the failure is retryable.
    const std::vector<Case> cases = {
        {"DNS lookup failed for PBS host pbs.lan", "dns"},
        {"cannot reach PBS port at pbs.lan:8007 (network or firewall); default port is 8007", "tcp"},
        {"cannot reach pbs.lan:8007 (network or firewall); PBS port is usually 8007", "tcp"},
        {"PBS at pbs.lan:8007 rejected the connection: authentication failed", "pbs_auth"},
        {"PBS at dns1.lan:8007 rejected the connection: x", "dns"},  // the whole text counts
        {"something about a PORT", "tcp"},
        {"invalid PBS connection settings: repository string is empty", "pbs_auth"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_network_error(c.error), c.id) << c.error;
}

TEST(PreflightServer, Outcomes) {
    on_machine([](Machine& machine) {
        LocalPort server(true);
        LocalPort closed(false);
        const std::string rejected = "PBS at " + server.address() +
                                     " rejected the connection: authentication failed - invalid credentials";
        const std::string unreachable = "cannot reach PBS port at " + closed.address() +
                                        " (network or firewall); default port is 8007";
        const std::string invalid = "invalid PBS connection settings: repository string is empty";
        // The expected lists show how an outcome shapes the report. Success gives four checks, a
        // host that cannot be found or reached gives a single one, and a rejected login or
        // unusable settings give the same error three times, under pbs_auth, datastore and
        // pbs_write.
        struct Case {
            std::string name;
            std::string host;  // empty: a repository that does not parse
            std::string token;
            std::vector<PreflightCheck> checks;
        };
        const std::vector<Case> cases = {
            {"accepted",
             server.address(),
             std::string(kSecret),
             {{"dns", "PBS DNS resolution", true, std::nullopt},
              {"tcp", "PBS TCP port reachable", true, std::nullopt},
              {"datastore", "PBS datastore reachable", true, std::nullopt},
              {"pbs_write", "PBS write access (repository login)", true, std::nullopt}}},
            {"rejected",
             server.address(),
             "some-other-secret",
             {{"pbs_auth", "PBS authentication", false, rejected},
              {"datastore", "PBS datastore reachable", false, rejected},
              {"pbs_write", "PBS write access (repository login)", false, rejected}}},
            {"closed port", closed.address(), std::string(kSecret),
             {{"tcp", "PBS TCP port reachable", false, unreachable}}},
            {"no such host",
             "bad..name:8007",
             std::string(kSecret),
             {{"dns", "PBS DNS resolution", false, "DNS lookup failed for PBS host bad..name"}}},
            {"unparsable",
             "",
             std::string(kSecret),
             {{"pbs_auth", "PBS authentication", false, invalid},
              {"datastore", "PBS datastore reachable", false, invalid},
              {"pbs_write", "PBS write access (repository login)", false, invalid}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            setenv("KORVANE_STANDIN_TOKEN", c.token.c_str(), 1);
            Profile profile = machine.profile(c.host);
            // Replaces the JSON that profile() built, since that would still parse with an empty
            // host.
            if (c.host.empty()) profile.repository = "  ";
            profile.conditions.require_server_reachable = true;
            PreflightReport report = run_preflight_checks(profile, false);
            // Checks that nothing stands between the token check and the expected ones. For the
            // rejected case the report has nine entries: 9 - 3 - 1 = 5, the index of api_token
            // after the six fixed checks.
            ASSERT_EQ(report.checks[report.checks.size() - c.checks.size() - 1].id, "api_token");
            std::vector<PreflightCheck> server_checks(report.checks.end() - c.checks.size(),
                                                      report.checks.end());
            EXPECT_EQ(server_checks, c.checks);
            // Looking at the first check is enough because in each case the server checks either
            // all pass or all fail, and the checks before them pass.
            EXPECT_EQ(report.ok, c.checks[0].ok);
        }
    });
}

TEST(PreflightServer, BracketedIpv6ServerIsLookedUpWithoutBrackets) {
    on_machine([](Machine& machine) {
        Profile profile = machine.profile("[::1]:1");
        profile.conditions.require_server_reachable = true;
        PreflightReport report = run_preflight_checks(profile, false);
        // Past the DNS check; nothing listens on [::1]:1.
        EXPECT_EQ(report.checks.back().id, "tcp");
        // The brackets are removed for the lookup only; the message shows the address as it was
        // configured.
        EXPECT_EQ(report.checks.back().detail.value_or(""),
                  "cannot reach PBS port at [::1]:1 (network or firewall); default port is 8007");
    });
}

TEST(PreflightServer, ScheduledCheckRetriesAnUnreachableServer) {
    on_machine([](Machine& machine) {
        const fs::path& dir = machine.root;
        const fs::path calls = dir / "client.log";
        setenv("KORVANE_STANDIN_LOG", calls.c_str(), 1);
        // Indexed by the scheduled flag: 0 for a manual run, 1 for a scheduled one.
        size_t probes[2] = {0, 0};
        for (bool scheduled : {false, true}) {
            SCOPED_TRACE(scheduled);
            // Both runs append to the same log path, so it is cleared to count each run
            // separately.
            fs::remove(calls);
            // The first stage reaches the port; every attempt after it is refused.
            LocalPort server(true);
            // Needed to get past the first connection test. A port closed from the start would end
            // there with the other message, "cannot reach PBS port at", and never get to the
            // attempts that are repeated.
            server.close_after_first_connection();
            Profile profile = machine.profile(server.address());
            profile.conditions.require_server_reachable = true;

            auto started = std::chrono::steady_clock::now();
            PreflightReport report = run_preflight_checks(profile, scheduled);
            auto took = std::chrono::steady_clock::now() - started;

            EXPECT_EQ(report.checks.back(),
                      (PreflightCheck{"tcp", "PBS TCP port reachable", false,
                                      "cannot reach " + server.address() +
                                          " (network or firewall); PBS port is usually 8007"}));
            probes[scheduled] = client_calls(calls, "version");
            if (scheduled) {
                // Five pauses of 50 ms make at least 250 ms. Only a lower limit is tested, since a
                // busy computer can make the run longer.
                EXPECT_GE(took, 5 * 50ms);
            }
        }
        // Each attempt probes the client once before its connection.
        EXPECT_EQ(probes[1] - probes[0], kScheduledServerAttempts - 1);
    });
}

TEST(PreflightServer, RejectedCredentialsAreNotRetried) {
    on_machine([](Machine& machine) {
        const fs::path& dir = machine.root;
        LocalPort server(true);
        const fs::path calls = dir / "client.log";
        setenv("KORVANE_STANDIN_LOG", calls.c_str(), 1);
        setenv("KORVANE_STANDIN_TOKEN", "another-secret", 1);
        Profile profile = machine.profile(server.address());
        profile.conditions.require_server_reachable = true;
        size_t logins[2] = {0, 0};
        for (bool scheduled : {false, true}) {
            fs::remove(calls);
            PreflightReport report = run_preflight_checks(profile, scheduled);
            EXPECT_EQ(report.checks.back().id, "pbs_write");
            logins[scheduled] = client_calls(calls, "list");
        }
        // Without this, two runs that never tried to log in would also satisfy the equality below.
        EXPECT_GT(logins[0], 0u);
        // The scheduled run logs in no more often than the manual one: a refused login ends the
        // attempts, unlike an unreachable port.
        EXPECT_EQ(logins[1], logins[0]);
    });
}
