/*
 * Carries out the daemon's calls on stored profiles. Creating and updating share
 * checked_new_profile, so both accept the same documents and a refused one never reaches the
 * store. Store errors leave through to_fdo_error, and the methods that change a single profile
 * hand the stored result to profile_reply. Deleting depends on its order: mounts first, then
 * timers, then the profile itself.
 */
#include "daemon/profile_methods.h"

#include "core/app_settings.h"
#include "core/backup_hooks.h"
#include "core/host_timers.h"
#include "core/mount_manager.h"
#include "core/support/text.h"
#include "daemon/requests.h"

namespace korvane::daemon {

namespace {

// Takes the store's finished result, so the store call, and with it the db lock, is over before
// attach_token_status runs.
CallResult profile_reply(Result<Profile> stored) {
    if (!stored) return to_fdo_error(stored.error());
    return json_reply(attach_token_status(std::move(*stored)));
}

// The document read, its backup id filled in and its hooks checked: what may be stored.
tl::expected<NewProfile, CallError> checked_new_profile(std::string_view profile_json) {
    // Text that cannot be read is answered with the reader's words alone, while refused hooks are
    // answered as a CoreError.
    auto read = read_request<NewProfile>(profile_json);
    if (!read) return failed(read.error());
    NewProfile profile = ensure_backup_id(std::move(*read));
    std::optional<std::string> refusal = validate_pre_backup_hooks(profile.pre_backup);
    if (!refusal) refusal = validate_post_backup_hooks(profile.post_backup);
    if (refusal) return to_fdo_error(CoreError::pbs_command(*refusal));
    return profile;
}

}  // namespace

std::optional<std::string> validate_pre_backup_hooks(const PreBackupConfig& config) {
    return validate_hook_config(config.enabled, "pre-backup", config.steps);
}

std::optional<std::string> validate_post_backup_hooks(const PostBackupConfig& config) {
    return validate_hook_config(config.enabled, "post-backup", config.steps);
}

CallResult list_profiles_method(DaemonService& service) {
    auto profiles = list_profiles_locked(service);
    if (!profiles) return to_fdo_error(profiles.error());
    return json_reply(*profiles);
}

CallResult get_profile_method(DaemonService& service, int64_t profile_id) {
    auto profile = load_profile_normalized(service, profile_id);
    if (!profile) return to_fdo_error(profile.error());
    return json_reply(*profile);
}

CallResult create_profile_method(DaemonService& service, std::string_view profile_json) {
    auto profile = checked_new_profile(profile_json);
    if (!profile) return tl::unexpected(profile.error());
    return profile_reply(create_profile(service.db_access(), *profile));
}

CallResult update_profile_method(DaemonService& service, int64_t profile_id, std::string_view profile_json) {
    // The document is judged before the id.
    auto profile = checked_new_profile(profile_json);
    if (!profile) return tl::unexpected(profile.error());
    return profile_reply(replace_profile(service.db_access(), profile_id, *profile));
}

CallResult set_profile_enabled_method(DaemonService& service, int64_t profile_id, bool enabled) {
    // The result of with_db is complete before profile_reply is entered; calling profile_reply
    // inside the lambda would look up the token with the store still held.
    return profile_reply(
        service.with_db([&](Store& store) { return store.set_profile_enabled(profile_id, enabled); }));
}

CallResult clone_profile_method(DaemonService& service, int64_t profile_id, std::string_view name) {
    // A blank name leaves the choice of the copy's name to the store.
    std::optional<std::string> new_name;
    // "  Office " is handed on as "Office"; a name of three blanks leaves new_name empty.
    if (std::string_view trimmed = trim(name); !trimmed.empty()) new_name = std::string(trimmed);
    return profile_reply(copy_profile(service.db_access(), profile_id, new_name));
}

CallResult delete_profile_method(DaemonService& service, int64_t profile_id) {
    // The profile's mounts go first, whatever their outcome; the table is not held meanwhile.
    const std::vector<std::string> mount_ids = service.mounts->with(
        [&](const MountProcessTable::Entries& entries) { return mount_ids_of_profile(entries, profile_id); });
    // The ids were copied out of the table, so this loop does not walk entries that unmounting may
    // remove.
    for (const std::string& id : mount_ids) (void)unmount_session(*service.mounts, id);
    // Removing the timers needs the whole record, so it is read while it still exists. An unknown
    // id ends the call here, after the unmounting above.
    auto profile = get_profile_locked(service, profile_id);
    if (!profile) return to_fdo_error(profile.error());
    remove_deleted_profile_timers(service.db_access(), *profile);
    auto deleted = remove_profile(service.db_access(), profile_id);
    if (!deleted) return to_fdo_error(deleted.error());
    return Reply{};
}

CallResult apply_global_defaults_method(DaemonService& service) {
    // Loaded before the store is taken, so the lock covers the update alone.
    const AppSettings settings = load_app_settings();
    auto changed = service.with_db([&](Store& store) {
        return store.apply_defaults_to_all_profiles(settings.conditions, settings.health_check);
    });
    if (!changed) return to_fdo_error(changed.error());
    // The store's value is the reply as it stands, not a JSON text like the profile replies.
    return *changed;
}

}  // namespace korvane::daemon
