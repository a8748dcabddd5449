// MountManager: snapshot archives mounted read-only through FUSE. A mount is a running
// `proxmox-backup-client mount` child that serves the mount point; the table of the clients
// this process started lives as long as the process, the mount registry (core/mount_registry)
// tells every process about every mount. Both programs drive mounts through these operations:
// the command line with one table per invocation, the daemon with the one in its service state.
//
// A client outlives its table entry: dropping the entry, emptying the table or ending the
// program lets it run on (a background thread reaps it when it ends). Only unmount_session
// and the clean-up of a mount that never became ready stop a client. While a mount of an id
// is under way its id is reserved in the table, so that a second mount of it fails at once
// and mounts never stack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mount_registry.h"
#include "core/profile.h"
#include "core/support/json.h"
#include "core/support/guarded.h"
#include "core/support/process.h"

namespace korvane {

inline constexpr int kMountReadyPolls = 50;
inline constexpr std::string_view kFuseMissingMessage =
    "FUSE is not available (install fuse3, user must be allowed to use FUSE).";
inline constexpr std::string_view kMountNotReadyMessage =
    "Mount did not become ready in time. Check PBS reachability and encryption key.";

// What to mount.
struct MountSnapshotRequest {
    int64_t profile_id = 0;
    std::string snapshot;
    std::string archive_name;
    std::string source_label;                  // empty: the archive name
    std::optional<int64_t> encryption_key_id;  // in place of the profile's key
    // The client leaves our terminal's session, so that the terminal's end does not hang up a
    // mount meant to stay; a Ctrl-C during the readiness wait then no longer reaches it.
    bool detach_from_terminal = false;

    bool operator==(const MountSnapshotRequest&) const = default;
};

struct MountResult {
    bool ok = false;
    std::optional<std::string> message;
    std::optional<ActiveMount> mount;

    bool operator==(const MountResult&) const = default;
};

// The outcome of an unmount (and of other checks that pass or fail with a reason).
struct OkResult {
    bool ok = false;
    std::optional<std::string> message;

    bool operator==(const OkResult&) const = default;
};

// Deleting the handle lets a running client go instead of killing it.
struct ReleaseClient {
    void operator()(Child* child) const;
};
using MountClient = std::unique_ptr<Child, ReleaseClient>;

// One mount of this process. Without a client it is a reservation: a mount of that id is
// under way, and `mount` holds only its id and profile id.
struct MountProcess {
    MountClient client;
    ActiveMount mount;

    bool ready() const { return client != nullptr; }
};

// The mounts of this process by id; `with` runs a body on the entries with the table's lock held.
class MountProcessTable : public Guarded<std::map<std::string, MountProcess>> {
public:
    using Entries = std::map<std::string, MountProcess>;
};

// Reconciles the registry, then gives an empty table.
std::shared_ptr<MountProcessTable> init_mount_process_table();

// "<profile id>|<snapshot>|<archive>"
std::string format_mount_id(int64_t profile_id, std::string_view snapshot, std::string_view archive_name);
// <data dir>/mounts/<profile id>/<snapshot, "/" as "_">/<archive without ".pxar", "/" as "_">
std::filesystem::path mount_point_path(int64_t profile_id, std::string_view snapshot, std::string_view archive_name);
// The mount point of an id of the first form; none for any other id.
std::optional<std::filesystem::path> mount_point_from_id(std::string_view mount_id);

// Polls is_mountpoint, 200 ms apart, up to `polls` times.
bool wait_for_mount(const std::filesystem::path& path, int polls);

// Mounts the request's archive for the profile (whose repository carries its API token). An
// id this table holds ready answers its mount; no FUSE, or a client whose mount did not appear
// in time, answer ok false; failures before the client runs are errors.
Result<MountResult> mount_archive(MountProcessTable& table, const Profile& profile,
                                  const MountSnapshotRequest& request);
// The table's live mounts and the registry's, after dropping stale entries.
std::vector<ActiveMount> list_mount_sessions(MountProcessTable& table);
// Disconnects one mount, of this process or another; never fails.
OkResult unmount_session(MountProcessTable& table, std::string_view mount_id);
// Disconnects every listed mount and empties the table; PbsCommand naming those that stayed.
Result<void> unmount_all_sessions(MountProcessTable& table);
OkResult log_unmount_outcome(std::string_view mount_id, const std::filesystem::path& mount_point,
                             const Result<void>& released);

}  // namespace korvane

namespace korvane::json {

template <>
struct Record<MountResult> {
    static const Fields<MountResult>& fields();
};
template <>
struct Record<OkResult> {
    static const Fields<OkResult>& fields();
};

}  // namespace korvane::json
