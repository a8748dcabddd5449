/*
 * Tracks running client processes in a mutex-guarded map keyed by profile id, so one thread can
 * wait for a client while another signals it. A run registers its child and later takes the entry
 * back; a cancel in between marks the entry, and take hands that mark to the run. The free
 * functions at the end forward to one process-wide registry.
 */
#include "core/running_backups.h"

#include <csignal>
#include <utility>
#include <vector>

namespace korvane {

void RunningBackups::register_backup(int64_t profile_id, std::shared_ptr<Child> child) {
    std::shared_ptr<Child> replaced;  // released after the lock: a last owner's release reaps
    {
        std::lock_guard guard(lock_);
        // For a new id this inserts an empty entry, so replaced stays null. The fresh false flag
        // keeps an earlier cancel from marking the new run.
        Entry& entry = entries_[profile_id];
        replaced = std::move(entry.child);
        entry = Entry{std::move(child), false};
    }
}

std::optional<TakenBackup> RunningBackups::take(int64_t profile_id) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(profile_id);
    if (found == entries_.end()) return std::nullopt;
    TakenBackup taken{std::move(found->second.child), found->second.cancelled};
    entries_.erase(found);
    return taken;
}

bool RunningBackups::is_running(int64_t profile_id) const {
    std::lock_guard guard(lock_);
    return entries_.count(profile_id) != 0;
}

bool RunningBackups::cancel(int64_t profile_id) {
    // Signalling never waits, so it may happen under the lock; the flag and the signals are
    // then one step for a run that takes its entry at the same time.
    std::lock_guard guard(lock_);
    auto found = entries_.find(profile_id);
    if (found == entries_.end() || !found->second.child) return false;
    Entry& entry = found->second;
    const bool terminated = entry.child->signal(SIGTERM);
    const bool killed = entry.child->signal(SIGKILL);
    // If SIGTERM gets through but SIGKILL does not, the run still sees cancelled, yet the caller
    // gets false.
    if (terminated || killed) entry.cancelled = true;
    return killed;
}

uint32_t RunningBackups::cancel_all() {
    std::vector<int64_t> ids;
    {
        // cancel locks the same non-recursive mutex, so the ids are copied first. A run that ends
        // meanwhile counts as 0.
        std::lock_guard guard(lock_);
        for (const auto& [id, entry] : entries_) ids.push_back(id);
    }
    uint32_t cancelled = 0;
    for (int64_t id : ids) cancelled += cancel(id) ? 1 : 0;
    return cancelled;
}

RunningBackups& running_backups() {
    static RunningBackups registry;
    return registry;
}

void register_running_backup(int64_t profile_id, std::shared_ptr<Child> child) {
    running_backups().register_backup(profile_id, std::move(child));
}
std::optional<TakenBackup> take_running_backup(int64_t profile_id) { return running_backups().take(profile_id); }
bool is_backup_running(int64_t profile_id) { return running_backups().is_running(profile_id); }
bool cancel_running_backup(int64_t profile_id) { return running_backups().cancel(profile_id); }
uint32_t cancel_all_backups() { return running_backups().cancel_all(); }

}  // namespace korvane
