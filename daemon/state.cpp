/*
 * Implements the daemon's shared bookkeeping and the helpers that combine it with the store. The
 * accessors take one member's lock for one lookup or change and hand out values, so no reference
 * into a guarded container escapes. The free functions build on them: profile reads add the token
 * status after the db lock is released, ensure_not_running weighs the busy set, the locks and the
 * latest run, and cancel_profile_backup changes the progress text before it stops the client.
 */
#include "daemon/state.h"

#include <chrono>

#include "core/backup_job.h"
#include "core/running_backups.h"
#include "core/support/log.h"
#include "translations/translations.h"

namespace korvane::daemon {

namespace {
constexpr std::string_view kTarget = "korvane_daemon::service";
constexpr std::chrono::seconds kRetryDelay{1800};
}  // namespace

// A token stays tied to the source it came from: one taken before overtake_backups reports the
// stop, one taken after it does not until the next call.
std::stop_token DaemonService::reset_stop_token() {
    return reset_stop_.with([](const std::stop_source& source) { return source.get_token(); });
}

void DaemonService::overtake_backups() {
    reset_stop_.with([](std::stop_source& source) {
        // The old source is stopped before it is replaced, because assigning a new one would not
        // stop it and tokens already handed out would miss the request. One lock covers both
        // steps, so no caller gets a token between them.
        source.request_stop();
        source = std::stop_source();
    });
}

bool DaemonService::is_busy(int64_t profile_id) {
    return busy_profiles.with([&](const std::set<int64_t>& busy) { return busy.contains(profile_id); });
}

void DaemonService::set_progress(int64_t profile_id, std::string text) {
    progress_messages.with([&](std::map<int64_t, std::string>& texts) { texts[profile_id] = std::move(text); });
}

void DaemonService::clear_progress(int64_t profile_id) {
    progress_messages.with([&](std::map<int64_t, std::string>& texts) { texts.erase(profile_id); });
}

std::optional<std::string> DaemonService::progress_of(int64_t profile_id) {
    return progress_messages.with([&](const std::map<int64_t, std::string>& texts) -> std::optional<std::string> {
        auto found = texts.find(profile_id);
        if (found == texts.end()) return std::nullopt;
        // Copied while the lock is held, since another thread may overwrite or erase the entry
        // right after.
        return found->second;
    });
}

std::vector<std::string> mount_ids_of_profile(const MountProcessTable::Entries& entries, int64_t profile_id) {
    std::vector<std::string> ids;
    for (const auto& [id, process] : entries) {
        if (process.ready() && process.mount.profile_id == profile_id) ids.push_back(id);
    }
    return ids;
}

Result<Profile> get_profile_locked(DaemonService& service, int64_t profile_id) {
    return service.with_db([&](Store& store) { return store.get_profile(profile_id); });
}

Result<Profile> load_profile_normalized(DaemonService& service, int64_t profile_id) {
    auto profile = get_profile_locked(service, profile_id);
    if (!profile) return profile;
    return attach_token_status(std::move(*profile));
}

Result<std::vector<Profile>> list_profiles_locked(DaemonService& service) {
    auto profiles = service.with_db([](Store& store) { return store.list_profiles(); });
    if (!profiles) return profiles;
    return attach_token_statuses(std::move(*profiles));
}

void record_system_event(DaemonService& service, std::string_view kind, std::string_view display_name,
                         RunStatus status, const std::optional<std::string>& message) {
    auto recorded = service.with_db(
        [&](Store& store) { return store.insert_system_event(kind, display_name, status, message); });
    if (!recorded) {
        log::error(kTarget, "failed to record activity log system event",
                   {{"err", recorded.error().display()},
                    {"kind", std::string(kind)},
                    {"display_name", std::string(display_name)}});
    }
}

std::optional<StartBackupResult> ensure_not_running(DaemonService& service, int64_t profile_id) {
    const bool busy = service.is_busy(profile_id);
    // This process's registry of clients, or a backup lock held anywhere. A lock that cannot
    // be tested counts as no backup: the start goes on and meets the lock again.
    const bool in_progress = service.with_db([&](Store& store) { return is_backup_in_progress(store, profile_id); })
                                 .value_or(false);
    if (!busy && !in_progress) return std::nullopt;

    auto latest = service.with_db([&](Store& store) { return store.latest_run(profile_id); });
    // The locks were released in between, so the backup may have finished by now or not have its
    // row yet. The start is refused all the same, with run id 0; a latest run 12 that is pending
    // or running gives 12.
    int64_t run_id = 0;
    if (latest && *latest &&
        ((*latest)->status == RunStatus::pending || (*latest)->status == RunStatus::running)) {
        run_id = (*latest)->id;
    }
    StartBackupResult refusal;
    refusal.run_id = run_id;
    refusal.skipped = true;
    refusal.already_running = true;
    refusal.message = tr("A backup for this profile is already running. Use Stop to cancel it first.");
    return refusal;
}

bool cancel_profile_backup(DaemonService& service, int64_t profile_id) {
    // A backup of another process is in neither place, so the answer is false and no progress text
    // is left behind for it.
    if (!service.is_busy(profile_id) && !is_backup_running(profile_id)) return false;
    // Also set for a profile that is busy but has no client registered yet; the call below then
    // stops nothing and the result is false.
    service.set_progress(profile_id, tr("Cancelling backup…"));
    return cancel_running_backup(profile_id);
}

// The delay is 1800 seconds, so a retry set at 10:00 is due at 10:30.
Timestamp retry_deadline(Timestamp from) { return from + kRetryDelay; }

}  // namespace korvane::daemon
