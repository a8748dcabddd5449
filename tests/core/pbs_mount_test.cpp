#include "core/pbs_mount.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/support/process.h"
#include "tests/helpers/mounts.h"
#include "tests/helpers/reap_orphans.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::BindMount;
using testing::MountSweeper;
using testing::RecordingTools;
using testing::run_in_child;
using testing::TempDir;

// data_dir depends on the environment, so call this only inside in_sandbox; elsewhere it would
// name the real user's data directory.
fs::path mounts_root() { return data_dir() / "mounts"; }

// Runs `body` in a child with a sandbox home; nothing stays mounted or running afterwards.
void in_sandbox(const std::function<void(const fs::path& root)>& body) {
    TempDir root;
    // Declared after the temporary directory and so destroyed before it, which lets the sweep
    // finish while the directory still exists.
    MountSweeper sweeper(root.path());
    EXPECT_EQ(run_in_child([&] {
                  testing::enter_sandbox_home(root.path());
                  // Goes out of scope when the body returns, also after a failed assertion. If the
                  // child dies before that, the outer sweeper in the parent is still there.
                  MountSweeper inner(root.path());
                  body(root.path());
              }),
              0);
}

void prepend_path(const fs::path& dir) {
    const std::string path = dir.string() + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
}

TEST(PbsMountTest, FuseAvailableNeedsTheDeviceAndAnUnmountTool) {
    struct Case {
        bool device;
        std::vector<std::string> tools;
        bool available;
    };
    // The device is required, and with it either fusermount or umount. The last row has both tools
    // but no device and must still be refused.
    const Case cases[] = {
        {true, {"fusermount"}, true},
        {true, {"umount"}, true},
        {true, {"fusermount3"}, false},  // not consulted
        {true, {}, false},
        {false, {"fusermount", "umount"}, false},
    };
    for (const Case& c : cases) {
        in_sandbox([&](const fs::path& root) {
            const fs::path bin = root / "bin";
            fs::create_directories(bin);
            fs::create_symlink("/usr/bin/which", bin / "which");
            for (const std::string& tool : c.tools) fs::create_symlink("/bin/true", bin / tool);
            // PATH is cut down to this folder so that tools installed on the host cannot turn a
            // negative row positive; which is linked in to remain reachable.
            setenv("PATH", bin.c_str(), 1);
            testing::write_file(root / "fuse", "");
            // A regular file stands in for the device, so the test does not depend on the host
            // having FUSE.
            detail::set_fuse_device(c.device ? root / "fuse" : root / "no-fuse");
            EXPECT_EQ(fuse_available(), c.available) << c.tools.size();
        });
    }
}

// Accepted paths have the form mounts/profile/snapshot/archive, with exactly three names below the
// mounts folder. None of the three may be a symbolic link, or an unmount could land outside that
// folder.
TEST(PbsMountTest, SnapshotMountPointsAreThreePlainNamesBelowTheMountsFolder) {
    in_sandbox([](const fs::path& root) {
        const fs::path m = mounts_root();
        fs::create_directories(m / "1" / "real");
        fs::create_directories(root / "elsewhere" / "a");
        // One link is planted at each of the three levels, in profiles 2, 3 and 4, so each level's
        // check is exercised by itself.
        fs::create_directory_symlink(root / "elsewhere", m / "2");
        fs::create_directories(m / "3");
        fs::create_directory_symlink(root / "elsewhere", m / "3" / "s");
        fs::create_directories(m / "4" / "s");
        fs::create_directory_symlink(root / "elsewhere", m / "4" / "s" / "a");
        // The first path is accepted although none of its folders exist, so existence is no
        // condition. "1/s/.." also has three parts, but ".." is not a plain name. The path with
        // "X" appended to the folder name shares the text prefix without lying below the folder,
        // so a bare prefix comparison would not do.
        const std::pair<std::string, bool> cases[] = {
            {(m / "1/host_pc_2026-01-01T00:00:00Z/root").string(), true},
            {(m / "1/real/etc").string(), true},
            {(m / "1/s").string(), false},
            {(m / "1/s/a/b").string(), false},
            {(m / "1/../a").string(), false},
            {(m / "1/s/..").string(), false},
            {(m / "1/./a").string(), false},
            {m.string() + "/1//a", false},
            {m.string() + "/1/s/a/", false},
            {m.string() + "X/1/s/a", false},
            {"/", false},
            {(root / "elsewhere/a/b/c").string(), false},
            {(m / "2/a/b").string(), false},  // the profile directory is a link
            {(m / "3/s/a").string(), false},  // the snapshot directory is a link
            {(m / "4/s/a").string(), false},  // the archive directory is a link
        };
        for (const auto& [path, expected] : cases) EXPECT_EQ(is_snapshot_mount_point(path), expected) << path;
    });
}

TEST(PbsMountTest, IsMountpointSeesLiveAndDeadMounts) {
    in_sandbox([](const fs::path& root) {
        const fs::path dir = mounts_root() / "1" / "s" / "a";
        EXPECT_FALSE(is_mountpoint(dir));  // missing
        fs::create_directories(dir);
        EXPECT_FALSE(is_mountpoint(dir));
        testing::write_file(root / "src" / "file", "x");
        BindMount mount(root / "src", dir);
        ASSERT_TRUE(mount.started());
        EXPECT_TRUE(is_mountpoint(dir));
        // Without its server a FUSE mount stays in the mount table while access to it fails. A
        // check that took this failure for a missing directory would leave the mount behind for
        // good.
        mount.kill_server();
        EXPECT_TRUE(is_mountpoint(dir)) << "a dead FUSE mount must count as mounted";

        // The dead mount goes with the first rung of the ladder.
        EXPECT_TRUE(release_mount_point(dir).has_value());
        EXPECT_FALSE(is_mountpoint(dir));
        EXPECT_TRUE(testing::mounts_below(dir).empty());
    });
}

TEST(PbsMountTest, PathsOutsideTheMountsFolderAreRefusedBeforeAnythingRuns) {
    in_sandbox([](const fs::path& root) {
        RecordingTools tools(root / "tools");
        for (const char* tool : {"fusermount", "fusermount3", "fuser", "pgrep", "kill", "umount", "mountpoint"}) {
            tools.add(tool, 1);
        }
        prepend_path(tools.dir());
        // These are the root, a path that climbs back to the mounts folder, one with two names
        // instead of three, and one that leaves the folder altogether.
        for (const fs::path& path : {fs::path("/"), mounts_root() / "1" / "..", mounts_root() / "1" / "s",
                                     mounts_root() / "1" / ".." / ".." / "x"}) {
            auto released = release_mount_point(path);
            ASSERT_FALSE(released.has_value()) << path;
            // The message quotes the path as it was passed in, with its ".." parts unresolved.
            EXPECT_EQ(released.error().display(), "pbs command failed: not a snapshot mount point: " + path.string());
        }
        EXPECT_THAT(tools.calls(), IsEmpty());
    });
}

TEST(PbsMountTest, NothingRunsForAMissingOrUnmountedDirectory) {
    in_sandbox([](const fs::path& root) {
        RecordingTools tools(root / "tools");
        // mountpoint is left out of the recorded tools, unlike in the test above, because asking
        // whether the directory is mounted is allowed here; acting on it is not.
        for (const char* tool : {"fusermount", "fusermount3", "fuser", "pgrep", "kill", "umount"}) tools.add(tool, 1);
        prepend_path(tools.dir());
        const fs::path dir = mounts_root() / "1" / "s" / "a";
        // A directory that is missing or not mounted counts as released, so releasing twice is
        // harmless.
        EXPECT_TRUE(release_mount_point(dir).has_value());
        fs::create_directories(dir);
        EXPECT_TRUE(release_mount_point(dir).has_value());
        EXPECT_THAT(tools.calls(), IsEmpty());
    });
}

// The rungs of the ladder against a real mount: tools that fail stand in front of the real
// ones, and what ran, in order, is compared.
TEST(PbsMountTest, TheLadderClimbsOnlyWhileTheDirectoryIsMounted) {
    struct Row {
        std::string name;
        std::vector<std::string> failing;       // tools that fail and do nothing
        std::vector<std::string> passthrough;   // tools that record and run the real program
        std::string umount_error;               // what the failing umount prints on standard error
        bool released;
        std::vector<std::string> calls;         // with "@P@" for the path
        // Compared only when the release fails.
        std::string message;
    };
    // Each rung runs only if the one before left the directory mounted. In the second row
    // fusermount fails with -uz and with -u, then fusermount3 -uz succeeds and nothing follows.
    // The last row climbs all eight steps, and the error text appears in the message without its
    // surrounding blanks and line end. No kill is expected after pgrep, which fails here and so
    // names no client.
    const Row rows[] = {
        {"first fusermount", {}, {"fusermount"}, "", true, {"fusermount -uz @P@"}, ""},
        {"fusermount3 after fusermount", {"fusermount"}, {"fusermount3"}, "", true,
         {"fusermount -uz @P@", "fusermount -u @P@", "fusermount3 -uz @P@"}, ""},
        {"lazy umount", {"fusermount", "fusermount3", "pgrep"}, {"fuser", "umount"}, "", true,
         {"fusermount -uz @P@", "fusermount -u @P@", "fusermount3 -uz @P@", "fusermount3 -u @P@", "fuser -M -km @P@",
          "pgrep -af proxmox-backup-client", "umount -l @P@"},
         ""},
        {"nothing helps", {"fusermount", "fusermount3", "fuser", "pgrep", "umount"}, {}, "  umount: @P@: target is busy\n",
         false,
         {"fusermount -uz @P@", "fusermount -u @P@", "fusermount3 -uz @P@", "fusermount3 -u @P@", "fuser -M -km @P@",
          "pgrep -af proxmox-backup-client", "umount -l @P@", "umount @P@"},
         "pbs command failed: Mount @P@ konnte nicht getrennt werden (Prozess noch aktiv?). umount: @P@: target is busy"},
    };
    for (const Row& row : rows) {
        in_sandbox([&](const fs::path& root) {
            const fs::path dir = mounts_root() / "1" / "s" / "a";
            testing::write_file(root / "src" / "file", "x");
            BindMount mount(root / "src", dir);
            ASSERT_TRUE(mount.started());
            RecordingTools tools(root / "tools");
            auto with_path = [&](std::string text) {
                // The search restarts at the beginning after each replacement, so it ends only
                // because the directory's own path does not contain the placeholder.
                for (size_t at; (at = text.find("@P@")) != std::string::npos;) text.replace(at, 3, dir.string());
                return text;
            };
            for (const std::string& tool : row.failing) tools.add(tool, 1, with_path(row.umount_error), 2);
            for (const std::string& tool : row.passthrough) tools.add_passthrough(tool);
            prepend_path(tools.dir());

            auto released = release_mount_point(dir);
            EXPECT_EQ(released.has_value(), row.released) << row.name;
            if (!released) {
                EXPECT_EQ(released.error().display(), with_path(row.message)) << row.name;
            }
            std::vector<std::string> expected;
            for (const std::string& call : row.calls) expected.push_back(with_path(call));
            EXPECT_EQ(tools.calls(), expected) << row.name;
        });
    }
}

TEST(PbsMountTest, FuserEndsAProcessThatHoldsTheMountOpen) {
    in_sandbox([](const fs::path& root) {
        const fs::path dir = mounts_root() / "1" / "s" / "a";
        testing::write_file(root / "src" / "file", "x");
        BindMount mount(root / "src", dir);
        ASSERT_TRUE(mount.started());
        ProcessOptions holder;
        holder.argv = {"sleep", "60"};
        // A working directory inside the mount is enough to keep it busy; the process needs no
        // open file there.
        holder.cwd = dir.string();
        auto held = spawn_process(holder);
        ASSERT_TRUE(held.has_value());
        RecordingTools tools(root / "tools");
        // Both fusermount variants must fail, or the mount would be gone before the ladder reaches
        // fuser.
        for (const char* tool : {"fusermount", "fusermount3"}) tools.add(tool, 1);
        prepend_path(tools.dir());

        EXPECT_TRUE(release_mount_point(dir).has_value());
        // The sleep would end by itself without a signal, so SIGKILL shows that it was ended from
        // outside, as fuser -k does by default.
        EXPECT_EQ((*held)->wait().signal, SIGKILL);
        EXPECT_FALSE(is_mountpoint(dir));
    });
}

TEST(PbsMountTest, UmountThatCannotStartIsAnIoError) {
    in_sandbox([](const fs::path& root) {
        const fs::path dir = mounts_root() / "1" / "s" / "a";
        testing::write_file(root / "src" / "file", "x");
        BindMount mount(root / "src", dir);
        ASSERT_TRUE(mount.started());
        const fs::path bin = root / "bin";
        fs::create_directories(bin);
        // mountpoint has to stay available so that the directory is still recognised as mounted.
        // The unmount tools are not on this PATH.
        fs::create_symlink("/usr/bin/mountpoint", bin / "mountpoint");
        setenv("PATH", bin.c_str(), 1);
        auto released = release_mount_point(dir);
        ASSERT_FALSE(released.has_value());
        // A tool that cannot be started is told apart from one that ran and failed, which the
        // ladder test sees as a "pbs command failed" message.
        EXPECT_EQ(released.error().kind(), ErrorKind::Io);
    });
}

// The input has the form pgrep -af prints: process id, one space, command line. A line counts only
// if it starts with digits, uses the mount subcommand and has the path as a complete argument.
TEST(PbsMountTest, OnlyTheClientOfThisMountPointIsKilled) {
    const std::string p = "/data/mounts/1/x/root";
    // "/data/mounts/1/x/root10" begins with the path sought, and matching by prefix would kill the
    // client of another mount. In the last case process 12 is therefore skipped, while 13 and 14
    // are returned in the order of the lines. A carriage return after the path is tolerated; a
    // blank before the process id is not.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"4711 /usr/bin/proxmox-backup-client mount host/a/t root.pxar /data/mounts/1/x/root --verbose=true",
         {"4711"}},
        {"4711 proxmox-backup-client mount s a /data/mounts/1/x/root\r", {"4711"}},
        {"4711 proxmox-backup-client mount s a /data/mounts/1/x/root10 --verbose=true", {}},
        {"4711 proxmox-backup-client mount s a /data/mounts/1/x/root/sub", {}},
        {"4711 proxmox-backup-client restore s a /data/mounts/1/x/root", {}},
        {"abc proxmox-backup-client mount s a /data/mounts/1/x/root", {}},
        {" 4711 proxmox-backup-client mount s a /data/mounts/1/x/root", {}},
        {"12 proxmox-backup-client mount s a /data/mounts/1/x/root10\n"
         "13 proxmox-backup-client mount s a /data/mounts/1/x/root\n"
         "14 proxmox-backup-client mount s a /data/mounts/1/x/root --verbose=true\n",
         {"13", "14"}},
    };
    for (const auto& [output, pids] : cases) EXPECT_EQ(mount_client_pids(output, p), pids) << output;
}

}  // namespace
}  // namespace korvane
