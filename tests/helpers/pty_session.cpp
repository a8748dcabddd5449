/*
 * Forks a child onto a new pseudo-terminal and drives it from the master side. Output moves from
 * the terminal into screen_ only while the test calls pump(), wait_for() or finish(), all of which
 * go through read_some(). wait_for() keeps a cursor into that text, so successive waits match
 * successive output. Whichever of wait_for() and finish() reaps the child stores its status and
 * sets reaped_, after which its pid is no longer used.
 */
#include "tests/helpers/pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "tests/helpers/cli_run.h"

namespace korvane::testing {

PtySession::PtySession(const std::function<int()>& body, unsigned short columns, unsigned short rows) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    child_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (child_ == 0) {
        ::signal(SIGINT, SIG_DFL);
        // A signal mask is inherited through fork and exec, so signals blocked in the test program
        // would stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ends without exit handlers or stdio flushing, which belong to the test program this
        // process was forked from.
        std::_Exit(body());
    }
}

PtySession::~PtySession() {
    // Once reaped, the pid may belong to another process, so only an unreaped child is killed; the
    // wait then keeps it from staying a zombie.
    if (child_ > 0 && !reaped_) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

std::function<int()> PtySession::cli(const std::vector<std::string>& args, const CliOptions& options) {
    // Copies both arguments, as the closure may run after the caller's are gone.
    return [args, options] {
        if (options.as) {
            const auto& as = *options.as;
            // The user id goes last, because giving it up takes away the right to change the
            // groups. It also comes before the redirection, so the output file is created as that
            // user.
            if (::setgroups(as.groups.size(), as.groups.data()) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0) {
                return 126;
            }
        }
        if (options.stdout_file) {
            const int fd = ::open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // The descriptor made by dup2 does not inherit close-on-exec, so standard output
            // survives the exec while fd itself is closed.
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 127;
        }
        if (options.stderr_to_null) {
            const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 127;
        }
        std::vector<std::string> words = {cli_program_path().string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of words, which must not change from here until
        // execv.
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 127;
    };
}

// Appends at most 4096 bytes. False means nothing came in time, an error or the end, so callers
// learn of the child's end from waitpid instead.
bool PtySession::read_some(int wait_ms) {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    // EIO: every slave descriptor is closed, the child is gone.
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
}

void PtySession::pump() {
    while (read_some(0)) {
    }
}

bool PtySession::wait_for(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Searches everything since the last match, so a text split over two reads is still found.
        // With "ok ok" on screen, two waits for "ok" move seen_ to 2 and then 5; a failed wait
        // leaves it alone.
        const size_t at = screen_.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!read_some(20)) {
            // Gone and read to the end: it will not come.
            if (!reaped_ && ::waitpid(child_, &wait_status_, WNOHANG) == child_) reaped_ = true;
            if (reaped_) {
                // The last output may have arrived between the read and the reaping. If it holds
                // the text, the next round finds it and moves seen_.
                pump();
                if (screen_.find(text, seen_) == std::string::npos) return false;
            }
        }
    }
}

termios PtySession::modes() const {
    termios modes{};
    ::tcgetattr(master_, &modes);
    return modes;
}

void PtySession::set_modes(const termios& modes) const { ::tcsetattr(master_, TCSANOW, &modes); }

void PtySession::signal_child(int signo) const {
    if (child_ > 0 && !reaped_) ::kill(child_, signo);
}

// Writes to the master arrive as keyboard input, so byte 3 raises SIGINT while the terminal has
// signal keys on. A short write goes on with the rest; an error other than EINTR drops it
// silently.
void PtySession::type(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t n = ::write(master_, keys.data(), keys.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        keys.remove_prefix(static_cast<size_t>(n));
    }
}

PtyEnd PtySession::finish(std::chrono::milliseconds limit) {
    PtyEnd end;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reaped_) {
        // Keeps draining while it waits, since a child blocked on a full terminal buffer would
        // never exit.
        read_some(20);
        if (::waitpid(child_, &wait_status_, WNOHANG) == child_) reaped_ = true;
        if (!reaped_ && std::chrono::steady_clock::now() >= deadline) return end;
    }
    pump();
    const int status = wait_status_;
    // Exit code 3 gives exited true, status 3, signal 0; death by SIGINT gives false, -1 and 2.
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    ::tcgetattr(master_, &end.modes);
    return end;
}

}  // namespace korvane::testing
