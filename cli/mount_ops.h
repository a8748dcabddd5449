// Mount commands: `mounts` lists the active snapshot mounts (this invocation's and those of
// earlier ones and of the daemon, through the registry), `mount-run` mounts one archive of a
// snapshot read-only and `unmount-run` disconnects one mount or all of them. The mounts
// themselves are the library's (core/mount_manager); a mount outlives the command that made
// it. mount_table_handle is the process's one table of the mount clients it started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cli/grammar.h"
#include "core/mount_manager.h"
#include "core/profile.h"

namespace korvane::cli {

// The process-wide table, made (and the registry reconciled) on first use.
std::shared_ptr<MountProcessTable> mount_table_handle();

struct MountRunRequest {
    std::string snapshot;
    std::string archive;
    std::string label;                   // the archive name when the caller has none
    std::optional<int64_t> key_override;  // in place of the profile's key
    bool detach_from_terminal = false;    // the client outlives our terminal
};

int run_mounts(const Cli& cli);
// mount-run: the store, the profile and the snapshot's key, then mount_run.
int run_mount_run_command(const Cli& cli, const commands::MountRun& command);
int mount_run(const Cli& cli, const Profile& profile, const MountRunRequest& request);
int unmount_run(const Cli& cli, const std::optional<std::string>& mount_id, bool all);

}  // namespace korvane::cli
