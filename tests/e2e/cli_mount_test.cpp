// The built korvane-cli listing and disconnecting snapshot mounts in a temporary home, with
// mounts made through the stand-in client. Every test leaves nothing mounted and no client
// running.
#include <stdlib.h>

#include <filesystem>
#include <functional>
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

class CliMountTest : public ::testing::Test {
protected:
    // A sandbox home with profile "Docs" and two snapshots of it in the stand-in's datastore.
    void in_home(const std::function<void()>& body) {
        MountSweeper sweeper(dir_.path());
        EXPECT_EQ(run_in_child([&] {
                      MountSweeper inner(dir_.path());
                      profile_ = testing::enter_mount_home(dir_.path(), {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
                      setenv("LANGUAGE", "en", 1);
                      body();
                  }),
                  0);
    }

    // A mount made by another process of ours (the table goes with this call).
    ActiveMount mount_elsewhere(const std::string& time) {
        MountSnapshotRequest request;
        request.profile_id = profile_.id;
        request.snapshot = "host/pc/" + time;
        request.archive_name = "data.pxar";
        auto table = init_mount_process_table();
        auto mounted = mount_archive(*table, profile_, request);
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
            auto store = Store::open().value();
            ASSERT_TRUE(store.connection().execute("UPDATE profiles SET name = 'Renamed' WHERE id = ?1", {profile_.id}));
        }
        const Ran listed = korvane_cli({"mounts"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_THAT(listed.out, HasSubstr(first.id));
        EXPECT_THAT(listed.out, HasSubstr("Renamed"));
        EXPECT_THAT(listed.out, ::testing::Not(HasSubstr("Docs")));
        EXPECT_EQ(korvane_cli({"--json", "mounts"}).out, json::to_compact(std::vector<ActiveMount>{first, second}) + "\n");

        const Ran one = korvane_cli({"unmount-run", first.id});
        EXPECT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(one.out, "Mount disconnected: " + first.id + "\n");
        EXPECT_FALSE(is_mountpoint(first.mount_point));
        EXPECT_TRUE(is_mountpoint(second.mount_point));

        mount_elsewhere("2026-01-01T00:00:00Z");
        const Ran all = korvane_cli({"unmount-run", "ignored-id", "--all"});
        EXPECT_EQ(all.status, 0) << all.err;
        EXPECT_EQ(all.out, "All mounts were disconnected.\n");
        EXPECT_TRUE(testing::mounts_below(data_dir()).empty());
        EXPECT_TRUE(testing::eventually([] { return testing::processes_naming(data_dir()).empty(); }));
        EXPECT_THAT(load_mount_registry(), IsEmpty());
    });
}

TEST_F(CliMountTest, MountsThatStayAreReportedWithTheirGermanTexts) {
    in_home([&] {
        const ActiveMount first = mount_elsewhere("2026-01-01T00:00:00Z");
        const ActiveMount second = mount_elsewhere("2026-01-02T00:00:00Z");
        RecordingTools tools(dir_ / "tools");
        for (const char* tool : {"fusermount", "fusermount3", "fuser", "pgrep", "kill"}) tools.add(tool, 1);
        tools.add("umount", 32, "umount: target is busy", 2);
        const std::string saved_path = getenv("PATH");
        setenv("PATH", (tools.dir().string() + ":" + saved_path).c_str(), 1);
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
        setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(korvane_cli({"unmount-run", "--all"}).status, 0);
    });
}

}  // namespace
}  // namespace korvane
