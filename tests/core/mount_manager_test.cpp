#include "core/mount_manager.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/pbs_mount.h"
#include "tests/helpers/mounts.h"
#include "tests/helpers/reap_orphans.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MountSweeper;
using testing::processes_naming;
using testing::RecordingTools;
using testing::run_in_child;
using testing::TempDir;

// The unmount-all test adds a second snapshot dated one day later, so the two differ in id and in
// mount point.
constexpr const char* kSnapshotTime = "2026-01-01T00:00:00Z";

// A sandbox home with the client stand-in and a datastore holding one snapshot of "data.pxar".
struct World {
    fs::path root;
    Profile profile;
    // Returned by write_snapshot; it is the middle part of the mount id, as in
    // 3|snapshot|data.pxar.
    std::string snapshot;
    // A valid request to start from. Tests that need bad values copy it and change the copy.
    MountSnapshotRequest request;

    // Must run inside the child, because the home directory and the environment variables belong
    // to the whole process.
    explicit World(const fs::path& root_dir) : root(root_dir) {
        testing::enter_sandbox_home(root);
        setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
        setenv("KORVANE_STANDIN_DATASTORE", (root / "datastore").c_str(), 1);
        snapshot = testing::write_snapshot(root / "datastore", "pc", kSnapshotTime, "data.pxar",
                                           {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
        // This 3 has to agree with request.profile_id and with the 3 in mount_point(), or the
        // expected ids and paths no longer match.
        profile.id = 3;
        profile.name = "Docs";
        profile.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
        profile.backup_id = "pc";
        request.profile_id = 3;
        request.snapshot = snapshot;
        request.archive_name = "data.pxar";
    }

    // Computed from the same values as the request, so a test can compare it with the path that
    // the manager reports.
    fs::path mount_point() const { return mount_point_path(3, snapshot, "data.pxar"); }
    // Counts only processes that name this world's own mount point; a client serving another
    // snapshot is not included.
    size_t clients() const { return processes_naming(mount_point()).size(); }
};

// Runs the body in a child and expects exit status 0 from it. Both sweepers depend on declaration
// order: the outer one is destroyed before the TempDir, while the root still exists, and the inner
// one outlives the World.
void in_world(const std::function<void(World&)>& body) {
    TempDir root;
    MountSweeper sweeper(root.path());
    EXPECT_EQ(run_in_child([&] {
                  MountSweeper inner(root.path());
                  World world(root.path());
                  body(world);
              }),
              0);
}

TEST(MountManagerTest, IdsAndMountPoints) {
    in_world([](World&) {
        const fs::path m = data_dir() / "mounts";
        // The id keeps the slashes and the .pxar suffix; the path below turns slashes into
        // underscores and drops the suffix.
        EXPECT_EQ(format_mount_id(3, "host/pc/2026-01-01T00:00:00Z", "root.pxar"), "3|host/pc/2026-01-01T00:00:00Z|root.pxar");
        EXPECT_EQ(mount_point_path(3, "host/pc/2026-01-01T00:00:00Z", "root.pxar"),
                  m / "3" / "host_pc_2026-01-01T00:00:00Z" / "root");
        EXPECT_EQ(mount_point_path(3, "s", "etc"), m / "3" / "s" / "etc");
        // A slash in the archive name must not add a level: a/b.pxar becomes the single directory
        // a_b, which keeps the profile/snapshot/archive depth.
        EXPECT_EQ(mount_point_path(3, "s", "a/b.pxar"), m / "3" / "s" / "a_b");
        // An id splits at its first two bars only, so 3|a|b|c yields the archive part b|c. The
        // number may carry a plus sign, but an empty or non-numeric one gives no path, and neither
        // does an id with fewer than two bars.
        const std::pair<std::string, std::optional<fs::path>> ids[] = {
            {"3|host/pc/2026-01-01T00:00:00Z|root.pxar", m / "3" / "host_pc_2026-01-01T00:00:00Z" / "root"},
            {"3|a|b|c", m / "3" / "a" / "b|c"},
            {"+3|a|b", m / "3" / "a" / "b"},
            {"3|a", std::nullopt},
            {"x|a|b", std::nullopt},
            {"|a|b", std::nullopt},
            {"path:/x", std::nullopt},
        };
        for (const auto& [id, expected] : ids) EXPECT_EQ(mount_point_from_id(id), expected) << id;
    });
}

TEST(MountManagerTest, AMountServesTheArchiveReadOnlyAndOutlivesItsTable) {
    in_world([](World& world) {
        auto table = init_mount_process_table();
        // With an empty label the mount takes the archive name instead, which the source_label
        // check below relies on.
        world.request.source_label = "";
        auto mounted = mount_archive(*table, world.profile, world.request);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
        ASSERT_TRUE(mounted->ok) << mounted->message.value_or("");
        const ActiveMount mount = *mounted->mount;
        EXPECT_EQ(mount.id, "3|" + world.snapshot + "|data.pxar");
        EXPECT_EQ(mount.profile_name, "Docs");
        EXPECT_EQ(mount.source_label, "data.pxar");
        EXPECT_EQ(mount.mount_point, world.mount_point().string());
        EXPECT_EQ(testing::read_file(world.mount_point() / "sub" / "b.txt"), "beta");
        // Opening for writing has to fail, since the mount is read-only.
        EXPECT_FALSE(std::ofstream(world.mount_point() / "new.txt").is_open()) << "the mount takes writes";
        // The registry entry must already be on disk when mount_archive returns, as another
        // process can learn of the mount only from there.
        EXPECT_EQ(load_mount_registry(), std::vector<ActiveMount>{mount});

        // The same id again: the same mount, no second client.
        auto again = mount_archive(*table, world.profile, world.request);
        ASSERT_TRUE(again && again->ok);
        EXPECT_EQ(again->mount, mount);
        EXPECT_EQ(world.clients(), 1u);
        EXPECT_THAT(list_mount_sessions(*table), ElementsAre(mount));

        // The table goes; the client serves on, and a new table sees the mount in the registry.
        table.reset();
        // Gives a client that would die along with the table time to do so; counting at once could
        // pass too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(world.clients(), 1u);
        EXPECT_EQ(testing::read_file(world.mount_point() / "a.txt"), "alpha");
        auto later = init_mount_process_table();
        auto busy = mount_archive(*later, world.profile, world.request);
        // The new table has no entry for this mount, so the occupied mount point is an error here,
        // while the table that started the client answered the same request with success.
        ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(busy.error().display(), "pbs command failed: mount point " + world.mount_point().string() + " is already in use");
        EXPECT_THAT(list_mount_sessions(*later), ElementsAre(mount));

        // Unmounting works through a table that did not start the client.
        EXPECT_EQ(unmount_session(*later, mount.id), (OkResult{true, std::nullopt}));
        EXPECT_FALSE(is_mountpoint(world.mount_point()));
        // The mount has to be gone when the call returns, but the client may take a moment longer
        // to exit, hence the polling.
        EXPECT_TRUE(testing::eventually([&] { return world.clients() == 0; })) << "the client outlived its unmount";
        EXPECT_THAT(load_mount_registry(), IsEmpty());
    });
}

TEST(MountManagerTest, AClientThatNeverMountsIsKilledAndLeavesOnlyItsDirectory) {
    in_world([](World& world) {
        // Must be set before mount_archive, because the client inherits its environment when it
        // starts.
        setenv("KORVANE_STANDIN_HANG", "1", 1);
        auto table = init_mount_process_table();
        auto mounted = mount_archive(*table, world.profile, world.request);
        ASSERT_TRUE(mounted.has_value()) << mounted.error().display();
        // A timeout comes back as a value with ok set to false, not as an error, so callers have
        // to check both layers.
        EXPECT_EQ(*mounted, (MountResult{false, "Mount did not become ready in time. Check PBS reachability and encryption key.",
                                         std::nullopt}));
        // No polling here: the client has to be gone by the time mount_archive returns.
        EXPECT_EQ(world.clients(), 0u);
        EXPECT_TRUE(fs::is_directory(world.mount_point()));
        EXPECT_THAT(load_mount_registry(), IsEmpty());
        EXPECT_THAT(list_mount_sessions(*table), IsEmpty());
    });
}

TEST(MountManagerTest, AChattyClientStillMountsAndServes) {
    in_world([](World& world) {
        // A process that writes to a pipe nobody reads blocks once the pipe is full, and a client
        // stuck that way would serve nothing. Reading a file after the mount covers that, not just
        // the mount becoming ready.
        setenv("KORVANE_STANDIN_FLOOD", "200000", 1);
        auto table = init_mount_process_table();
        auto mounted = mount_archive(*table, world.profile, world.request);
        ASSERT_TRUE(mounted && mounted->ok);
        EXPECT_EQ(testing::read_file(world.mount_point() / "a.txt"), "alpha");
        EXPECT_TRUE(unmount_session(*table, mounted->mount->id).ok);
    });
}

TEST(MountManagerTest, AKilledClientsDeadMountIsListedReleasedAndMountedAgain) {
    in_world([](World& world) {
        // This table stays alive through the whole test so that its entry goes stale while a
        // second table takes over the same id.
        auto first = init_mount_process_table();
        auto mounted = mount_archive(*first, world.profile, world.request);
        ASSERT_TRUE(mounted && mounted->ok);
        const std::string id = mounted->mount->id;
        // SIGKILL cannot be caught, so the client gets no chance to unmount and leaves a mount
        // point with no server behind it.
        for (pid_t pid : processes_naming(world.mount_point())) kill(pid, SIGKILL);
        ASSERT_TRUE(testing::eventually([&] { return world.clients() == 0; }));
        EXPECT_TRUE(testing::eventually([&] { return is_dead_mount(world.mount_point()); }));

        // Another process sees the dead mount, releases it and mounts the archive again.
        auto second = init_mount_process_table();
        std::vector<std::string> ids;
        for (const ActiveMount& m : list_mount_sessions(*second)) ids.push_back(m.id);
        EXPECT_THAT(ids, ElementsAre(id));
        // The second table has no client of its own to stop; it must release the leftover mount
        // just from the id.
        EXPECT_TRUE(unmount_session(*second, id).ok);
        EXPECT_FALSE(is_mountpoint(world.mount_point()));
        auto again = mount_archive(*second, world.profile, world.request);
        ASSERT_TRUE(again && again->ok);

        // The first table's stale entry goes without touching the live mount of the second.
        list_mount_sessions(*first);
        EXPECT_EQ(first->with([](auto& entries) { return entries.size(); }), 0u);
        EXPECT_EQ(testing::read_file(world.mount_point() / "a.txt"), "alpha");
        EXPECT_TRUE(unmount_session(*second, id).ok);
    });
}

TEST(MountManagerTest, ConcurrentMountsOfOneIdLeaveOneMountAndOneClient) {
    in_world([](World& world) {
        auto table = init_mount_process_table();
        // Each thread writes only its own slot, and the slots are read after both joins, so they
        // need no lock.
        std::optional<Result<MountResult>> results[2];
        std::thread a([&] { results[0] = mount_archive(*table, world.profile, world.request); });
        std::thread b([&] { results[1] = mount_archive(*table, world.profile, world.request); });
        a.join();
        b.join();
        int ok = 0;
        // Timing decides what the slower call gets: the existing mount, if the table already lists
        // it, or a refusal because the mount point is in use.
        for (auto& result : results) {
            if (result->has_value()) {
                EXPECT_TRUE((*result)->ok);
                ++ok;
            } else {
                EXPECT_THAT(result->error().display(), HasSubstr("is already in use"));
            }
        }
        // One or two successes are both valid, so an exact count would fail at random. What must
        // hold is one client and one session.
        EXPECT_GE(ok, 1);
        EXPECT_EQ(world.clients(), 1u);
        EXPECT_EQ(list_mount_sessions(*table).size(), 1u);
        EXPECT_TRUE(unmount_all_sessions(*table).has_value());
        EXPECT_EQ(world.clients(), 0u);
    });
}

TEST(MountManagerTest, NamesThatLeaveTheMountsFolderAndMissingFuseCreateNothing) {
    in_world([](World& world) {
        auto table = init_mount_process_table();
        // Each pair would miss the profile/snapshot/archive layout: a .. climbs out of its level,
        // .pxar leaves an empty name once the suffix is dropped, and an empty snapshot loses a
        // level.
        for (const auto& [snapshot, archive] : {std::pair<std::string, std::string>{"..", "data.pxar"},
                                                {world.snapshot, ".."},
                                                {world.snapshot, ".pxar"},
                                                {"", "data.pxar"}}) {
            MountSnapshotRequest request = world.request;
            request.snapshot = snapshot;
            request.archive_name = archive;
            auto mounted = mount_archive(*table, world.profile, request);
            ASSERT_FALSE(mounted.has_value()) << snapshot << " " << archive;
            EXPECT_THAT(mounted.error().display(), HasSubstr("pbs command failed: not a snapshot mount point: "));
        }
        // The refusals must come before any directory is created, so not even the profile's folder
        // may exist.
        EXPECT_FALSE(fs::exists(data_dir() / "mounts" / "3"));

        // Names the client would take for options.
        for (const auto& [snapshot, archive] : {std::pair<std::string, std::string>{"--ns=other", "data.pxar"},
                                                {world.snapshot, "--keyfile=x"}}) {
            MountSnapshotRequest request = world.request;
            request.snapshot = snapshot;
            request.archive_name = archive;
            auto mounted = mount_archive(*table, world.profile, request);
            ASSERT_FALSE(mounted.has_value()) << snapshot << " " << archive;
            EXPECT_THAT(mounted.error().display(), HasSubstr("invalid argument (begins with '-'): "));
        }
        EXPECT_FALSE(fs::exists(data_dir() / "mounts" / "3"));
        EXPECT_EQ(world.clients(), 0u);

        // Points the FUSE check at a path that does not exist in the sandbox. The request itself
        // is valid, so only this check can refuse it.
        detail::set_fuse_device(world.root / "no-fuse");
        auto mounted = mount_archive(*table, world.profile, world.request);
        ASSERT_TRUE(mounted.has_value());
        EXPECT_EQ(*mounted, (MountResult{false, "FUSE is not available (install fuse3, user must be allowed to use FUSE).",
                                         std::nullopt}));
        EXPECT_FALSE(fs::exists(data_dir() / "mounts" / "3"));
        detail::set_fuse_device(std::nullopt);
    });
}

TEST(MountManagerTest, UnmountingUnknownAndForeignIds) {
    in_world([](World& world) {
        RecordingTools tools(world.root / "tools");
        // The fakes stand in front of the real tools on PATH and record their calls, which lets
        // the last check prove that none was run.
        for (const char* tool : {"fusermount", "fusermount3", "fuser", "pgrep", "kill", "umount"}) tools.add(tool, 1);
        const std::string path = tools.dir().string() + ":" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        auto table = init_mount_process_table();
        // Unmounting something that is not mounted counts as success, for an unreadable id as well
        // as for a well-formed one, so repeating an unmount does no harm.
        EXPECT_EQ(unmount_session(*table, "nobody knows"), (OkResult{true, std::nullopt}));
        EXPECT_EQ(unmount_session(*table, "3|" + world.snapshot + "|data.pxar"), (OkResult{true, std::nullopt}));
        // A path: id carries its mount point literally, so it could name any directory; those
        // outside the mounts folder are refused.
        EXPECT_EQ(unmount_session(*table, "path:/"),
                  (OkResult{false, "pbs command failed: not a snapshot mount point: /"}));
        // This id parses well, but mounts/1/../.. resolves to the data directory itself. The
        // message shows the path as built, without resolving the dots.
        EXPECT_EQ(unmount_session(*table, "1|..|.."),
                  (OkResult{false, "pbs command failed: not a snapshot mount point: " +
                                       (data_dir() / "mounts" / "1" / ".." / "..").string()}));
        EXPECT_THAT(tools.calls(), IsEmpty());
    });
}

TEST(MountManagerTest, UnmountAllReportsTheMountsThatStayed) {
    in_world([](World& world) {
        auto table = init_mount_process_table();
        MountSnapshotRequest other = world.request;
        testing::write_snapshot(world.root / "datastore", "pc", "2026-01-02T00:00:00Z", "data.pxar", {{"c", "c"}});
        // Must name the snapshot written just above; only the date differs from the world's own
        // snapshot.
        other.snapshot = "host/pc/2026-01-02T00:00:00Z";
        ASSERT_TRUE(mount_archive(*table, world.profile, world.request)->ok);
        ASSERT_TRUE(mount_archive(*table, world.profile, other)->ok);
        // Killing the clients is not enough once every unmount tool fails.
        RecordingTools tools(world.root / "tools");
        for (const char* tool : {"fusermount", "fusermount3", "fuser", "pgrep", "kill"}) tools.add(tool, 1);
        tools.add("umount", 32, "umount: target is busy", 2);
        // Copied into a string because the pointer from getenv may become invalid at the next
        // setenv.
        const std::string saved_path = getenv("PATH");
        setenv("PATH", (tools.dir().string() + ":" + saved_path).c_str(), 1);
        auto all = unmount_all_sessions(*table);
        ASSERT_FALSE(all.has_value());
        const std::string a = world.mount_point().string();
        const std::string b = mount_point_path(3, other.snapshot, "data.pxar").string();
        // Each mount's text keeps its own error prefix inside the combined message, so the prefix
        // appears three times for two mounts.
        auto stayed = [](const std::string& p) {
            return "pbs command failed: Mount " + p + " konnte nicht getrennt werden (Prozess noch aktiv?). umount: target is busy";
        };
        EXPECT_EQ(all.error().display(),
                  "pbs command failed: Nicht alle Mounts konnten getrennt werden: " + stayed(a) + "; " + stayed(b));
        // The table is emptied even though both mounts stayed, so the retry below has to find them
        // without it.
        EXPECT_EQ(table->with([](auto& entries) { return entries.size(); }), 0u);

        // With the real tools back, the same call succeeds and clears the registry too.
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_TRUE(unmount_all_sessions(*table).has_value());
        EXPECT_FALSE(is_mountpoint(world.mount_point()));
        EXPECT_THAT(load_mount_registry(), IsEmpty());
    });
}

}  // namespace
}  // namespace korvane
