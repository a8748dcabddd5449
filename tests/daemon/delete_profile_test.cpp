// DeleteProfile and the systemd timers of Host CLI profiles, in process: the systemctl stand-in
// first on PATH and a private directory in place of the system unit directory.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/host_timers.h"
#include "daemon/profile_methods.h"
#include "daemon/state.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

namespace fs = std::filesystem;
using testing::run_in_child;
using testing::TempDir;

// The name and the context are the only things that vary, so differences between the profiles in
// the test come from these two.
NewProfile profile_named(const std::string& name, ExecutionContext context) {
    NewProfile p;
    p.name = name;
    p.enabled = true;
    p.repository = R"({"user":"backup@pbs","host":"pbs.lan","token":"","datastore":"store1"})";
    p.backup_id = "pc1";
    p.paths = {"/srv"};
    p.schedule.type = ScheduleType::daily;
    p.conditions.execution_context = context;
    return p;
}

// Gives each test a private directory with a user and a system unit directory below it. The
// helpers write and look for unit files there directly, without going through the code under test.
class DeleteProfileTimers : public ::testing::Test {
protected:
    fs::path user_units() const { return dir_ / "home/.config/systemd/user"; }
    fs::path system_units() const { return dir_ / "etc-systemd-system"; }
    // Both unit files of `base` in both scopes.
    void write_units(const std::string& base) const {
        for (const fs::path& units : {user_units(), system_units()}) {
            fs::create_directories(units);
            for (const char* suffix : {".service", ".timer"}) std::ofstream(units / (base + suffix)) << "[Unit]\n";
        }
    }
    // Not the opposite of has_no_units: if only a .service file is left, both return false. A test
    // should therefore ask for the state it expects instead of negating the other helper.
    bool has_units(const std::string& base) const {
        return fs::exists(user_units() / (base + ".timer")) && fs::exists(system_units() / (base + ".timer"));
    }
    bool has_no_units(const std::string& base) const {
        for (const fs::path& units : {user_units(), system_units()}) {
            for (const char* suffix : {".service", ".timer"}) {
                if (fs::exists(units / (base + suffix))) return false;
            }
        }
        return true;
    }
    TempDir dir_;
};

TEST_F(DeleteProfileTimers, AHostCliProfileTakesItsOwnUnitsAlongAndNoOtherProfilesUnits) {
    // The environment and the unit directory override hold for the whole process, so they are set
    // inside the child and cannot leak into other tests. The status compared at the end carries
    // the result back.
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir_.path());
        setenv("KORVANE_TEST_SYSTEMCTL_LOG", (dir_ / "systemctl.log").c_str(), 1);
        set_system_unit_dir_for_testing(system_units());
        // Store::open() is given no path, so the sandbox home has to be entered before this line.
        DaemonService service(Store::open().value());
        auto add = [&](const std::string& name, ExecutionContext context) {
            return service.with_db([&](Store& store) { return store.insert_profile(profile_named(name, context)); })
                .value()
                .id;
        };
        const int64_t host = add("Nightly Docs", ExecutionContext::host_cli);
        const int64_t desktop = add("Desk", ExecutionContext::desktop);
        // "Shared  Name" and "Shared Name" give the same unit names.
        const int64_t shared = add("Shared  Name", ExecutionContext::host_cli);
        add("Shared Name", ExecutionContext::host_cli);
        // The desktop profile gets unit files as well, so that there is something its deletion
        // could wrongly remove.
        for (const char* base : {"korvane-backup-nightly-docs", "korvane-backup-desk", "korvane-backup-shared-name"}) {
            write_units(base);
        }

        // The desktop profile goes first: the check that no systemctl log exists only means
        // something before a Host CLI profile is deleted.
        EXPECT_TRUE(delete_profile_method(service, desktop));
        EXPECT_TRUE(has_units("korvane-backup-desk"));
        EXPECT_FALSE(fs::exists(dir_ / "systemctl.log"));

        EXPECT_TRUE(delete_profile_method(service, host));
        EXPECT_TRUE(has_no_units("korvane-backup-nightly-docs"));

        // The units stay because "Shared Name" is still stored and uses the same unit names.
        // Removing them would take away the timer of a profile that was not deleted.
        EXPECT_TRUE(delete_profile_method(service, shared));
        EXPECT_TRUE(has_units("korvane-backup-shared-name"));

        // An unknown id removes nothing.
        EXPECT_FALSE(delete_profile_method(service, 99));
        EXPECT_TRUE(has_units("korvane-backup-shared-name"));
        // Four profiles were added and three deleted, so only "Shared Name" is left, and the
        // failed call for id 99 has not changed that.
        EXPECT_EQ(service.with_db([](Store& store) { return store.list_profile_names(); }).value().size(), 1u);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::daemon
