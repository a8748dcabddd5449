/*
 * Sends real ending signals to child processes and checks that InterruptToStop turns the first of
 * them into a stop request and an exit status. The bodies run through run_in_child because a
 * signal that was not caught would end the process, and a changed mask would stay with the later
 * tests.
 */
#include "cli/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/helpers/test_env.h"

namespace korvane::cli {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms for about 3 seconds at most, since the stop need not be visible the moment
// kill returns. The last read decides the result.
bool stopped_soon(const std::stop_token& token) {
    for (int i = 0; i < 300 && !token.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    return token.stop_requested();
}

TEST(InterruptToStop, EachEndingSignalBecomesAStopAndItsExitStatus) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        const int status = korvane::testing::run_in_child([signo] {
            InterruptToStop interrupt;
            EXPECT_FALSE(interrupt.token().stop_requested());
            EXPECT_EQ(interrupt.signal(), 0);
            ::kill(::getpid(), signo);
            ::kill(::getpid(), SIGTERM);  // a second signal changes nothing
            ASSERT_TRUE(stopped_soon(interrupt.token())) << signo;
            EXPECT_EQ(interrupt.signal(), signo);
            EXPECT_EQ(interrupt.exit_status(), 128 + signo);
        });
        EXPECT_EQ(status, 0) << "the signal ended the process instead of asking for a stop";
    }
}

TEST(InterruptToStop, WithoutASignalNothingStopsAndTheMaskComesBack) {
    const int status = korvane::testing::run_in_child([] {
        { InterruptToStop interrupt; }
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_FALSE(sigismember(&mask, SIGINT));
        EXPECT_FALSE(sigismember(&mask, SIGTERM));
        EXPECT_FALSE(sigismember(&mask, SIGHUP));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::cli
