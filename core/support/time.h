// Time: instants in UTC with nanosecond precision, their RFC 3339 texts, and the clock the
// library reads "now" from. The store writes "+00:00" and callers' JSON gets "Z"; both carry a
// fraction only when the sub-second part is not zero, as the shortest of 3, 6 or 9 digits,
// so that ordering the store's texts orders the times.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvane {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-12-21T13:51:00+00:00", "2026-12-21T13:51:00.250+00:00"
std::string format_store_time(Timestamp t);
// "2026-12-21T13:51:00Z", "2026-12-21T13:51:00.250Z"
std::string format_json_time(Timestamp t);
// "2026-12-21T13:51:00.250000Z": always six fraction digits, truncated (log lines).
std::string format_micros_time(Timestamp t);

// RFC 3339 with date and time separated by "T", "t" or " ", any offset ("Z", "z", "+hh:mm",
// "-hh:mm"), any number of fraction digits (extra digits past nanoseconds are dropped) and a
// leap second (second 60) accepted as the next minute's first second ("23:59:60.5" reads as
// "00:00:00.5" of the next day); converted to UTC.
// The error text names what was wrong ("input contains invalid characters", "premature end of
// input", "trailing input", "input is out of range"). A Timestamp spans the years 1677 to
// 2262; a valid text outside them is out of range.
tl::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

// The current time from the process's clock: the system clock, unless a test has set a
// fixed one.
Timestamp now();
Timestamp system_now();

// Fixes what now() answers for as long as it lives; tests only. Not nested across threads.
class ScopedFixedClock {
public:
    explicit ScopedFixedClock(Timestamp fixed);
    ~ScopedFixedClock();
    void set(Timestamp fixed);
    void advance(std::chrono::nanoseconds by);
    ScopedFixedClock(const ScopedFixedClock&) = delete;
    ScopedFixedClock& operator=(const ScopedFixedClock&) = delete;

private:
    // What now() answered before, restored on destruction.
    bool previous_active_;
    int64_t previous_nanos_;
};

// Sleeps for `duration` on the steady clock, or until a stop is requested; true when the whole
// time passed.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::stop_token& stop);

// Local civil time of an instant under the process's time zone (TZ honoured), by the C library.
std::tm to_local_tm(Timestamp t);
// Seconds since the Unix epoch, rounded toward negative infinity.
int64_t unix_seconds(Timestamp t);
Timestamp from_unix_seconds(int64_t seconds);

}  // namespace korvane
