// DaemonService: the one shared state of a running daemon. Start-up creates it; every method
// call, and later the scheduler, the monitors and each backup and restore task, works on the
// same instance. It holds the store, the daemon's bookkeeping of the backups it starts (the
// busy profiles, the busy backup groups and each profile's progress text) and the table of
// the snapshot mounts it started. Each member has
// its own lock, held for one operation (the store for one store operation or a short
// read-and-update pair), never across a child process or a wait. Where two are needed they
// are taken in the order busy_groups, busy_profiles, db; the operations here take one at a
// time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/error.h"
#include "core/mount_manager.h"
#include "core/profile.h"
#include "core/runs.h"
#include "core/support/guarded.h"
#include "core/support/time.h"
#include "daemon/replies.h"

namespace korvane::daemon {

// Always owned by a shared_ptr: a backup's thread keeps the state it works on alive.
class DaemonService : public std::enable_shared_from_this<DaemonService> {
public:
    // Creating the mount table first reconciles the mount registry.
    explicit DaemonService(Store store)
        : mounts(init_mount_process_table()), db_(std::make_unique<Store>(std::move(store))) {}
    DaemonService(const DaemonService&) = delete;
    DaemonService& operator=(const DaemonService&) = delete;

    // Runs `body` on the store with the db lock held.
    template <typename F>
    auto with_db(F&& body) {
        return db_.with([&](std::unique_ptr<Store>& store) { return body(*store); });
    }
    // Runs `body` on the store's slot with the db lock held: the reset puts another store there.
    template <typename F>
    auto with_db_slot(F&& body) {
        return db_.with([&](std::unique_ptr<Store>& store) { return body(store); });
    }
    // The store as the library's profile writes reach it: each step under the db lock, their
    // secret-store steps between the steps.
    StoreAccess db_access() {
        return [this](const std::function<void(Store&)>& body) { with_db([&](Store& store) { body(store); }); };
    }

    // Profiles whose backup this daemon is starting or running.
    Guarded<std::set<int64_t>> busy_profiles;
    // Backup-group key to the profile whose backup holds the group.
    Guarded<std::map<std::string, int64_t>> busy_groups;
    // Each profile's current progress text.
    Guarded<std::map<int64_t, std::string>> progress_messages;
    // The snapshot mounts this daemon started.
    const std::shared_ptr<MountProcessTable> mounts;

    // Stopped once a reset has let go of the store the backup started on, and again when the
    // reset ends: a backup holding this token from its start on starts no client after that
    // and leaves the directories the reset made alone.
    std::stop_token reset_stop_token();
    // Stops the current token and hands out a fresh one from now on.
    void overtake_backups();

    bool is_busy(int64_t profile_id);
    void clear_progress(int64_t profile_id);
    void set_progress(int64_t profile_id, std::string text);
    std::optional<std::string> progress_of(int64_t profile_id);

private:
    // A unique_ptr, so that a reset can swap the store while the lock is held.
    Guarded<std::unique_ptr<Store>> db_;
    Guarded<std::stop_source> reset_stop_;
};

// One store read under the lock, the row as stored (no API token); ProfileNotFound for an
// unknown id.
Result<Profile> get_profile_locked(DaemonService& service, int64_t profile_id);
// The profile as callers may see it; the secret store is asked after the lock is released.
Result<Profile> load_profile_normalized(DaemonService& service, int64_t profile_id);
// All profiles by name, as callers may see them.
Result<std::vector<Profile>> list_profiles_locked(DaemonService& service);

// One line of the activity log, written now. A failure is logged and goes no further.
void record_system_event(DaemonService& service, std::string_view kind, std::string_view display_name,
                         RunStatus status, const std::optional<std::string>& message);

// Nothing when no backup of the profile runs anywhere (this daemon's busy set, its registry of
// clients, another process's backup lock); else the refusal a start request answers.
std::optional<StartBackupResult> ensure_not_running(DaemonService& service, int64_t profile_id);

// Shows "Cancelling backup…" for a profile whose backup this daemon runs, and stops its client
// when one is registered; true only then. Never fails.
bool cancel_profile_backup(DaemonService& service, int64_t profile_id);

// The ids of the ready mounts of the profile, in the table's order; called with the table locked.
std::vector<std::string> mount_ids_of_profile(const MountProcessTable::Entries& entries, int64_t profile_id);

// When a pending retry set at `from` becomes due.
Timestamp retry_deadline(Timestamp from);

}  // namespace korvane::daemon
