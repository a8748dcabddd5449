// Runs: the record of one backup attempt and the status words it is stored with, the lines of
// the activity log, and profile_status, which turns a profile's run history into a health
// verdict. The store (db_runs.cpp) reads and writes these records; the daemon and the
// command-line program show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json.h"
#include "core/support/time.h"

namespace korvane {

struct Profile;

// The state of a run or of a system event.
enum class RunStatus { pending = 0, running = 1, success = 2, failed = 3, skipped = 4, cancelled = 5 };

// The stored word, also the JSON one: "pending", "running", "success", "failed", "skipped",
// "cancelled".
std::string_view run_status_word(RunStatus status);
// Exact, case-sensitive match of the six words; any other text reads as pending.
RunStatus parse_run_status(std::string_view word);

// One row of the runs table.
struct RunRecord {
    int64_t id = 0;
    int64_t profile_id = 0;
    Timestamp started_at{};
    std::optional<Timestamp> finished_at;
    RunStatus status = RunStatus::pending;
    std::optional<std::string> error_message;
    uint64_t bytes_uploaded = 0;  // below 2^63: the column is a signed integer
    std::optional<std::string> snapshot_id;

    bool operator==(const RunRecord&) const = default;
};

// One line of the activity log: a run, or a system event dressed as a run (profile id 0,
// started and finished at the event's time, its message as the error message).
struct ActivityEntry {
    int64_t profile_id = 0;
    std::string profile_name;  // the profile's current name, or the event's display name
    RunRecord run;
    bool is_system = false;
    std::optional<std::string> system_kind;  // "pbs_client_install", "restore_started", ...

    bool operator==(const ActivityEntry&) const = default;
};

// unknown: no successful backup is known.
enum class HealthState { ok = 0, warning = 1, critical = 2, unknown = 3 };

// "ok", "warning", "critical", "unknown".
std::string_view health_word(HealthState health);

struct ProfileStatus {
    int64_t profile_id = 0;
    std::string profile_name;
    bool enabled = false;
    HealthState health = HealthState::unknown;
    std::optional<RunRecord> last_run;
    bool backup_in_progress = false;
    std::optional<std::string> progress_message;  // left empty here; the daemon fills it
    std::optional<int64_t> days_since_last_success;

    bool operator==(const ProfileStatus&) const = default;
};

// Whole days since `last_success` (elapsed whole seconds / 86400, both truncated toward zero;
// 0 or negative for a time after now) against the profile's health thresholds; critical wins
// when the thresholds overlap. Without a last success the health is unknown.
ProfileStatus profile_status(const Profile& profile, std::optional<RunRecord> last_run, bool backup_in_progress,
                             std::optional<Timestamp> last_success);

}  // namespace korvane

// The JSON forms that both programs write.
namespace korvane::json {

template <>
struct Enum<RunStatus> {
    static constexpr std::array words = {
        Word<RunStatus>{RunStatus::pending, "pending"}, Word<RunStatus>{RunStatus::running, "running"},
        Word<RunStatus>{RunStatus::success, "success"}, Word<RunStatus>{RunStatus::failed, "failed"},
        Word<RunStatus>{RunStatus::skipped, "skipped"}, Word<RunStatus>{RunStatus::cancelled, "cancelled"},
    };
};
template <>
struct Enum<HealthState> {
    static constexpr std::array words = {
        Word<HealthState>{HealthState::ok, "ok"},
        Word<HealthState>{HealthState::warning, "warning"},
        Word<HealthState>{HealthState::critical, "critical"},
        Word<HealthState>{HealthState::unknown, "unknown"},
    };
};

template <>
struct Record<RunRecord> {
    static const Fields<RunRecord>& fields();
};
template <>
struct Record<ActivityEntry> {
    static const Fields<ActivityEntry>& fields();
};
template <>
struct Record<ProfileStatus> {
    static const Fields<ProfileStatus>& fields();
};

}  // namespace korvane::json
