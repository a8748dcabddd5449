#include "daemon/status_methods.h"

#include <vector>

#include "core/backup_job.h"

namespace korvane::daemon {

CallResult list_statuses_method(DaemonService& service) {
    auto profiles = service.with_db([](Store& store) { return store.list_profiles(); });
    if (!profiles) return to_fdo_error(profiles.error());

    std::vector<ProfileStatus> statuses;
    statuses.reserve(profiles->size());
    for (const Profile& profile : *profiles) {
        // The busy set comes before the store in the lock order, so it is asked first.
        const bool busy = service.is_busy(profile.id);
        auto status = service.with_db([&](Store& store) -> Result<ProfileStatus> {
            // A backup that another process runs holds the profile's backup lock; one whose
            // lock cannot be tested counts as not running.
            const bool in_progress = busy || is_backup_in_progress(store, profile.id).value_or(false);
            return store.read_profile_status(profile, in_progress);
        });
        if (!status) return to_fdo_error(status.error());
        // Shown whenever the daemon holds one, in progress or not.
        status->progress_message = service.progress_of(profile.id);
        statuses.push_back(std::move(*status));
    }
    return json_reply(statuses);
}

CallResult list_recent_activity_method(DaemonService& service, uint32_t limit) {
    auto entries = service.with_db([&](Store& store) { return store.recent_activity(limit); });
    if (!entries) return to_fdo_error(entries.error());
    return json_reply(*entries);
}

CallResult list_runs_for_profile_method(DaemonService& service, int64_t profile_id, uint32_t limit) {
    auto runs = service.with_db([&](Store& store) { return store.list_runs(profile_id, limit); });
    if (!runs) return to_fdo_error(runs.error());
    return json_reply(*runs);
}

}  // namespace korvane::daemon
