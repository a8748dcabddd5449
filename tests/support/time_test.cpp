/*
 * Pins down how timestamps are written, parsed and read from the clock, down to the nanosecond.
 * Writing and parsing are checked against literal texts and then against each other, and the order
 * of stored texts is compared with the order of the times. The clock tests replace the current
 * time through a scoped object whose effect reaches other threads and ends with its scope. The
 * time zone belongs to the whole process, so that test does its work in a child.
 */
#include "core/support/time.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC time by adding the parts to midnight. Nothing is range-checked, so callers pass a
// date that exists.
Timestamp at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, nanoseconds frac = 0ns) {
    return Timestamp{sys_days{year{y} / month{m} / day{d}}} + hours{hh} + minutes{mm} + seconds{ss} + frac;
}

TEST(FormatTimeTest, WritesTheShortestExactFraction) {
    struct Case {
        Timestamp t;
        const char* store;
    };
    // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120us needs six, 1500ns
    // needs nine. Before 1970 the seconds round down and the fraction counts up from there, so one
    // nanosecond before the epoch ends in 59.999999999.
    const Case cases[] = {
        {at(2026, 12, 21, 13, 51, 0), "2026-12-21T13:51:00+00:00"},
        {at(2026, 12, 21, 13, 51, 0, 250ms), "2026-12-21T13:51:00.250+00:00"},
        {at(2026, 12, 21, 13, 51, 0, 100ms), "2026-12-21T13:51:00.100+00:00"},
        {at(2026, 12, 21, 13, 51, 0, 1us), "2026-12-21T13:51:00.000001+00:00"},
        {at(2026, 12, 21, 13, 51, 0, 120us), "2026-12-21T13:51:00.000120+00:00"},
        {at(2026, 12, 21, 13, 51, 0, 1ns), "2026-12-21T13:51:00.000000001+00:00"},
        {at(2026, 12, 21, 13, 51, 0, 1500ns), "2026-12-21T13:51:00.000001500+00:00"},
        {at(2026, 12, 21, 13, 51, 0, 999'999'999ns), "2026-12-21T13:51:00.999999999+00:00"},
        {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59+00:00"},
        {Timestamp{}, "1970-01-01T00:00:00+00:00"},
        {Timestamp{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
        {at(1900, 1, 2, 3, 4, 5, 6ms), "1900-01-02T03:04:05.006+00:00"},
    };
    for (const auto& c : cases) {
        const std::string store = c.store;
        EXPECT_EQ(format_store_time(c.t), store);
        // The JSON form differs only in its suffix: the six characters of +00:00 are cut off and Z
        // takes their place.
        EXPECT_EQ(format_json_time(c.t), store.substr(0, store.size() - 6) + "Z");
    }
}

TEST(FormatTimeTest, MicrosFormAlwaysHasSixTruncatedDigits) {
    EXPECT_EQ(format_micros_time(at(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05.000000Z");
    EXPECT_EQ(format_micros_time(at(2026, 1, 2, 3, 4, 5, 999ns)), "2026-01-02T03:04:05.000000Z");
    // Rounding would give 123457 here; the digits past the sixth are just cut off.
    EXPECT_EQ(format_micros_time(at(2026, 1, 2, 3, 4, 5, 123'456'789ns)), "2026-01-02T03:04:05.123456Z");
}

TEST(FormatTimeTest, StoreTextsSortLikeTheirTimes) {
    const Timestamp base = at(2026, 3, 1, 2, 0, 0);
    // Text order works because + sorts before both the point and the digits, so a shorter fraction
    // comes before a longer one that begins with it: 00.001+ is less than 00.001001+. A Z suffix
    // would sort after them and break this.
    std::vector<Timestamp> times = {base,         base + 1ms,       base + 1ms + 1us, base + 1ms + 1ns,
                                    base + 250ms, base + 250001us,  base + 999'999'999ns, base + 1s,
                                    base - 1ns,   base + 10s + 5ms, at(2025, 12, 31, 23, 59, 59, 1ms)};
    for (Timestamp a : times) {
        for (Timestamp b : times) {
            // The loops take each pair in both orders and each time with itself, so equal times
            // must not compare as less either.
            EXPECT_EQ(a < b, format_store_time(a) < format_store_time(b))
                << format_store_time(a) << " vs " << format_store_time(b);
        }
    }
}

TEST(ParseRfc3339Test, ReadsBackWhatIsWritten) {
    for (Timestamp t : {at(2026, 12, 21, 13, 51, 0), at(2026, 12, 21, 13, 51, 0, 250ms),
                        at(2026, 12, 21, 13, 51, 0, 1us), at(2026, 12, 21, 13, 51, 0, 1ns), Timestamp{} - 1ns}) {
        // A failed parse never equals t, so this comparison also catches errors.
        EXPECT_EQ(parse_rfc3339(format_store_time(t)), t);
        EXPECT_EQ(parse_rfc3339(format_json_time(t)), t);
    }
}

TEST(ParseRfc3339Test, AcceptsTheLenientForms) {
    struct Case {
        const char* text;
        Timestamp expected;
    };
    const Timestamp noon = at(2025, 3, 1, 12, 0, 0);
    // The offset is subtracted: 14:00 at +02:00 is 12:00, and 00:30 at +23:59 falls on 00:31 of
    // the day before. Second 60 becomes the first second of the next minute and keeps its
    // fraction. Digits past the ninth are dropped.
    const Case cases[] = {
        {"2025-03-01T12:00:00Z", noon},
        {"2025-03-01t12:00:00z", noon},
        {"2025-03-01 12:00:00+00:00", noon},
        {"2025-03-01T14:00:00+02:00", noon},
        {"2025-03-01T06:30:00-05:30", noon},
        {"2025-03-01T07:00:00\xE2\x88\x92" "05:00", noon},  // U+2212 MINUS SIGN
        {"2025-03-01T12:00:00-00:00", noon},
        {"2025-03-01T12:00:00.5Z", noon + 500ms},
        {"2025-03-01T12:00:00.000000001Z", noon + 1ns},
        {"2025-03-01T12:00:00.123456789987Z", noon + 123'456'789ns},
        {"2025-03-01T00:30:00+23:59", at(2025, 2, 28, 0, 31, 0)},
        {"2016-12-31T23:59:60Z", at(2017, 1, 1)},
        {"2016-12-31T23:59:60.250Z", at(2017, 1, 1, 0, 0, 0, 250ms)},
        {"2024-02-29T00:00:00Z", at(2024, 2, 29)},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        // The error is streamed only on failure, when there is one. The assertion must stop the
        // test, as the next line dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(format_store_time(*parsed), format_store_time(c.expected)) << c.text;
    }
}

TEST(ParseRfc3339Test, NamesWhatIsWrong) {
    const std::string invalid = "input contains invalid characters";
    const std::string short_ = "premature end of input";
    const std::string trailing = "trailing input";
    const std::string range = "input is out of range";
    struct Case {
        const char* text;
        // Refers to one of the strings above, which must outlive the table.
        const std::string& error;
    };
    // Reading goes left to right and the first problem decides. Text that ends too early is short,
    // a wrong character is invalid, and a well-formed field with an impossible value is out of
    // range. So +01:0 is short, while +0100 is invalid because a digit stands where the colon
    // belongs. The last two rows are well formed and still out of range.
    const Case cases[] = {
        {"", short_},
        {"2026", short_},
        {"2026-01-01", short_},
        {"2026-01-01T12:00:00", short_},
        {"2026-01-01T12:00:00.", short_},
        {"2026-01-01T12:00:00+01", short_},
        {"2026-01-01T12:00:00+01:0", short_},
        {"2026-01-01T12:00:00Zx", trailing},
        {"2026-01-01T12:00:00+01:00 ", trailing},
        {" 2026-01-01T12:00:00Z", invalid},
        {"2026/01/01T12:00:00Z", invalid},
        {"2026-1-01T12:00:00Z", invalid},
        {"2026-01-01X12:00:00Z", invalid},
        {"2026-01-01T12:00:00.Z", invalid},
        {"2026-01-01T12:00:00 Z", invalid},
        {"2026-01-01T12:00:00+0100", invalid},
        {"2026-01-01T12:00:00+1:00", invalid},
        {"2026-01-01T12:00:00UTC", invalid},
        {"2026-00-01T12:00:00Z", range},
        {"2026-13-01T12:00:00Z", range},
        {"2026-01-32T12:00:00Z", range},
        {"2026-02-29T12:00:00Z", range},
        {"2026-01-01T24:00:00Z", range},
        {"2026-01-01T12:60:00Z", range},
        {"2026-01-01T12:00:61Z", range},
        {"2026-01-01T12:00:00+24:00", range},
        {"2026-01-01T12:00:00+01:60", range},
        {"2026-13-01X", range},  // a field is judged when it is read
        {"0000-01-01T00:00:00Z", range},
        {"9999-12-31T23:59:59Z", range},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(parsed.error(), c.error) << '"' << c.text << '"';
    }
}

TEST(ClockTest, FixedClockAnswersUntilItIsDestroyed) {
    const Timestamp fixed = at(2026, 12, 21, 13, 51, 0);
    {
        ScopedFixedClock clock(fixed);
        EXPECT_EQ(now(), fixed);
        clock.advance(90s);
        EXPECT_EQ(now(), fixed + 90s);
        {
            ScopedFixedClock inner(fixed - 1h);
            EXPECT_EQ(now(), fixed - 1h);
        }
        // Ending the inner clock brings back the outer one as it was left, including its 90
        // seconds.
        EXPECT_EQ(now(), fixed + 90s);
        clock.set(fixed + 1ns);

        Timestamp seen{};
        // Joining before seen is read avoids a race, and the check after it shows that the fixed
        // time is not per thread.
        std::thread([&] { seen = now(); }).join();
        EXPECT_EQ(seen, fixed + 1ns);
    }
    const Timestamp before = system_now();
    const Timestamp current = now();
    // With the fixed clock gone, now() must fall between two readings of the system clock.
    EXPECT_LE(before, current);
    EXPECT_LE(current, system_now());
}

TEST(ClockTest, ReadersOnOtherThreadsSeeOnlyValuesThatWereSet) {
    const Timestamp fixed = at(2030, 1, 1);
    ScopedFixedClock clock(fixed);
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::thread reader([&] {
        Timestamp last = fixed;
        while (!stop.load()) {
            const Timestamp t = now();
            // The clock only moves forward here, so a reader may never see time go back or pass
            // the final value. A half-written value would be likely to break one of these bounds.
            if (t < last || t > fixed + 10000s) bad = true;
            last = t;
        }
    });
    for (int i = 0; i < 10000; ++i) clock.advance(1s);
    // Set only after the last advance, so the reader can run throughout. The join below must come
    // before bad is judged.
    stop = true;
    reader.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(now(), fixed + 10000s);
}

TEST(ClockTest, UnixSecondsRoundDown) {
    EXPECT_EQ(unix_seconds(Timestamp{} + 1500ms), 1);
    // Truncation toward zero would give 0 here.
    EXPECT_EQ(unix_seconds(Timestamp{} - 1ns), -1);
    EXPECT_EQ(from_unix_seconds(1'700'000'000), Timestamp{} + 1'700'000'000s);
    EXPECT_EQ(unix_seconds(from_unix_seconds(-86400)), -86400);
}

TEST(LocalTimeTest, FollowsTheTimeZoneOfTheEnvironment) {
    // setenv changes the whole process, so the zones are set in a child and the parent's
    // environment stays as it was. The parent judges the run by the status.
    const int status = testing::run_in_child([] {
        const Timestamp summer = at(2026, 7, 1, 12, 30, 0);
        const Timestamp winter = at(2026, 1, 1, 0, 30, 0);

        setenv("TZ", "UTC0", 1);
        std::tm tm = to_local_tm(summer);
        EXPECT_EQ(tm.tm_hour, 12);
        EXPECT_EQ(tm.tm_min, 30);

        // POSIX rules need no zone files: central European time with its summer rule.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // POSIX counts offsets west of UTC, so CET-1 lies one hour east. Summer time adds another:
        // 12:30 becomes 14:30. TZ changes between calls in one process, so to_local_tm must pick
        // up the new value each time.
        tm = to_local_tm(summer);
        EXPECT_EQ(tm.tm_hour, 14);
        EXPECT_EQ(tm.tm_isdst, 1);
        tm = to_local_tm(winter);
        EXPECT_EQ(tm.tm_hour, 1);
        EXPECT_EQ(tm.tm_isdst, 0);

        setenv("TZ", "ABC+5", 1);
        // ABC+5 is five hours behind UTC: 00:30 on 1 January becomes 19:30 on 31 December 2025.
        // tm_mon counts from 0, so December is 11.
        tm = to_local_tm(winter);
        EXPECT_EQ(tm.tm_year, 2025 - 1900);
        EXPECT_EQ(tm.tm_mon, 11);
        EXPECT_EQ(tm.tm_mday, 31);
        EXPECT_EQ(tm.tm_hour, 19);
        EXPECT_EQ(tm.tm_wday, 3);  // Wednesday
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane
