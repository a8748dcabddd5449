// Update methods: the desktop's view of the release check. CheckForUpdates runs one check on
// request (the check itself records its result in update-state.json), GetUpdateState reads that
// file, DismissAvailableUpdate marks the recorded release as seen. The settings play no part.
#pragma once

#include <string>
#include <string_view>

#include "core/updates/release_check.h"
#include "daemon/call.h"

namespace korvane::daemon {

// {"kind":"up_to_date"}, {"kind":"update_available","availability":{...}} or
// {"kind":"error","message":"..."}.
std::string update_check_outcome_json(const UpdateCheckOutcome& outcome);

CallResult check_for_updates_method(std::string_view channel);
CallResult get_update_state_method();
CallResult dismiss_available_update_method();

}  // namespace korvane::daemon
