// Real FUSE mounts for the tests of the mount code: a read-only bindfs mount served by a child
// of the test, a sweeper that leaves nothing mounted or running under a directory when it
// goes (also when the test fails), and a directory of tiny recording tools that stand in
// front of the real unmount tools on PATH.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/support/process.h"

namespace korvane::testing {

// bindfs -f -o ro <source> <mount point>, waited for until it is mounted.
class BindMount {
public:
    BindMount(const std::filesystem::path& source, const std::filesystem::path& mount_point);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool started() const { return started_; }
    pid_t server_pid() const;
    // SIGKILL to the server: the mount point stays behind, dead.
    void kill_server();

private:
    std::filesystem::path mount_point_;
    std::unique_ptr<Child> server_;
    bool started_ = false;
};

// The mount points listed in /proc/self/mountinfo at or below `root`.
std::vector<std::filesystem::path> mounts_below(const std::filesystem::path& root);
// Processes whose command line names a path below `root` (the clients of its mounts).
std::vector<pid_t> processes_naming(const std::filesystem::path& root);

// When it goes: every mount below `root` lazily unmounted, every process naming `root` killed.
class MountSweeper {
public:
    explicit MountSweeper(std::filesystem::path root) : root_(std::move(root)) {}
    ~MountSweeper();
    MountSweeper(const MountSweeper&) = delete;
    MountSweeper& operator=(const MountSweeper&) = delete;

private:
    std::filesystem::path root_;
};

// A directory of shell tools that append "<name> <args>" to <dir>/calls and exit with the
// given status after printing `output` on the given stream.
class RecordingTools {
public:
    explicit RecordingTools(std::filesystem::path dir);
    // `stream` is 1 or 2.
    void add(const std::string& name, int status, const std::string& output = {}, int stream = 1);
    // The tool runs the real program after recording.
    void add_passthrough(const std::string& name);
    std::vector<std::string> calls() const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// A finished plain snapshot in the client stand-in's datastore: "host/<backup id>/<time>" with
// one archive holding the files (relative path, content). Returns the snapshot's path.
std::string write_snapshot(const std::filesystem::path& datastore, const std::string& backup_id,
                           const std::string& time, const std::string& archive,
                           const std::vector<std::pair<std::string, std::string>>& files);

// Call in a child process only: a sandbox home under `root` with the client stand-in, whose
// datastore (root/datastore) holds a snapshot "host/pc/<time>" of "data.pxar" (a.txt: "alpha")
// for each time, and the profile "Docs" (backup id "pc") stored. Returns that profile with its
// API token, ready for client calls.
Profile enter_mount_home(const std::filesystem::path& root, const std::vector<std::string>& snapshot_times);

}  // namespace korvane::testing
