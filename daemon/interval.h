// The clock of the daemon's periodic tasks (the scheduler and the monitors) and the interval they
// tick on. The grid is fixed on the steady clock when the interval is made and never re-aligned to
// the wall clock: a tick that comes late runs at once, and the ticks it overlapped are skipped.
// Tests put a manual clock in, so that every wait passes at once.
#pragma once

#include <chrono>

namespace korvane::daemon {

using SteadyTime = std::chrono::steady_clock::time_point;

class TaskClock {
public:
    virtual ~TaskClock() = default;
    virtual SteadyTime steady_now() = 0;
    // Waits until `deadline`, at once when it has passed. False when the clock has been closed
    // (only a test's clock closes): the task then ends.
    virtual bool sleep_until(SteadyTime deadline) = 0;
    bool sleep_for(std::chrono::nanoseconds duration) { return sleep_until(steady_now() + duration); }
};

// The steady clock of the process; it never closes.
TaskClock& system_task_clock();

class Interval {
public:
    Interval(TaskClock& clock, SteadyTime first_tick, std::chrono::nanoseconds period);

    // Waits for the next tick. False when the clock has been closed.
    bool tick();

private:
    TaskClock& clock_;
    SteadyTime next_;
    std::chrono::nanoseconds period_;
};

}  // namespace korvane::daemon
