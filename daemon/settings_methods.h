// Settings methods: the pause switch and the first-run flag that the desktop sets through the
// daemon, over the settings file. Every operation loads the file afresh and a change saves the
// whole file; the daemon keeps no copy and takes no lock of its own.
#pragma once

#include "core/error.h"
#include "daemon/call.h"

namespace korvane::daemon {

// Whether the settings pause all backups; false when the file is missing or unreadable.
bool backups_paused();
// Inverts the pause switch; the new value. A failed save leaves the file as it was.
Result<bool> toggle_backups_paused();
Result<void> mark_onboarding_completed();

CallResult toggle_pause_all_backups_method();
CallResult pause_all_backups_method();
CallResult complete_onboarding_method();
CallResult is_onboarding_completed_method();

}  // namespace korvane::daemon
