/*
 * Checks the mapping between run statuses and their words, and the health verdict a profile gets
 * from its last success. The health tests pin the current time with ScopedFixedClock, build a
 * profile with two thresholds and place the success at a chosen distance from that time. Age is
 * counted in whole days, and a threshold counts as reached when the day count equals it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/profile.h"
#include "core/runs.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(RunStatusWords, EachStatusRoundTripsThroughItsWord) {
    const std::pair<RunStatus, std::string_view> cases[] = {
        {RunStatus::pending, "pending"}, {RunStatus::running, "running"},   {RunStatus::success, "success"},
        {RunStatus::failed, "failed"},   {RunStatus::skipped, "skipped"},   {RunStatus::cancelled, "cancelled"},
    };
    for (const auto& [status, word] : cases) {
        EXPECT_EQ(run_status_word(status), word);
        EXPECT_EQ(parse_run_status(word), status) << word;
    }
}

// Parsing never fails on these words: a difference in case, spacing or spelling falls back to
// pending, so a caller cannot tell a bad word from a real "pending".
TEST(RunStatusWords, AnythingButTheSixExactWordsReadsAsPending) {
    for (std::string_view word : {"Success", "FAILED", "", " running", "skipped ", "cancel", "canceled", "ok"}) {
        EXPECT_EQ(parse_run_status(word), RunStatus::pending) << '"' << word << '"';
    }
}

Profile profile_with(uint32_t warn, uint32_t critical) {
    Profile profile;
    profile.id = 7;
    profile.name = "Home";
    profile.enabled = true;
    profile.health_check = HealthCheck{warn, critical};
    return profile;
}

// With now pinned here, ages are exact to the nanosecond and the cases can sit right on a day
// boundary.
const Timestamp kNow = from_unix_seconds(1'760'000'000);

TEST(ProfileStatus, CopiesTheProfileAndTheCallersValues) {
    ScopedFixedClock clock(kNow);
    Profile profile = profile_with(2, 5);
    profile.enabled = false;
    RunRecord run;
    run.id = 11;
    run.profile_id = 7;
    run.status = RunStatus::running;

    // The last argument is the time of the last success. The run passed in is still running and
    // does not stand in for one.
    ProfileStatus status = profile_status(profile, run, true, std::nullopt);
    EXPECT_EQ(status.profile_id, 7);
    EXPECT_EQ(status.profile_name, "Home");
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(status.last_run, std::optional<RunRecord>(run));
    EXPECT_TRUE(status.backup_in_progress);
    EXPECT_EQ(status.progress_message, std::nullopt);
    // No success known: no verdict and no day count.
    EXPECT_EQ(status.health, HealthState::unknown);
    EXPECT_EQ(status.days_since_last_success, std::nullopt);
}

TEST(ProfileStatus, HealthFollowsWholeDaysSinceTheLastSuccess) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    struct Case {
        const char* what;
        std::chrono::nanoseconds ago;  // negative: the success lies after now
        uint32_t warn;
        uint32_t critical;
        // Signed, because a success that lies after now can give a negative count.
        int64_t days;
        HealthState health;
    };
    // 47h59m is one whole day, below warn 2, while 48h is two and reaches it. An hour ahead
    // truncates to 0 and still meets warn 0, but 36 hours ahead gives -1, which is below it. With
    // warn 5 and critical 3, four days is critical without having passed through warning. The
    // largest thresholds would turn into -1 if narrowed to a signed 32-bit value, and ten days
    // would then look critical.
    const Case cases[] = {
        {"just now", 0ns, 2, 5, 0, HealthState::ok},
        {"a nanosecond short of a day", 24h - 1ns, 2, 5, 0, HealthState::ok},
        {"47h59m", 47h + 59min, 2, 5, 1, HealthState::ok},
        {"48h exactly", 48h, 2, 5, 2, HealthState::warning},
        {"5 days less a second", 5 * 24h - 1s, 2, 5, 4, HealthState::warning},
        {"5 days exactly", 5 * 24h, 2, 5, 5, HealthState::critical},
        {"5 days and a second", 5 * 24h + 1s, 2, 5, 5, HealthState::critical},
        {"warn 0, just now", 0ns, 0, 5, 0, HealthState::warning},
        {"warn 0, an hour ahead of now", -1h, 0, 5, 0, HealthState::warning},
        {"a day and a half ahead truncates toward zero", -36h, 0, 5, -1, HealthState::ok},
        {"overlapping thresholds: critical wins", 4 * 24h, 5, 3, 4, HealthState::critical},
        {"critical 0 beats warn 0", 0ns, 0, 0, 0, HealthState::critical},
        {"largest thresholds stay unsigned", 10 * 24h, kMax, kMax, 10, HealthState::ok},
    };
    ScopedFixedClock clock(kNow);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Subtracting a negative age puts the success later than now.
        ProfileStatus status = profile_status(profile_with(c.warn, c.critical), std::nullopt, false, kNow - c.ago);
        EXPECT_EQ(status.days_since_last_success, std::optional<int64_t>(c.days));
        EXPECT_EQ(status.health, c.health);
    }
}

TEST(ProfileStatus, ASuccessCenturiesAgoIsCountedWithoutOverflow) {
    // Nanoseconds between these two times do not fit 64 bits.
    ScopedFixedClock clock(from_unix_seconds(9'000'000'000));  // year 2255
    const Timestamp long_ago = from_unix_seconds(-8'000'000'000);  // year 1716
    ProfileStatus status = profile_status(profile_with(2, 5), std::nullopt, false, long_ago);
    // The gap is 17,000,000,000 seconds, or 1.7e19 nanoseconds, above the signed 64-bit limit of
    // about 9.2e18, although each time alone fits. Dividing by 86400 in seconds gives 196759 whole
    // days.
    EXPECT_EQ(status.days_since_last_success, std::optional<int64_t>(17'000'000'000 / 86400));
    EXPECT_EQ(status.health, HealthState::critical);
}

}  // namespace
}  // namespace korvane
