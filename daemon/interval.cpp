#include "daemon/interval.h"

#include <thread>

namespace korvane::daemon {

namespace {

class SystemTaskClock final : public TaskClock {
public:
    SteadyTime steady_now() override { return std::chrono::steady_clock::now(); }
    bool sleep_until(SteadyTime deadline) override {
        std::this_thread::sleep_until(deadline);
        return true;
    }
};

}  // namespace

TaskClock& system_task_clock() {
    // Never destroyed: a detached task may still wait on it while the process exits.
    static SystemTaskClock* const clock = new SystemTaskClock;
    return *clock;
}

Interval::Interval(TaskClock& clock, SteadyTime first_tick, std::chrono::nanoseconds period)
    : clock_(clock), next_(first_tick), period_(period) {}

bool Interval::tick() {
    const SteadyTime due = next_;
    if (!clock_.sleep_until(due)) return false;
    // The next tick is the first grid point after now: a late tick skips the ones it overlapped.
    const auto late = clock_.steady_now() - due;
    const auto periods_passed = late < period_ ? 0 : late / period_;
    next_ = due + period_ * (periods_passed + 1);
    return true;
}

}  // namespace korvane::daemon
