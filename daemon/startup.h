// Start-up of korvane-daemon, run once per process: translations and language, logging, the
// store, the shared state, the closing of runs that an earlier process left unfinished, then
// the interface on the session bus. After that the process only serves; it has no shutdown
// path of its own and ends when it is terminated.
#pragma once

#include "daemon/state.h"

namespace korvane::daemon {

// The process entry: runs the start-up and serves for ever; on a failed start-up prints the
// error on standard error and answers the exit status 1.
int daemon_process_main();

// Closes each profile's latest run when it is still pending or running and nobody works on it
// any more: no backup of this daemon, and a backup lock that nobody else holds. Never fails;
// problems are logged.
void reconcile_interrupted_runs(DaemonService& service);

}  // namespace korvane::daemon
