// The reset's file work and its store swaps, in process: the desktop integration files and the
// two systemctl calls (the recording stand-in first on PATH, or none at all), the directories,
// and the store that stays in memory, read-only, when the file cannot be opened again.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/paths.h"
#include "core/profile.h"
#include "core/restore/catalog.h"
#include "daemon/profile_methods.h"
#include "daemon/reset.h"
#include "daemon/state.h"
#include "tests/helpers/sample_profile.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

TEST(RemoveDesktopIntegrationTest, DisablesBothUnitsAndDeletesOnlyRegularFiles) {
    struct Case {
        const char* what;
        bool systemctl;
        bool home;
    };
    for (const Case& c :
         {Case{"as usual", true, true}, Case{"no systemctl", false, true}, Case{"HOME unset", true, false}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir.path());
            const fs::path log = dir / "systemctl.log";
            setenv("KORVANE_TEST_SYSTEMCTL_LOG", log.c_str(), 1);
            if (!c.systemctl) setenv("PATH", (dir / "empty").c_str(), 1);
            const fs::path xdg = dir / "home/.config";
            const fs::path bus_file_home = c.home ? dir / "home" : dir / "cwd";
            fs::create_directories(dir / "cwd");
            ASSERT_EQ(::chdir((dir / "cwd").c_str()), 0);
            const std::vector<fs::path> files = {
                xdg / "autostart/qz.brumewick.korvane.desktop",
                xdg / "systemd/user/korvane-gui.service",
                config_dir() / "autostart/qz.brumewick.korvane.desktop",
                config_dir() / "systemd/user/korvane-daemon.service",
                bus_file_home / ".local/share/dbus-1/services/qz.brumewick.korvane.daemon.service",
            };
            for (const fs::path& file : files) write_file(file, "[Unit]\n");
            EXPECT_EQ(daemon_unit_file_path(), files[3]);
            EXPECT_EQ(autostart_entry_path(), files[2]);
            // A directory of a unit's name stays; a link to a file goes, the file it names stays.
            fs::create_directories(xdg / "systemd/user/korvane-daemon.service");
            fs::remove(files[1]);
            write_file(dir / "elsewhere.service", "[Unit]\n");
            fs::create_symlink(dir / "elsewhere.service", files[1]);
            if (!c.home) unsetenv("HOME");

            remove_desktop_integration();

            for (const fs::path& file : files) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
            EXPECT_TRUE(fs::is_directory(xdg / "systemd/user/korvane-daemon.service"));
            EXPECT_TRUE(fs::exists(dir / "elsewhere.service"));
            EXPECT_EQ(c.systemctl ? read_file(log) : std::string(),
                      c.systemctl ? "--user disable korvane-daemon.service\n--user disable korvane-gui.service\n" : "");
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(RemoveDesktopIntegrationTest, TheRealSystemctlRemovesTheEnablementLink) {
    // Only without a manager: a running one would be asked, and its units are not ours to touch.
    if (fs::exists("/run/systemd/system") || !fs::exists("/usr/bin/systemctl")) {
        GTEST_SKIP() << "a systemd manager runs here, or there is no systemctl";
    }
    TempDir dir;
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir.path());
        setenv("PATH", "/usr/bin:/bin", 1);
        const fs::path units = dir / "home/.config/systemd/user";
        write_file(units / "korvane-daemon.service",
                   "[Unit]\nDescription=korvane\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n");
        const fs::path link = units / "default.target.wants/korvane-daemon.service";
        fs::create_directories(link.parent_path());
        fs::create_symlink(units / "korvane-daemon.service", link);

        remove_desktop_integration();

        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_FALSE(fs::exists(units / "korvane-daemon.service"));
    });
    EXPECT_EQ(status, 0);
}

TEST(ResetLocalStateTest, RemovesBothDirectoriesAndMakesThemAgain) {
    for (bool data_dir_exists : {true, false}) {
        SCOPED_TRACE(data_dir_exists ? "with a data directory" : "without one");
        TempDir dir;
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir.path());
            write_file(config_dir() / "app-settings.json", "{}");
            if (data_dir_exists) write_file(data_dir() / "profiles/1/staging/dump.sql", "rows");
            // A cached catalog would be served without a new dump.
            catalog_cache().store("1:host/pc/2026-01-01T00:00:00Z:data.pxar:key=none", CatalogDump{});
            ASSERT_TRUE(reset_local_state());
            EXPECT_EQ(catalog_cache().size(), 0u);
            EXPECT_TRUE(fs::is_directory(data_dir()));
            EXPECT_TRUE(fs::is_empty(data_dir()));
            EXPECT_TRUE(fs::is_directory(config_dir()));
            EXPECT_TRUE(fs::is_empty(config_dir()));
        });
        EXPECT_EQ(status, 0);
    }
}

std::string text_of(const CallResult& result) {
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? std::get<std::string>(*result) : std::string();
}

TEST(ResetAllDataTest, AFailedReopenLeavesAStoreInMemoryThatTakesNoWrites) {
    TempDir dir;
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir.path());
        DaemonService service(Store::open().value());
        ASSERT_TRUE(
            service.with_db([](Store& store) { return store.insert_profile(testing::sample_profile("Docs")); }));
        // The data directory's parent turns into a file: it can be neither removed nor made.
        fs::rename(dir / "home/.local/share", dir / "share-before");
        write_file(dir / "not-a-dir", "");
        setenv("XDG_DATA_HOME", (dir / "not-a-dir").c_str(), 1);

        const CallResult reset = reset_all_data_method(service);
        ASSERT_FALSE(reset);
        EXPECT_EQ(reset.error().message, "io error: Not a directory (os error 20)");
        EXPECT_EQ(text_of(list_profiles_method(service)), "[]");
        const CallResult created = create_profile_method(service, R"({"name":"New","enabled":true,
            "repository":"backup@pbs@pbs.lan!korvane=s3cret@store1","backup_id":"pc","paths":["/srv"],"excludes":[],
            "schedule":{"type":"daily"}})");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message, "database error: attempt to write a readonly database");

        // Once the directory can be made again, a reset ends on a new file store, which hands
        // out no id the first store gave.
        setenv("XDG_DATA_HOME", (dir / "share-after").c_str(), 1);
        ASSERT_TRUE(reset_all_data_method(service));
        auto again =
            service.with_db([](Store& store) { return store.insert_profile(testing::sample_profile("Docs")); });
        ASSERT_TRUE(again);
        EXPECT_EQ(again->id, 2);
        EXPECT_TRUE(fs::exists(dir / "share-after/korvane/korvane.db"));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::daemon
