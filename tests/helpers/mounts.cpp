#include "tests/helpers/mounts.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/db.h"
#include "core/pbs_mount.h"
#include "core/support/time.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

// The result is dropped on purpose: this serves clean-up, where the mount may already be gone and
// the tool's failure changes nothing.
void run_quietly(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    (void)run_process(options);
}

// The kernel writes a space, tab, newline or backslash in a path as a backslash and three octal
// digits. "a\040b" becomes "a b": 040 is 32, and i moves past the digits to 'b'.
std::string unescape_mountinfo(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The character after the prefix must be a slash, so "/t/ab" does not count as below "/t/a", while
// "/t/a/b" and "/t/a" itself do.
bool below(const fs::path& path, const fs::path& root) {
    const std::string p = path.string(), r = root.string();
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// Nothing is special to the shell inside single quotes except the quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'.
std::string shell_word(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

BindMount::BindMount(const fs::path& source, const fs::path& mount_point) : mount_point_(mount_point) {
    fs::create_directories(mount_point);
    ProcessOptions options;
    // With -f bindfs stays in the foreground, so the spawned child is the server itself and its
    // pid is the one that kill_server() must hit.
    options.argv = {"bindfs", "-f", "-o", "ro", source.string(), mount_point.string()};
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    auto server = spawn_process(options);
    // started() stays false here and server_ stays null, which server_pid() and kill_server() both
    // check for.
    if (!server) return;
    server_ = std::move(*server);
    // The spawn returns before the mount exists, so the mount point is polled for up to ten
    // seconds.
    started_ = eventually([&] { return is_mountpoint(mount_point_); }, std::chrono::seconds(10));
}

BindMount::~BindMount() {
    run_quietly({"fusermount", "-uz", mount_point_.string()});
    // The Child's destructor kills and reaps the server, should the unmount not have ended it.
}

pid_t BindMount::server_pid() const { return server_ ? server_->pid() : -1; }

// Waits after the signal, so the server has really ended when this returns and the test meets the
// dead mount at once.
void BindMount::kill_server() {
    if (!server_) return;
    server_->signal(SIGKILL);
    server_->wait();
}

std::vector<fs::path> mounts_below(const fs::path& root) {
    std::vector<fs::path> found;
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string field;
        // The mount point is the fifth field: "41 29 0:52 / /t/mnt ro" leaves "/t/mnt" in `field`.
        // Splitting at blanks works because blanks inside a path are escaped, so unescaping has to
        // come after it.
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        fs::path mount_point = unescape_mountinfo(field);
        if (below(mount_point, root)) found.push_back(mount_point);
    }
    return found;
}

std::vector<pid_t> processes_naming(const fs::path& root) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the entries of /proc named by digits alone are processes; the check also keeps
        // std::stoi from throwing on the others.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        // The caller's own command line may name the directory too, and MountSweeper would then
        // kill the test itself.
        if (pid == getpid()) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string argument;
        // Arguments in cmdline are separated by NUL bytes. A process that ended in the meantime
        // gives a stream that fails to read and is passed over; the break lists a pid once even
        // when several arguments match.
        while (std::getline(cmdline, argument, '\0')) {
            if (argument.find(root.string()) != std::string::npos) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

MountSweeper::~MountSweeper() {
    std::vector<fs::path> mounts = mounts_below(root_);
    // Deepest first, so that a mount inside another goes before it.
    std::sort(mounts.begin(), mounts.end(), [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    // The descending order of strings puts "/t/a/b" before "/t/a", since a longer path sorts after
    // its own prefix. Processes are looked up only after the unmounts, so servers that have ended
    // by then are not in the list.
    for (const fs::path& mount_point : mounts) run_quietly({"fusermount", "-uz", mount_point.string()});
    for (pid_t pid : processes_naming(root_)) ::kill(pid, SIGKILL);
}

RecordingTools::RecordingTools(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

void RecordingTools::add(const std::string& name, int status, const std::string& output, int stream) {
    const fs::path tool = dir_ / name;
    std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> " + shell_word((dir_ / "calls").string()) + "\n";
    // The output goes to printf as an argument and not as the format, so percent signs and
    // backslashes in it are printed as they are. A stream other than 2 means standard output.
    if (!output.empty()) script += "printf '%s\\n' " + shell_word(output) + (stream == 2 ? " >&2" : "") + "\n";
    script += "exit " + std::to_string(status) + "\n";
    write_file(tool, script);
    fs::permissions(tool, fs::perms::owner_all);
}

// The full path under /usr/bin keeps the script from finding itself again through PATH. "$@" hands
// the arguments on one by one, where "$*" joins them for the record, and exec makes the tool's
// exit status the script's own.
void RecordingTools::add_passthrough(const std::string& name) {
    const fs::path tool = dir_ / name;
    write_file(tool, "#!/bin/sh\necho \"" + name + " $*\" >> " + shell_word((dir_ / "calls").string()) +
                         "\nexec /usr/bin/" + name + " \"$@\"\n");
    fs::permissions(tool, fs::perms::owner_all);
}

// Before the first call there is no file, and the answer is empty.
std::vector<std::string> RecordingTools::calls() const {
    std::vector<std::string> lines;
    std::ifstream file(dir_ / "calls");
    std::string line;
    while (std::getline(file, line)) lines.push_back(line);
    return lines;
}

// The id and the archive name go into the JSON unescaped, so they must hold no quotes or
// backslashes. The time is both directory name and index value: "2024-01-01T00:00:00Z" is stored
// as 1704067200, and a time that does not parse as 0.
std::string write_snapshot(const fs::path& datastore, const std::string& backup_id, const std::string& time,
                           const std::string& archive, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path snapshot = datastore / "root" / "host" / backup_id / time;
    fs::create_directories(snapshot / archive);
    for (const auto& [path, content] : files) write_file(snapshot / archive / path, content);
    const auto backup_time = parse_rfc3339(time);
    write_file(snapshot / "index.json",
               "{\"backup-type\": \"host\", \"backup-id\": \"" + backup_id + "\", \"backup-time\": " +
                   std::to_string(backup_time ? unix_seconds(*backup_time) : 0) + ", \"archives\": [{\"filename\": \"" +
                   archive + "\", \"size\": 0}], \"size\": 0, \"crypt-mode\": \"none\", \"encrypted\": false}");
    return "host/" + backup_id + "/" + time;
}

Profile enter_mount_home(const fs::path& root, const std::vector<std::string>& snapshot_times) {
    enter_sandbox_home(root);
    setenv("KORVANE_PBS_CLIENT", (standins_dir() / "proxmox-backup-client").c_str(), 1);
    setenv("KORVANE_STANDIN_DATASTORE", (root / "datastore").c_str(), 1);
    for (const std::string& time : snapshot_times) {
        write_snapshot(root / "datastore", "pc", time, "data.pxar", {{"a.txt", "alpha"}});
    }
    NewProfile p;
    p.name = "Docs";
    p.enabled = true;
    p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
    p.backup_id = "pc";
    p.paths = {"/srv"};
    // The insert runs only when the store has opened. A failure of either gives an empty Profile
    // instead of a test failure, and a token that cannot be attached gives the profile as stored.
    auto stored = Store::open().and_then([&](Store store) { return store.insert_profile(p); });
    if (!stored) return Profile{};
    return attach_api_token(*stored).value_or(*stored);
}

}  // namespace korvane::testing
