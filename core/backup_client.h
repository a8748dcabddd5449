// BackupClient: the client phase of one backup run. run_backup_client starts
// `proxmox-backup-client backup` for a profile in a process group of its own, registers it in
// RunningBackups, reads both of its streams to their end (standard error once, line by line,
// into a ClientOutput, handing each progress text to the caller as it comes), waits for it,
// takes its entry back and tells whether a cancel ended it. The command line's backup run
// (backup_job) calls it, and so will the daemon's backup task from a thread of its own: the
// function keeps no state outside the registry.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/pbs_output.h"
#include "core/profile.h"
#include "core/running_backups.h"

namespace korvane {

inline constexpr std::chrono::hours kBackupClientTimeout{24};

struct BackupClientOptions {
    // Called on the calling thread with each progress text of the client's output, as its
    // line arrives; the view lives for the call.
    std::function<void(std::string_view)> on_progress;
    // A stop request cancels the client as cancel_running_backup does; requested before the
    // start, no client is started.
    std::stop_token stop;
    // The process's registry (running_backups()) when none is given.
    RunningBackups* registry = nullptr;
};

// How the client phase ended: with an error before or around the client, or with the client's
// exit status and what its standard error said (secrets replaced by "***").
struct BackupClientRun {
    std::optional<CoreError> error;
    ClientOutput output;
    int exit_code = 0;        // -1 when a signal ended the client; 130 after a cancel
    bool cancelled = false;   // a cancel request of this process stopped the client
};

// The profile's repository carries its API token; `paths` are the paths to back up, in order.
BackupClientRun run_backup_client(const Profile& profile, const std::vector<std::string>& paths,
                                  const BackupClientOptions& options = {});

namespace detail {
// Test seam: the bound of one client run (kBackupClientTimeout by default).
void set_backup_client_timeout(std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace korvane
