// The log-retention monitor: a task of the daemon that keeps the activity log short. Once at
// start and then daily it deletes the run records and system events older than the number of
// days the settings keep (0 keeps everything). The settings are read at every prune, so a
// change counts from the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/app_settings.h"
#include "core/db.h"
#include "core/error.h"
#include "core/support/time.h"
#include "daemon/interval.h"
#include "daemon/state.h"

namespace korvane::daemon {

inline constexpr std::chrono::seconds kLogRetentionPeriod{86400};
inline constexpr uint32_t kMinLogRetentionDays = 7;
inline constexpr uint32_t kMaxLogRetentionDays = 3650;

// Nothing for 0 and for kMinLogRetentionDays to kMaxLogRetentionDays; else why the value is
// refused.
std::optional<std::string> validate_log_retention_days(const LogRetentionSettings& settings);
// Now minus that many days of 86400 seconds; nothing for 0. Only for a validated value.
std::optional<Timestamp> log_retention_cutoff(const LogRetentionSettings& settings);

// One prune with the settings on disk. An invalid setting is logged and prunes nothing; only
// a store failure is an error.
Result<HistoryDeleted> prune_activity_log(DaemonService& service);

// A prune, then one every kLogRetentionPeriod with the first at once; failures are logged.
// Returns only when the clock closes.
void log_retention_loop(std::shared_ptr<DaemonService> service, TaskClock& clock);

}  // namespace korvane::daemon
