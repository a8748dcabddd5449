/*
 * Turns a profile and its schedule into a pair of systemd units, a timer and the service it
 * starts, and installs or removes them through systemctl. The spec is gathered first; installing
 * then works out the calendar expression, the paths and both texts before touching the disk, so a
 * refused schedule or name leaves nothing behind. Files are written, the manager is reloaded, and
 * the timer is enabled, in that order. Both file names come from a slug of the profile name, so
 * two profiles can meet in the same units, which is checked before a deleted profile's units are
 * removed.
 */
#include "core/host_timers.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/db.h"
#include "core/paths.h"
#include "core/support/process.h"
#include "core/support/text.h"
#include "core/time_of_day.h"

namespace fs = std::filesystem;

namespace korvane {

namespace {

constexpr std::string_view kUnitPrefix = "korvane-backup-";

tl::unexpected<std::string> refuse(std::string text) { return tl::unexpected(std::move(text)); }

// Returning a reference to the static lets the setter assign to the same object that
// system_unit_dir reads.
fs::path& system_unit_dir_override() {
    static fs::path dir;
    return dir;
}

fs::path system_unit_dir() {
    const fs::path& moved = system_unit_dir_override();
    return moved.empty() ? fs::path(kSystemUnitDir) : moved;
}

// Pads to two digits, so 7 becomes "07". The buffer holds the ten digits of the largest uint32_t.
std::string two_digits(uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02u", v);
    return buffer;
}

// Seconds are fixed at zero: hour 7 and minute 5 give "07:05:00".
std::string at_time(const TimeOfDay& t) { return two_digits(t.hour) + ":" + two_digits(t.minute) + ":00"; }

// A schedule without a time runs at 12:00. A time that does not parse gives the caller's refusal
// text, so the message can say which schedule type was wrong.
TimerResult<TimeOfDay> schedule_time(const Schedule& schedule, std::string_view refusal) {
    auto time = parse_time_of_day(schedule.time.value_or("12:00"));
    if (!time) return tl::unexpected(std::string(refusal));
    return *time;
}

TimerResult<std::string> custom_calendar(const std::optional<std::string>& cron_expr) {
    if (!cron_expr) return refuse("cron expression is required");
    const auto fields = split_white_space(trim(*cron_expr));
    if (fields.size() != 5) return refuse("cron must have five fields (minute hour day month weekday)");
    const std::string_view minute = fields[0], hour = fields[1], day = fields[2], month = fields[3],
                           weekday = fields[4];
    if (day != "*" || month != "*") {
        return refuse("day/month cron fields are not supported for automatic timers; edit the .timer unit");
    }
    // Every hour is accepted only together with every weekday. "0 * * * 1" passes this test by and
    // is refused below, since "*" is no fixed hour.
    if (hour == "*" && weekday == "*") {
        auto m = parse_u32(minute);
        if (!m) return refuse("unsupported hourly cron; use schedule type Hourly");
        if (*m >= 60) return refuse("invalid cron minute");
        return "*-*-* *:" + two_digits(*m) + ":00";
    }
    // The hour goes first here, the reverse of cron's field order, and the pair comes back as
    // (hour, minute).
    auto fixed = cron_fixed_number(hour, minute);
    if (!fixed) return tl::unexpected(std::move(fixed.error()));
    const TimeOfDay time{fixed->first, fixed->second};
    if (weekday == "*") return "*-*-* " + at_time(time);
    auto day_name = systemd_weekday(weekday);
    if (!day_name) return tl::unexpected(std::move(day_name.error()));
    return *day_name + " *-*-* " + at_time(time);
}

// Takes unsigned char so that bytes from 0x80 up, as in UTF-8 letters, do not count as control
// characters. As negative signed values they would be below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A word free of white space splits into one piece of its own length. The length test catches "
// a", which also gives one piece but a shorter one.
bool has_white_space(std::string_view word) {
    const auto pieces = split_white_space(word);
    return pieces.size() != 1 || pieces[0].size() != word.size();
}

// One word of a command line in systemd's syntax, reaching the program unchanged.
std::string exec_word(std::string_view word) {
    // Quoting is decided over the whole word before output starts, because the opening quote comes
    // first. For example, 50% off contains a space and becomes "50%% off", quotes included.
    bool quote = word.empty() || has_white_space(word);
    for (const char c : word) {
        if (c == '"' || c == '\'' || c == '\\' || c == ';' || is_control(static_cast<unsigned char>(c))) quote = true;
    }
    std::string out;
    if (quote) out += '"';
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        // systemd expands % specifiers and $ variables inside quotes too, so both characters are
        // doubled whether or not the word is quoted.
        if (c == '%') {
            out += "%%";
        } else if (c == '$') {
            out += "$$";
        } else if (quote && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (is_control(byte)) {
            // A newline becomes the four characters \x0a, which keeps the command on one line of
            // the unit file.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
            out += buffer;
        } else {
            out += c;
        }
    }
    if (quote) out += '"';
    return out;
}

// A text as a unit setting's value: one line, no specifiers.
std::string unit_value_text(std::string_view name) {
    std::string out;
    for (const char c : name) {
        // A line break in a profile name would end the setting and let the rest of the name be
        // read as another line of the unit.
        if (is_control(static_cast<unsigned char>(c))) {
            out += ' ';
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out;
}

// Replaces the file's content in place. If a write fails part way, the shortened file stays.
TimerResult<void> write_unit(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    // Flushing here makes a late write error, such as a full disk, visible to the check below.
    // Left to the destructor, it would go unreported.
    if (out) out.flush();
    if (!out) return refuse("write " + path.string() + ": " + os_error_text(errno));
    return {};
}

std::string timer_unit_name(const HostUnitPaths& paths) { return paths.base + ".timer"; }

}  // namespace

HostTimerSpec host_timer_spec(std::string_view profile, const Schedule& schedule,
                              const std::optional<std::string>& run_as_user, HostTimerScope scope) {
    HostTimerSpec spec;
    spec.profile = std::string(profile);
    spec.schedule = schedule;
    spec.run_as_user = run_as_user;
    spec.cli_path = cli_program();
    // A bare name is looked up by systemd; a relative path would be refused by it.
    if (spec.cli_path.is_relative() && spec.cli_path.has_parent_path()) {
        // With the working directory /home/a, "bin/tool" becomes "/home/a/bin/tool". If the
        // directory cannot be read, the relative path is kept.
        std::error_code ec;
        fs::path absolute = fs::absolute(spec.cli_path, ec);
        if (!ec) spec.cli_path = absolute.lexically_normal();
    }
    // An explicit system scope is accepted here without root; install_host_timer refuses it later.
    spec.system_scope = scope == HostTimerScope::system || (scope == HostTimerScope::automatic && is_root());
    return spec;
}

TimerResult<HostUnitPaths> install_host_timer(const HostTimerSpec& spec) {
    if (!systemctl_available()) return refuse("systemctl is not available");
    auto calendar = schedule_on_calendar(spec.schedule);
    if (!calendar) return tl::unexpected(std::move(calendar.error()));
    auto paths = host_unit_paths(spec.profile, spec.system_scope);
    if (!paths) return tl::unexpected(std::move(paths.error()));
    // Built after host_unit_paths has succeeded, which proves that the profile name gives a base
    // name, as timer_unit_text requires.
    const std::string service = service_unit_text(spec);
    const std::string timer = timer_unit_text(spec, *calendar);
    // The last check before the first change on disk.
    if (spec.system_scope && !is_root()) return refuse("installing system-wide timers requires root");

    std::error_code ec;
    fs::create_directories(paths->service_path.parent_path(), ec);
    if (ec) return refuse("create unit dir: " + os_error_text(ec.value()));
    // The service goes first, so a timer file written by this call does not name a service that is
    // still to come.
    if (auto written = write_unit(paths->service_path, service); !written) return tl::unexpected(written.error());
    if (auto written = write_unit(paths->timer_path, timer); !written) return tl::unexpected(written.error());
    // The manager must read the new files before the timer is enabled, or it could start the timer
    // from an earlier version of the units.
    if (auto reloaded = run_systemctl(spec.system_scope, {"daemon-reload"}); !reloaded) {
        return tl::unexpected(reloaded.error());
    }
    // "--now" also starts the timer at once; enabling alone would leave it idle until
    // timers.target is next started.
    if (auto enabled = run_systemctl(spec.system_scope, {"enable", "--now", timer_unit_name(*paths)}); !enabled) {
        return tl::unexpected(enabled.error());
    }
    return std::move(*paths);
}

// The timer is disabled and stopped while its unit file still exists, since systemctl works from
// that file. A profile that never had a timer also gets through to the reload, because the
// failures before it are dropped.
TimerResult<void> remove_host_timer(std::string_view profile, bool system_scope) {
    if (!systemctl_available()) return refuse("systemctl is not available");
    auto paths = host_unit_paths(profile, system_scope);
    if (!paths) return tl::unexpected(std::move(paths.error()));
    (void)run_systemctl(system_scope, {"disable", "--now", timer_unit_name(*paths)});
    (void)run_systemctl(system_scope, {"stop", timer_unit_name(*paths)});
    std::error_code ignored;
    fs::remove(paths->service_path, ignored);
    fs::remove(paths->timer_path, ignored);
    return run_systemctl(system_scope, {"daemon-reload"});
}

void remove_host_timers_all_scopes(std::string_view profile) {
    if (!systemctl_available()) return;
    (void)remove_host_timer(profile, false);
    (void)remove_host_timer(profile, true);
}

// A name that gives no base name cannot share units, so the store is not read for it. A failed
// store read is returned as an error, which callers must tell apart from "no other profile".
Result<std::optional<std::string>> profile_sharing_units(Store& store, int64_t profile_id, std::string_view name) {
    auto base = host_unit_base_name(name);
    if (!base) return std::optional<std::string>();
    auto profiles = store.list_profiles();
    if (!profiles) return fail(std::move(profiles.error()));
    for (const Profile& other : *profiles) {
        // Skips the profile itself and those in another execution context, which this check does
        // not count as owners of units.
        if (other.id == profile_id || other.conditions.execution_context != ExecutionContext::host_cli) continue;
        // base holds a value here, so a profile whose name gives no base name compares unequal.
        if (host_unit_base_name(other.name) == base) return std::optional<std::string>(other.name);
    }
    return std::optional<std::string>();
}

std::string units_shared_text(std::string_view base, std::string_view other_profile) {
    return "systemd unit " + std::string(base) + " is already used by profile " + std::string(other_profile);
}

void remove_deleted_profile_timers(const StoreAccess& access, const Profile& deleted) {
    if (deleted.conditions.execution_context != ExecutionContext::host_cli) return;
    // Starts as true so that doubt keeps the units: they stay if the callback does not run or the
    // store cannot be read. A leftover timer is preferred to deleting one that another profile
    // relies on.
    bool shared = true;
    access([&](Store& store) {
        // The deleted profile's id is excluded, so the answer is the same whether or not its row
        // is still in the store.
        auto sharing = profile_sharing_units(store, deleted.id, deleted.name);
        shared = !sharing || *sharing;
    });
    if (!shared) remove_host_timers_all_scopes(deleted.name);
}

// Examples: daily at 06:30 gives "*-*-* 06:30:00", hourly gives "*-*-* *:00:00" whatever time is
// set, and weekly on day 3 at 06:30 gives "Wed *-*-* 06:30:00".
TimerResult<std::string> schedule_on_calendar(const Schedule& schedule) {
    switch (schedule.type) {
        case ScheduleType::daily: {
            auto time = schedule_time(schedule, "invalid daily time (use HH:MM)");
            if (!time) return tl::unexpected(std::move(time.error()));
            return "*-*-* " + at_time(*time);
        }
        case ScheduleType::hourly: return std::string("*-*-* *:00:00");
        case ScheduleType::weekly: {
            static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
            // Without a weekday the schedule runs on Monday. Days count from 1 = Mon here, unlike
            // the cron field, where 0 and 7 are both Sunday.
            const unsigned weekday = schedule.weekday.value_or(1);
            if (weekday < 1 || weekday > 7) {
                return refuse("invalid weekday: " + std::to_string(weekday) + " (use 1=Mon … 7=Sun)");
            }
            auto time = schedule_time(schedule, "invalid weekly time (use HH:MM)");
            if (!time) return tl::unexpected(std::move(time.error()));
            // The range check above keeps the index within 0 to 6.
            return std::string(kDays[weekday - 1]) + " *-*-* " + at_time(*time);
        }
        case ScheduleType::custom: return custom_calendar(schedule.cron_expr);
        case ScheduleType::on_login: break;
    }
    return refuse("on-login schedules cannot use a systemd timer");
}

// Letters, digits, "_" and "-" are kept, white space and dots become one "-", and other characters
// are dropped. ". My  Docs (old)" first gives "-My-Docs-old", then "korvane-backup-my-docs-old".
// Installed units are found again through this mapping alone, so changing it would orphan the
// files of existing profiles.
TimerResult<std::string> host_unit_base_name(std::string_view profile) {
    std::string slug;
    const auto separate = [&slug] {
        // Avoids doubling a separator, also after a "-" from the name itself. Dashes typed in a
        // row, as in "a--b", are kept.
        if (slug.empty() || slug.back() != '-') slug += '-';
    };
    const auto words = split_white_space(trim(profile));
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) separate();
        for (const char c : words[i]) {
            const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                              c == '-';
            if (kept) {
                slug += c;
            } else if (c == '.') {
                separate();
            }
        }
    }
    const size_t first = slug.find_first_not_of('-');
    // A name such as "..." leaves nothing but dashes. Accepting it would give such profiles one
    // common base name consisting of the bare prefix.
    if (first == std::string::npos) return refuse("profile name cannot be used for a systemd unit");
    slug = ascii_lower(slug.substr(first, slug.find_last_not_of('-') - first + 1));
    return std::string(kUnitPrefix) + slug;
}

// Works out names and paths only; nothing is created or looked up, so the paths may not exist.
TimerResult<HostUnitPaths> host_unit_paths(std::string_view profile, bool system_scope) {
    auto base = host_unit_base_name(profile);
    if (!base) return tl::unexpected(std::move(base.error()));
    const fs::path dir = system_scope ? system_unit_dir() : xdg_config_home() / "systemd" / "user";
    HostUnitPaths paths;
    paths.base = std::move(*base);
    paths.service_path = dir / (paths.base + ".service");
    paths.timer_path = dir / (paths.base + ".timer");
    paths.system_scope = system_scope;
    return paths;
}

// Persistent=true makes systemd catch up on a run missed while the machine was off. The calendar
// text is inserted unescaped, so it must come from schedule_on_calendar. The bare prefix used when
// the name gives no base is no usable service name.
std::string timer_unit_text(const HostTimerSpec& spec, std::string_view calendar) {
    const std::string base = host_unit_base_name(spec.profile).value_or(std::string(kUnitPrefix));
    return "[Unit]\n"
           "Description=Korvane schedule for profile " +
           unit_value_text(spec.profile) +
           "\n"
           "\n"
           "[Timer]\n"
           "OnCalendar=" +
           std::string(calendar) +
           "\n"
           "Persistent=true\n"
           "Unit=" +
           base +
           ".service\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

// Builds the argument list first and quotes it afterwards. A profile "Home Docs" ends the command
// as --no-update-notice backup "Home Docs", so the program receives the name as one argument. The
// --user option is passed in both scopes, while the User= setting is added in system scope only.
std::string service_unit_text(const HostTimerSpec& spec) {
    std::vector<std::string> words = {spec.cli_path.string()};
    if (spec.run_as_user) {
        words.push_back("--user");
        words.push_back(*spec.run_as_user);
    }
    words.push_back("--no-update-notice");
    words.push_back("backup");
    // Without it a name such as "-x" would be read as an option and every run would fail.
    if (starts_with(spec.profile, "-")) words.push_back("--");
    words.push_back(spec.profile);

    std::string exec;
    for (const auto& word : words) {
        if (!exec.empty()) exec += ' ';
        exec += exec_word(word);
    }
    std::string text = "[Unit]\nDescription=Korvane backup for profile " + unit_value_text(spec.profile) +
                       "\n\n[Service]\nType=oneshot\n";
    // The system manager would otherwise run the backup as root, reading whatever the named
    // user's profile lists.
    if (spec.system_scope && spec.run_as_user) text += "User=" + unit_value_text(*spec.run_as_user) + "\n";
    text += "ExecStart=" + exec + "\n";
    return text;
}

// Takes plain numbers, hour 0 to 23 and minute 0 to 59. "6" and "30" give (6, 30); "*" or "1-5" is
// refused as not fixed, and hour 24 as an invalid time.
TimerResult<std::pair<uint32_t, uint32_t>> cron_fixed_number(std::string_view hour, std::string_view minute) {
    auto h = parse_u32(hour);
    if (!h) return refuse("cron hour must be a fixed number for automatic timers");
    auto m = parse_u32(minute);
    if (!m) return refuse("cron minute must be a fixed number for automatic timers");
    if (*h > 23 || *m > 59) return refuse("invalid cron time");
    return std::pair{*h, *m};
}

TimerResult<std::string> systemd_weekday(std::string_view field) {
    // Sunday stands at both ends because cron accepts 0 and 7 for it; the check below keeps the
    // index at 7 or less.
    static constexpr std::array<std::string_view, 8> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    auto day = parse_u32(field);
    if (!day) return refuse("cron weekday must be a single number for automatic timers");
    if (*day > 7) return refuse("invalid cron weekday: " + std::to_string(*day));
    return std::string(kDays[*day]);
}

// Two failures are told apart: the process could not be run, or it ended with a nonzero exit code.
// The second carries systemctl's own error output when there is some.
TimerResult<void> run_systemctl(bool system_scope, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.argv = {"systemctl"};
    if (!system_scope) options.argv.push_back("--user");
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto result = run_process(options);
    if (!result) return refuse("systemctl failed: " + result.error().message);
    if (result->exit_code == 0) return {};
    std::string joined;
    // Joins the caller's arguments without "--user", so the message reads the same in both scopes,
    // as in "systemctl daemon-reload failed".
    for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    const std::string error(trim(utf8_lossy(result->stderr_text)));
    if (error.empty()) return refuse("systemctl " + joined + " failed");
    return refuse("systemctl " + joined + " failed: " + error);
}

// Shows that the program can be run, not that a service manager answers; later systemctl calls can
// still fail.
bool systemctl_available() {
    ProcessOptions options;
    options.argv = {"systemctl", "--version"};
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    return result && result->exit_code == 0;
}

bool is_root() { return geteuid() == 0; }

void set_system_unit_dir_for_testing(const fs::path& dir) { system_unit_dir_override() = dir; }

}  // namespace korvane
