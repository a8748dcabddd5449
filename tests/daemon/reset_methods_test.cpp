// ResetAllData end to end: the built daemon on a private bus with a home full of data, the
// recording systemctl stand-in first on PATH and the backup-client stand-in; what is left on
// disk, in the secret store and in the daemon's descriptors is read back by the test.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/profile.h"
#include "core/runs.h"
#include "core/secrets.h"
#include "core/support/json.h"
#include "core/support/process.h"
#include "tests/helpers/daemon_bus.h"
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

constexpr const char* kSecret = "0b7d7e1c-2f3a-4c5d-8e9f-a0b1c2d3e4f5";
constexpr int kSkipStatus = 77;

GVariant* text_arg(const std::string& text) { return g_variant_new("(s)", text.c_str()); }
GVariant* id_arg(int64_t id) { return g_variant_new("(x)", static_cast<gint64>(id)); }
GVariant* limit_arg(uint32_t limit) { return g_variant_new("(u)", limit); }

json::Value parsed(const std::string& text) { return json::read_or<json::Value>(text, json::Value()); }

// A profile document backing up `path` as `backup_id`; with a token unless `token` is false.
std::string profile_json(const std::string& name, const std::string& backup_id, const fs::path& path,
                         bool token = true, const std::string& extra = "") {
    const std::string repository =
        token ? std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1"
              : R"({"user":"backup@pbs!korvane","host":"pbs.lan","token":"","datastore":"store1"})";
    return R"({"name":")" + name + R"(","enabled":true,"repository":)" + json::dump_compact(json::Value(repository)) +
           R"(,"backup_id":")" +
           backup_id + R"(","paths":[)" + json::dump_compact(json::Value(path.string())) +
           R"(],"excludes":[],"schedule":{"type":"daily","time":"09:00"})" + extra + "}";
}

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
    std::sort(names.begin(), names.end());
    return names;
}

// The files the process has open, as their links read.
std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        files.push_back(fs::read_symlink(entry.path(), ignored).string());
    }
    return files;
}

// The stand-in's backup invocations of `backup_id` that back up `source`.
size_t backups_started(const fs::path& client_log, const std::string& backup_id, const fs::path& source) {
    size_t count = 0;
    std::istringstream lines(read_file(client_log));
    for (std::string line; std::getline(lines, line);) {
        const json::Value argv = parsed(line).value("argv", json::Value::array());
        bool backup = false;
        bool named = false;
        bool from_source = false;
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

class ResetMethodsTest : public ::testing::Test {
protected:
    fs::path datastore() const { return dir_ / "datastore"; }

    void with_home(const std::function<void()>& body) {
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            setenv("KORVANE_TEST_SYSTEMCTL_LOG", systemctl_log().c_str(), 1);
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", datastore().c_str(), 1);
            setenv("KORVANE_STANDIN_LOG", client_log().c_str(), 1);
            setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
            setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
            setenv("LANGUAGE", "en", 1);
            write_file(documents() / "report.txt", "quarterly");
            body();
        });
        EXPECT_TRUE(status == 0 || status == kSkipStatus) << status;
    }

    fs::path systemctl_log() const { return dir_ / "systemctl.log"; }
    fs::path client_log() const { return dir_ / "client.log"; }
    fs::path documents() const { return dir_ / "home/Documents"; }
    fs::path xdg() const { return dir_ / "home/.config"; }

    TempDir dir_;
};

TEST_F(ResetMethodsTest, AFullHomeReturnsToItsFirstRunState) {
    with_home([&] {
        PrivateBus bus;
        DaemonOnBus daemon(bus);
        BusClient& client = daemon.client();
        const int64_t docs = created_id(client, profile_json("Docs", "docs-pc", documents()));
        const int64_t photos = created_id(client, profile_json("Photos", "photos-pc", documents()));
        {
            auto store = Store::open().value();
            const int64_t run = store.start_run(docs, RunStatus::running).value().id;
            ASSERT_TRUE(store.finish_run(run, RunStatus::success, std::nullopt, 10, std::nullopt));
            ASSERT_TRUE(store.insert_system_event("restore_started", "Docs", RunStatus::success, std::nullopt));
        }
        ASSERT_FALSE(client.call_error("CreateEncryptionKey",
                                       text_arg(R"({"name":"Main","password":"long enough pass"})")));
        AppSettings settings = load_app_settings();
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
        fs::create_directories(xdg() / "systemd/user/korvane-daemon.service");

        auto [reply, error] = client.call("ResetAllData");
        ASSERT_FALSE(error) << error->message;
        EXPECT_EQ(g_variant_n_children(reply), 0u);
        g_variant_unref(reply);

        EXPECT_EQ(client.call_text("ListProfiles"), "[]");
        EXPECT_EQ(client.call_text("ListRecentActivity", limit_arg(50)), "[]");
        EXPECT_EQ(client.call_text("ListEncryptionKeys"), "[]");
        EXPECT_EQ(entries_of(data_dir()), (std::vector<std::string>{"korvane.db"}));
        EXPECT_TRUE(entries_of(config_dir()).empty());
        for (const std::string& open : open_files(daemon.process().pid())) {
            EXPECT_EQ(open.find("(deleted)"), std::string::npos) << open;
        }
        EXPECT_EQ(read_file(systemctl_log()),
                  "--user disable korvane-daemon.service\n--user disable korvane-gui.service\n");
        for (const fs::path& file : integration) EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_TRUE(fs::is_directory(xdg() / "systemd/user/korvane-daemon.service"));
        EXPECT_TRUE(daemon.process().wait_for_output("all local Korvane data was reset"));
        EXPECT_FALSE(load_app_settings().tray.pause_all_backups);

        // The secrets stay under their ids, and no new profile takes one of those ids.
        EXPECT_EQ(lookup_api_token(photos).value(), kSecret);
        EXPECT_TRUE(lookup_encryption_password(1).value());
        const json::Value fresh =
            parsed(client.call_text("CreateProfile", text_arg(profile_json("Fresh", "fresh-pc", documents(), false))));
        EXPECT_GT(fresh.value("id", int64_t{0}), photos);
        // Written only when true.
        EXPECT_FALSE(fresh.value("api_token_configured", false)) << json::dump_compact(fresh);
        const json::Value key =
            parsed(client.call_text("CreateEncryptionKey", text_arg(R"({"name":"Main","password":"long enough pass"})")));
        EXPECT_EQ(key.value("id", int64_t{0}), 2);
    });
}

TEST_F(ResetMethodsTest, BackupsTheResetOvertakesUploadNothingAndLeaveTheNewHomeAlone) {
    with_home([&] {
        PrivateBus bus;
        // Every client hangs until it is signalled.
        DaemonOnBus daemon(bus, {{"KORVANE_STANDIN_HANG", "1"}});
        BusClient& client = daemon.client();
        const fs::path hold = dir_ / "hold";
        const fs::path in_hook = dir_ / "in-hook";
        write_file(hold, "");
        const std::string hook = R"(,"pre_backup":{"enabled":true,"steps":[{"name":"wait","command":"touch )" +
                                 in_hook.string() + "; while [ -e " + hold.string() +
                                 R"( ]; do sleep 0.05; done"}]})";
        const int64_t running = created_id(client, profile_json("Running", "running-pc", documents()));
        const int64_t held = created_id(client, profile_json("Held", "held-pc", documents(), true, hook));
        ASSERT_TRUE(parsed(client.call_text("RunBackup", id_arg(running))).value("started", false));
        ASSERT_TRUE(parsed(client.call_text("RunBackup", id_arg(held))).value("started", false));
        ASSERT_TRUE(eventually([&] { return clients_of(datastore(), "running-pc") == 1 && fs::exists(in_hook); }));

        // The reply does not wait for the client it stops.
        ASSERT_FALSE(client.call_error("ResetAllData"));
        EXPECT_TRUE(eventually([&] { return clients_of(datastore(), "running-pc") == 0; }));

        // New profiles of the same backup groups start once the old backups have finished: the
        // held one only after its hook, and without its client.
        const int64_t after_running = created_id(client, profile_json("After running", "running-pc", documents()));
        // Its own folder tells its client from the held backup's.
        const fs::path other = dir_ / "other";
        write_file(other / "file", "x");
        const int64_t after_held = created_id(client, profile_json("After held", "held-pc", other));
        EXPECT_GT(after_running, held);
        auto starts = [&](int64_t id) { return parsed(client.call_text("RunBackup", id_arg(id))).value("started", false); };
        EXPECT_FALSE(starts(after_held));
        fs::remove(hold);
        for (int64_t id : {after_running, after_held}) {
            ASSERT_TRUE(eventually([&] { return starts(id); })) << id;
        }
        ASSERT_TRUE(eventually([&] { return backups_started(client_log(), "held-pc", other) == 1; }));
        EXPECT_EQ(backups_started(client_log(), "held-pc", documents()), 0u);
        EXPECT_EQ(client.call_count("CancelAllRunningBackups"), 2u);
        ASSERT_TRUE(eventually([&] { return clients_of(datastore(), "held-pc") + clients_of(datastore(), "running-pc") == 0; }));

        // Nothing of the overtaken runs reached the new database or data directory.
        EXPECT_FALSE(fs::exists(profile_dir(running)));
        EXPECT_FALSE(fs::exists(profile_dir(held)));
        auto store = Store::open().value();
        for (int64_t id : {running, held}) EXPECT_TRUE(store.list_runs(id, 10).value().empty()) << id;
    });
}

}  // namespace
}  // namespace korvane
