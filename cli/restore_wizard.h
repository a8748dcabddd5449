// RestoreWizard: the guided snapshot commands of korvane-cli. `unmount` lists the active FUSE
// mounts of snapshots (of this and of earlier invocations) as one choice, all of them first,
// and disconnects the chosen ones through the same handler as `unmount-run`.
#pragma once

#include "cli/grammar.h"

namespace korvane::cli {

int run_unmount_wizard(const Cli& cli);

}  // namespace korvane::cli
