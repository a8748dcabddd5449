// HostTimers: the systemd timers that run the backups of Host CLI profiles. For one profile the
// command-line program writes a timer that fires on the profile's schedule and a one-shot
// service that runs `korvane-cli backup` for it, then reloads the service manager and enables
// and starts the timer; removal undoes that. Units go to the user's own manager (user scope,
// under the XDG config home) or to the system's (system scope, root only). `systemctl` is run
// by its bare name through PATH. Every failure is a plain English text for the caller to print;
// nothing is rolled back. Callers: the `profile` commands, the profile wizard and the daemon's
// profile deletion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/db.h"
#include "core/error.h"
#include "core/profile.h"

namespace korvane {

class Store;

// The system manager's unit directory.
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";

enum class HostTimerScope {
    user,
    system,
    automatic,  // system scope when the effective user id is 0, user scope otherwise
};

struct HostTimerSpec {
    std::string profile;                     // the profile's name
    std::filesystem::path cli_path;          // the command-line program the service runs
    Schedule schedule;
    std::optional<std::string> run_as_user;  // the service runs the program with --user NAME
    bool system_scope = false;
};

struct HostUnitPaths {
    std::string base;  // "korvane-backup-" and the slug of the profile name
    std::filesystem::path service_path;
    std::filesystem::path timer_path;
    bool system_scope = false;
};

template <typename T>
using TimerResult = tl::expected<T, std::string>;

// The profile name, the schedule and the user kept; cli_path from cli_program(), made absolute
// when it is a relative path (systemd refuses those); the scope resolved.
HostTimerSpec host_timer_spec(std::string_view profile, const Schedule& schedule,
                              const std::optional<std::string>& run_as_user, HostTimerScope scope);

// Writes both units (replacing earlier ones), reloads the manager and enables and starts the
// timer. Files written before a later step fails stay.
TimerResult<HostUnitPaths> install_host_timer(const HostTimerSpec& spec);
// Disables and stops the timer and deletes both files (ignoring failures of those steps), then
// reloads the manager, whose failure is the result.
TimerResult<void> remove_host_timer(std::string_view profile, bool system_scope);
// User scope, then system scope, results ignored; nothing at all without systemctl.
void remove_host_timers_all_scopes(std::string_view profile);

// Two names can give one base name ("Home Docs", "home.docs"): the name of another Host CLI
// profile than `profile_id` whose units would be the same files as `name`'s, if there is one.
Result<std::optional<std::string>> profile_sharing_units(Store& store, int64_t profile_id, std::string_view name);
// "systemd unit {base} is already used by profile {name}"
std::string units_shared_text(std::string_view base, std::string_view other_profile);
// The units of a profile being deleted, in both scopes, when it is a Host CLI profile and no other
// Host CLI profile's name gives the same units (they may be that profile's). The store is read in
// one step through `access`; systemctl runs outside it. Never fails.
void remove_deleted_profile_timers(const StoreAccess& access, const Profile& deleted);

// The OnCalendar expression of a schedule, or why it has none.
TimerResult<std::string> schedule_on_calendar(const Schedule& schedule);
TimerResult<std::string> host_unit_base_name(std::string_view profile);
TimerResult<HostUnitPaths> host_unit_paths(std::string_view profile, bool system_scope);

// The unit texts; `spec.profile` must give a base name (install checks that first).
std::string timer_unit_text(const HostTimerSpec& spec, std::string_view calendar);
std::string service_unit_text(const HostTimerSpec& spec);

// Fields of a cron expression: (hour, minute), and a weekday as systemd's three-letter name.
TimerResult<std::pair<uint32_t, uint32_t>> cron_fixed_number(std::string_view hour, std::string_view minute);
TimerResult<std::string> systemd_weekday(std::string_view field);

// "systemctl" (with "--user" first in user scope) and `args`, waited for with its output
// captured and standard input empty.
TimerResult<void> run_systemctl(bool system_scope, const std::vector<std::string>& args);
// "systemctl --version" starts and exits with 0.
bool systemctl_available();
bool is_root();

// Tests move the system unit directory here; an empty path restores kSystemUnitDir.
void set_system_unit_dir_for_testing(const std::filesystem::path& dir);

}  // namespace korvane
