// Profile: the records that describe a backup profile, their defaults and their one JSON form.
// A stored profile is a Profile; every creation or change goes through a NewProfile. The store
// keeps each sub-record as compact JSON in a column of its own, the daemon answers with the
// JSON of Profile and reads NewProfile from its callers, the settings file embeds
// BackupConditions and HealthCheck. All records are plain values.
//
// A default-constructed record is the record's default value. BackupConditions differs from
// its read form in one field: an object without "require_server_reachable" reads it as true,
// while a default BackupConditions (what a NewProfile without "conditions" gets) has it false.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/support/json.h"
#include "core/support/time.h"

namespace korvane {

enum class ScheduleType { daily = 0, hourly = 1, weekly = 2, custom = 3, on_login = 4 };

// desktop: the daemon's scheduler runs the backups; host_cli: systemd timers run korvane-cli.
enum class ExecutionContext { desktop = 0, host_cli = 1 };

enum class PostBackupWhen { success = 0, failure = 1, always = 2 };

// Neither the time of day, the weekday nor the cron expression is checked here; the scheduler
// and the host timers interpret them.
struct Schedule {
    ScheduleType type = ScheduleType::daily;
    std::optional<std::string> time;       // "HH:MM"
    std::optional<uint8_t> weekday;        // 1 = Monday ... 7 = Sunday
    std::optional<std::string> cron_expr;

    bool operator==(const Schedule&) const = default;
};

struct BackupConditions {
    ExecutionContext execution_context = ExecutionContext::desktop;
    bool require_ac_power = false;
    std::vector<std::string> require_network;  // connection names, one of which must be up
    bool require_vpn = false;
    bool require_server_reachable = false;
    std::optional<uint32_t> bandwidth_limit_kib_s;

    bool operator==(const BackupConditions&) const = default;
};

// Days since the last successful backup; warn need not be below critical.
struct HealthCheck {
    uint32_t warn_after_days = 2;
    uint32_t critical_after_days = 5;

    bool operator==(const HealthCheck&) const = default;
};

struct HookStep {
    std::string name;
    std::string command;  // a shell command line
    std::optional<std::string> working_dir;

    bool operator==(const HookStep&) const = default;
};

struct PreBackupConfig {
    bool enabled = false;
    uint32_t timeout_secs = 3600;
    bool fail_on_error = true;              // a failing step stops the backup
    bool include_staging_in_backup = true;  // the profile's staging directory is backed up too
    std::vector<HookStep> steps;

    bool operator==(const PreBackupConfig&) const = default;
};

struct PostBackupConfig {
    bool enabled = false;
    uint32_t timeout_secs = 3600;
    bool fail_on_error = false;  // a failing step marks the run as failed
    PostBackupWhen when = PostBackupWhen::success;
    std::vector<HookStep> steps;

    bool operator==(const PostBackupConfig&) const = default;
};

// The 14 fields a caller may set. `namespace_` is the PBS namespace ("namespace" in JSON;
// none = the datastore's root).
struct NewProfile {
    std::string name;
    bool enabled = false;
    std::string repository;  // any repository form the repository parser accepts
    std::optional<std::string> namespace_;
    std::string backup_id;  // the snapshot group is "host/" followed by it
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    Schedule schedule;
    BackupConditions conditions;
    HealthCheck health_check;
    std::optional<int64_t> encryption_key_id;
    std::optional<std::string> server_fingerprint;
    PreBackupConfig pre_backup;
    PostBackupConfig post_backup;

    bool operator==(const NewProfile&) const = default;
};

// A stored profile. api_token_configured has no column: the store leaves it false and
// attach_token_status sets it.
struct Profile {
    int64_t id = 0;
    std::string name;
    bool enabled = false;
    std::string repository;
    bool api_token_configured = false;
    std::optional<std::string> namespace_;
    std::string backup_id;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    Schedule schedule;
    BackupConditions conditions;
    HealthCheck health_check;
    std::optional<int64_t> encryption_key_id;
    std::optional<std::string> server_fingerprint;
    PreBackupConfig pre_backup;
    PostBackupConfig post_backup;
    Timestamp created_at{};
    Timestamp updated_at{};

    bool operator==(const Profile&) const = default;
};

// Compact JSON of the store's columns.
std::string serialize_schedule_compact(const Schedule& schedule);
std::string serialize_backup_conditions_compact(const BackupConditions& conditions);
std::string serialize_health_check_compact(const HealthCheck& health);
std::string serialize_pre_backup_compact(const PreBackupConfig& pre_backup);
std::string serialize_post_backup_compact(const PostBackupConfig& post_backup);
// The form the daemon answers with: times with "Z", no null values.
std::string serialize_profile_compact(const Profile& profile);

// The host's name, the default backup id: $HOSTNAME, else $hostname, else /etc/hostname,
// else "localhost". Never fails.
std::string local_hostname();
// The same with another file in place of /etc/hostname.
std::string local_hostname_from(const std::filesystem::path& hostname_file);
// A backup id that is blank after trimming becomes local_hostname(); any other is kept as is.
NewProfile ensure_backup_id(NewProfile profile);
// The 14 writable fields of a stored profile.
NewProfile new_profile_from_profile(const Profile& profile);
// How many secret-store lookups a list of profiles runs side by side.
inline constexpr size_t kTokenLookupsAtOnce = 8;

// The profile as callers may see it: api_token_configured from the secret store, and a token
// still inside the repository text blanked. Never fails.
Profile attach_token_status(Profile profile);
// The same for every profile of a list, in its order.
std::vector<Profile> attach_token_statuses(std::vector<Profile> profiles);

// The profile ready for client calls: its stored API token put into the repository text, one
// lookup in the secret store (then its mirror file). Never run it under a store lock.
Result<Profile> attach_api_token(Profile profile);
// The same for every profile of a list, in its order; the first failure in that order wins.
Result<std::vector<Profile>> attach_api_tokens(std::vector<Profile> profiles);

}  // namespace korvane

// One declaration per record, for reading and writing alike.
namespace korvane::json {

template <>
struct Enum<ScheduleType> {
    static constexpr std::array words = {
        Word<ScheduleType>{ScheduleType::daily, "daily"},   Word<ScheduleType>{ScheduleType::hourly, "hourly"},
        Word<ScheduleType>{ScheduleType::weekly, "weekly"}, Word<ScheduleType>{ScheduleType::custom, "custom"},
        Word<ScheduleType>{ScheduleType::on_login, "on_login"},
    };
};
template <>
struct Enum<ExecutionContext> {
    static constexpr std::array words = {
        Word<ExecutionContext>{ExecutionContext::desktop, "desktop"},
        Word<ExecutionContext>{ExecutionContext::host_cli, "host_cli"},
    };
};
template <>
struct Enum<PostBackupWhen> {
    static constexpr std::array words = {
        Word<PostBackupWhen>{PostBackupWhen::success, "success"},
        Word<PostBackupWhen>{PostBackupWhen::failure, "failure"},
        Word<PostBackupWhen>{PostBackupWhen::always, "always"},
    };
};

template <>
struct Record<Schedule> {
    static const Fields<Schedule>& fields();
};
template <>
struct Record<BackupConditions> {
    static const Fields<BackupConditions>& fields();
};
template <>
struct Record<HealthCheck> {
    static const Fields<HealthCheck>& fields();
};
template <>
struct Record<HookStep> {
    static const Fields<HookStep>& fields();
};
template <>
struct Record<PreBackupConfig> {
    static const Fields<PreBackupConfig>& fields();
};
template <>
struct Record<PostBackupConfig> {
    static const Fields<PostBackupConfig>& fields();
};
template <>
struct Record<NewProfile> {
    static const Fields<NewProfile>& fields();
};
// Written only; reading a Profile is not part of any contract.
template <>
struct Record<Profile> {
    static const Fields<Profile>& fields();
};

}  // namespace korvane::json
