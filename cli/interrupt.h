// InterruptToStop turns the signals that end a command line program (SIGINT from Ctrl-C, SIGTERM,
// SIGHUP when the terminal goes) into a stop request for the work in progress, so that a backup
// ends as a cancel (its client stopped, its run recorded) instead of leaving both behind. While
// one lives the three signals are blocked in the thread that made it, and so in every thread it
// starts later; a watcher thread reads them and requests the stop.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

#include <signal.h>

namespace korvane::cli {

class InterruptToStop {
public:
    // Make it before any other thread exists, so that no thread can take the signals instead.
    InterruptToStop();
    ~InterruptToStop();
    InterruptToStop(const InterruptToStop&) = delete;
    InterruptToStop& operator=(const InterruptToStop&) = delete;

    std::stop_token token() const { return stop_.get_token(); }
    // The first signal that came, or 0.
    int signal() const { return signal_.load(); }
    // The status a program ends with after that signal: 128 plus its number (130 for SIGINT).
    int exit_status() const { return 128 + signal(); }

private:
    void watch();

    std::stop_source stop_;
    std::atomic<int> signal_{0};
    sigset_t previous_mask_{};
    int signal_fd_ = -1;
    int wake_fd_ = -1;
    std::thread watcher_;
};

}  // namespace korvane::cli
