// The update monitor: a task of the daemon that runs the release check about once a day, when
// the settings allow automatic checks and the last recorded check (whoever ran it) is a day
// old, logs the outcome and, when a newer release that the user has not dismissed is found and
// the settings ask for it, shows a desktop notification. It shares no state with the rest of
// the daemon: only the settings file and update-state.json, which the check itself rewrites.
#pragma once

#include <chrono>

#include "core/updates/release_check.h"
#include "daemon/interval.h"

namespace korvane::daemon {

inline constexpr std::chrono::seconds kUpdateMonitorStartDelay{120};
inline constexpr std::chrono::seconds kUpdateMonitorPeriod{86400};

// Logs the outcome; notifies of an available release when `notify_when_available` holds and
// update_should_notify agrees with the state on disk.
void handle_update_check_result(const UpdateCheckOutcome& outcome, bool notify_when_available);

// One tick: a release check of the configured channel when automatic checks are on and one is
// due, then its outcome handled. Nothing happens, and nothing is logged, otherwise.
void update_monitor_tick();

// Waits kUpdateMonitorStartDelay, runs a tick, then one at each tick of a daily interval whose
// first tick is at once. Returns only when the clock closes.
void update_monitor_loop(TaskClock& clock);

}  // namespace korvane::daemon
