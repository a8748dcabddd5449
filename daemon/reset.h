// Reset: ResetAllData returns the installation to its first-run state while the daemon keeps
// running. It stops the daemon's backups and mounts, puts an empty store in memory in place of
// korvane.db, removes the data and configuration directories and the desktop integration
// files (reset_local_state), and opens a new korvane.db. Every store that takes another's
// place takes over its id counters, so no profile, run or key id is ever handed out twice:
// the secret service keeps the old profiles' tokens and keys' passwords under their ids, and
// backups the reset overtook still finish under theirs.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "daemon/call.h"
#include "daemon/state.h"

namespace korvane::daemon {

// The daemon's user unit and autostart entry under the program's own configuration
// directory (not the XDG configuration home itself).
std::filesystem::path daemon_unit_file_path();
std::filesystem::path autostart_entry_path();

// Disables the user units of the daemon and of the desktop application (systemctl found
// through PATH; its outcome ignored) and deletes the unit files, the autostart entries and
// the bus activation file that exist as regular files. Never fails.
void remove_desktop_integration();

// Empties the catalog cache, removes the desktop integration, deletes the data directory and
// then the configuration directory with everything in them, and creates both again. The first
// file-system error ends it; what was removed by then stays removed.
Result<void> reset_local_state();

CallResult reset_all_data_method(DaemonService& service);

}  // namespace korvane::daemon
