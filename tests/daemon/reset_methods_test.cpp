// ResetAllData end to end: the built daemon on a private bus with a home full of data, the
// recording systemctl stand-in first on PATH and the backup-client stand-in; what is left on
// disk, in the secret store and in the daemon's descriptors is read back by the test.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/mount_manager.h"
#include "core/pbs_mount.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/profile.h"
#include "core/runs.h"
#include "core/secrets.h"
#include "core/support/json.h"
#include "core/support/process.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/mounts.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/standin_clients.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::BusClient;
using testing::clients_of;
using testing::DaemonOnBus;
using testing::eventually;
using testing::PrivateBus;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// The token placed in the repository string of the test profiles; the first test looks it up again
// after the reset.
constexpr const char* kSecret = "0b7d7e1c-2f3a-4c5d-8e9f-a0b1c2d3e4f5";
// A child process cannot mark the parent's test as skipped, so it exits with this status and
// with_home accepts it.
constexpr int kSkipStatus = 77;

// D-Bus parameters travel as one tuple, hence the parentheses in the format strings. g_variant_new
// is variadic, so each argument must have exactly the width its format letter names, which is why
// the id is cast to gint64.
GVariant* text_arg(const std::string& text) { return g_variant_new("(s)", text.c_str()); }
GVariant* id_arg(int64_t id) { return g_variant_new("(x)", static_cast<gint64>(id)); }
GVariant* limit_arg(uint32_t limit) { return g_variant_new("(u)", limit); }

// Text that does not parse becomes a default value instead of an exception.
json::Value parsed(const std::string& text) { return json::read_or<json::Value>(text, json::Value()); }

// A profile document backing up `path` as `backup_id`; with a token unless `token` is false.
std::string profile_json(const std::string& name, const std::string& backup_id, const fs::path& path, bool token = true,
                         const std::string& extra = "") {
    // Both forms end up as a JSON string in the document; dump_compact escapes the quotes inside
    // the object form, whose token is empty.
    const std::string repository =
        token ? std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1"
              : R"({"user":"backup@pbs!korvane","host":"pbs.lan","token":"","datastore":"store1"})";
    // `name` and `backup_id` are pasted in unescaped, so they must not contain quotes or
    // backslashes. `extra` has to start with its own comma, because it follows the schedule
    // directly.
    return R"({"name":")" + name + R"(","enabled":true,"repository":)" + json::dump_compact(json::Value(repository)) +
           R"(,"backup_id":")" + backup_id + R"(","paths":[)" + json::dump_compact(json::Value(path.string())) +
           R"(],"excludes":[],"schedule":{"type":"daily","time":"09:00"})" + extra + "}";
}

// A reply without an id gives 0 and records a failure, but the caller still goes on with that 0.
int64_t created_id(BusClient& client, const std::string& document) {
    const std::string reply = client.call_text("CreateProfile", text_arg(document));
    const int64_t id = parsed(reply).value("id", int64_t{0});
    EXPECT_GT(id, 0) << reply;
    return id;
}

// Every entry below `dir`, relative, sorted.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(entry.path(), dir));
    // Directory iteration has no defined order, so the names are sorted to make comparisons
    // stable.
    std::sort(names.begin(), names.end());
    return names;
}

// The files the process has open, as their links read.
std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> files;
    // A descriptor can close between being listed and having its link read; with the error code
    // that link becomes an empty string instead of throwing.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        files.push_back(fs::read_symlink(entry.path(), ignored).string());
    }
    return files;
}

// The stand-in's backup invocations of `backup_id` that back up `source`.
size_t backups_started(const fs::path& client_log, const std::string& backup_id, const fs::path& source) {
    // The log holds one JSON object per line with the client's arguments in `argv`. A line counts
    // only if the same invocation carries the backup command, the id and the source, in whatever
    // order.
    size_t count = 0;
    std::istringstream lines(read_file(client_log));
    for (std::string line; std::getline(lines, line);) {
        const json::Value argv = parsed(line).value("argv", json::Value::array());
        bool backup = false;
        bool named = false;
        bool from_source = false;
        // The leading colon makes the whole path match: an argument of the form
        // `name:/tmp/t/other` matches /tmp/t/other, but one ending in /x/tmp/t/other does not.
        const std::string archive_source = ":" + source.string();
        for (const json::Value& arg : argv) {
            const std::string text = arg.is_string() ? arg.get<std::string>() : "";
            backup = backup || text == "backup";
            named = named || text == "--backup-id=" + backup_id;
            from_source = from_source || text.ends_with(archive_source);
        }
        if (backup && named && from_source) ++count;
    }
    return count;
}

// Each test runs its body in a child process under a temporary home, so the environment changes
// made there do not reach the other tests.
class ResetMethodsTest : public ::testing::Test {
protected:
    fs::path datastore() const { return dir_ / "datastore"; }

    // Prepares the home and the environment, runs `body` in the child and judges the child by its
    // exit status. The variables are set before the body because the processes it starts inherit
    // them.
    void with_home(const std::function<void()>& body) {
        // Lives in the parent, so it outlasts the child even if that ends early, and it is
        // destroyed before dir_ is.
        testing::MountSweeper sweeper(dir_.path());
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            setenv("KORVANE_TEST_SYSTEMCTL_LOG", systemctl_log().c_str(), 1);
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", datastore().c_str(), 1);
            setenv("KORVANE_STANDIN_LOG", client_log().c_str(), 1);
            // Both probe settings name the local machine, so the tests do not depend on an outside
            // network.
            setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
            setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
            setenv("LANGUAGE", "en", 1);
            write_file(documents() / "report.txt", "quarterly");
            body();
        });
        // The skip status passes as well, so a body that cannot run on this machine does not fail
        // the test.
        EXPECT_TRUE(status == 0 || status == kSkipStatus) << status;
    }

    fs::path systemctl_log() const { return dir_ / "systemctl.log"; }
    fs::path client_log() const { return dir_ / "client.log"; }
    fs::path documents() const { return dir_ / "home/Documents"; }
    fs::path xdg() const { return dir_ / "home/.config"; }

    // A read-only mount of `time`'s snapshot of docs-pc, made over the bus.
    std::string mount(BusClient& client, int64_t profile_id, const std::string& time) {
        // The snapshot has to be in the datastore before it is mounted. The backup id is fixed, so
        // the profile passed in should be one for docs-pc.
        testing::write_snapshot(datastore(), "docs-pc", time, "data.pxar", {{"a.txt", "alpha"}});
        const std::string request = R"({"profile_id":)" + std::to_string(profile_id) + R"(,"snapshot":"host/docs-pc/)" +
                                    time + R"(","archive_name":"data.pxar"})";
        const std::string reply = client.call_text("MountSnapshot", text_arg(request));
        EXPECT_TRUE(parsed(reply).value("ok", false)) << reply;
        // The path is computed from the same three parts as the request, not taken from the reply,
        // so a caller that relies on it checks it separately.
        return mount_point_path(profile_id, "host/docs-pc/" + time, "data.pxar");
    }

    TempDir dir_;
};

// Fills every place the reset is expected to empty, resets once, and then checks the bus answers,
// the disk, the mounts and the daemon's open files.
TEST_F(ResetMethodsTest, AFullHomeReturnsToItsFirstRunState) {
    with_home([&] {
        PrivateBus bus;
        DaemonOnBus daemon(bus);
        BusClient& client = daemon.client();
        const int64_t docs = created_id(client, profile_json("Docs", "docs-pc", documents()));
        const int64_t photos = created_id(client, profile_json("Photos", "photos-pc", documents()));
        {
            // This is a second connection to the daemon's database, opened from the test process.
            // The scope closes it before the reset replaces the file.
            auto store = Store::open().value();
            // The run is started and then finished, so the activity list has a completed entry to
            // lose, next to the system event.
            const int64_t run = store.start_run(docs, RunStatus::running).value().id;
            ASSERT_TRUE(store.finish_run(run, RunStatus::success, std::nullopt, 10, std::nullopt));
            ASSERT_TRUE(store.insert_system_event("restore_started", "Docs", RunStatus::success, std::nullopt));
        }
        // call_error returns nothing when the call succeeds, so false is the good outcome here.
        ASSERT_FALSE(
            client.call_error("CreateEncryptionKey", text_arg(R"({"name":"Main","password":"long enough pass"})")));
        AppSettings settings = load_app_settings();
        // Set to the opposite of its default, so that reading false at the end proves the settings
        // file is gone.
        settings.tray.pause_all_backups = true;
        ASSERT_TRUE(save_app_settings(settings));
        write_file(config_dir() / "update-state.json", R"({"dismissed_tag":"v9"})");
        const std::vector<fs::path> integration = {
            xdg() / "autostart/qz.brumewick.korvane.desktop",
            xdg() / "systemd/user/korvane-gui.service",
            config_dir() / "autostart/qz.brumewick.korvane.desktop",
            config_dir() / "systemd/user/korvane-daemon.service",
            dir_ / "home/.local/share/dbus-1/services/qz.brumewick.korvane.daemon.service",
        };
        for (const fs::path& file : integration) write_file(file, "[Unit]\n");
        // A directory bearing a unit's name: the reset must delete files only, so this one has to
        // survive.
        fs::create_directories(xdg() / "systemd/user/korvane-daemon.service");
        const fs::path mounted = mount(client, docs, "2026-01-01T00:00:00Z");
        // Confirms that there is a live mount to release; otherwise the empty mount list at the
        // end would prove nothing.
        ASSERT_TRUE(is_mountpoint(mounted));

        auto [reply, error] = client.call("ResetAllData");
        ASSERT_FALSE(error) << error->message;
        // Success is an empty tuple, with no text to parse.
        EXPECT_EQ(g_variant_n_children(reply), 0u);
        g_variant_unref(reply);

        EXPECT_EQ(client.call_text("ListProfiles"), "[]");
        EXPECT_EQ(client.call_text("ListRecentActivity", limit_arg(50)), "[]");
        EXPECT_EQ(client.call_text("ListEncryptionKeys"), "[]");
        // The listing is recursive, so leftover staging folders, mount points or database side
        // files would show up next to the new korvane.db.
        EXPECT_EQ(entries_of(data_dir()), (std::vector<std::string>{"korvane.db"}));
        EXPECT_TRUE(entries_of(config_dir()).empty());
        // Looks at the mounts themselves, while the ListActiveMounts call after it asks the
        // daemon; the two could disagree.
        EXPECT_TRUE(testing::mounts_below(dir_.path()).empty());
        EXPECT_EQ(client.call_text("ListActiveMounts"), "[]");
        // Linux marks the link of an open but unlinked file with "(deleted)". Such an entry would
        // mean the daemon still holds the old database.
        for (const std::string& open : open_files(daemon.process().pid())) {
            EXPECT_EQ(open.find("(deleted)"), std::string::npos) << open;
        }
        // The log must match exactly: the units are disabled, in this order, and never stopped,
        // since the daemon has to go on answering.
        EXPECT_EQ(read_file(systemctl_log()),
                  "--user disable korvane-daemon.service\n--user disable korvane-gui.service\n");
        for (const fs::path& file : integration) EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_TRUE(fs::is_directory(xdg() / "systemd/user/korvane-daemon.service"));
        EXPECT_TRUE(daemon.process().wait_for_output("all local Korvane data was reset"));
        EXPECT_FALSE(load_app_settings().tray.pause_all_backups);

        // The secrets stay under their ids, and no new profile takes one of those ids.
        EXPECT_EQ(lookup_api_token(photos).value(), kSecret);
        // Key 1 is the "Main" key created above, the first in this home.
        EXPECT_TRUE(lookup_encryption_password(1).value());
        // Created without a token of its own. Had it been given an old id, the lookup would find
        // the old profile's token and report it as configured.
        const json::Value fresh =
            parsed(client.call_text("CreateProfile", text_arg(profile_json("Fresh", "fresh-pc", documents(), false))));
        EXPECT_GT(fresh.value("id", int64_t{0}), photos);
        // Written only when true.
        EXPECT_FALSE(fresh.value("api_token_configured", false)) << json::dump_compact(fresh);
        const json::Value key = parsed(
            client.call_text("CreateEncryptionKey", text_arg(R"({"name":"Main","password":"long enough pass"})")));
        // The key list is empty, yet numbering goes on: 1 belonged to the key that was reset, so
        // the next is 2 and cannot pick up the old password.
        EXPECT_EQ(key.value("id", int64_t{0}), 2);
    });
}

// Catches two backups at different stages, one with its client running and one still in its
// pre-backup hook, and checks that neither leaves a trace after the reset.
TEST_F(ResetMethodsTest, BackupsTheResetOvertakesUploadNothingAndLeaveTheNewHomeAlone) {
    with_home([&] {
        PrivateBus bus;
        // Every client hangs until it is signalled.
        DaemonOnBus daemon(bus, {{"KORVANE_STANDIN_HANG", "1"}});
        BusClient& client = daemon.client();
        // Two files steer the hook: it creates `in-hook` to show that it has begun, then loops for
        // as long as `hold` exists.
        const fs::path hold = dir_ / "hold";
        const fs::path in_hook = dir_ / "in-hook";
        write_file(hold, "");
        const std::string hook = R"(,"pre_backup":{"enabled":true,"steps":[{"name":"wait","command":"touch )" +
                                 in_hook.string() + "; while [ -e " + hold.string() + R"( ]; do sleep 0.05; done"}]})";
        const int64_t running = created_id(client, profile_json("Running", "running-pc", documents()));
        const int64_t held = created_id(client, profile_json("Held", "held-pc", documents(), true, hook));
        ASSERT_TRUE(parsed(client.call_text("RunBackup", id_arg(running))).value("started", false));
        ASSERT_TRUE(parsed(client.call_text("RunBackup", id_arg(held))).value("started", false));
        // RunBackup answers before the work is under way, so the test waits until one client is
        // alive and the other backup sits in its hook.
        ASSERT_TRUE(eventually([&] { return clients_of(datastore(), "running-pc") == 1 && fs::exists(in_hook); }));

        // The reply does not wait for the client it stops.
        ASSERT_FALSE(client.call_error("ResetAllData"));
        // Polled because the reset may answer while the client is still shutting down.
        EXPECT_TRUE(eventually([&] { return clients_of(datastore(), "running-pc") == 0; }));

        // New profiles of the same backup groups start once the old backups have finished: the
        // held one only after its hook, and without its client.
        const int64_t after_running = created_id(client, profile_json("After running", "running-pc", documents()));
        // Its own folder tells its client from the held backup's.
        const fs::path other = dir_ / "other";
        write_file(other / "file", "x");
        const int64_t after_held = created_id(client, profile_json("After held", "held-pc", other));
        // The new ids lie above both old ones, so the checks by old id at the end cannot meet data
        // of the new profiles.
        EXPECT_GT(after_running, held);
        // A refused start is an ordinary reply with `started` false, not an error, which allows it
        // to be tried repeatedly.
        auto starts = [&](int64_t id) {
            return parsed(client.call_text("RunBackup", id_arg(id))).value("started", false);
        };
        // The old backup of the same group is still in its hook, and the reset has not freed the
        // group for a new run.
        EXPECT_FALSE(starts(after_held));
        // The hook's loop looks for the file every 0.05 seconds and ends once it is gone.
        fs::remove(hold);
        // Each attempt is a real RunBackup call; polling stops at the first one accepted, so each
        // profile is started once.
        for (int64_t id : {after_running, after_held}) {
            ASSERT_TRUE(eventually([&] { return starts(id); })) << id;
        }
        // Waiting for the new backup's client first gives the count after it meaning: that run
        // could start only once the held one had finished, so by now a client for the held one
        // would be in the log.
        ASSERT_TRUE(eventually([&] { return backups_started(client_log(), "held-pc", other) == 1; }));
        EXPECT_EQ(backups_started(client_log(), "held-pc", documents()), 0u);
        // Exactly the two new runs are cancelled; the overtaken ones are no longer counted as
        // running. The new clients hang as well and would not end by themselves.
        EXPECT_EQ(client.call_count("CancelAllRunningBackups"), 2u);
        ASSERT_TRUE(eventually(
            [&] { return clients_of(datastore(), "held-pc") + clients_of(datastore(), "running-pc") == 0; }));

        // Nothing of the overtaken runs reached the new database or data directory.
        EXPECT_FALSE(fs::exists(profile_dir(running)));
        EXPECT_FALSE(fs::exists(profile_dir(held)));
        auto store = Store::open().value();
        for (int64_t id : {running, held}) EXPECT_TRUE(store.list_runs(id, 10).value().empty()) << id;
    });
}

// One of two mounts refuses to go. The reset must still release the other, report the failure and
// leave the profiles, tokens and desktop units as they were.
TEST_F(ResetMethodsTest, AMountThatCannotBeReleasedStopsTheResetBeforeAnyFileGoes) {
    with_home([&] {
        // Unmount tools that cannot release one mount point and pass every other call on.
        const fs::path tools = dir_ / "tools";
        // The scripts need this path before the daemon runs, so it assumes that the first profile
        // gets id 1; the assertion on `docs` below checks that.
        const fs::path stuck = mount_point_path(1, "host/docs-pc/2026-01-01T00:00:00Z", "data.pxar");
        for (const char* tool : {"fusermount", "fusermount3", "umount"}) {
            // The script joins its arguments and searches them for the stuck path, then prints the
            // message and exits with 32. Other calls are handed to the tool of the same name in
            // /usr/bin with their arguments unchanged.
            write_file(tools / tool, "#!/bin/sh\ncase \"$*\" in *'" + stuck.string() +
                                         "'*) echo 'umount: target is busy' >&2; exit 32;; esac\nexec /usr/bin/" +
                                         tool + " \"$@\"\n");
            // Without the execute bit the PATH search would pass over the script and find the
            // system's tool.
            fs::permissions(tools / tool, fs::perms::owner_all);
        }
        PrivateBus bus;
        // Only the daemon gets the changed PATH; the test process keeps its own.
        DaemonOnBus daemon(bus, {{"PATH", tools.string() + ":" + getenv("PATH")}});
        BusClient& client = daemon.client();
        const int64_t docs = created_id(client, profile_json("Docs", "docs-pc", documents()));
        ASSERT_EQ(docs, 1);
        // Ties the path built into the scripts to the one really mounted; if they differed,
        // nothing would be stuck.
        ASSERT_EQ(mount(client, docs, "2026-01-01T00:00:00Z"), stuck);
        const fs::path released = mount(client, docs, "2026-01-02T00:00:00Z");

        auto error = client.call_error("ResetAllData");
        ASSERT_TRUE(error);
        // The outer text sums up and the inner one names the mount, ending in what the script
        // wrote to stderr.
        EXPECT_EQ(error->message,
                  "pbs command failed: Nicht alle Mounts konnten getrennt werden: pbs command failed: "
                  "Mount " +
                      stuck.string() + " konnte nicht getrennt werden (Prozess noch aktiv?). umount: target is busy");
        // The failure of one mount did not keep the reset from releasing the other.
        EXPECT_FALSE(is_mountpoint(released));
        // The stuck mount is known only from the registry now; nothing was removed.
        const json::Value left = parsed(client.call_text("ListActiveMounts"));
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].value("mount_point", std::string()), stuck.string());
        EXPECT_EQ(parsed(client.call_text("ListProfiles")).size(), 1u);
        EXPECT_TRUE(fs::exists(config_dir() / "tokens"));
        // No log means systemctl was not called, so the desktop integration is left alone when a
        // mount stays.
        EXPECT_FALSE(fs::exists(systemctl_log()));
    });
}

// The data directory is made impossible to empty. The reset must fail, and the daemon must go back
// to the database file instead of an empty or temporary store.
TEST_F(ResetMethodsTest, ADataDirectoryThatCannotBeRemovedKeepsTheFileStoreInUse) {
    with_home([&] {
        PrivateBus bus;
        // Held by pointer so that the daemon can be stopped in mid-test and another started on the
        // same bus.
        auto daemon = std::make_unique<DaemonOnBus>(bus);
        const int64_t docs = created_id(daemon->client(), profile_json("Docs", "docs-pc", documents()));
        AppSettings settings = load_app_settings();
        settings.tray.pause_all_backups = true;
        ASSERT_TRUE(save_app_settings(settings));
        // An immutable directory cannot lose its entries, not even to root.
        ProcessOptions lock;
        lock.argv = {"chattr", "+i", data_dir().string()};
        auto locked = run_process(lock);
        // Setting the flag needs a privilege and a file system that supports it, so failure here
        // means skipping and not a broken reset.
        if (!locked || !locked->success()) {
            std::fprintf(stderr, "skipped: chattr +i is not possible here\n");
            std::_Exit(kSkipStatus);
        }
        auto error = daemon->client().call_error("ResetAllData");
        // The flag is cleared before any check on the result, because a failed assertion would
        // leave the test with a directory that cannot be deleted.
        lock.argv[1] = "-i";
        ASSERT_TRUE(run_process(lock).value().success());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, "io error: Operation not permitted (os error 1)");
        // The settings live in the config directory, which therefore was not removed after the
        // data directory failed.
        EXPECT_TRUE(load_app_settings().tray.pause_all_backups);
        const json::Value listed = parsed(daemon->client().call_text("ListProfiles"));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].value("id", int64_t{0}), docs);

        // Written to the file, not to memory: it survives a restart.
        created_id(daemon->client(), profile_json("Later", "later-pc", documents()));
        // The first daemon must be gone before the second starts on this bus.
        daemon.reset();
        DaemonOnBus again(bus);
        // Two profiles, "Docs" from before the failed reset and "Later" from after it, both read
        // from the file by a fresh process.
        EXPECT_EQ(parsed(again.client().call_text("ListProfiles")).size(), 2u);
    });
}

// Four threads keep calling list methods while the main thread resets five times; a call must
// neither fail nor return broken JSON in the middle of a swap.
TEST_F(ResetMethodsTest, CallsDuringRepeatedResetsAnswerValidJson) {
    with_home([&] {
        PrivateBus bus;
        DaemonOnBus daemon(bus);
        // The flag and the counter are shared by all the threads, hence atomic.
        std::atomic<bool> done = false;
        std::atomic<int> invalid = 0;
        std::vector<std::thread> callers;
        for (const char* method : {"ListProfiles", "ListStatuses", "ListEncryptionKeys", "ListActiveMounts"}) {
            // `method` is captured by value because the loop variable changes while the thread
            // runs.
            callers.emplace_back([&, method] {
                // Each thread has its own connection, so the calls really overlap instead of
                // sharing one client.
                BusClient own(bus.address());
                while (!done) {
                    auto [reply, error] = own.call(method);
                    // An error reply counts as invalid too: callers should not notice a reset at
                    // all.
                    if (error) {
                        ++invalid;
                        continue;
                    }
                    GVariant* text = g_variant_get_child_value(reply, 0);
                    if (!json::read_detailed<json::Value>(g_variant_get_string(text, nullptr))) ++invalid;
                    // g_variant_get_child_value returns a new reference, so the child and the
                    // reply are each released.
                    g_variant_unref(text);
                    g_variant_unref(reply);
                }
            });
        }
        for (int i = 0; i < 5; ++i) {
            // Every round adds a profile first, so each reset has something to remove.
            created_id(daemon.client(), profile_json("Docs " + std::to_string(i), "docs-pc", documents()));
            auto failed = daemon.client().call_error("ResetAllData");
            // An expectation and not an assertion: returning from here would destroy threads that
            // are still joinable, which ends the process.
            EXPECT_FALSE(failed) << i << ": " << (failed ? failed->message : "");
        }
        // Has to come before the joins, as the callers loop until they see it.
        done = true;
        for (std::thread& caller : callers) caller.join();
        // Read after the joins, so no thread can still add to it.
        EXPECT_EQ(invalid, 0);
        // The name still has an owner, so the daemon is on the bus after five resets.
        EXPECT_TRUE(daemon.client().wait_for_owner("qz.brumewick.korvane.daemon"));
    });
}

}  // namespace
}  // namespace korvane
