/*
 * Turns profile records into compact JSON, finds a default backup id, and moves API tokens into
 * and out of a profile's repository text. The field tables at the end give each record its JSON
 * names, read defaults and omission rules, and the serializers work from them. The two token
 * functions run in opposite directions: attach_token_status blanks a secret for display,
 * attach_api_token puts the stored one in for client calls. Their list versions run the
 * single-profile function in parallel, each job touching its own index, so the order of the list
 * is kept.
 */
#include "core/profile.h"

#include <cstdlib>

#include "core/pbs_repository.h"
#include "core/secrets.h"
#include "core/support/files.h"
#include "core/support/parallel.h"
#include "core/support/text.h"

namespace korvane {

// These serializers hold no field names of their own: the text follows from the
// Record<...>::fields() tables below. Renaming a key or changing an Omit rule there therefore
// changes what is stored and answered.
std::string serialize_schedule_compact(const Schedule& schedule) { return json::to_compact(schedule); }
std::string serialize_backup_conditions_compact(const BackupConditions& conditions) {
    return json::to_compact(conditions);
}
std::string serialize_health_check_compact(const HealthCheck& health) { return json::to_compact(health); }
std::string serialize_pre_backup_compact(const PreBackupConfig& pre_backup) { return json::to_compact(pre_backup); }
std::string serialize_post_backup_compact(const PostBackupConfig& post_backup) {
    return json::to_compact(post_backup);
}
// The repository text is written as it stands in the profile. A profile that went through
// attach_api_token has to pass attach_token_status before its JSON goes to a caller, or the token
// goes out with it.
std::string serialize_profile_compact(const Profile& profile) { return json::to_compact(profile); }

std::string local_hostname_from(const std::filesystem::path& hostname_file) {
    // A HOSTNAME that is set but blank skips $hostname: only an unset (or undecodable) one
    // falls back to it.
    std::optional<std::string> variable;
    if (const char* value = std::getenv("HOSTNAME"); value && is_valid_utf8(value)) {
        variable = value;
    } else if (const char* lower = std::getenv("hostname"); lower && is_valid_utf8(lower)) {
        variable = lower;
    }
    if (variable) {
        if (auto name = trim(*variable); !name.empty()) return std::string(name);
    }
    // The outer trim has to come first: for a file holding "nas1" in quotes and a newline, the
    // newline would otherwise stand behind the closing quote and keep it from being stripped. A
    // file that is unreadable, blank or just a pair of quotes falls through to the fixed name.
    if (auto content = read_text_file(hostname_file)) {
        if (auto name = trim_char(trim(*content), '"'); !name.empty()) return std::string(name);
    }
    return "localhost";
}

std::string local_hostname() { return local_hostname_from("/etc/hostname"); }

NewProfile ensure_backup_id(NewProfile profile) {
    // The trimmed text serves the test alone, so an id such as " nas1 " keeps its spaces and still
    // counts as set.
    if (trim(profile.backup_id).empty()) profile.backup_id = local_hostname();
    return profile;
}

// Copies field by field, so a field added to NewProfile has to be added here too; without that it
// compiles and comes out with its default. The id, the token flag and both timestamps have no
// place in a NewProfile and are dropped.
NewProfile new_profile_from_profile(const Profile& profile) {
    NewProfile out;
    out.name = profile.name;
    out.enabled = profile.enabled;
    out.repository = profile.repository;
    out.namespace_ = profile.namespace_;
    out.backup_id = profile.backup_id;
    out.paths = profile.paths;
    out.excludes = profile.excludes;
    out.schedule = profile.schedule;
    out.conditions = profile.conditions;
    out.health_check = profile.health_check;
    out.encryption_key_id = profile.encryption_key_id;
    out.server_fingerprint = profile.server_fingerprint;
    out.pre_backup = profile.pre_backup;
    out.post_backup = profile.post_backup;
    return out;
}

Profile attach_token_status(Profile profile) {
    // The lookup is given the id alone, so a token embedded in the repository text is not part of
    // the question.
    profile.api_token_configured = has_api_token(profile.id);
    // The text is rewritten only when it parses and carries a secret. A repository without one
    // keeps its exact spelling, and one that does not parse is left unchanged instead of raising
    // an error.
    if (auto credentials = parse_repository(profile.repository); credentials && !api_token_secret(*credentials).empty()) {
        profile.repository = serialize_credentials(without_token_secret(*credentials));
    }
    return profile;
}

std::vector<Profile> attach_token_statuses(std::vector<Profile> profiles) {
    // Each job moves out of and assigns back to its own element, and the vector is never resized
    // meanwhile, so the jobs need no lock among themselves.
    for_each_bounded(profiles.size(), kTokenLookupsAtOnce,
                     [&](size_t i) { profiles[i] = attach_token_status(std::move(profiles[i])); });
    return profiles;
}

Result<Profile> attach_api_token(Profile profile) {
    // The profile is taken by value, so on an error the caller gets the error alone and loses the
    // profile it moved in.
    auto repository = repository_with_token(profile.id, profile.repository);
    if (!repository) return fail(repository.error());
    profile.repository = std::move(*repository);
    return profile;
}

Result<std::vector<Profile>> attach_api_tokens(std::vector<Profile> profiles) {
    // One slot per profile, because jobs may finish in any order. If profiles 2 and 5 both fail
    // and 5 finishes first, the scan below still reports the error of 2.
    std::vector<std::optional<CoreError>> errors(profiles.size());
    for_each_bounded(profiles.size(), kTokenLookupsAtOnce, [&](size_t i) {
        auto attached = attach_api_token(std::move(profiles[i]));
        if (attached) {
            profiles[i] = std::move(*attached);
        } else {
            // The element was moved from and is not restored. That does no harm, since one filled
            // slot is enough to keep the whole list from being returned.
            errors[i] = std::move(attached.error());
        }
    });
    for (auto& error : errors) {
        if (error) return fail(std::move(*error));
    }
    return profiles;
}

}  // namespace korvane

namespace korvane::json {

const Fields<Schedule>& Record<Schedule>::fields() {
    // The table is built on the first call and shared from then on; the language makes concurrent
    // first calls wait for it, so the returned reference stays valid and needs no lock.
    static const auto f = Fields<Schedule>("Schedule")
                              .positional_needed(1)
                              .required("type", &Schedule::type)
                              .optional("time", &Schedule::time, Omit::when_none)
                              .optional("weekday", &Schedule::weekday, Omit::when_none)
                              .optional("cron_expr", &Schedule::cron_expr, Omit::when_none);
    return f;
}

// An object read as conditions requires the server to answer unless it says otherwise; the
// record's default value (a missing "conditions") does not.
const Fields<BackupConditions>& Record<BackupConditions>::fields() {
    using C = BackupConditions;
    static const auto f = Fields<C>("BackupConditions")
                              .defaulted("execution_context", &C::execution_context, ExecutionContext::desktop)
                              .defaulted("require_ac_power", &C::require_ac_power, false)
                              .defaulted("require_network", &C::require_network, {}, Omit::when_empty)
                              .defaulted("require_vpn", &C::require_vpn, false)
                              .defaulted("require_server_reachable", &C::require_server_reachable, true)
                              .optional("bandwidth_limit_kib_s", &C::bandwidth_limit_kib_s, Omit::when_none);
    return f;
}

const Fields<HealthCheck>& Record<HealthCheck>::fields() {
    // The defaults 2 and 5 repeat the member initializers of HealthCheck. They must stay equal: an
    // empty "health_check" object takes these, while a NewProfile without that key takes
    // HealthCheck{}.
    static const auto f = Fields<HealthCheck>("HealthCheck")
                              .defaulted("warn_after_days", &HealthCheck::warn_after_days, 2u)
                              .defaulted("critical_after_days", &HealthCheck::critical_after_days, 5u);
    return f;
}

const Fields<HookStep>& Record<HookStep>::fields() {
    // A step without a command is refused, while a missing name reads as an empty string.
    static const auto f = Fields<HookStep>("HookStep")
                              .positional_needed(2)
                              .defaulted("name", &HookStep::name, std::string())
                              .required("command", &HookStep::command)
                              .optional("working_dir", &HookStep::working_dir, Omit::when_none);
    return f;
}

const Fields<PreBackupConfig>& Record<PreBackupConfig>::fields() {
    using C = PreBackupConfig;
    // These values also stand in the struct's initializers; change both together, or an empty
    // object and a missing "pre_backup" would read differently.
    static const auto f = Fields<C>("PreBackupConfig")
                              .defaulted("enabled", &C::enabled, false)
                              .defaulted("timeout_secs", &C::timeout_secs, 3600u)
                              .defaulted("fail_on_error", &C::fail_on_error, true)
                              .defaulted("include_staging_in_backup", &C::include_staging_in_backup, true)
                              .defaulted("steps", &C::steps, {});
    return f;
}

const Fields<PostBackupConfig>& Record<PostBackupConfig>::fields() {
    using C = PostBackupConfig;
    // Unlike the pre-backup table, fail_on_error defaults to false here. An object with just
    // "enabled": true thus gives a 3600 second timeout, runs after success only, has no steps and
    // does not let a failing step fail the run.
    static const auto f = Fields<C>("PostBackupConfig")
                              .defaulted("enabled", &C::enabled, false)
                              .defaulted("timeout_secs", &C::timeout_secs, 3600u)
                              .defaulted("fail_on_error", &C::fail_on_error, false)
                              .defaulted("when", &C::when, PostBackupWhen::success)
                              .defaulted("steps", &C::steps, {});
    return f;
}

const Fields<NewProfile>& Record<NewProfile>::fields() {
    using P = NewProfile;
    // Sub-records with a default may be left out by callers, but "schedule" may not. The key
    // "namespace" maps to namespace_ because the plain word is reserved in C++.
    static const auto f = Fields<P>("NewProfile")
                              .positional_needed(8)
                              .required("name", &P::name)
                              .required("enabled", &P::enabled)
                              .required("repository", &P::repository)
                              .optional("namespace", &P::namespace_, Omit::when_none)
                              .required("backup_id", &P::backup_id)
                              .required("paths", &P::paths)
                              .required("excludes", &P::excludes)
                              .required("schedule", &P::schedule)
                              .defaulted("conditions", &P::conditions, BackupConditions{})
                              .defaulted("health_check", &P::health_check, HealthCheck{})
                              .optional("encryption_key_id", &P::encryption_key_id, Omit::when_none)
                              .optional("server_fingerprint", &P::server_fingerprint, Omit::when_none)
                              .defaulted("pre_backup", &P::pre_backup, PreBackupConfig{})
                              .defaulted("post_backup", &P::post_backup, PostBackupConfig{});
    return f;
}

const Fields<Profile>& Record<Profile>::fields() {
    using P = Profile;
    // The sub-records that NewProfile may omit are required here, as a stored profile has them
    // all. "api_token_configured" appears only when true, so a reader has to take its absence as
    // false.
    static const auto f = Fields<P>("Profile")
                              .required("id", &P::id)
                              .required("name", &P::name)
                              .required("enabled", &P::enabled)
                              .required("repository", &P::repository)
                              .defaulted("api_token_configured", &P::api_token_configured, false, Omit::when_false)
                              .optional("namespace", &P::namespace_, Omit::when_none)
                              .required("backup_id", &P::backup_id)
                              .required("paths", &P::paths)
                              .required("excludes", &P::excludes)
                              .required("schedule", &P::schedule)
                              .required("conditions", &P::conditions)
                              .required("health_check", &P::health_check)
                              .optional("encryption_key_id", &P::encryption_key_id, Omit::when_none)
                              .optional("server_fingerprint", &P::server_fingerprint, Omit::when_none)
                              .required("pre_backup", &P::pre_backup)
                              .required("post_backup", &P::post_backup)
                              .required("created_at", &P::created_at)
                              .required("updated_at", &P::updated_at);
    return f;
}

}  // namespace korvane::json
