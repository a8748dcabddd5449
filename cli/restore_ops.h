// RestoreOps: `restore-run`, the restore of one archive (or a selection of it) into a folder,
// with every choice on the command line. The snapshot is checked against the server's listing
// first; the restore itself is the library's whole sequence (the guard against overwriting, the
// include patterns, the attempt ladder). restore_run prints the result and is also the last
// step of the guided restore.
#pragma once

#include "cli/grammar.h"
#include "core/profile.h"
#include "core/restore/restore.h"

namespace korvane::cli {

int run_restore_run_command(const Cli& cli, const commands::RestoreRun& command);

// 0 restored, 1 refused or failed (the message and the conflicts on standard error, or the
// result as JSON), 2 a library error.
int restore_run(const Cli& cli, const Profile& profile, const RestoreArchiveRequest& request);

}  // namespace korvane::cli
