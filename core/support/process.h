// Process runs one external program from an argument vector, never through a shell. The
// caller describes the child (environment additions, working directory, standard input,
// what becomes of its output, a deadline, an own process group, an identity to take) and
// either runs it to completion with run_process, or spawns it as a Child to watch and
// signal it while it runs. Both output pipes are drained at once, so a child that floods
// either stream never stalls. Pipes are close-on-exec, SIGPIPE is reset in the child, and an
// argument or environment entry with a NUL byte is refused before anything starts. The child
// receives only its three standard streams; every other descriptor is closed when it executes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace korvane {

// Why a child could not be started. `message` is the operating system's text in the form
// "No such file or directory (os error 2)", or a fixed text for a refused argument.
struct SpawnError {
    int errnum = 0;  // errno of the failed step; 0 for a refused argument vector
    std::string message;
};

enum class StdinMode { Null, Inherit, Pipe };
enum class OutputMode { Capture, Null, Inherit };
enum class OnDeadline {
    Kill,     // SIGKILL the child (its whole group when it has one) and wait for it
    Abandon,  // stop waiting and return; the child is still reaped in the background
};

// The identity a child takes before it executes: groups first, then the group id, then the
// user id; the working directory is entered after, as that identity. A step that fails is a
// SpawnError, never a child running as someone else.
struct ChildIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name looked up in PATH (execvp rules: the
    // directories in order, a permission failure remembered while the search goes on, an
    // empty entry meaning the working directory). The PATH searched is the child's, so `env`
    // can change it; a file that is not an executable format is not handed to a shell.
    std::vector<std::string> argv;
    // Variables set for the child on top of the parent's environment, in order (a later entry
    // for the same name wins). A name must be non-empty and free of "=".
    std::vector<std::pair<std::string, std::string>> env;
    // Variables removed from the parent's environment before `env` is applied.
    std::vector<std::string> env_remove;
    // The child's working directory; a relative program path is taken from there.
    std::optional<std::string> cwd;

    StdinMode stdin_mode = StdinMode::Null;
    std::string stdin_data;  // written to the child's stdin and then closed, with StdinMode::Pipe

    OutputMode stdout_mode = OutputMode::Capture;
    OutputMode stderr_mode = OutputMode::Capture;
    // Called for each line (without its "\n" or "\r\n") of a captured stream as it arrives,
    // and for a last unterminated line (as it is) when reading ends, at end of file or at the
    // deadline. Called on the thread that waits.
    std::function<void(std::string_view)> on_stdout_line;
    std::function<void(std::string_view)> on_stderr_line;
    // When false the lines go only to the callbacks and the result's texts stay empty,
    // so a flood of output costs no memory.
    bool keep_output = true;

    // The whole run (reading the output included) ends by this bound.
    std::optional<std::chrono::milliseconds> deadline;
    OnDeadline on_deadline = OnDeadline::Kill;

    bool new_process_group = false;  // the child leads a process group of its own
    // The child leads a session of its own (setsid), without a controlling terminal, so that
    // the end of our terminal does not hang it up. It also leads its process group.
    bool new_session = false;
    // The child is killed when the thread that started it ends, and so when this program dies
    // in any way (kill -9 included), so that no child we wait for outlives us. Only a child
    // that must outlive its starting thread turns it off.
    bool die_with_parent = true;
    std::optional<ChildIdentity> identity;
};

struct ProcessResult {
    int exit_code = -1;       // the exit status, or -1 when a signal ended the child
    int signal = 0;           // the signal that ended it, else 0
    // The deadline passed before the output ended or the child exited. After a kill the
    // status is the one reaped; after an abandon exit_code is -1 and signal 0.
    bool timed_out = false;
    std::string stdout_text;  // captured bytes, as they came (until the deadline, if it passed)
    std::string stderr_text;
    bool success() const { return exit_code == 0; }
};

// One started child. wait() is called from one thread at a time; signal() may be called from
// any thread, also while another one waits.
class Child {
public:
    // A child not yet waited for is killed with SIGKILL (its whole group when it leads one)
    // and reaped. A child whose wait was abandoned, or that was released, is left to the
    // background reaper.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const;
    // Sends a signal to the child, or to its whole process group when it leads one.
    // Returns false when the child has already been reaped, or when the signal could not be
    // sent. A reaped child's pid is never signalled, so a reused pid is safe.
    bool signal(int signo);
    // Writes the stdin data, reads both streams to their end and waits for the child, under
    // the deadline of the options it was spawned with (measured from the spawn). Reading ends
    // at end of file on both streams, which may come after the child has exited when a
    // descendant still holds them open: then reading goes on, but never past the deadline.
    // Without a deadline it goes on until end of file. At the deadline reading stops and the
    // child is killed and reaped, or abandoned: the call returns at once, the pipes are
    // closed and a background thread reaps the child when it ends. A second call returns the
    // first result.
    ProcessResult wait();
    // Lets a running child go: its pipes are closed, this handle never signals it again
    // (signal() answers false), and a background thread reaps it when it ends. For a child
    // that must outlive its handle; start it with die_with_parent off. Nothing once waited for.
    void release();
    // Whether the child has ended, without waiting and without reaping it; true also when
    // that cannot be told any more.
    bool has_ended();

private:
    friend tl::expected<std::unique_ptr<Child>, SpawnError> spawn_process(const ProcessOptions& options);
    struct State;
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

tl::expected<std::unique_ptr<Child>, SpawnError> spawn_process(const ProcessOptions& options);

// spawn_process followed by wait.
tl::expected<ProcessResult, SpawnError> run_process(const ProcessOptions& options);

// Makes the calling process ignore SIGPIPE, so a child that closes its stdin early gives an
// error on write instead of ending us. Both programs call it first thing in main.
void ignore_sigpipe();

}  // namespace korvane
