/*
 * Drives Interval with a manual clock and reads the result off now(), which moves both when a tick
 * waits and when a test advances the clock. An interval takes a clock, a first deadline in steady
 * time and a period; tick() waits for the next deadline and returns true, or false once the clock
 * grants no more sleeps. The last test runs the same code on the system clock.
 */
#include "daemon/interval.h"

#include <gtest/gtest.h>

#include "core/support/time.h"
#include "tests/helpers/task_clock.h"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using test::ManualTaskClock;

Timestamp at(const char* text) { return *parse_rfc3339(text); }

TEST(Interval, TicksOnItsGridAndSkipsWhatASlowTickOverlapped) {
    ManualTaskClock clock(at("2025-03-07T12:00:40Z"));
    Interval interval(clock, clock.steady_now() + 20s, 60s);

    std::vector<std::string> ticks;
    auto tick = [&] {
        ASSERT_TRUE(interval.tick());
        ticks.push_back(format_json_time(now()));
    };
    tick();                 // 12:01:00
    // From 12:01:00 this reaches 12:04:30, past the grid points 12:02, 12:03 and 12:04. Those
    // three yield one late tick between them.
    clock.advance(210s);    // the tick takes three and a half minutes
    tick();                 // late: at once, 12:04:30
    tick();                 // back on the grid
    tick();
    EXPECT_EQ(ticks, (std::vector<std::string>{"2025-03-07T12:01:00Z", "2025-03-07T12:04:30Z",
                                               "2025-03-07T12:05:00Z", "2025-03-07T12:06:00Z"}));
}

TEST(Interval, AFirstTickThatIsDueRunsAtOnce) {
    ManualTaskClock clock(at("2025-03-07T12:00:00Z"));
    Interval interval(clock, clock.steady_now(), 3600s);
    ASSERT_TRUE(interval.tick());
    EXPECT_EQ(now(), at("2025-03-07T12:00:00Z"));
    ASSERT_TRUE(interval.tick());
    EXPECT_EQ(now(), at("2025-03-07T13:00:00Z"));
}

TEST(Interval, ATickLateByLessThanAPeriodKeepsTheGrid) {
    ManualTaskClock clock(at("2025-03-07T12:00:00Z"));
    Interval interval(clock, clock.steady_now(), 60s);
    ASSERT_TRUE(interval.tick());
    clock.advance(90s);
    // The deadline of 12:01:00 is 30 seconds past, so this tick does not wait. The next is due at
    // 12:02:00, not 60 seconds after the late one.
    ASSERT_TRUE(interval.tick());
    EXPECT_EQ(now(), at("2025-03-07T12:01:30Z"));
    ASSERT_TRUE(interval.tick());
    EXPECT_EQ(now(), at("2025-03-07T12:02:00Z"));
}

TEST(Interval, AClosedClockEndsTheTask) {
    ManualTaskClock clock(at("2025-03-07T12:00:00Z"));
    clock.set_sleep_budget(2);
    Interval interval(clock, clock.steady_now(), 60s);
    EXPECT_TRUE(interval.tick());
    EXPECT_TRUE(interval.tick());
    EXPECT_FALSE(interval.tick());
    EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(Interval, TheSystemClockWaitsForItsDeadline) {
    TaskClock& clock = system_task_clock();
    const auto before = clock.steady_now();
    Interval interval(clock, before + 20ms, 1h);
    ASSERT_TRUE(interval.tick());
    EXPECT_GE(clock.steady_now() - before, 20ms);
}

}  // namespace
}  // namespace korvane::daemon
