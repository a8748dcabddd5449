// Restore methods: what a profile has on the server and bringing it back. ListSnapshots and
// ListCatalog browse snapshots and one folder of an archive's catalog (the process-wide catalog
// cache serves repeated listings); RestoreArchive checks the target for files it would replace,
// records "restore_started" and answers at once, while restore_job runs the restore on a thread
// of its own and reports it as the "restore_finished" event and a notification.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/profile.h"
#include "core/restore/restore.h"
#include "daemon/call.h"
#include "daemon/state.h"

namespace korvane::daemon {

CallResult list_snapshots_method(DaemonService& service, int64_t profile_id);
CallResult list_catalog_method(DaemonService& service, std::string_view request_json);
CallResult restore_archive_method(DaemonService& service, std::string_view request_json);

// The restore and its report; never fails.
void restore_job(const std::shared_ptr<DaemonService>& service, const Profile& profile,
                 const RestoreArchiveRequest& request, const std::string& profile_name, const std::string& target);
// The "restore_finished" event of an outcome, then its notification.
void report_restore(DaemonService& service, const std::string& profile_name, const std::string& target,
                    const Result<RestoreRunResult>& outcome);

}  // namespace korvane::daemon
