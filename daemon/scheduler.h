// Scheduler: the daemon's task that starts backups by itself. About 15 s after it starts it backs
// up every enabled desktop profile scheduled "at login" (each daemon start counts as a login);
// then it ticks once a minute, on the first full local minute, and at each tick hands the due
// pending retries and the profiles whose daily, hourly, weekly or cron occurrence falls into this
// local minute to the start path. Each occurrence has a slot key; a recorded slot never starts a
// second backup, also across restarts. Only the present minute is looked at: minutes the daemon
// missed, or that passed during a slow tick, are never caught up. Ticks read the profile rows
// only, never a secret, so a tick with nothing due runs no program.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/profile.h"
#include "daemon/interval.h"
#include "daemon/state.h"

namespace korvane::daemon {

inline constexpr std::chrono::seconds kOnLoginDelay{15};
inline constexpr std::chrono::seconds kSchedulerPeriod{60};

// The task body: the on-login pass, then a tick a minute. Returns only when `clock` closes.
void scheduler_loop(std::shared_ptr<DaemonService> service, TaskClock& clock);

// The on-login pass and one tick, each run to its end.
void run_on_login_pass(const std::shared_ptr<DaemonService>& service);
void run_scheduler_tick(const std::shared_ptr<DaemonService>& service);

// The key of the profile's occurrence that falls into the local minute of `local`, or none.
// On-login schedules have none here; their key is on_login_slot_key.
std::optional<std::string> schedule_slot_key(const Profile& profile, const std::tm& local);
std::string on_login_slot_key(int64_t profile_id);

// Starts one backup for the occurrence `slot` and records the slot unless the profile was busy.
// Never fails; outcomes are logged.
void trigger_scheduled_backup(const std::shared_ptr<DaemonService>& service, int64_t profile_id,
                              const std::string& slot, ScheduleType type);
Result<void> record_fired_slot(DaemonService& service, int64_t profile_id, const std::string& slot);

}  // namespace korvane::daemon
