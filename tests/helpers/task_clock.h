// A manual clock for the daemon's periodic tasks: every wait passes at once, moving the steady
// clock and the library's wall clock (`now()`) together, so a task run in the test thread sees
// each tick at once. A sleep budget ends the task.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/support/time.h"
#include "daemon/interval.h"

namespace korvane::test {

class ManualTaskClock final : public daemon::TaskClock {
public:
    explicit ManualTaskClock(Timestamp wall_start);

    daemon::SteadyTime steady_now() override { return steady_; }
    bool sleep_until(daemon::SteadyTime deadline) override;

    // The next `sleeps` waits pass; the one after them answers false. Unlimited until set.
    void set_sleep_budget(std::size_t sleeps) { budget_ = sleeps; }
    // Time spent by the task itself (a slow tick).
    void advance(std::chrono::nanoseconds by);
    // The wall time that a steady time corresponds to.
    Timestamp wall_at(daemon::SteadyTime steady) const { return wall_start_ + (steady - steady_start_); }
    // The deadlines waited for so far, as wall times.
    const std::vector<Timestamp>& sleeps() const { return sleeps_; }

private:
    daemon::SteadyTime steady_start_;
    daemon::SteadyTime steady_;
    Timestamp wall_start_;
    ScopedFixedClock wall_;
    std::optional<std::size_t> budget_;
    std::vector<Timestamp> sleeps_;
};

}  // namespace korvane::test
