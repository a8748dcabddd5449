#include "cli/interrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvane::cli {

namespace {

sigset_t interrupting_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

InterruptToStop::InterruptToStop() {
    const sigset_t set = interrupting_signals();
    pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    // Without either descriptor nothing watches: the signals then stay blocked until the end and
    // are delivered by the mask's restoration, which ends the program as before.
    if (signal_fd_ >= 0 && wake_fd_ >= 0) watcher_ = std::thread([this] { watch(); });
}

InterruptToStop::~InterruptToStop() {
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        watcher_.join();
    }
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void InterruptToStop::watch() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        if (::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
        // The first signal decides the exit status; later ones find the stop already requested.
        int none = 0;
        signal_.compare_exchange_strong(none, static_cast<int>(info.ssi_signo));
        stop_.request_stop();
    }
}

}  // namespace korvane::cli
