// RunningBackups: the per-process registry of backup clients that a cancel request can stop.
// The run spawns the client in a process group of its own, registers it, reads its output,
// then takes the entry and learns whether a cancel ended it; a cancel request from any other
// thread signals the client's group through the registry. Registries of different processes
// are unrelated: each program sees only the backups it runs itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/support/process.h"

namespace korvane {

// A registered client, as its run takes it back. `cancelled` is set when a cancel request
// reached the client with a signal: the run records such an end as cancelled, unless the
// client still exited with status 0 (it had finished before the signal arrived).
struct TakenBackup {
    std::shared_ptr<Child> child;
    bool cancelled = false;
};

// One entry per profile. The lock is held for the map operation and the signals only; nobody
// waits for a process under it. The registry shares the Child with the run that waits for it.
class RunningBackups {
public:
    // Replaces an earlier entry of the profile without signalling it.
    void register_backup(int64_t profile_id, std::shared_ptr<Child> child);
    std::optional<TakenBackup> take(int64_t profile_id);
    bool is_running(int64_t profile_id) const;
    // SIGTERM, then SIGKILL, to the client's process group. The entry stays until taken.
    // True when the entry was found and the kill was delivered.
    bool cancel(int64_t profile_id);
    // Cancels each registered profile with the lock released in between; the number of
    // cancels that returned true.
    uint32_t cancel_all();

private:
    struct Entry {
        std::shared_ptr<Child> child;
        bool cancelled = false;
    };
    mutable std::mutex lock_;
    std::map<int64_t, Entry> entries_;
};

// The registry of this process, created on first use.
RunningBackups& running_backups();

void register_running_backup(int64_t profile_id, std::shared_ptr<Child> child);
std::optional<TakenBackup> take_running_backup(int64_t profile_id);
bool is_backup_running(int64_t profile_id);
bool cancel_running_backup(int64_t profile_id);
uint32_t cancel_all_backups();

}  // namespace korvane
