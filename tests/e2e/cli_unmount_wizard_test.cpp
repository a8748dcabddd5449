// The unmount wizard of the built korvane-cli on a pseudo-terminal, with real FUSE mounts made
// through the stand-in client by other processes of the test. Nothing stays mounted or running.
#include <termios.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/mount_manager.h"
#include "core/paths.h"
#include "core/pbs_mount.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/mounts.h"
#include "tests/helpers/pty_session.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::PtyEnd;
using testing::PtySession;
using testing::Ran;
using testing::TempDir;

constexpr const char* kDown = "\x1b[B";

class CliUnmountWizardTest : public ::testing::Test {
protected:
    void in_home(const std::function<void()>& body) {
        testing::MountSweeper sweeper(dir_.path());
        // The mounts, the environment and the private home belong to this child process, and its
        // status of 0 stands for all expectations made inside it.
        EXPECT_EQ(testing::run_in_child([&] {
                      testing::MountSweeper inner(dir_.path());
                      // Assigned in the child only. The parent's copy of profile_ stays empty, so
                      // it is to be used from within the body.
                      profile_ = testing::enter_mount_home(dir_.path(),
                                                           {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
                      // The tests wait for and compare English texts, so the language may not
                      // depend on the machine.
                      setenv("LANGUAGE", "en", 1);
                      body();
                  }),
                  0);
    }

    ActiveMount mount_elsewhere(const std::string& time) {
        MountSnapshotRequest request;
        request.profile_id = profile_.id;
        request.snapshot = "host/pc/" + time;
        request.archive_name = "data.pxar";
        // The process table is local and gone when this function returns, yet the mount stays up.
        // The wizard therefore meets a mount that neither it nor a living table owns.
        auto table = init_mount_process_table();
        auto mounted = mount_archive(*table, profile_, request);
        EXPECT_TRUE(mounted && mounted->ok);
        // After a failure the caller gets an empty ActiveMount; the expectation above has already
        // recorded the failure, and the test goes on.
        return mounted && mounted->mount ? *mounted->mount : ActiveMount{};
    }

    struct Picked {
        PtyEnd end;
        std::string out;
        std::string screen;
    };
    // `unmount` on a terminal: `keys` once the list shows.
    Picked pick(const std::string& keys) {
        PtySession::CliOptions options;
        options.stdout_file = dir_ / "stdout.txt";
        // Wide enough for whole mount points.
        PtySession session(PtySession::cli({"unmount"}, options), 250);
        // This text is in the first row of the list. Keys sent before it shows could be lost or
        // read by the terminal instead of the menu.
        EXPECT_TRUE(session.wait_for("Disconnect all")) << session.screen();
        session.type(keys);
        Picked picked;
        picked.end = session.finish();
        picked.screen = session.screen();
        picked.out = testing::read_file(dir_ / "stdout.txt");
        return picked;
    }

    TempDir dir_;
    // Filled in by in_home; mount_elsewhere needs its id and the whole profile.
    Profile profile_;
};

TEST_F(CliUnmountWizardTest, NoMountNeedsNoQuestion) {
    in_home([&] {
        PtySession::CliOptions options;
        options.stdout_file = dir_ / "stdout.txt";
        // Started directly and not through pick(), which would wait for a list that never appears
        // when nothing is mounted.
        PtySession session(PtySession::cli({"unmount"}, options));
        const PtyEnd end = session.finish();
        EXPECT_TRUE(end.exited);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(testing::read_file(dir_ / "stdout.txt"),
                  "No active FUSE mounts under ~/.local/share/korvane/mounts/.\n"
                  "GUI mounts are managed by the daemon (see the app for an overview).\n");
    });
}

TEST_F(CliUnmountWizardTest, PicksAllOrOneMount) {
    in_home([&] {
        const ActiveMount first = mount_elsewhere("2026-01-01T00:00:00Z");
        const ActiveMount second = mount_elsewhere("2026-01-02T00:00:00Z");
        {
            // The profile is renamed after mounting, so the list can show the new name only if it
            // looks the profile up again. The block closes the store before the wizard starts.
            auto store = Store::open().value();
            ASSERT_TRUE(store.connection().execute("UPDATE profiles SET name = 'Renamed' WHERE id = ?1", {profile_.id}));
        }
        // Ctrl+C disconnects nothing.
        const Picked stopped = pick("\x03");
        EXPECT_EQ(stopped.end.signal, SIGINT);
        // A menu reads keys with echo switched off. Ctrl+C must put the terminal modes back, or
        // the user's shell would no longer show what is typed.
        EXPECT_TRUE(stopped.end.modes.c_lflag & ECHO);
        EXPECT_TRUE(is_mountpoint(first.mount_point));
        EXPECT_TRUE(is_mountpoint(second.mount_point));
        EXPECT_NE(stopped.screen.find("Disconnect all 2 mounts"), std::string::npos) << stopped.screen;
        EXPECT_NE(stopped.screen.find("Renamed — data.pxar @ " + second.mount_point), std::string::npos)
            << stopped.screen;

        // The third item is the second mount.
        const Picked one = pick(std::string(kDown) + kDown + "\r");
        // The rows are "all", the first mount, the second mount; two Downs from the top therefore
        // leave the first mount alone.
        EXPECT_EQ(one.end.status, 0) << one.screen;
        EXPECT_EQ(one.out, "Mount disconnected: " + second.id + "\n");
        EXPECT_TRUE(is_mountpoint(first.mount_point));
        EXPECT_FALSE(is_mountpoint(second.mount_point));

        // Mounted again so that "all" has two mounts to end and not just the one left over.
        mount_elsewhere("2026-01-02T00:00:00Z");
        // Enter without a Down takes the first row, which disconnects everything.
        const Picked all = pick("\r");
        EXPECT_EQ(all.end.status, 0) << all.screen;
        EXPECT_EQ(all.out, "All mounts were disconnected.\n");
        EXPECT_TRUE(testing::mounts_below(data_dir()).empty());
        // A client process can outlive its mount for a moment, so its end is waited for instead of
        // checked once.
        EXPECT_TRUE(testing::eventually([] { return testing::processes_naming(data_dir()).empty(); }));
    });
}

TEST_F(CliUnmountWizardTest, GuidedModeRefusesJsonAndAPipeAndAPromptThatCannotDrawDisconnectsNothing) {
    in_home([&] {
        // Needed so that there is something to lose: with no mount the command would end early and
        // the checks below would prove nothing.
        const ActiveMount kept = mount_elsewhere("2026-01-01T00:00:00Z");
        const Ran json = testing::korvane_cli({"--json", "unmount"});
        EXPECT_EQ(json.status, 2);
        EXPECT_EQ(json.out, "{\"success\":false,\"message\":\"Guided mode does not support --json.\"}\n");
        // A newline read from the pipe would pick the first row, "Disconnect all", so refusing the
        // pipe is what keeps the mount.
        const Ran piped = testing::korvane_cli({"unmount"}, "\n");
        EXPECT_EQ(piped.status, 2);
        EXPECT_EQ(piped.err, "Guided mode requires an interactive terminal.\n");
        PtySession::CliOptions options;
        options.stdout_file = dir_ / "stdout.txt";
        options.stderr_to_null = true;
        PtySession session(PtySession::cli({"unmount"}, options));
        const PtyEnd end = session.finish();
        EXPECT_TRUE(end.exited && end.status == 0) << "a prompt that cannot draw disconnects nothing";
        EXPECT_EQ(testing::read_file(dir_ / "stdout.txt"), "");
        // One check for all three runs, as any of them could have ended the mount.
        EXPECT_TRUE(is_mountpoint(kept.mount_point));
    });
}

}  // namespace
}  // namespace korvane
