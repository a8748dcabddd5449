#include "cli/prompts.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/error.h"

namespace korvane::cli {

namespace {

// What the interrupt handler needs to put the terminal back; written before it is installed.
int interrupted_fd = -1;
termios interrupted_saved{};

void restore_and_interrupt(int signo) {
    tcsetattr(interrupted_fd, TCSANOW, &interrupted_saved);
    const char line_end = '\n';
    (void)!write(STDERR_FILENO, &line_end, 1);
    signal(signo, SIG_DFL);
    raise(signo);
}

std::string io_failure(int errnum) { return "IO error: " + os_error_text(errnum); }

void write_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Puts the terminal back and the interrupt signal's old action when it goes.
class QuietTerminal {
public:
    QuietTerminal(int fd, const termios& saved) : fd_(fd), saved_(saved) {
        interrupted_fd = fd;
        interrupted_saved = saved;
        struct sigaction action {};
        action.sa_handler = restore_and_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
    }
    ~QuietTerminal() {
        tcsetattr(fd_, TCSANOW, &saved_);
        sigaction(SIGINT, &previous_, nullptr);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    int fd_;
    termios saved_;
    struct sigaction previous_ {};
};

}  // namespace

tl::expected<std::string, std::string> prompt_password(std::string_view prompt, int in_fd, int out_fd) {
    termios saved{};
    if (tcgetattr(in_fd, &saved) != 0) return tl::unexpected(io_failure(errno));
    write_text(out_fd, std::string(prompt) + ": ");

    std::string answer;
    {
        QuietTerminal quiet(in_fd, saved);
        termios no_echo = saved;
        no_echo.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        no_echo.c_lflag |= ICANON | ISIG;
        // TCSANOW, not TCSAFLUSH: an answer typed ahead of the prompt stays the answer.
        if (tcsetattr(in_fd, TCSANOW, &no_echo) != 0) return tl::unexpected(io_failure(errno));
        for (;;) {
            char c = 0;
            const ssize_t n = read(in_fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                write_text(out_fd, "\n");
                return tl::unexpected(io_failure(error));
            }
            if (n == 0 || c == '\n') break;
            answer += c;
        }
    }
    write_text(out_fd, "\n");
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

}  // namespace korvane::cli
