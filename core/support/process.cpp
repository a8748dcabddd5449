#include "core/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/support/fd.h"

extern char** environ;

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// ---- descriptors -----------------------------------------------------------------------

// The child's standard descriptors are put in place with dup3, which needs every source to
// differ from every target; so no descriptor of ours may sit at 0, 1 or 2 (they can be free
// when the program was started with one of them closed).
tl::expected<UniqueFd, int> above_standard(int fd) {
    UniqueFd owned(fd);
    if (fd > STDERR_FILENO) return owned;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return tl::unexpected(errno);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

tl::expected<Pipe, int> make_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(errno);
    auto read = above_standard(ends[0]);
    auto write = above_standard(ends[1]);
    if (!read) return tl::unexpected(read.error());
    if (!write) return tl::unexpected(write.error());
    return Pipe{std::move(*read), std::move(*write)};
}

// Only our end is non-blocking: the flag belongs to the open file description, and the
// child's end is a description of its own.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---- refusing what cannot be passed ----------------------------------------------------

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::optional<SpawnError> check_options(const ProcessOptions& options) {
    if (options.argv.empty()) return SpawnError{0, "empty argument vector"};
    for (size_t i = 0; i < options.argv.size(); ++i) {
        if (has_nul(options.argv[i])) {
            return SpawnError{0, "argument " + std::to_string(i) + " contains a NUL byte"};
        }
    }
    for (const auto& [name, value] : options.env) {
        if (has_nul(name) || has_nul(value)) return SpawnError{0, "environment variable contains a NUL byte"};
        if (name.empty() || name.find('=') != std::string::npos) {
            return SpawnError{0, "invalid environment variable name \"" + name + "\""};
        }
    }
    for (const auto& name : options.env_remove) {
        if (has_nul(name)) return SpawnError{0, "environment variable contains a NUL byte"};
    }
    if (options.cwd && has_nul(*options.cwd)) return SpawnError{0, "working directory contains a NUL byte"};
    return std::nullopt;
}

// ---- what the child needs, made before it exists ---------------------------------------

bool entry_has_name(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        bool removed = std::any_of(options.env_remove.begin(), options.env_remove.end(),
                                   [&](const std::string& name) { return entry_has_name(text, name); });
        if (!removed) entries.emplace_back(text);
    }
    // Not a structured binding: clang 14 (the fuzz build) cannot capture one in a lambda.
    for (const auto& variable : options.env) {
        const std::string& name = variable.first;
        std::string entry = name + "=" + variable.second;
        auto same = std::find_if(entries.begin(), entries.end(),
                                 [&](const std::string& e) { return entry_has_name(e, name); });
        if (same != entries.end()) {
            *same = std::move(entry);
        } else {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// The files execve is tried on, in order: the program itself when it names a path, else
// each PATH directory joined with it.
std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos || program.empty()) return {program};
    std::string search = "/bin:/usr/bin";  // what execvp searches when PATH is unset
    for (const auto& entry : environment) {
        if (entry_has_name(entry, "PATH")) search = entry.substr(5);
    }
    std::vector<std::string> candidates;
    size_t start = 0;
    while (true) {
        size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return candidates;
}

std::vector<char*> null_terminated(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Everything the child reads, made ready before it exists: it may share our memory until it
// executes, and must not allocate.
struct ChildPlan {
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char* const* programs = nullptr;  // null-terminated
    const char* cwd = nullptr;
    int stdio[3] = {-1, -1, -1};  // -1: inherited
    bool new_process_group = false;
    bool new_session = false;
    bool die_with_parent = false;
    pid_t parent = 0;  // the pid that started the child, for the death-signal race
    bool has_identity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    size_t group_count = 0;
    int error_fd = -1;  // close-on-exec: the errno of a failed step is written here
};

// ---- the child, between vfork and execve -----------------------------------------------

// After vfork the child runs in our address space while our other threads go on, so it makes
// raw system calls only: no allocation, no lock, no libc state, no sanitizer hook.
#define KORVANE_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

#if defined(SYS_setuid32)
constexpr long kSysSetgroups = SYS_setgroups32, kSysSetgid = SYS_setgid32, kSysSetuid = SYS_setuid32;
#else
constexpr long kSysSetgroups = SYS_setgroups, kSysSetgid = SYS_setgid, kSysSetuid = SYS_setuid;
#endif

[[noreturn]] KORVANE_CHILD_CODE void child_fail(ChildPlan* plan, int errnum) {
    syscall(SYS_write, plan->error_fd, &errnum, sizeof errnum);
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// As execvp: these failures send the search on to the next directory.
KORVANE_CHILD_CODE bool retry_in_next_directory(int errnum) {
    return errnum == ENOENT || errnum == ENOTDIR || errnum == ESTALE || errnum == ENODEV || errnum == ETIMEDOUT ||
           errnum == EACCES;
}

[[noreturn]] KORVANE_CHILD_CODE void child_main(ChildPlan* plan) {
    for (int target = 0; target < 3; ++target) {
        if (plan->stdio[target] >= 0 && syscall(SYS_dup3, plan->stdio[target], target, 0) < 0) {
            child_fail(plan, errno);
        }
    }
    if (plan->new_session) {
        if (syscall(SYS_setsid) < 0) child_fail(plan, errno);
    } else if (plan->new_process_group && syscall(SYS_setpgid, 0, 0) < 0) {
        child_fail(plan, errno);
    }
    if (plan->has_identity) {
        if (syscall(kSysSetgroups, plan->group_count, plan->groups) < 0) child_fail(plan, errno);
        if (syscall(kSysSetgid, plan->gid) < 0) child_fail(plan, errno);
        if (syscall(kSysSetuid, plan->uid) < 0) child_fail(plan, errno);
    }
    if (plan->cwd != nullptr && syscall(SYS_chdir, plan->cwd) < 0) child_fail(plan, errno);
    // After the identity change, which clears the setting. A parent that died before it took
    // effect has already handed us to another process: then nobody waits for us any more.
    if (plan->die_with_parent) {
        if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) child_fail(plan, errno);
        if (syscall(SYS_getppid) != plan->parent) syscall(SYS_exit_group, 127);
    }

    // Every disposition back to the default (ignored ones survive execve, handlers would run
    // here on our memory), then the mask, which the parent filled for the vfork, emptied.
    // An all-zero kernel sigaction is SIG_DFL with no flags on every architecture.
    unsigned long default_action[8] = {};
    for (int signo = 1; signo < _NSIG; ++signo) {
        if (signo != SIGKILL && signo != SIGSTOP) syscall(SYS_rt_sigaction, signo, default_action, nullptr, _NSIG / 8);
    }
    unsigned long empty_mask[_NSIG / (8 * sizeof(unsigned long))] = {};
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, empty_mask, nullptr, _NSIG / 8);

    // Descriptors that others opened without close-on-exec must not reach the child either.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);

    int result = ENOENT;
    bool denied = false;
    for (char* const* program = plan->programs; *program != nullptr; ++program) {
        syscall(SYS_execve, *program, plan->argv, plan->envp);
        result = errno;
        if (!retry_in_next_directory(result)) child_fail(plan, result);
        if (result == EACCES) denied = true;
    }
    child_fail(plan, denied ? EACCES : result);
}

// Blocks every signal of the calling thread, glibc's own included, for the vfork: a handler
// must never run in the child while it shares our memory.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        unsigned long all[_NSIG / (8 * sizeof(unsigned long))];
        std::memset(all, 0xff, sizeof all);
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, saved_, _NSIG / 8);
    }
    ~AllSignalsBlocked() { syscall(SYS_rt_sigprocmask, SIG_SETMASK, saved_, nullptr, _NSIG / 8); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    unsigned long saved_[_NSIG / (8 * sizeof(unsigned long))] = {};
};

// vfork, not fork: no page table is copied however large we are, and this thread waits until
// the child has executed the program or failed. (Not clone with CLONE_VM either, which the
// thread sanitizer treats as a fork and so breaks its own state in the shared memory.)
pid_t start_child(ChildPlan* plan) {
    AllSignalsBlocked blocked;
    pid_t pid = vfork();
    if (pid == 0) child_main(plan);
    return pid;
}

// Returns the pid of a child that has executed the program, or the errno of the step that
// failed, which the child reports through a close-on-exec pipe.
tl::expected<pid_t, int> spawn_child(ChildPlan& plan) {
    auto error_pipe = make_pipe();
    if (!error_pipe) return tl::unexpected(error_pipe.error());
    plan.error_fd = error_pipe->write.get();
    pid_t pid = start_child(&plan);
    if (pid < 0) return tl::unexpected(errno);
    error_pipe->write.reset();
    int errnum = 0;
    ssize_t n;
    while ((n = ::read(error_pipe->read.get(), &errnum, sizeof errnum)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return pid;  // end of file: the program was executed
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(n == sizeof errnum ? errnum : EIO);
}

// ---- the process once started -----------------------------------------------------------

// The pid and whether it has been reaped, shared with a background reaper after an abandon.
// Signals are sent under the lock and only before the reap, so they never reach a reused pid.
struct ProcessHandle {
    pid_t pid = -1;
    bool leads_group = false;
    std::mutex lock;
    bool reaped = false;
    std::optional<int> status;  // empty when someone else reaped it

    bool signal(int signo) {
        std::lock_guard guard(lock);
        if (reaped) return false;
        return ::kill(leads_group ? -pid : pid, signo) == 0;
    }

    // Waits for the exit without reaping, then reaps under the lock.
    void reap() {
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard guard(lock);
        if (reaped) return;
        int raw;
        pid_t got;
        while ((got = waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
        }
        if (got == pid) status = raw;
        reaped = true;
    }

    bool exited() {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno != EINTR) return true;  // nothing left to wait for
        }
        return info.si_pid != 0;
    }
};

// Hands the child to a thread of its own that reaps it when it ends. Should no thread be
// available, it is reaped here: waiting is better than leaving a zombie.
void reap_in_background(std::shared_ptr<ProcessHandle> process) {
    try {
        std::thread([process] { process->reap(); }).detach();
    } catch (const std::system_error&) {
        process->reap();
    }
}

int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Splits a stream into lines for a callback; "\r\n" ends a line like "\n".
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
    explicit operator bool() const { return static_cast<bool>(on_line_); }

    void feed(std::string_view data) {
        size_t newline;
        while ((newline = data.find('\n')) != std::string_view::npos) {
            std::string_view line = data.substr(0, newline);
            if (pending_.empty()) {
                emit(line);
            } else {
                pending_.append(line);
                emit(pending_);
                pending_.clear();
            }
            data.remove_prefix(newline + 1);
        }
        pending_.append(data);
    }

    void finish() {
        if (pending_.empty()) return;
        std::string last = std::move(pending_);
        pending_.clear();
        on_line_(last);
    }

private:
    void emit(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line_(line);
    }

    std::function<void(std::string_view)> on_line_;
    std::string pending_;
};

struct OutputStream {
    UniqueFd fd;
    LineSplitter lines;
    std::string* text = nullptr;  // null when the output is not kept

    void deliver(std::string_view data) {
        if (text != nullptr) text->append(data);
        if (lines) lines.feed(data);
    }
    void close() {
        if (lines) lines.finish();
        fd.reset();
    }
};

// While stdin is written, SIGPIPE is held back on this thread and a SIGPIPE our write raised
// is taken away again, so a child that stops reading gives EPIPE and never ends us, whether
// or not ignore_sigpipe() was called.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
    bool was_pending_ = false;
};

}  // namespace

struct Child::State {
    std::shared_ptr<ProcessHandle> process = std::make_shared<ProcessHandle>();
    UniqueFd pidfd;  // with a deadline: readable once the child has exited; empty where the kernel has none
    UniqueFd stdin_fd;
    std::string stdin_data;
    size_t stdin_written = 0;
    OutputStream out{UniqueFd(), LineSplitter(nullptr)};
    OutputStream err{UniqueFd(), LineSplitter(nullptr)};
    bool keep_output = true;
    std::optional<Clock::time_point> deadline;
    OnDeadline on_deadline = OnDeadline::Kill;
    std::optional<ProcessResult> result;
    bool released = false;

    bool past_deadline() const { return deadline && Clock::now() >= *deadline; }
    // Writes stdin and reads both outputs until all three are done; false at the deadline.
    bool pump(ProcessResult& result);
    void write_stdin();
    // Waits for the exit without reaping; false at the deadline.
    bool await_exit();
    void kill_and_reap();
};

bool Child::State::pump(ProcessResult& result) {
    out.text = keep_output ? &result.stdout_text : nullptr;
    err.text = keep_output ? &result.stderr_text : nullptr;
    std::optional<SigpipeHeld> sigpipe_held;
    if (stdin_fd) sigpipe_held.emplace();
    std::string buffer(64 * 1024, '\0');
    while (stdin_fd || out.fd || err.fd) {
        if (past_deadline()) return false;
        pollfd fds[3];
        nfds_t count = 0;
        for (OutputStream* stream : {&out, &err}) {
            if (stream->fd) fds[count++] = {stream->fd.get(), POLLIN, 0};
        }
        if (stdin_fd) fds[count++] = {stdin_fd.get(), POLLOUT, 0};
        int ready = ::poll(fds, count, deadline ? milliseconds_until(*deadline) : -1);
        if (ready <= 0) continue;  // EINTR or a timeout: the deadline is checked above
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == stdin_fd.get()) {
                write_stdin();
                continue;
            }
            OutputStream& stream = fds[i].fd == out.fd.get() ? out : err;
            ssize_t n = ::read(stream.fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                stream.deliver(std::string_view(buffer.data(), static_cast<size_t>(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                stream.close();
            }
        }
    }
    return true;
}

void Child::State::write_stdin() {
    ssize_t n = ::write(stdin_fd.get(), stdin_data.data() + stdin_written, stdin_data.size() - stdin_written);
    if (n > 0) stdin_written += static_cast<size_t>(n);
    // EPIPE (nobody reads any more) ends the writing like any other failure; it is no error.
    bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
    if (failed || stdin_written == stdin_data.size()) {
        stdin_fd.reset();
        stdin_data = std::string();
    }
}

bool Child::State::await_exit() {
    if (!deadline) return true;  // the reap waits
    auto step = std::chrono::milliseconds(1);
    while (true) {
        if (pidfd) {
            pollfd fd{pidfd.get(), POLLIN, 0};
            if (::poll(&fd, 1, milliseconds_until(*deadline)) > 0) return true;
        } else {
            if (process->exited()) return true;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), step));
            step = std::min(step * 2, std::chrono::milliseconds(50));
        }
        if (past_deadline()) return false;
    }
}

void Child::State::kill_and_reap() {
    process->signal(SIGKILL);
    process->reap();
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}

Child::~Child() {
    if (state_ && !state_->result && !state_->released) state_->kill_and_reap();
}

pid_t Child::pid() const { return state_->process->pid; }

bool Child::signal(int signo) { return !state_->released && state_->process->signal(signo); }

void Child::release() {
    State& s = *state_;
    if (s.result || s.released) return;
    s.released = true;
    s.out.close();
    s.err.close();
    s.stdin_fd.reset();
    reap_in_background(s.process);
}

bool Child::has_ended() {
    ProcessHandle& process = *state_->process;
    {
        std::lock_guard guard(process.lock);
        if (process.reaped) return true;
    }
    return process.exited();
}

ProcessResult Child::wait() {
    State& s = *state_;
    if (s.result) return *s.result;
    ProcessResult result;
    bool in_time = s.pump(result);
    if (in_time) in_time = s.await_exit();
    s.out.close();
    s.err.close();
    s.stdin_fd.reset();
    if (!in_time) {
        result.timed_out = true;
        if (s.on_deadline == OnDeadline::Abandon) {
            reap_in_background(s.process);
            s.result = result;
            return result;
        }
        s.process->signal(SIGKILL);
    }
    s.process->reap();
    if (s.process->status && WIFEXITED(*s.process->status)) {
        result.exit_code = WEXITSTATUS(*s.process->status);
    } else if (s.process->status && WIFSIGNALED(*s.process->status)) {
        result.signal = WTERMSIG(*s.process->status);
    }
    s.result = result;
    return result;
}

tl::expected<std::unique_ptr<Child>, SpawnError> spawn_process(const ProcessOptions& options) {
    if (auto problem = check_options(options)) return tl::unexpected(std::move(*problem));
    auto started = Clock::now();
    auto os_failure = [](int errnum) { return tl::unexpected(SpawnError{errnum, os_error_text(errnum)}); };

    std::vector<std::string> environment = child_environment(options);
    std::vector<std::string> candidates = program_candidates(options.argv.front(), environment);
    std::vector<char*> argv = null_terminated(options.argv);
    std::vector<char*> envp = null_terminated(environment);
    std::vector<char*> programs = null_terminated(candidates);

    auto state = std::make_unique<Child::State>();
    ChildPlan plan;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.programs = programs.data();
    plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
    plan.new_process_group = options.new_process_group;
    plan.new_session = options.new_session;
    plan.die_with_parent = options.die_with_parent;
    plan.parent = ::getpid();
    if (options.identity) {
        plan.has_identity = true;
        plan.uid = options.identity->uid;
        plan.gid = options.identity->gid;
        plan.groups = options.identity->groups.data();
        plan.group_count = options.identity->groups.size();
    }

    // The child's ends; ours go into the state. All close when this function returns.
    UniqueFd child_ends[3];
    UniqueFd null_device;
    bool wants_null = options.stdin_mode == StdinMode::Null || options.stdout_mode == OutputMode::Null ||
                      options.stderr_mode == OutputMode::Null;
    if (wants_null) {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return os_failure(errno);
        auto moved = above_standard(fd);
        if (!moved) return os_failure(moved.error());
        null_device = std::move(*moved);
    }
    if (options.stdin_mode == StdinMode::Null) plan.stdio[0] = null_device.get();
    if (options.stdin_mode == StdinMode::Pipe) {
        auto pipe = make_pipe();
        if (!pipe) return os_failure(pipe.error());
        child_ends[0] = std::move(pipe->read);
        plan.stdio[0] = child_ends[0].get();
        if (!options.stdin_data.empty()) {
            set_nonblocking(pipe->write.get());
            state->stdin_fd = std::move(pipe->write);
            state->stdin_data = options.stdin_data;
        }
    }
    auto set_up_output = [&](OutputMode mode, int target, OutputStream& stream,
                             const std::function<void(std::string_view)>& on_line) -> int {
        if (mode == OutputMode::Null) plan.stdio[target] = null_device.get();
        if (mode != OutputMode::Capture) return 0;
        auto pipe = make_pipe();
        if (!pipe) return pipe.error();
        child_ends[target] = std::move(pipe->write);
        plan.stdio[target] = child_ends[target].get();
        set_nonblocking(pipe->read.get());
        stream.fd = std::move(pipe->read);
        stream.lines = LineSplitter(on_line);
        return 0;
    };
    if (int e = set_up_output(options.stdout_mode, 1, state->out, options.on_stdout_line)) return os_failure(e);
    if (int e = set_up_output(options.stderr_mode, 2, state->err, options.on_stderr_line)) return os_failure(e);

    auto pid = spawn_child(plan);
    if (!pid) return os_failure(pid.error());
    state->process->pid = *pid;
    state->process->leads_group = options.new_process_group || options.new_session;
    state->keep_output = options.keep_output;
    state->on_deadline = options.on_deadline;
    if (options.deadline) {
        state->deadline = started + *options.deadline;
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
        if (pidfd >= 0) state->pidfd = UniqueFd(pidfd);
    }
    return std::unique_ptr<Child>(new Child(std::move(state)));
}

tl::expected<ProcessResult, SpawnError> run_process(const ProcessOptions& options) {
    auto child = spawn_process(options);
    if (!child) return tl::unexpected(std::move(child.error()));
    return (*child)->wait();
}

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace korvane
