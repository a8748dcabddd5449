/*
 * Turns each call into an operation of the daemon or the core and wraps the outcome as a reply.
 * Where checks or hooks need a profile, the id is first resolved to the stored one, and a failure
 * there becomes a D-Bus error. A refused backup, a failed check or rejected credentials is by
 * contrast an ordinary reply, whose record tells the caller what happened.
 */
#include "daemon/backup_methods.h"

#include <vector>

#include "core/backup_hooks.h"
#include "core/paths.h"
#include "core/pbs.h"
#include "core/post_backup.h"
#include "core/pre_backup.h"
#include "core/preflight.h"
#include "core/support/text.h"
#include "daemon/backup_run.h"
#include "daemon/replies.h"
#include "daemon/requests.h"

namespace korvane::daemon {

CallResult run_backup_method(DaemonService& service, int64_t profile_id) {
    // `false` means not scheduled. The shared pointer travels into the started backup and keeps
    // the service alive until its thread is done.
    auto result = start_backup(service.shared_from_this(), profile_id, false);
    if (!result) return to_fdo_error(result.error());
    return json_reply(*result);
}

CallResult cancel_backup_method(DaemonService& service, int64_t profile_id) {
    return cancel_profile_backup(service, profile_id);
}

CallResult cancel_all_running_backups_method(DaemonService& service) {
    // Copied out so that the lock is free during the cancels: a run that finishes needs it to
    // erase its own mark.
    const std::vector<int64_t> busy = service.busy_profiles.with(
        [](const std::set<int64_t>& ids) { return std::vector<int64_t>(ids.begin(), ids.end()); });
    uint32_t cancelled = 0;
    for (int64_t id : busy) {
        if (cancel_profile_backup(service, id)) ++cancelled;
    }
    return cancelled;
}

CallResult verify_profile_credentials_method(std::string_view input_json) {
    auto input = read_request<CredentialVerifyInput>(input_json);
    if (!input) return failed(input.error());
    const CredentialVerifyOutcome outcome =
        verify_pbs_credentials(input->repository, input->namespace_, input->server_fingerprint);
    return json_reply(OkResult{outcome.ok, outcome.message});
}

CallResult run_preflight_method(DaemonService& service, int64_t profile_id) {
    auto stored = get_profile_locked(service, profile_id);
    if (!stored) return to_fdo_error(stored.error());
    // The checks log in with the profile's token, looked up once the store is free again.
    auto profile = attach_api_token(std::move(*stored));
    if (!profile) return to_fdo_error(profile.error());
    return json_reply(run_preflight_checks(*profile, false));
}

CallResult run_pre_backup_method(DaemonService& service, int64_t profile_id) {
    auto profile = get_profile_locked(service, profile_id);
    if (!profile) return to_fdo_error(profile.error());
    // The directory is kept as it is: a try must not lose what a running backup staged.
    return json_reply(run_pre_backup_hooks(*profile, std::nullopt));
}

CallResult run_post_backup_method(DaemonService& service, int64_t profile_id) {
    auto profile = get_profile_locked(service, profile_id);
    if (!profile) return to_fdo_error(profile.error());
    // Without steps nothing is run, and the caller gets a skipped result in place of an error.
    if (!post_backup_has_steps(profile->post_backup)) {
        return json_reply(skipped_hook_result("post-backup hooks disabled or not configured"));
    }
    // Told the outcome of a successful run, whatever `when` says.
    const PostBackupRunInfo success{std::nullopt, std::nullopt, 0, RunStatus::success};
    return json_reply(run_post_backup_hooks(*profile, std::nullopt, success));
}

}  // namespace korvane::daemon
