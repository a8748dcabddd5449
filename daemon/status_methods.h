// Status, run and activity methods: the read-only overview the desktop draws from. Statuses
// combine the store's runs with what this daemon knows of the backups it runs (its busy set and
// progress texts) and with the backup lock of a backup that another process runs; no API
// token is looked up for them.
#pragma once

#include <cstdint>

#include "daemon/call.h"
#include "daemon/state.h"

namespace korvane::daemon {

CallResult list_statuses_method(DaemonService& service);
CallResult list_recent_activity_method(DaemonService& service, uint32_t limit);
CallResult list_runs_for_profile_method(DaemonService& service, int64_t profile_id, uint32_t limit);

}  // namespace korvane::daemon
