// The built korvane-cli listing and disconnecting snapshot mounts in a temporary home, with
// mounts made through the stand-in client. Every test leaves nothing mounted and no client
// running.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/mount_manager.h"
#include "core/paths.h"
#include "core/pbs_mount.h"
#include "core/profile.h"
#include "core/support/json.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/mounts.h"
#include "tests/helpers/reap_orphans.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::korvane_cli;
using testing::MountSweeper;
using testing::Ran;
using testing::RecordingTools;
using testing::run_in_child;
using testing::TempDir;

// Runs the built program against real mounts in a sandbox home and checks its exit status, its two
// output streams, the mount registry and the state of the mount points. Test bodies go through
// in_home, which runs them in a child process, so the environment changes and the value of
// profile_ stay in that child. Mounts come either from mount_elsewhere, which calls the core
// library directly, or from the program's own mount-run command. Each korvane_cli call is a
// process of its own, so it learns of earlier mounts only from what they left on disk and in the
// system.
class CliMountTest : public ::testing::Test {
protected:
    // A sandbox home with profile "Docs" and two snapshots of it in the stand-in's datastore.
    void in_home(const std::function<void()>& body) {
        // The outer sweeper lives in the parent and outlasts the child, so its destructor still
        // runs when a body ends the child early. It is a local while dir_ is a member, so it also
        // finishes before the temporary directory goes.
        MountSweeper sweeper(dir_.path());
        EXPECT_EQ(run_in_child([&] {
                      MountSweeper inner(dir_.path());
                      // Must come before the body: the tests and mount_elsewhere read profile_.id.
                      // The two times are the ones later passed to mount_elsewhere, so they have
                      // to stay in step.
                      profile_ = testing::enter_mount_home(dir_.path(), {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
                      // Fixes the language because the tests compare whole messages. Some texts of
                      // the core library stay German even so, as
                      // MountsThatStayAreReportedWithTheirGermanTexts expects.
                      setenv("LANGUAGE", "en", 1);
                      body();
                  }),
                  0);
    }

    // A mount made by another process of ours (the table goes with this call).
    ActiveMount mount_elsewhere(const std::string& time) {
        MountSnapshotRequest request;
        request.profile_id = profile_.id;
        // A snapshot is named by type, host and time, as in host/pc/2026-01-01T00:00:00Z, so the
        // time alone tells the two apart.
        request.snapshot = "host/pc/" + time;
        request.archive_name = "data.pxar";
        auto table = init_mount_process_table();
        auto mounted = mount_archive(*table, profile_, request);
        // An EXPECT, since ASSERT needs a function that returns void. After a failure the caller
        // goes on with an empty ActiveMount.
        EXPECT_TRUE(mounted && mounted->ok);
        return mounted && mounted->mount ? *mounted->mount : ActiveMount{};
    }

    TempDir dir_;
    Profile profile_;
};

TEST_F(CliMountTest, UnmountRunWithoutMounts) {
    in_home([] {
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string out;
            std::string err;
        };
        // An id that nothing is mounted under still succeeds with the usual text, while a missing
        // id gives 2 and a path that is no snapshot mount point gives 1. No case mounts anything,
        // so they share one home and their order does not matter.
        const Case cases[] = {
            {{"unmount-run"}, 2, "", "Provide a mount id (from `mounts`) or use --all.\n"},
            {{"unmount-run", "no-such-id"}, 0, "Mount disconnected: no-such-id\n", ""},
            {{"--json", "unmount-run", "no-such-id"}, 0, "{\"ok\":true}\n", ""},
            {{"unmount-run", "--all"}, 0, "All mounts were disconnected.\n", ""},
            {{"--json", "unmount-run", "--all"}, 0, "{\"ok\":true,\"message\":\"all mounts disconnected\"}\n", ""},
            {{"unmount-run", "path:/"}, 1, "", "pbs command failed: not a snapshot mount point: /\n"},
            {{"mounts"}, 0, "No active mounts (including from earlier CLI runs).\n", ""},
            {{"--json", "mounts"}, 0, "[]\n", ""},
        };
        for (const Case& c : cases) {
            const Ran ran = korvane_cli(c.args);
            EXPECT_EQ(ran.status, c.status) << c.args.back();
            EXPECT_EQ(ran.out, c.out) << c.args.back();
            EXPECT_EQ(ran.err, c.err) << c.args.back();
        }
    });
}

TEST_F(CliMountTest, MountsListsAndUnmountRunDisconnectsTheMountsOfOtherProcesses) {
    in_home([&] {
        const ActiveMount first = mount_elsewhere("2026-01-01T00:00:00Z");
        const ActiveMount second = mount_elsewhere("2026-01-02T00:00:00Z");
        {
            // The name changes in the database after both mounts exist, so a listing that shows
            // "Renamed" and no "Docs" must look the name up at listing time. The inner scope
            // closes the store before the program opens it.
            auto store = Store::open().value();
            ASSERT_TRUE(store.connection().execute("UPDATE profiles SET name = 'Renamed' WHERE id = ?1", {profile_.id}));
        }
        const Ran listed = korvane_cli({"mounts"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_THAT(listed.out, HasSubstr(first.id));
        EXPECT_THAT(listed.out, HasSubstr("Renamed"));
        EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("Docs")));
        // The JSON listing holds the mounts as mount_archive returned them, in the order they were
        // made.
        EXPECT_EQ(korvane_cli({"--json", "mounts"}).out, json::to_compact(std::vector<ActiveMount>{first, second}) + "\n");

        const Ran one = korvane_cli({"unmount-run", first.id});
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(one.out, "Mount disconnected: " + first.id + "\n");
        // Asks the system rather than the program, and checks that the second mount was left
        // alone.
        EXPECT_FALSE(is_mountpoint(first.mount_point));
        EXPECT_TRUE(is_mountpoint(second.mount_point));

        // Brings the first snapshot back so that --all has two mounts to disconnect. With --all,
        // an id given beside it has no effect.
        mount_elsewhere("2026-01-01T00:00:00Z");
        const Ran all = korvane_cli({"unmount-run", "ignored-id", "--all"});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(all.out, "All mounts were disconnected.\n");
        EXPECT_TRUE(testing::mounts_below(data_dir()).empty());
        // A client may end a moment after its mount point is gone, so this waits instead of
        // looking once.
        EXPECT_TRUE(testing::eventually([] { return testing::processes_naming(data_dir()).empty(); }));
        EXPECT_THAT(load_mount_registry(), IsEmpty());
    });
}

TEST_F(CliMountTest, MountsThatStayAreReportedWithTheirGermanTexts) {
    in_home([&] {
        const ActiveMount first = mount_elsewhere("2026-01-01T00:00:00Z");
        const ActiveMount second = mount_elsewhere("2026-01-02T00:00:00Z");
        RecordingTools tools(dir_ / "tools");
        // None of the tools that could detach a mount or deal with its process succeeds here, so
        // both mounts stay.
        for (const char* tool : {"fusermount", "fusermount3", "fuser", "pgrep", "kill"}) tools.add(tool, 1);
        tools.add("umount", 32, "umount: target is busy", 2);
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        const std::string saved_path = getenv("PATH");
        // The stubs go in front of the old PATH, so they hide the real tools of the same names and
        // everything else is still found.
        setenv("PATH", (tools.dir().string() + ":" + saved_path).c_str(), 1);
        // The text for one mount ends with what umount printed. The --all message embeds it whole
        // for each mount, so "pbs command failed: " appears three times there: once for the
        // command and once for each of the two mounts.
        auto stayed = [](const std::string& p) {
            return "pbs command failed: Mount " + p + " konnte nicht getrennt werden (Prozess noch aktiv?). umount: target is busy";
        };

        const Ran one = korvane_cli({"unmount-run", first.id});
        EXPECT_EQ(one.status, 1);
        EXPECT_EQ(one.err, stayed(first.mount_point) + "\n");
        // The failed unmount dropped the first mount's entry; it is listed again as adopted, after
        // the second.
        const Ran all = korvane_cli({"unmount-run", "--all"});
        EXPECT_EQ(all.status, 1);
        EXPECT_EQ(all.err, "pbs command failed: Nicht alle Mounts konnten getrennt werden: " + stayed(second.mount_point) +
                               "; " + stayed(first.mount_point) + "\n");
        // With the real tools back, the same mounts can be disconnected, so the failures above
        // left them in a state that can still be cleaned up.
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(korvane_cli({"unmount-run", "--all"}).status, 0);
    });
}

// The relative paths and contents of the regular files below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    // Keys are relative to the root, so trees at different places compare equal when names and
    // contents match. Directories get no entry, so an empty one makes no difference.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = testing::read_file(entry.path());
    }
    return files;
}

TEST_F(CliMountTest, MountRunMountsABackedUpTreeThatOutlivesTheCommand) {
    in_home([&] {
        const fs::path source = dir_ / "home" / "Documents";
        testing::write_file(source / "report.txt", "quarterly");
        testing::write_file(source / "notes" / "todo.txt", "call back");
        {
            // Points the profile at the new tree before the backup, and closes the store before
            // the program starts.
            auto store = Store::open().value();
            NewProfile p = new_profile_from_profile(profile_);
            p.paths = {source.string()};
            ASSERT_TRUE(store.update_profile(profile_.id, p));
        }
        const Ran backup = korvane_cli({"backup", "Docs"});
        ASSERT_EQ(backup.status, 0) << backup.err;
        std::string time;
        // The backup picks its own time, so the test searches for it: the seeded snapshots hold
        // data.pxar, and the new one is recognised by an archive named after the source directory,
        // Documents.pxar.
        for (const auto& entry : fs::directory_iterator(dir_ / "datastore" / "root" / "host" / "pc")) {
            if (fs::is_directory(entry.path() / "Documents.pxar")) time = entry.path().filename().string();
        }
        ASSERT_FALSE(time.empty());
        const std::string snapshot = "host/pc/" + time;
        // The id and the mount point follow from profile id, snapshot and archive name alone, so
        // the test can work them out before mounting.
        const std::string id = format_mount_id(profile_.id, snapshot, "Documents.pxar");
        const fs::path mount_point = mount_point_path(profile_.id, snapshot, "Documents.pxar");

        const Ran mounted = korvane_cli({"mount-run", "Docs", snapshot, "Documents.pxar"});
        ASSERT_EQ(mounted.status, 0) << mounted.err;
        EXPECT_EQ(mounted.out, "Mounted at: " + mount_point.string() + "\nMount ID: " + id + "\n");
        // Served after the command ended, read-only, the backed-up tree.
        EXPECT_TRUE(is_mountpoint(mount_point));
        EXPECT_EQ(tree_of(mount_point), tree_of(source));
        // Opening a new file for writing has to fail on a read-only mount.
        EXPECT_FALSE(std::ofstream(mount_point / "new.txt").is_open());
        const std::vector<ActiveMount> registered = load_mount_registry();
        ASSERT_EQ(registered.size(), 1u);
        // Without --label, the archive name serves as the label.
        EXPECT_EQ(registered[0].source_label, "Documents.pxar");
        // The file on disk is exactly the pretty-printed form of the entries loaded from it.
        EXPECT_EQ(testing::read_file(mount_registry_path()), json::to_pretty(MountRegistryFile{registered}));

        {
            auto store = Store::open().value();
            ASSERT_TRUE(store.connection().execute("UPDATE profiles SET name = 'Renamed' WHERE id = ?1", {profile_.id}));
        }
        EXPECT_THAT(korvane_cli({"mounts"}).out, HasSubstr("Renamed"));
        EXPECT_EQ(korvane_cli({"--json", "mounts"}).out, json::to_compact(registered) + "\n");

        // A new profile name and another label do not give a new mount point, because neither is
        // part of its path, so the second mount is refused.
        const Ran again = korvane_cli({"mount-run", "Renamed", snapshot, "Documents.pxar", "--label", "Docs"});
        EXPECT_EQ(again.status, 2);
        EXPECT_EQ(again.err, "pbs command failed: mount point " + mount_point.string() + " is already in use\n");
        // Exactly one process: the refused command left no second client behind and did not end
        // the first.
        EXPECT_EQ(testing::processes_naming(mount_point).size(), 1u);

        const Ran unmounted = korvane_cli({"unmount-run", id});
        EXPECT_EQ(unmounted.status, 0) << unmounted.err;
        EXPECT_FALSE(is_mountpoint(mount_point));
        EXPECT_TRUE(testing::eventually([&] { return testing::processes_naming(mount_point).empty(); }));
        EXPECT_THAT(load_mount_registry(), IsEmpty());

        const Ran unknown = korvane_cli({"mount-run", "Renamed", "host/pc/2020-01-01T00:00:00Z", "Documents.pxar"});
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.err, "snapshot not found: host/pc/2020-01-01T00:00:00Z\n");
    });
}

TEST_F(CliMountTest, MountRunFailures) {
    in_home([&] {
        const std::string snapshot = "host/pc/2026-01-01T00:00:00Z";
        // No FUSE: nothing is created.
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        for (const char* tool : {"/usr/bin/which", "/usr/bin/python3", "/bin/sh", "/usr/bin/env"}) {
            fs::create_symlink(tool, bin / fs::path(tool).filename());
        }
        const std::string saved_path = getenv("PATH");
        setenv("PATH", (testing::standins_dir().string() + ":" + bin.string()).c_str(), 1);
        const Ran no_fuse = korvane_cli({"mount-run", "Docs", snapshot, "data.pxar"});
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(no_fuse.status, 1);
        EXPECT_EQ(no_fuse.err, "FUSE is not available (install fuse3, user must be allowed to use FUSE).\n");
        // Checks the directory of the whole profile, one level above any single mount point.
        EXPECT_FALSE(fs::exists(data_dir() / "mounts" / std::to_string(profile_.id)));

        // A client that never mounts is killed after the wait; its directory stays. (The switches
        // reach only the mount, not the snapshot listing before it.)
        setenv("KORVANE_STANDIN_SWITCHES_FOR", "mount", 1);
        setenv("KORVANE_STANDIN_HANG", "1", 1);
        // With --json the failure is reported on standard output instead of the error stream.
        const Ran hung = korvane_cli({"--json", "mount-run", "Docs", snapshot, "data.pxar"});
        unsetenv("KORVANE_STANDIN_HANG");
        EXPECT_EQ(hung.status, 1);
        EXPECT_EQ(hung.out,
                  "{\"ok\":false,\"message\":\"Mount did not become ready in time. Check PBS reachability and encryption "
                  "key.\"}\n");
        const fs::path mount_point = mount_point_path(profile_.id, snapshot, "data.pxar");
        // The directory left here is the mount point of the next command too, so that mount also
        // shows that a leftover empty directory is no obstacle.
        EXPECT_TRUE(fs::is_directory(mount_point));
        EXPECT_TRUE(testing::processes_naming(mount_point).empty());
        EXPECT_THAT(load_mount_registry(), IsEmpty());

        // A chatty client mounts and keeps serving once the command has ended.
        setenv("KORVANE_STANDIN_FLOOD", "100000", 1);
        const Ran chatty = korvane_cli({"mount-run", "Docs", snapshot, "data.pxar"});
        unsetenv("KORVANE_STANDIN_FLOOD");
        ASSERT_EQ(chatty.status, 0) << chatty.err;
        // Reading through the mount after the command ended shows that the client still answers.
        EXPECT_EQ(testing::read_file(mount_point / "a.txt"), "alpha");
        EXPECT_EQ(korvane_cli({"unmount-run", "--all"}).status, 0);
    });
}

}  // namespace
}  // namespace korvane
