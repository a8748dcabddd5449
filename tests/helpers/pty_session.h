// A child process on a pseudo-terminal of its own, as a user at a terminal runs it: the child
// gets a new session with the terminal as its controlling one (so Ctrl+C raises SIGINT) and SIGINT
// at its default action. The test waits for a text to show, types keys, and at the end reads
// the exit status or the signal and the terminal's modes as the child left them.
#pragma once

#include <termios.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/process.h"

namespace korvane::testing {

struct PtyEnd {
    bool exited = false;  // else ended by a signal, or not at all within the deadline
    int status = -1;
    int signal = 0;
    termios modes{};  // the terminal's modes after the end
};

class PtySession {
public:
    // Runs `body` in the child; its return value is the exit status.
    explicit PtySession(const std::function<int()>& body, unsigned short columns = 100, unsigned short rows = 40);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    struct CliOptions {
        std::optional<std::filesystem::path> stdout_file;  // else the terminal
        bool stderr_to_null = false;
        std::optional<ChildIdentity> as;  // the user it runs as
    };
    // The built korvane-cli with `args`.
    static std::function<int()> cli(const std::vector<std::string>& args, const CliOptions& options);

    // Waits until `text` has been written since the last wait that found its text (or since
    // the start); false at the deadline, which only bounds a failing test.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    void type(std::string_view keys);
    // Everything the child wrote to the terminal so far.
    const std::string& screen() const { return screen_; }
    // The terminal's modes now.
    termios modes() const;
    void set_modes(const termios& modes) const;
    void signal_child(int signo) const;
    // Reads what is there without waiting.
    void pump();
    // Waits for the end of the child (killing it at the deadline) and reads the rest.
    PtyEnd finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    bool read_some(int wait_ms);

    int master_ = -1;
    pid_t child_ = -1;
    bool reaped_ = false;
    int wait_status_ = 0;
    std::string screen_;
    size_t seen_ = 0;
};

}  // namespace korvane::testing
