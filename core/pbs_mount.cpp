/*
 * Finds out whether a directory is mounted and takes snapshot mounts apart. release_mount_point
 * first has is_snapshot_mount_point vet the path, then tries the fusermount tools, then lets
 * force_release_mount end the processes that hold the mount, and finally runs umount. After each
 * step is_mountpoint is asked again, and no tool's exit status alone counts as success.
 * is_mountpoint itself combines stat, the mountpoint tool and the kernel's mount table. The only
 * state shared between calls is the FUSE device override, guarded by its mutex.
 */
#include "core/pbs_mount.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/support/process.h"
#include "core/support/text.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::mutex fuse_device_lock;
std::optional<fs::path> fuse_device_override;

// Returns a copy, so the caller can use the path after the lock is released.
fs::path fuse_device() {
    std::lock_guard guard(fuse_device_lock);
    return fuse_device_override.value_or("/dev/fuse");
}

// Runs a tool to its end with its streams as given; the exit status, or none when it could
// not be started.
std::optional<int> run_tool(std::vector<std::string> argv, StdinMode in = StdinMode::Null) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdin_mode = in;
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    if (!result) return std::nullopt;
    return result->exit_code;
}

// The fifth field of a mountinfo line, its octal escapes (\040 for a space) undone.
std::string mountinfo_mount_point(std::string_view line) {
    // Skips four spaces to reach the fifth field. In "36 35 98:0 / /mnt/my\040dir rw" that is
    // "/mnt/my\040dir", which comes out as "/mnt/my dir". A line with too few fields gives an
    // empty text.
    size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        start = line.find(' ', start);
        if (start == std::string_view::npos) return {};
        ++start;
    }
    std::string_view escaped = line.substr(start, line.find(' ', start) - start);
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string text;
    for (size_t i = 0; i < escaped.size(); ++i) {
        // A backslash without three octal digits behind it is copied as it stands.
        if (escaped[i] == '\\' && i + 3 < escaped.size() &&
            octal(escaped[i + 1]) && octal(escaped[i + 2]) && octal(escaped[i + 3])) {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space. The loop's own increment skips
            // the fourth character.
            text.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                             (escaped[i + 3] - '0')));
            i += 3;
        } else {
            text.push_back(escaped[i]);
        }
    }
    return text;
}

// The path as the kernel lists it: its parent resolved, its own name kept (a dead mount
// cannot be resolved itself).
std::string kernel_path(const fs::path& path) {
    // If /link points to /srv, "/link/a/m" becomes "/srv/a/m". When a step fails, the best
    // spelling reached so far is returned.
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return path.string();
    fs::path parent = fs::weakly_canonical(absolute.parent_path(), error);
    if (error) return absolute.string();
    return (parent / absolute.filename()).string();
}

// Reads the table anew on each call, as mounts change while the ladder runs. If it cannot be
// opened, the path counts as not listed.
bool listed_in_mountinfo(const fs::path& path) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    const std::string wanted = kernel_path(path);
    std::string line;
    while (std::getline(mountinfo, line)) {
        if (mountinfo_mount_point(line) == wanted) return true;
    }
    return false;
}

// Whether the path can be examined: it exists, or it is a FUSE mount whose server is gone.
enum class Examined { missing, present, dead_mount };

Examined examine(const fs::path& path) {
    struct stat info {};
    // Any failure other than ENOTCONN, such as a denied permission, counts as missing.
    if (::stat(path.c_str(), &info) == 0) return Examined::present;
    return errno == ENOTCONN ? Examined::dead_mount : Examined::missing;
}

// lstat looks at the entry itself; stat would follow the link and never report one.
bool is_link(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

namespace detail {
void set_fuse_device(std::optional<fs::path> device) {
    std::lock_guard guard(fuse_device_lock);
    fuse_device_override = std::move(device);
}
}  // namespace detail

bool command_exists(std::string_view program) {
    // An empty optional is not equal to 0, so a `which` that could not be started also means not
    // found.
    return run_tool({"which", std::string(program)}, StdinMode::Inherit) == 0;
}

bool fuse_available() {
    std::error_code error;
    if (!fs::exists(fuse_device(), error)) return false;
    return command_exists("fusermount") || command_exists("umount");
}

bool is_mountpoint(const fs::path& path) {
    switch (examine(path)) {
        case Examined::missing:
            return false;
        case Examined::dead_mount:
            return true;
        case Examined::present:
            break;
    }
    // Only a yes from the tool is final. If it says no or cannot be started, the mount table
    // decides.
    if (run_tool({"mountpoint", "-q", path.string()}, StdinMode::Inherit) == 0) return true;
    return listed_in_mountinfo(path);
}

bool is_dead_mount(const fs::path& path) { return examine(path) == Examined::dead_mount; }

bool is_snapshot_mount_point(const fs::path& path) {
    const std::string base = (data_dir() / "mounts").string();
    const std::string text = path.string();
    // The length test comes first so that text[base.size()] exists. The slash test keeps out a
    // sibling such as "<data dir>/mountsX/a/b/c".
    if (text.size() <= base.size() + 1 || text.compare(0, base.size(), base) != 0 || text[base.size()] != '/') {
        return false;
    }
    std::vector<std::string_view> names = split(std::string_view(text).substr(base.size() + 1), '/');
    // "a/b/c" below the base passes. "a/b" is too short, and a trailing slash adds a fourth, empty
    // name and is refused too.
    if (names.size() != 3) return false;
    fs::path walked = base;
    for (std::string_view name : names) {
        if (name.empty() || name == "." || name == "..") return false;
        // Checks each level from the top down. A level that does not exist is no link, so the path
        // passes before its directories are created.
        walked /= std::string(name);
        // A link would hand the ladder a path anywhere; a dead mount at the end is none.
        if (is_link(walked)) return false;
    }
    return true;
}

CoreError not_a_snapshot_mount_point(const fs::path& path) {
    return CoreError::pbs_command("not a snapshot mount point: " + path.string());
}

std::vector<std::string> mount_client_pids(std::string_view pgrep_output, std::string_view mount_point) {
    std::vector<std::string> pids;
    // An empty mount point could match between two neighbouring spaces and select unrelated
    // processes.
    if (mount_point.empty()) return pids;
    for (std::string_view line : split(pgrep_output, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find(" mount ") == std::string_view::npos) continue;
        bool whole_argument = false;
        // Looks for a hit with a space before it and a space or the line end behind it. For
        // "/m/a/b/c" an argument "/m/a/b/c2" does not count, but the search goes on, since a later
        // argument may match.
        for (size_t at = line.find(mount_point); at != std::string_view::npos; at = line.find(mount_point, at + 1)) {
            const size_t end = at + mount_point.size();
            if (at > 0 && line[at - 1] == ' ' && (end == line.size() || line[end] == ' ')) {
                whole_argument = true;
                break;
            }
        }
        if (!whole_argument) continue;
        std::string_view pid = line.substr(0, line.find(' '));
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        pids.emplace_back(pid);
    }
    return pids;
}

void force_release_mount(const fs::path& path) {
    // -M: only while the path is still a mount point; once it is not, the same call would
    // kill everything on the file system that holds the data directory.
    run_tool({"fuser", "-M", "-km", path.string()});
    // Gives the killed processes a moment to exit before the mount is checked again.
    std::this_thread::sleep_for(400ms);
    if (!is_mountpoint(path)) return;

    ProcessOptions pgrep;
    pgrep.argv = {"pgrep", "-af", "proxmox-backup-client"};
    pgrep.stderr_mode = OutputMode::Null;
    auto listed = run_process(pgrep);
    if (!listed) return;
    // The path must be spelled here as on the client's command line, since the comparison is
    // textual. kill sends the default TERM signal, whereas fuser -k above sends KILL.
    for (const std::string& pid : mount_client_pids(utf8_lossy(listed->stdout_text), path.string())) {
        run_tool({"kill", pid});
    }
    std::this_thread::sleep_for(300ms);
}

Result<void> release_mount_point(const fs::path& path) {
    // Must stay ahead of everything else: the steps below kill processes and detach mounts.
    if (!is_snapshot_mount_point(path)) return fail(not_a_snapshot_mount_point(path));
    if (!is_mountpoint(path)) return {};

    const std::string text = path.string();
    // Either name may be the installed one, and a tool that is missing simply changes nothing.
    // Exit statuses are ignored; the check after each call decides.
    for (const char* tool : {"fusermount", "fusermount3"}) {
        for (const char* flag : {"-uz", "-u"}) {
            run_tool({tool, flag, text});
            if (!is_mountpoint(path)) return {};
        }
    }

    force_release_mount(path);
    auto unmount = [&](std::vector<std::string> argv) -> Result<ProcessResult> {
        ProcessOptions options;
        options.argv = std::move(argv);
        // Unlike run_tool, this leaves the error stream at its default, because the final message
        // quotes what umount wrote there.
        options.stdout_mode = OutputMode::Null;
        auto result = run_process(options);
        if (!result) return fail(CoreError::io(result.error().message));
        return std::move(*result);
    };
    auto lazy = unmount({"umount", "-l", text});
    if (!lazy) return fail(lazy.error());
    // A non-zero status is not the end: the plain umount below is still tried, and its error text
    // is the one reported.
    if (lazy->exit_code == 0 && !is_mountpoint(path)) return {};
    auto plain = unmount({"umount", text});
    if (!plain) return fail(plain.error());
    if (!is_mountpoint(path)) return {};
    return fail(CoreError::pbs_command("Mount " + text + " konnte nicht getrennt werden (Prozess noch aktiv?). " +
                                       std::string(trim(utf8_lossy(plain->stderr_text)))));
}

}  // namespace korvane
