// Mount methods: the desktop application mounts one archive of a snapshot read-only, lists
// the active mounts (its own and those of the command line) and disconnects one. The work is
// the library's mount sessions on the daemon's mount table; the methods add the activity-log
// events "snapshot_mount" and "snapshot_unmount".
#pragma once

#include <string_view>

#include "daemon/call.h"
#include "daemon/state.h"

namespace korvane::daemon {

CallResult list_active_mounts_method(DaemonService& service);
CallResult mount_snapshot_method(DaemonService& service, std::string_view request_json);
CallResult unmount_snapshot_method(DaemonService& service, std::string_view mount_id);

}  // namespace korvane::daemon
