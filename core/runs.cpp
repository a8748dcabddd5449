#include "core/runs.h"

#include <array>
#include <chrono>

#include "core/profile.h"

namespace korvane {

namespace {

constexpr std::array<std::string_view, 6> kRunStatusWords = {"pending", "running", "success",
                                                             "failed",  "skipped", "cancelled"};

constexpr int64_t kSecondsPerDay = 86400;

// Whole seconds from `from` to `to`, truncated toward zero. Worked out on seconds and
// nanoseconds apart: the nanosecond difference of two far-apart times overflows 64 bits.
int64_t whole_seconds_between(Timestamp from, Timestamp to) {
    using std::chrono::floor;
    using std::chrono::seconds;
    const auto from_s = floor<seconds>(from);
    const auto to_s = floor<seconds>(to);
    int64_t secs = (to_s - from_s).count();
    const int64_t nanos = (to - to_s).count() - (from - from_s).count();
    if (secs > 0 && nanos < 0) --secs;
    if (secs < 0 && nanos > 0) ++secs;
    return secs;
}

}  // namespace

std::string_view run_status_word(RunStatus status) {
    const auto index = static_cast<size_t>(status);
    return index < kRunStatusWords.size() ? kRunStatusWords[index] : kRunStatusWords[0];
}

RunStatus parse_run_status(std::string_view word) {
    for (size_t i = 0; i < kRunStatusWords.size(); ++i) {
        if (kRunStatusWords[i] == word) return static_cast<RunStatus>(i);
    }
    return RunStatus::pending;
}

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
