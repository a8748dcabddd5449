// PbsMount: the host probes that snapshot mounts rely on (is FUSE usable, is a directory a
// mount point, does a program exist) and the release of a mount point: a ladder of ever
// stronger unmount tools, each tried only while the directory is still mounted, ending in a
// fixed German failure when nothing helped. The tools are run by bare name through PATH and
// waited for without a time-out, on the calling thread.
//
// The ladder ends by killing the processes on a mount point and unmounting it lazily, so it
// only ever acts on a snapshot mount point of this program: a path exactly three names below
// "<data dir>/mounts", none of them empty, "." or "..", and none of the three directories a
// symbolic link. Any other path is refused before anything runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvane {

// Whether `which` finds the program.
bool command_exists(std::string_view program);
// The FUSE device exists and either fusermount or umount is found.
bool fuse_available();
// Whether the path is a mounted directory. A FUSE mount whose server died (the path answers
// "Transport endpoint is not connected") and a path listed in /proc/self/mountinfo count as
// mounted; a path that does not exist or cannot be examined otherwise does not.
bool is_mountpoint(const std::filesystem::path& path);
// Whether the path is a FUSE mount whose server is gone.
bool is_dead_mount(const std::filesystem::path& path);
// Whether the path is a snapshot mount point of the data directory (see above).
bool is_snapshot_mount_point(const std::filesystem::path& path);
// "not a snapshot mount point: {path}", the refusal of a path outside the mounts folder.
CoreError not_a_snapshot_mount_point(const std::filesystem::path& path);

// Kills the processes that use the mount point, and the mount clients that serve it.
void force_release_mount(const std::filesystem::path& path);
// Disconnects the mount point. Success when it is not (or no longer) mounted; Io when umount
// cannot be started; PbsCommand when it is still mounted at the end, or when the path is not
// a snapshot mount point.
Result<void> release_mount_point(const std::filesystem::path& path);

// The pids of the `pgrep -af` lines that belong to the mount client of `mount_point`: lines
// that begin with a decimal pid, contain " mount " and the mount point as a whole argument.
std::vector<std::string> mount_client_pids(std::string_view pgrep_output, std::string_view mount_point);

namespace detail {
// Test seam: the FUSE device that fuse_available looks for ("/dev/fuse" by default).
void set_fuse_device(std::optional<std::filesystem::path> device);
}  // namespace detail

}  // namespace korvane
