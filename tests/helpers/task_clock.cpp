#include "tests/helpers/task_clock.h"

namespace korvane::test {

// An arbitrary steady origin far from zero, so that no arithmetic on it underflows.
ManualTaskClock::ManualTaskClock(Timestamp wall_start)
    : steady_start_(daemon::SteadyTime{std::chrono::hours(24 * 365)}),
      steady_(steady_start_),
      wall_start_(wall_start),
      wall_(wall_start) {}

bool ManualTaskClock::sleep_until(daemon::SteadyTime deadline) {
    if (budget_) {
        if (*budget_ == 0) return false;
        --*budget_;
    }
    sleeps_.push_back(wall_at(deadline));
    if (deadline > steady_) advance(deadline - steady_);
    return true;
}

void ManualTaskClock::advance(std::chrono::nanoseconds by) {
    steady_ += by;
    wall_.set(wall_at(steady_));
}

}  // namespace korvane::test
