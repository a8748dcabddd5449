/*
 * Turns instants into RFC 3339 text and back, and supplies the clock that now() reads. The three
 * public formatters share format_time and differ only in the offset text and the fraction style.
 * Parsing walks a Scanner from left to right over the text, hands the last part to scan_offset,
 * then folds the fields into one count of nanoseconds since 1970. now() answers from two
 * process-wide atomics while a ScopedFixedClock holds them, and from the system clock otherwise.
 */
#include "core/support/time.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <limits>

namespace korvane {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Tells whether g_fixed_nanos counts. It is stored last, with release order, so a thread that
// loads true with acquire order also sees the nanoseconds stored before it.
std::atomic<bool> g_fixed_active{false};
std::atomic<int64_t> g_fixed_nanos{0};

// Fills a string of `width` zeros from the right, so 7 at width 2 gives "07". A value with more
// digits than `width` loses its leading ones, and zero or a negative value leaves only zeros, so
// callers pass fields that fit.
void append_digits(std::string& out, int64_t value, int width) {
    std::string digits(static_cast<size_t>(width), '0');
    for (size_t i = digits.size(); i > 0 && value > 0; --i, value /= 10) {
        digits[i - 1] = static_cast<char>('0' + value % 10);
    }
    out += digits;
}

enum class Fraction { Shortest, Micros };

std::string format_time(Timestamp t, std::string_view offset, Fraction style) {
    // Floor, not truncation, keeps in_day from going negative before 1970: one nanosecond before
    // the epoch is day 1969-12-31 with in_day 86,399,999,999,999.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day date{day};
    const int64_t in_day = (t - day).count();
    const int64_t second_of_day = in_day / kNanosPerSecond;
    const int64_t fraction = in_day % kNanosPerSecond;

    std::string out;
    // The longest text is 35 bytes: 19 for date and time, 10 for the point and nine digits, 6 for
    // "+00:00".
    out.reserve(36);
    append_digits(out, static_cast<int>(date.year()), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.month()), 2);
    out += '-';
    append_digits(out, static_cast<unsigned>(date.day()), 2);
    out += 'T';
    append_digits(out, second_of_day / 3600, 2);
    out += ':';
    append_digits(out, second_of_day / 60 % 60, 2);
    out += ':';
    append_digits(out, second_of_day % 60, 2);
    if (style == Fraction::Micros) {
        out += '.';
        append_digits(out, fraction / 1'000, 6);
    } else if (fraction != 0) {
        out += '.';
        // Tries the coarsest unit first: 250,000,000 ns gives "250", 250,000 ns gives "000250" and
        // 1,500 ns gives "000001500".
        if (fraction % 1'000'000 == 0) {
            append_digits(out, fraction / 1'000'000, 3);
        } else if (fraction % 1'000 == 0) {
            append_digits(out, fraction / 1'000, 6);
        } else {
            append_digits(out, fraction, 9);
        }
    }
    out += offset;
    return out;
}

// The reader's error kinds, with the texts that callers show.
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

// A cursor over text it does not own. Reading moves the front of the view forward, and number and
// expect leave it where it was when they fail.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::string_view rest() const { return s_; }
    bool empty() const { return s_.empty(); }
    bool starts_with(char c) const { return !s_.empty() && s_.front() == c; }

    // Between `min` and `max` ASCII digits.
    tl::expected<int64_t, std::string> number(size_t min, size_t max, size_t* consumed = nullptr) {
        // Too little text is reported as a premature end even when the characters present are not
        // digits.
        if (s_.size() < min) return tl::unexpected(std::string(kTooShort));
        int64_t n = 0;
        size_t i = 0;
        for (; i < max && i < s_.size(); ++i) {
            const char c = s_[i];
            if (c < '0' || c > '9') {
                // A non-digit is an error only while digits are still owed; after `min` digits it
                // just ends the number.
                if (i < min) return tl::unexpected(std::string(kInvalid));
                break;
            }
            n = n * 10 + (c - '0');
        }
        s_.remove_prefix(i);
        // The value alone hides leading zeros: "5" and "05" both read as 5, so a fraction needs
        // the digit count to be scaled.
        if (consumed != nullptr) *consumed = i;
        return n;
    }

    tl::expected<void, std::string> expect(char c) {
        if (s_.empty()) return tl::unexpected(std::string(kTooShort));
        if (s_.front() != c) return tl::unexpected(std::string(kInvalid));
        s_.remove_prefix(1);
        return {};
    }

    void skip(size_t n) { s_.remove_prefix(n); }

    void skip_digits() {
        while (!s_.empty() && s_.front() >= '0' && s_.front() <= '9') s_.remove_prefix(1);
    }

private:
    std::string_view s_;
};

// Passes an earlier error through unchanged, so callers can wrap number() directly and test once.
tl::expected<int64_t, std::string> ranged(tl::expected<int64_t, std::string> value, int64_t lo, int64_t hi) {
    if (value && (*value < lo || *value > hi)) return tl::unexpected(std::string(kOutOfRange));
    return value;
}

// "Z", "z", or a sign ("+", "-" or U+2212) with hours, ":" and minutes; seconds east of UTC.
tl::expected<int64_t, std::string> scan_offset(Scanner& in) {
    const std::string_view s = in.rest();
    if (s.empty()) return tl::unexpected(std::string(kTooShort));
    if (s.front() == 'Z' || s.front() == 'z') {
        in.skip(1);
        return 0;
    }
    bool negative = false;
    if (s.front() == '+') {
        in.skip(1);
    } else if (s.front() == '-') {
        negative = true;
        in.skip(1);
    } else if (s.starts_with("\xE2\x88\x92")) {
        negative = true;
        // U+2212 takes three bytes in UTF-8.
        in.skip(3);
    } else {
        return tl::unexpected(std::string(kInvalid));
    }
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

    std::string_view r = in.rest();
    if (r.size() < 2) return tl::unexpected(std::string(kTooShort));
    if (!is_digit(r[0]) || !is_digit(r[1])) return tl::unexpected(std::string(kInvalid));
    const int64_t hours = (r[0] - '0') * 10 + (r[1] - '0');
    in.skip(2);
    if (auto colon = in.expect(':'); !colon) return tl::unexpected(colon.error());

    r = in.rest();
    if (r.size() < 2) return tl::unexpected(std::string(kTooShort));
    // Minutes 60 to 99 are well-formed digits with too large a value, so they get the range error;
    // this test must come before the next one, which would call them invalid characters.
    if (r[0] >= '6' && r[0] <= '9' && is_digit(r[1])) return tl::unexpected(std::string(kOutOfRange));
    if (r[0] < '0' || r[0] > '5' || !is_digit(r[1])) return tl::unexpected(std::string(kInvalid));
    const int64_t minutes = (r[0] - '0') * 10 + (r[1] - '0');
    in.skip(2);

    const int64_t offset = hours * 3600 + minutes * 60;
    // Hours have no limit of their own; the whole offset may reach 23:59. "+24:00" gives 86,400,
    // above 86,340, and is refused.
    if (offset > (23 * 60 + 59) * 60) return tl::unexpected(std::string(kOutOfRange));
    return negative ? -offset : offset;
}

}  // namespace

std::string format_store_time(Timestamp t) { return format_time(t, "+00:00", Fraction::Shortest); }
std::string format_json_time(Timestamp t) { return format_time(t, "Z", Fraction::Shortest); }
std::string format_micros_time(Timestamp t) { return format_time(t, "Z", Fraction::Micros); }

tl::expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
    using Error = tl::unexpected<std::string>;
    if (text.size() < 4) return Error(kTooShort);
    Scanner in(text);

    // Each field is range-checked as soon as it is read, so the first fault decides the text.
    auto year = in.number(4, 4);
    if (!year) return Error(year.error());
    if (auto r = in.expect('-'); !r) return Error(r.error());
    auto month = ranged(in.number(2, 2), 1, 12);
    if (!month) return Error(month.error());
    if (auto r = in.expect('-'); !r) return Error(r.error());
    // Only a rough bound; whether the month has that day is settled by date.ok() below.
    auto day = ranged(in.number(2, 2), 1, 31);
    if (!day) return Error(day.error());

    // Without this test a text that ends after the date would be reported as holding invalid
    // characters.
    if (in.empty()) return Error(kTooShort);
    if (!in.starts_with('T') && !in.starts_with('t') && !in.starts_with(' ')) return Error(kInvalid);
    in.skip(1);

    auto hour = ranged(in.number(2, 2), 0, 23);
    if (!hour) return Error(hour.error());
    if (auto r = in.expect(':'); !r) return Error(r.error());
    auto minute = ranged(in.number(2, 2), 0, 59);
    if (!minute) return Error(minute.error());
    if (auto r = in.expect(':'); !r) return Error(r.error());
    // Second 60 is let through for any minute, not just the last one of a day.
    auto second = ranged(in.number(2, 2), 0, 60);
    if (!second) return Error(second.error());

    int64_t nanos = 0;
    if (in.starts_with('.')) {
        in.skip(1);
        size_t consumed = 0;
        auto digits = in.number(1, 9, &consumed);
        if (!digits) return Error(digits.error());
        nanos = *digits;
        // Scales the digits to nanoseconds: ".25" reads as 25 with two digits consumed, and seven
        // multiplications make it 250,000,000.
        for (size_t i = consumed; i < 9; ++i) nanos *= 10;
        in.skip_digits();  // beyond nanoseconds
    }

    auto offset = scan_offset(in);
    if (!offset) return Error(offset.error());
    if (!in.empty()) return Error(kTooLong);

    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(*year)},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // Catches days that their month lacks, such as February 30.
    if (!date.ok()) return Error(kOutOfRange);

    // A leap second counts as the start of the next second.
    const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
    // Subtracting the offset turns local time into UTC: 13:00 at "+02:00" becomes 11:00. Second 60
    // needs no special case, because the sum carries it into the next minute.
    const int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset;
    int64_t total = 0;
    // Four-digit years reach far beyond what 64 bits of nanoseconds can hold, so both steps are
    // checked.
    if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
        return Error(kOutOfRange);
    }
    return Timestamp{nanoseconds{total}};
}

Timestamp system_now() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

// Nobody notifies the local condition variable; the wait ends by timeout or through the stop
// token. The predicate is constantly false so that a spurious wake-up goes back to waiting. A stop
// requested before the call returns false at once.
bool sleep_unless_stopped(std::chrono::nanoseconds duration, const std::stop_token& stop) {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock guard(lock);
    woken.wait_for(guard, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

Timestamp now() {
    if (g_fixed_active.load(std::memory_order_acquire)) {
        return Timestamp{nanoseconds{g_fixed_nanos.load(std::memory_order_relaxed)}};
    }
    return system_now();
}

// Saves the current state before set() overwrites it, so an inner clock can hand back to an outer
// one. Nested clocks must therefore end in the reverse order of their creation.
ScopedFixedClock::ScopedFixedClock(Timestamp fixed)
    : previous_active_(g_fixed_active.load()), previous_nanos_(g_fixed_nanos.load()) {
    set(fixed);
}

ScopedFixedClock::~ScopedFixedClock() {
    g_fixed_nanos.store(previous_nanos_, std::memory_order_relaxed);
    g_fixed_active.store(previous_active_, std::memory_order_release);
}

void ScopedFixedClock::set(Timestamp fixed) {
    // The value goes in before the flag; the other way round, a reader could see the flag and
    // still get the old time.
    g_fixed_nanos.store(fixed.time_since_epoch().count(), std::memory_order_relaxed);
    g_fixed_active.store(true, std::memory_order_release);
}

// One atomic addition, so concurrent advances are not lost; a negative `by` moves the clock back.
void ScopedFixedClock::advance(std::chrono::nanoseconds by) { g_fixed_nanos.fetch_add(by.count()); }

std::tm to_local_tm(Timestamp t) {
    // localtime_r need not read TZ itself; tzset makes a changed TZ count.
    tzset();
    const auto secs = static_cast<std::time_t>(unix_seconds(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

// Half a second before the epoch gives -1, where plain integer division would give 0.
int64_t unix_seconds(Timestamp t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }

Timestamp from_unix_seconds(int64_t secs) {
    // Clamped: a Timestamp spans only about 292 years either side of 1970.
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
    // kLimit is 9,223,372,036, the largest count of whole seconds whose product with a billion
    // still fits int64_t.
    if (secs > kLimit) secs = kLimit;
    if (secs < -kLimit) secs = -kLimit;
    return Timestamp{nanoseconds{secs * kNanosPerSecond}};
}

}  // namespace korvane
