// Backup methods: starting a backup, stopping one or all, and trying a profile's credentials,
// preflight checks and hook steps on their own. The tries set no busy mark and write no run
// row, so they may run beside a backup of the same profile.
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/call.h"
#include "daemon/state.h"

namespace korvane::daemon {

CallResult run_backup_method(DaemonService& service, int64_t profile_id);
CallResult cancel_backup_method(DaemonService& service, int64_t profile_id);
CallResult cancel_all_running_backups_method(DaemonService& service);
CallResult verify_profile_credentials_method(std::string_view input_json);
CallResult run_preflight_method(DaemonService& service, int64_t profile_id);
CallResult run_pre_backup_method(DaemonService& service, int64_t profile_id);
CallResult run_post_backup_method(DaemonService& service, int64_t profile_id);

}  // namespace korvane::daemon
