// The mount methods end to end: the built daemon on a private bus mounting archives of the
// stand-in client's datastore through FUSE, the mounts, the registry and the activity log read
// back by the test. Every test leaves nothing mounted and no client running.
#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/mounts.h"
#include "tests/helpers/reap_orphans.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::BusClient;
using testing::DaemonOnBus;
using testing::MountSweeper;
using testing::PrivateBus;
using testing::processes_naming;
using testing::run_in_child;
using testing::TempDir;

GVariant* text_arg(const std::string& text) { return g_variant_new("(s)", text.c_str()); }
GVariant* id_arg(int64_t id) { return g_variant_new("(x)", static_cast<gint64>(id)); }

// "kind|display name|status|message" of every system event, oldest first.
std::vector<std::string> mount_events() {
    // In SQL a NULL operand makes the whole concatenation NULL, so an event without a message is
    // given "-" in its place.
    auto store = Store::open().value();
    return store.connection()
        .query_map<std::string>(
            "SELECT kind || '|' || display_name || '|' || status || '|' || coalesce(message, '-') FROM system_events "
            "WHERE kind LIKE 'snapshot_%' ORDER BY id",
            {}, [](const sqlite::Row& row) { return row.get_text(0); })
        .value();
}

// Shares one sandbox between the test and the daemon. The profile id and the bus address are set
// in the child just before the body runs, so the helpers that build requests, paths and ids from
// them are meaningful only inside a body.
class MountMethodsTest : public ::testing::Test {
protected:
    // The daemon and the test share a sandbox home, the client stand-in and its datastore,
    // which holds two snapshots of profile "Docs".
    void with_daemon(const std::function<void(DaemonOnBus&)>& body,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
        // There are two sweepers on the same directory. This one belongs to the parent and
        // outlasts the child however it ends; the inner one is declared first in the child and so
        // is destroyed after the daemon and the bus.
        MountSweeper sweeper(dir_.path());
        const int status = run_in_child([&] {
            MountSweeper inner(dir_.path());
            profile_id_ = testing::enter_mount_home(dir_.path(), {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"}).id;
            PrivateBus bus;
            bus_address_ = bus.address();
            DaemonOnBus daemon(bus, std::move(env));
            body(daemon);
        });
        EXPECT_EQ(status, 0);
    }

    // The profile, the snapshot and the archive name together identify a mount. This helper and
    // the two after it use the same three parts and the same default time, so calls without an
    // argument all refer to the first snapshot.
    std::string request(const std::string& time = "2026-01-01T00:00:00Z") const {
        return R"({"profile_id":)" + std::to_string(profile_id_) + R"(,"snapshot":"host/pc/)" + time +
               R"(","archive_name":"data.pxar"})";
    }
    fs::path mount_point(const std::string& time = "2026-01-01T00:00:00Z") const {
        return mount_point_path(profile_id_, "host/pc/" + time, "data.pxar");
    }
    std::string mount_id(const std::string& time = "2026-01-01T00:00:00Z") const {
        return format_mount_id(profile_id_, "host/pc/" + time, "data.pxar");
    }
    // Counts the processes that name the mounts directory. An unmounted directory does not prove
    // that its client has ended, so the tests check both.
    size_t clients() const { return processes_naming(data_dir() / "mounts").size(); }

    TempDir dir_;
    int64_t profile_id_ = 0;
    std::string bus_address_;
};

TEST_F(MountMethodsTest, MountListAndUnmountWithTheirEvents) {
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // The raw text is kept because the second request must be answered with exactly the same
        // bytes.
        const std::string first = client.call_text("MountSnapshot", text_arg(request()));
        const json::Value reply = json::Value::parse(first);
        ASSERT_TRUE(reply.value("ok", false)) << first;
        EXPECT_FALSE(reply.contains("message"));
        const json::Value mount = reply["mount"];
        EXPECT_EQ(mount["id"], mount_id());
        EXPECT_EQ(mount["source_label"], "data.pxar");
        EXPECT_EQ(mount["mount_point"], mount_point().string());
        EXPECT_EQ(testing::read_file(mount_point() / "a.txt"), "alpha");

        // Again: the same mount, no second client, a second event.
        EXPECT_EQ(client.call_text("MountSnapshot", text_arg(request())), first);
        EXPECT_EQ(clients(), 1u);
        // The listing holds the very object that the mount call returned, and only once although
        // the mount was requested twice.
        EXPECT_EQ(client.call_text("ListActiveMounts"), "[" + mount.dump() + "]");
        EXPECT_EQ(load_mount_registry().size(), 1u);

        EXPECT_EQ(client.call_text("UnmountSnapshot", text_arg(mount_id())), R"({"ok":true})");
        EXPECT_FALSE(is_mountpoint(mount_point()));
        EXPECT_TRUE(testing::mounts_below(data_dir()).empty());
        // The mount is gone when the call returns, but its client may need a moment to exit, so
        // this check waits.
        EXPECT_TRUE(testing::eventually([&] { return clients() == 0; }));
        EXPECT_EQ(client.call_text("ListActiveMounts"), "[]");
        // Unmounting an unknown id succeeds as well. It leaves an event, but with a general name
        // and no message, as there is no mount to take them from.
        EXPECT_EQ(client.call_text("UnmountSnapshot", text_arg("no such mount")), R"({"ok":true})");

        const std::string mounted = "snapshot_mount|Docs|success|Read-only mount at " + mount_point().string() +
                                    " (data.pxar, snapshot host/pc/2026-01-01T00:00:00Z)";
        EXPECT_THAT(mount_events(),
                    ElementsAre(mounted, mounted, "snapshot_unmount|Docs|success|Disconnected mount at " + mount_point().string(),
                                "snapshot_unmount|Snapshot mount|success|-"));

        // An unknown profile and an unreadable request are D-Bus errors, not replies with "ok"
        // false. Neither adds an event, so the count below stays at four.
        auto unknown = client.call_error("MountSnapshot", text_arg(R"({"profile_id":999,"snapshot":"s","archive_name":"a"})"));
        ASSERT_TRUE(unknown);
        EXPECT_EQ(unknown->message, "profile not found: 999");
        auto unreadable = client.call_error("MountSnapshot", text_arg("{"));
        ASSERT_TRUE(unreadable);
        EXPECT_THAT(unreadable->message, HasSubstr(" at line 1 column"));
        EXPECT_EQ(mount_events().size(), 4u);
    });
}

TEST_F(MountMethodsTest, EachProgramSeesAndDisconnectsTheOthersMounts) {
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // The daemon's mount, seen and disconnected by the command line.
        ASSERT_THAT(client.call_text("MountSnapshot", text_arg(request())), HasSubstr(R"("ok":true)"));
        const testing::Ran listed = testing::korvane_cli({"--json", "mounts"});
        EXPECT_THAT(listed.out, HasSubstr(mount_id())) << listed.err;
        // The command line is a process of its own, so it has to end a client that the daemon
        // started. The daemon must then stop listing the mount.
        const testing::Ran unmounted = testing::korvane_cli({"unmount-run", mount_id()});
        EXPECT_EQ(unmounted.status, 0) << unmounted.err;
        EXPECT_TRUE(testing::eventually([&] { return clients() == 0; }));
        EXPECT_EQ(client.call_text("ListActiveMounts"), "[]");

        // A mount of another process, seen and disconnected by the daemon.
        MountSnapshotRequest elsewhere;
        elsewhere.profile_id = profile_id_;
        elsewhere.snapshot = "host/pc/2026-01-02T00:00:00Z";
        elsewhere.archive_name = "data.pxar";
        // The mount needs the profile's API token, which is attached to the stored profile as a
        // separate step.
        auto profile = attach_api_token(Store::open().value().get_profile(profile_id_).value()).value();
        // Mounted by the test process with a process table of its own, so the daemon did not start
        // this client and has to learn of the mount from what the programs share.
        ASSERT_TRUE(mount_archive(*init_mount_process_table(), profile, elsewhere)->ok);
        const json::Value mounts = json::Value::parse(client.call_text("ListActiveMounts"));
        ASSERT_EQ(mounts.size(), 1u);
        EXPECT_EQ(mounts[0]["id"], mount_id("2026-01-02T00:00:00Z"));
        EXPECT_EQ(client.call_text("UnmountSnapshot", text_arg(mount_id("2026-01-02T00:00:00Z"))), R"({"ok":true})");
        EXPECT_TRUE(testing::mounts_below(data_dir()).empty());
        EXPECT_TRUE(testing::eventually([&] { return clients() == 0; }));
    });
}

TEST_F(MountMethodsTest, DeleteProfileDisconnectsItsMounts) {
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        for (const char* time : {"2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"}) {
            ASSERT_THAT(client.call_text("MountSnapshot", text_arg(request(time))), HasSubstr(R"("ok":true)"));
        }
        // Each mounted snapshot has its own client process.
        EXPECT_EQ(clients(), 2u);
        EXPECT_FALSE(client.call_error("DeleteProfile", id_arg(profile_id_)));
        // The mounts are checked without waiting: they must be gone by the time the deletion is
        // answered. Only the exit of the clients may take longer.
        EXPECT_TRUE(testing::mounts_below(data_dir()).empty());
        EXPECT_TRUE(testing::eventually([&] { return clients() == 0; }));
        EXPECT_THAT(load_mount_registry(), IsEmpty());
    });
}

TEST_F(MountMethodsTest, ConcurrentMountsOfOneIdLeaveOneMountAndOneClient) {
    with_daemon([&](DaemonOnBus& daemon) {
        // A second connection to the same bus, so that each thread makes its call through a client
        // of its own.
        BusClient other(bus_address_);
        // Either call may come second and meet the reserved id.
        std::string replies[2];
        // Notes the outcome without judging it, because the call that comes second may be answered
        // or refused. The returned value belongs to the caller and is released here.
        auto mount = [&](BusClient& client, std::string& reply) {
            auto [value, error] = client.call("MountSnapshot", text_arg(request()));
            reply = error ? error->message : "answered";
            if (value) g_variant_unref(value);
        };
        std::thread a([&] { mount(daemon.client(), replies[0]); });
        std::thread b([&] { mount(other, replies[1]); });
        a.join();
        b.join();
        // What must hold in either order is one client and one listed mount. The replies are only
        // printed when that fails.
        EXPECT_EQ(clients(), 1u) << replies[0] << " / " << replies[1];
        EXPECT_EQ(json::Value::parse(daemon.client().call_text("ListActiveMounts")).size(), 1u);
        EXPECT_EQ(daemon.client().call_text("UnmountSnapshot", text_arg(mount_id())), R"({"ok":true})");
    });
}

TEST_F(MountMethodsTest, WithoutFuseNothingIsCreated) {
    // The daemon finds neither fusermount nor umount.
    const fs::path bin = dir_ / "bin";
    // The PATH given to the daemon consists of the client's directory and this one, so these links
    // are the only system tools it can find. They must be in place before the daemon starts.
    fs::create_directories(bin);
    for (const char* tool : {"/usr/bin/which", "/usr/bin/python3", "/bin/sh", "/usr/bin/env"}) {
        fs::create_symlink(tool, bin / fs::path(tool).filename());
    }
    with_daemon(
        [&](DaemonOnBus& daemon) {
            const char* missing = R"({"ok":false,"message":"FUSE is not available (install fuse3, user must be allowed to use FUSE)."})";
            // Missing FUSE is an ordinary reply with "ok" false and a reason, not a D-Bus error.
            EXPECT_EQ(daemon.client().call_text("MountSnapshot", text_arg(request())), missing);
            // The check for FUSE comes before any directory is made, so the profile has none. The
            // attempt is still recorded, as a failed event with the same text.
            EXPECT_FALSE(fs::exists(data_dir() / "mounts" / std::to_string(profile_id_)));
            EXPECT_THAT(mount_events(),
                        ElementsAre("snapshot_mount|Docs|failed|FUSE is not available (install fuse3, user must be allowed "
                                    "to use FUSE)."));
        },
        {{"PATH", testing::standins_dir().string() + ":" + bin.string()}});
}

TEST_F(MountMethodsTest, AClientThatNeverMountsIsAnErrorWithoutEvent) {
    with_daemon(
        [&](DaemonOnBus& daemon) {
            // Unlike missing FUSE, a mount that does not become ready in time is reported as a
            // D-Bus error.
            auto error = daemon.client().call_error("MountSnapshot", text_arg(request()));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message,
                      "pbs command failed: Mount did not become ready in time. Check PBS reachability and encryption key.");
            // Checked without waiting: the client has been stopped by the time the error is
            // returned.
            EXPECT_EQ(clients(), 0u);
            // The directory made for the mount stays behind, but it is not listed as a mount and
            // no event is written.
            EXPECT_TRUE(fs::is_directory(mount_point()));
            EXPECT_THAT(mount_events(), IsEmpty());
            EXPECT_EQ(daemon.client().call_text("ListActiveMounts"), "[]");
        },
        {{"KORVANE_STANDIN_HANG", "1"}});
}

}  // namespace
}  // namespace korvane
