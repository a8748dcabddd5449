/*
 * Converts run and health states to and from their stored words, judges how healthy a profile's
 * backups are, and lists the JSON fields of the three record types. profile_status takes the
 * history it is given, measures the age of the last success with whole_seconds_between and
 * compares it with the profile's thresholds. The fields() functions pair JSON keys with members
 * for the json support code.
 */
#include "core/runs.h"

#include <array>
#include <chrono>

#include "core/profile.h"

namespace korvane {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Whole seconds from `from` to `to`, truncated toward zero. Worked out on seconds and
// nanoseconds apart: the nanosecond difference of two far-apart times overflows 64 bits.
int64_t whole_seconds_between(Timestamp from, Timestamp to) {
    using std::chrono::floor;
    using std::chrono::seconds;
    const auto from_s = floor<seconds>(from);
    const auto to_s = floor<seconds>(to);
    // floor also rounds down before the epoch, so both remainders lie between 0 and one second.
    // From 0.9 s to 2.1 s, secs is 2 and nanos is -0.8 s, so the result drops to 1, the true 1.2
    // truncated. Backwards, secs is -2 and nanos +0.8 s, which gives -1.
    int64_t secs = (to_s - from_s).count();
    const int64_t nanos = (to - to_s).count() - (from - from_s).count();
    if (secs > 0 && nanos < 0) --secs;
    if (secs < 0 && nanos > 0) ++secs;
    return secs;
}

}  // namespace

std::string_view run_status_word(RunStatus status) {
    // A value without a word is written as pending, a word that parse_run_status can read back.
    const std::string_view word = json::word_of(status);
    return word.empty() ? json::word_of(RunStatus::pending) : word;
}

RunStatus parse_run_status(std::string_view word) {
    return json::from_word<RunStatus>(word).value_or(RunStatus::pending);
}

std::string_view health_word(HealthState health) {
    const std::string_view word = json::word_of(health);
    // The fallback is unknown, so a value without a word cannot pass for ok.
    return word.empty() ? json::word_of(HealthState::unknown) : word;
}

// Health follows last_success alone: after a failed last_run the profile is still ok while the
// last success is recent enough. Without last_success the defaults stay, unknown health and no day
// count.
ProfileStatus profile_status(const Profile& profile, std::optional<RunRecord> last_run, bool backup_in_progress,
                             std::optional<Timestamp> last_success) {
    ProfileStatus status;
    status.profile_id = profile.id;
    status.profile_name = profile.name;
    status.enabled = profile.enabled;
    status.last_run = std::move(last_run);
    status.backup_in_progress = backup_in_progress;
    if (last_success) {
        // One reading of the clock, so that the verdict and the day count always agree.
        const int64_t days = whole_seconds_between(*last_success, now()) / kSecondsPerDay;
        // With thresholds of 3 and 7 days, an age of 2 days 23 hours counts as 2 and is ok, 3
        // gives warning and 7 gives critical. A critical threshold of 0 is met on the day of the
        // success itself. The casts keep the comparison signed, so a negative day count stays
        // below a threshold of 0.
        if (days >= static_cast<int64_t>(profile.health_check.critical_after_days)) {
            status.health = HealthState::critical;
        } else if (days >= static_cast<int64_t>(profile.health_check.warn_after_days)) {
            status.health = HealthState::warning;
        } else {
            status.health = HealthState::ok;
        }
        status.days_since_last_success = days;
    }
    return status;
}

}  // namespace korvane

namespace korvane::json {

const Fields<RunRecord>& Record<RunRecord>::fields() {
    // Built on the first call and shared afterwards. The strings are the JSON keys, so renaming a
    // member leaves the written form unchanged as long as its string stays.
    static const auto f = Fields<RunRecord>("RunRecord")
                              .required("id", &RunRecord::id)
                              .required("profile_id", &RunRecord::profile_id)
                              .required("started_at", &RunRecord::started_at)
                              .optional("finished_at", &RunRecord::finished_at, Omit::when_none)
                              .required("status", &RunRecord::status)
                              .optional("error_message", &RunRecord::error_message, Omit::when_none)
                              .required("bytes_uploaded", &RunRecord::bytes_uploaded)
                              .optional("snapshot_id", &RunRecord::snapshot_id, Omit::when_none);
    return f;
}

const Fields<ActivityEntry>& Record<ActivityEntry>::fields() {
    static const auto f = Fields<ActivityEntry>("ActivityEntry")
                              .required("profile_id", &ActivityEntry::profile_id)
                              .required("profile_name", &ActivityEntry::profile_name)
                              .required("run", &ActivityEntry::run)
                              .required("is_system", &ActivityEntry::is_system)
                              .optional("system_kind", &ActivityEntry::system_kind, Omit::when_none);
    return f;
}

// "last_run" stays in the object as null; the other optional fields are left out.
const Fields<ProfileStatus>& Record<ProfileStatus>::fields() {
    static const auto f = Fields<ProfileStatus>("ProfileStatus")
                              .required("profile_id", &ProfileStatus::profile_id)
                              .required("profile_name", &ProfileStatus::profile_name)
                              .required("enabled", &ProfileStatus::enabled)
                              .required("health", &ProfileStatus::health)
                              .optional("last_run", &ProfileStatus::last_run)
                              .required("backup_in_progress", &ProfileStatus::backup_in_progress)
                              .optional("progress_message", &ProfileStatus::progress_message, Omit::when_none)
                              .optional("days_since_last_success", &ProfileStatus::days_since_last_success,
                                        Omit::when_none);
    return f;
}

}  // namespace korvane::json
