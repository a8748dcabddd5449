// MonitorOps: the read-only listings of korvane-cli. `list` (profiles), `status` (health and last
// run of each profile), `history` (one profile's runs), `log` (the activity log) and `running`
// (unfinished runs) read the shared store, so they show the daemon's work too, and print a text
// table or one JSON array. Each handler returns the exit status: 0 for any listing, empty ones
// included; 2 when the store, the profile argument or a read fails (printed once by print_error).
#pragma once

#include <cstdint>

#include "cli/grammar.h"
#include "core/db.h"
#include "core/error.h"
#include "core/profile.h"
#include "core/runs.h"

namespace korvane::cli {

int run_list(const Cli& cli);
int run_status(const Cli& cli);
int run_history(const Cli& cli, const HistoryArgs& args);
int run_log(const Cli& cli, const LogArgs& args);
int run_running(const Cli& cli);

// One row of `status`: the latest and the last successful run, and whether a backup of the
// profile is in progress in any process.
Result<ProfileStatus> profile_status_row(Store& store, const Profile& profile);

}  // namespace korvane::cli
