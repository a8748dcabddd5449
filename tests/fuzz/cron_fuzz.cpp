// Cron expressions of custom schedules on arbitrary text: parsing gives an expression or none and
// fails in no other way, blanks around the text change nothing, and readings outside a field's
// range never match.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "daemon/cron.h"
#include "tests/fuzz/check.h"

namespace {

using korvane::daemon::CronExpression;

std::tm moment(int second, int minute, int hour, int day, int month, int weekday) {
    std::tm tm{};
    tm.tm_sec = second;
    tm.tm_min = minute;
    tm.tm_hour = hour;
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_wday = weekday;
    return tm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto expression = CronExpression::parse(text);
    const auto padded = CronExpression::parse(" \t" + text + "\n ");
    FUZZ_CHECK(expression.has_value() == padded.has_value());
    if (!expression) return 0;

    // A few times from the input's own bytes, and the edges of every field.
    const unsigned seed = size > 0 ? data[0] : 0;
    const std::tm times[] = {
        moment(0, 0, 0, 1, 1, 0),
        moment(59, 59, 23, 31, 12, 6),
        moment(static_cast<int>(seed % 60), static_cast<int>(seed % 60), static_cast<int>(seed % 24),
               static_cast<int>(seed % 31) + 1, static_cast<int>(seed % 12) + 1, static_cast<int>(seed % 7)),
    };
    for (const std::tm& tm : times) FUZZ_CHECK(expression->matches(tm) == padded->matches(tm));
    // Out-of-range readings never match and never reach outside the fields.
    FUZZ_CHECK(!expression->matches(moment(60, 0, 0, 1, 1, 0)));
    FUZZ_CHECK(!expression->matches(moment(0, 0, 24, 1, 1, 0)));
    FUZZ_CHECK(!expression->matches(moment(0, 0, 0, 0, 1, 0)));
    FUZZ_CHECK(!expression->matches(moment(0, 0, 0, 1, 13, 0)));
    FUZZ_CHECK(!expression->matches(moment(0, 0, 0, 1, 1, 7)));
    FUZZ_CHECK(!expression->matches(moment(-1, 0, 0, 1, 1, 0)));
    return 0;
}
