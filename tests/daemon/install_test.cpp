// What `cmake --install` puts under a prefix starts for a user: the D-Bus activation file
// names the installed daemon, a call on a bus that lists it starts the daemon, the user unit
// verifies, and the installed programs find their catalogues.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/support/process.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::BusClient;
using testing::PrivateBus;
using testing::run_in_child;
using testing::TempDir;

// Runs a program with a two-minute deadline. An error from run_process fails the test and yields
// an empty result, so the caller can still compare its texts. A non-zero exit code is not a
// failure here; callers check the code or the output themselves.
ProcessResult run(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessOptions options;
    options.argv = argv;
    options.env = std::move(env);
    options.deadline = std::chrono::minutes(2);
    auto ran = run_process(options);
    EXPECT_TRUE(ran) << argv[0];
    return ran ? *ran : ProcessResult{};
}

// The configuration lists a single service directory and none of the standard ones, so the bus can
// activate a name only from the files found there.
std::string bus_config(const fs::path& socket_dir, const fs::path& service_dir) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + socket_dir.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" + service_dir.string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

TEST(Install, TheInstalledDaemonStartsOnTheFirstCall) {
    TempDir dir;
    const fs::path prefix = dir / "prefix";
    // The prefix is a temporary directory that exists only for this test, so the absolute paths
    // checked below have to be filled in by the install step.
    const ProcessResult installed =
        run({KORVANE_CMAKE_COMMAND, "--install", KORVANE_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.stdout_text << installed.stderr_text;

    const fs::path service_file = prefix / "share/dbus-1/services/qz.brumewick.korvane.daemon.service";
    EXPECT_EQ(testing::read_file(service_file), "[D-BUS Service]\nName=qz.brumewick.korvane.daemon\nExec=" +
                                                    (prefix / "bin/korvane-daemon").string() +
                                                    "\nSystemdService=korvane-daemon.service\n");
    const fs::path unit = prefix / "share/systemd/user/korvane-daemon.service";
    const std::string unit_text = testing::read_file(unit);
    // The service file is compared whole, but the unit only by these lines, so other settings may
    // be added to it. Each entry ends in a newline, so a longer value does not pass.
    for (const std::string& line : {std::string("Type=dbus\n"), std::string("BusName=qz.brumewick.korvane.daemon\n"),
                                    "ExecStart=" + (prefix / "bin/korvane-daemon").string() + "\n",
                                    std::string("WantedBy=default.target\n")}) {
        EXPECT_NE(unit_text.find(line), std::string::npos) << unit_text;
    }
    fs::create_directories(dir / "runtime");
    // The XDG base directory specification requires XDG_RUNTIME_DIR to have mode 0700, which is
    // what owner_all sets.
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    const ProcessResult verified = run({"/usr/bin/systemd-analyze", "--user", "verify", unit.string()},
                                       {{"XDG_RUNTIME_DIR", (dir / "runtime").string()}});
    EXPECT_EQ(verified.exit_code, 0) << verified.stdout_text << verified.stderr_text;

    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir.path());
        // The installed programs' catalogues are the only ones they can find.
        AppSettings settings;
        settings.migrated_from_profiles_v1 = true;
        // German is chosen in the settings file that the programs read, so a catalogue that is not
        // found shows up as text other than the German line expected below.
        settings.appearance.language = Language::german;
        ASSERT_TRUE(save_app_settings(settings));
        const ProcessResult listed = run({(prefix / "bin/korvane-cli").string(), "list"});
        EXPECT_EQ(listed.stdout_text, "Keine Profile eingerichtet.\n");

        fs::create_directories(dir / "sockets");
        testing::write_file(dir / "bus.conf", bus_config(dir / "sockets", prefix / "share/dbus-1/services"));
        PrivateBus bus(dir / "bus.conf");
        // Nothing has started a daemon so far: the call to a name without an owner makes the bus
        // start one. The reply is a tuple with one string, an empty JSON list.
        const ProcessResult called =
            run({"/usr/bin/gdbus", "call", "--address", bus.address(), "--dest", "qz.brumewick.korvane.daemon",
                 "--object-path", "/qz/brumewick/korvane/daemon", "--method",
                 "qz.brumewick.korvane.daemon.ListProfiles"});
        EXPECT_EQ(called.stdout_text, "('[]',)\n") << called.stderr_text;

        BusClient client(bus.address());
        const pid_t daemon = client.owner_pid("qz.brumewick.korvane.daemon");
        // Has to stop the body on failure, because the pid goes to kill() below, where 0 means the
        // whole process group and -1 every process the user may signal.
        ASSERT_GT(daemon, 0);
        // The link names the running program, which proves that the daemon came from the prefix
        // and not from the build tree.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/exe"), prefix / "bin/korvane-daemon");
        // The bus started this process, so the test has no process object that would end it.
        kill(daemon, SIGKILL);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane
