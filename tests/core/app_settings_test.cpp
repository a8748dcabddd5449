/*
 * Exercises loading and saving of the settings file against real files in a temporary home. A load
 * reads the file, and unless the migration flag is set it also takes conditions and health limits
 * from a stored profile and writes the result back. A damaged file is first copied aside and then
 * replaced by defaults. Saving swaps in a complete new file while keeping mode, owner and symbolic
 * links. Most tests compare the bytes on disk with one expected text, so a changed key, order or
 * default shows up there.
 */
#include "core/app_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/paths.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// The exact bytes of a file holding defaults after a load, with no newline at the end. The network
// list and the bandwidth limit are missing because unset values are left out. A new setting, a
// changed default or a different key order must be repeated here.
const std::string kDefaultFile = R"({
  "start_at_login": false,
  "conditions": {
    "execution_context": "desktop",
    "require_ac_power": false,
    "require_vpn": false,
    "require_server_reachable": false
  },
  "health_check": {
    "warn_after_days": 2,
    "critical_after_days": 5
  },
  "notifications": {
    "enabled": true,
    "notify_on_success": false,
    "notify_on_failure": true,
    "notify_on_skipped": true,
    "notify_on_restore": true,
    "notify_on_health_warning": true,
    "notify_on_update": true,
    "notify_on_backup_progress": true
  },
  "tray": {
    "show_tray_icon": true,
    "pause_all_backups": false,
    "close_to_tray": true
  },
  "appearance": {
    "language": "system",
    "color_scheme": "system",
    "advanced_mode": false
  },
  "updates": {
    "check_automatically": true,
    "channel": "stable",
    "notify_when_available": true
  },
  "onboarding": {
    "completed": false
  },
  "log_retention": {
    "retain_days": 90
  },
  "migrated_from_profiles_v1": true
})";

// What a load returns when there was nothing to take over: plain defaults with the migration
// marked as done. Tests compare with AppSettings{} instead where the migration must not have been
// recorded.
AppSettings migrated_defaults() {
    AppSettings s;
    s.migrated_from_profiles_v1 = true;
    return s;
}

// Runs `body` in a child whose configuration and data directories lie in a fresh temporary
// home, handed to it.
void in_home(const std::function<void(const fs::path&)>& body) {
    // The directory belongs to the parent and outlives the child, while the variables are set in
    // the child alone, so one test's home cannot leak into the next.
    TempDir home;
    const int status = run_in_child([&] {
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        body(home.path());
    });
    EXPECT_EQ(status, 0);
}

// The path follows XDG_CONFIG_HOME, so call this inside in_home; outside it would name the real
// user's file.
fs::path settings_file() { return app_settings_path(); }

// Directory order is unspecified, hence the sort. Comparing the full list reveals temporary files
// that a save left behind.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper, not the
// calling test.
void insert_profile(Store& store, int64_t id, const std::string& conditions, const std::string& health) {
    auto inserted = store.connection().execute(
        "INSERT INTO profiles (id, name, repository, backup_id, schedule_json, conditions_json, health_json, "
        "created_at, updated_at) VALUES (?1, ?2, 'r', 'b', '{\"type\":\"daily\"}', ?3, ?4, "
        "'2025-03-01T02:00:00+00:00', '2025-03-01T02:00:00+00:00')",
        {id, "p" + std::to_string(id), conditions, health});
    ASSERT_TRUE(inserted) << inserted.error().display();
}

TEST(AppSettingsTest, NoFileGivesDefaultsAndWritesEveryKey) {
    in_home([](const fs::path& home) {
        EXPECT_EQ(settings_file(), home / "config/korvane/app-settings.json");
        EXPECT_EQ(load_app_settings(), migrated_defaults());
        EXPECT_EQ(read_file(settings_file()), kDefaultFile);
        // The database appears as a side effect: with no flag in the file, the load looks for
        // profiles to migrate and opens the store for that.
        EXPECT_TRUE(fs::exists(home / "data/korvane/korvane.db"));
    });
}

TEST(AppSettingsTest, WrittenFormOfChangedSettings) {
    in_home([](const fs::path&) {
        AppSettings s = migrated_defaults();
        // Sets the two members that are left out by default, a network list and a bandwidth limit,
        // so that their place among the other keys can be checked. The quotes in the second name
        // test the escaping.
        s.conditions = {ExecutionContext::host_cli, true, {"Home", "Office \"2\""}, true, true, 512};
        s.appearance = {Language::german, ColorScheme::dark, true};
        s.updates.channel = UpdateChannel::beta;
        s.log_retention.retain_days = 0;
        ASSERT_TRUE(save_app_settings(s));
        const std::string text = read_file(settings_file());
        EXPECT_NE(text.find(R"(  "conditions": {
    "execution_context": "host_cli",
    "require_ac_power": true,
    "require_network": [
      "Home",
      "Office \"2\""
    ],
    "require_vpn": true,
    "require_server_reachable": true,
    "bandwidth_limit_kib_s": 512
  },)"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(R"("language": "german",
    "color_scheme": "dark",
    "advanced_mode": true)"),
                  std::string::npos);
        EXPECT_NE(text.find(R"("channel": "beta")"), std::string::npos);
        // The round trip also shows that a retention of 0 days is accepted and not replaced by the
        // default of 90.
        EXPECT_EQ(load_app_settings(), s);
    });
}

TEST(AppSettingsTest, FlagSetFileIsReadAsItIsAndNotRewritten) {
    struct Case {
        std::string content;
        bool server_check;
    };
    // The default for the server check depends on where the gap is. With no "conditions" object it
    // is false, but an object that lacks the key gives true, even when the object is empty.
    const std::vector<Case> cases = {
        {"{ \"migrated_from_profiles_v1\" : true,\n\"zzz\": [1, {\"a\": null}] }\n", false},
        {R"({"migrated_from_profiles_v1":true,"conditions":{}})", true},
        {R"({"migrated_from_profiles_v1":true,"conditions":{"require_vpn":true}})", true},
    };
    for (const auto& c : cases) {
        in_home([&](const fs::path&) {
            write_file(settings_file(), c.content);
            const AppSettings s = load_app_settings();
            EXPECT_TRUE(s.migrated_from_profiles_v1);
            EXPECT_EQ(s.conditions.require_server_reachable, c.server_check) << c.content;
            EXPECT_EQ(s.notifications, NotificationSettings{});
            // Equal bytes, odd spacing and unknown key included, show that a flagged file is not
            // written back although many keys are absent.
            EXPECT_EQ(read_file(settings_file()), c.content);
        });
    }
}

TEST(AppSettingsTest, UnknownKeyIsDroppedAtTheNextSave) {
    in_home([](const fs::path&) {
        // The unknown key inside "tray" does not spoil its known neighbours, which take their
        // defaults, so the saved text equals the default file.
        write_file(settings_file(), R"({"migrated_from_profiles_v1":true,"tray":{"legacy":1},"old":"x"})");
        ASSERT_TRUE(save_app_settings(load_app_settings()));
        EXPECT_EQ(read_file(settings_file()), kDefaultFile);
    });
}

// Each of these holds a changed value beside the flag; reading any of them as a whole fails,
// so the settings fall back to the defaults and the migration rewrites the file.
TEST(AppSettingsTest, DamagedFileResetsToDefaults) {
    const std::string flag = R"("migrated_from_profiles_v1":true,"start_at_login":true)";
    // The cases cover blank text, broken or trailing JSON, a positional array instead of an
    // object, unknown or wrongly capitalised words, repeated keys, wrong types, null for a list or
    // an object, and a byte that is not UTF-8. The retention must fit 32 unsigned bits, so -1 and
    // 4294967296, one above the maximum, both fail.
    const std::vector<std::string> damaged = {
        "",
        "  \n",
        "{" + flag,
        "{" + flag + ",}",
        "{" + flag + "} {}",
        "not json",
        "null",
        "[true,{},{},{},{},{},{},{},{},true]",
        "{" + flag + R"(,"appearance":{"language":"German"}})",
        "{" + flag + R"(,"updates":{"channel":"nightly"}})",
        "{" + flag + R"(,"log_retention":{"retain_days":-1}})",
        "{" + flag + R"(,"log_retention":{"retain_days":4294967296}})",
        "{" + flag + R"(,"tray":{"pause_all_backups":true,"pause_all_backups":false}})",
        "{" + flag + R"(,"start_at_login":false})",
        "{" + flag + R"(,"onboarding":{"completed":"yes"}})",
        "{" + flag + R"(,"conditions":{"require_network":null}})",
        "{" + flag + R"(,"health_check":null})",
        "{" + flag + ",\"x\":\"\xff\"}",
    };
    for (const auto& content : damaged) {
        in_home([&](const fs::path&) {
            const fs::path kept = settings_file().string() + ".damaged";
            // An older copy is already in place, so the test also proves that the newest damaged
            // bytes replace it.
            write_file(kept, "an older damaged copy");
            write_file(settings_file(), content);
            // Gives the file a known private mode, which the kept copy must have too.
            fs::permissions(settings_file(), fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(load_app_settings(), migrated_defaults()) << content;
            EXPECT_EQ(read_file(settings_file()), kDefaultFile) << content;
            EXPECT_EQ(read_file(kept), content) << "the damaged bytes are kept beside the file";
            EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        });
    }
}

TEST(AppSettingsTest, ADamagedFileThatCannotBeKeptIsLeftAlone) {
    in_home([&](const fs::path&) {
        const std::string content = R"({"migrated_from_profiles_v1":true,"start_at_login":"yes"})";
        write_file(settings_file(), content);
        // Makes the copy's name a directory with a file in it, so the damaged file cannot be put
        // there.
        write_file(settings_file().string() + ".damaged/occupied", "");
        // Plain defaults, without the flag: the migration is not recorded, because recording it
        // would mean writing over the damaged file.
        EXPECT_EQ(load_app_settings(), AppSettings{});
        EXPECT_EQ(read_file(settings_file()), content) << "nothing may overwrite the only copy";
    });
}

TEST(AppSettingsTest, MigrationTakesTheProfileWithTheLowestIdOnce) {
    in_home([](const fs::path&) {
        {
            // This store is closed at the end of the block, before the load goes to the database.
            // The ids are inserted as 9, 4, 7 so that neither the first nor the last row is the
            // lowest.
            auto store = Store::open();
            ASSERT_TRUE(store) << store.error().display();
            insert_profile(*store, 9, R"({"execution_context":"host_cli"})", R"({"warn_after_days":9})");
            insert_profile(*store, 4, R"({"require_network":["Lab"],"bandwidth_limit_kib_s":64,"require_vpn":true})",
                           R"({"warn_after_days":1,"critical_after_days":3})");
            insert_profile(*store, 7, "{}", "{}");
        }
        // Settings already present but never migrated are kept; only the two defaults change.
        write_file(settings_file(), R"({"start_at_login":true,"tray":{"pause_all_backups":true}})");

        AppSettings expected = migrated_defaults();
        expected.start_at_login = true;
        expected.tray.pause_all_backups = true;
        // Profile 4 supplies the network, the VPN rule and the limit of 64. Its conditions lack
        // the server check, which therefore becomes true, as for an object without that key in the
        // settings file.
        expected.conditions = {ExecutionContext::desktop, false, {"Lab"}, true, true, 64};
        expected.health_check = {1, 3};
        EXPECT_EQ(load_app_settings(), expected);

        auto store = Store::open();
        ASSERT_TRUE(store);
        // Changes the row that was migrated. The second load must give the old result, since the
        // flag now stands in the file and the profile is no longer consulted.
        ASSERT_TRUE(store->connection().execute(
            R"(UPDATE profiles SET conditions_json = '{"require_ac_power":true}', health_json = '{}' WHERE id = 4)"));
        EXPECT_EQ(load_app_settings(), expected);
    });
}

TEST(AppSettingsTest, StoreThatCannotOpenStillSetsTheFlag) {
    in_home([](const fs::path& home) {
        // 4096 bytes without an SQLite header cannot be opened as a database. The load treats this
        // as nothing to migrate and still records the flag.
        write_file(home / "data/korvane/korvane.db", std::string(4096, 'x'));
        EXPECT_EQ(load_app_settings(), migrated_defaults());
        EXPECT_EQ(read_file(settings_file()), kDefaultFile);
    });
}

TEST(AppSettingsTest, SaveErrorsAreIoAndLoadStillAnswers) {
    in_home([](const fs::path& home) {
        // The settings path taken by a directory: the replacement cannot land.
        fs::create_directories(settings_file());
        auto saved = save_app_settings(migrated_defaults());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
        // The failed save must clean up its temporary file, leaving just the directory that blocks
        // the path.
        EXPECT_EQ(entries_of(home / "config/korvane"), std::vector<std::string>{"app-settings.json"});
        // The result cannot be written either, yet the caller still gets the migrated values in
        // memory.
        EXPECT_EQ(load_app_settings(), migrated_defaults());
    });
    in_home([](const fs::path& home) {
        // Here the failure comes earlier: the settings directory cannot be created beneath a
        // regular file.
        write_file(home / "config", "a file where the directory should be");
        auto saved = save_app_settings(AppSettings{});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
    });
}

TEST(AppSettingsTest, SaveReplacesTheFileWhole) {
    in_home([](const fs::path& home) {
        const std::string old_content = R"({"migrated_from_profiles_v1":true,"start_at_login":true})";
        write_file(settings_file(), old_content);
        ::chmod(settings_file().c_str(), 0640);
        // As root (the command line's --user), the file must stay its user's.
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(settings_file().c_str(), 4242, 4243), 0);
        }
        // A reader that opened the file before the save keeps reading the complete old text.
        std::ifstream reader(settings_file(), std::ios::binary);

        // The open reader tells a swap from a rewrite. After a swap it still holds the old file,
        // while writing in place would show it new or truncated text.
        ASSERT_TRUE(save_app_settings(migrated_defaults()));
        std::stringstream seen;
        seen << reader.rdbuf();
        EXPECT_EQ(seen.str(), old_content);
        EXPECT_EQ(read_file(settings_file()), kDefaultFile);
        EXPECT_EQ(entries_of(home / "config/korvane"), std::vector<std::string>{"app-settings.json"});
        // The replacement is a new file, so the mode 0640 has to be carried over from the old one.
        EXPECT_EQ(fs::status(settings_file()).permissions() & fs::perms::mask, fs::perms(0640));
        struct stat st {};
        ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
        if (root) {
            EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(uid_t{4242}, gid_t{4243}));
        }
    });
}

TEST(AppSettingsTest, SaveThroughSymbolicLinkUpdatesItsTarget) {
    in_home([](const fs::path& home) {
        write_file(home / "dotfiles/settings.json", "{}");
        // Creating a link does not create its parent directory, so that has to exist first.
        fs::create_directories(settings_file().parent_path());
        fs::create_symlink(home / "dotfiles/settings.json", settings_file());
        ASSERT_TRUE(save_app_settings(migrated_defaults()));
        // Replacing the path itself would turn the link into a regular file and leave the target
        // stale. The save has to follow the link and swap the file there, again without leftovers.
        EXPECT_TRUE(fs::is_symlink(settings_file()));
        EXPECT_EQ(read_file(home / "dotfiles/settings.json"), kDefaultFile);
        EXPECT_EQ(entries_of(home / "dotfiles"), std::vector<std::string>{"settings.json"});
    });
}

}  // namespace
}  // namespace korvane
