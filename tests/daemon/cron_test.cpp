/*
 * Checks CronExpression from both sides: texts that must parse and then match or miss a given
 * instant, and texts that parse must refuse. A matching check turns an RFC 3339 text into a UTC
 * std::tm through at() and passes it to matches(), so the time zone of the machine plays no part.
 * The cases are tables walked by a loop, and each failure message carries its expression, so a new
 * case is usually one more row.
 */
#include "daemon/cron.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/time.h"

namespace korvane::daemon {
namespace {

// The broken-down time of a UTC instant ("2025-06-13T00:00:00Z" is a Friday).
std::tm at(const char* text) {
    // gmtime_r takes a pointer, so the seconds need a variable of their own. It also fills in
    // tm_wday, which is how the weekday cases get their day from the date alone.
    const std::time_t seconds = unix_seconds(parse_rfc3339(text).value());
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

struct MatchCase {
    const char* expression;
    const char* time;
    bool matches;
};

// A step after a single number runs from that number to the end of the field: 10/20 gives minutes
// 10, 30 and 50, so 06:50 matches and 06:00 does not. With a range the step stops at its upper
// end: 10-30/10 gives 10, 20 and 30, never 40.
TEST(CronExpression, MatchesEveryFieldAtOnce) {
    const MatchCase cases[] = {
        {"30 6 * * *", "2025-03-07T06:30:00Z", true},
        {"30 6 * * *", "2025-03-07T06:31:00Z", false},
        {"30 6 * * *", "2025-03-07T06:30:01Z", false},  // five fields: second 0
        {"0 30 6 * * *", "2025-03-07T06:30:00Z", true},
        {"15 30 6 * * *", "2025-03-07T06:30:15Z", true},
        {"  30\t6 *  * *  ", "2025-03-07T06:30:00Z", true},
        // Steps, ranges and lists.
        {"*/15 6 * * mon-fri", "2025-03-07T06:45:00Z", true},   // a Friday
        {"*/15 6 * * mon-fri", "2025-03-07T06:50:00Z", false},
        {"*/15 6 * * mon-fri", "2025-03-08T06:00:00Z", false},  // a Saturday
        {"10/20 * * * *", "2025-03-07T06:50:00Z", true},
        {"10/20 * * * *", "2025-03-07T06:00:00Z", false},
        {"10-30/10 * * * *", "2025-03-07T06:30:00Z", true},
        {"10-30/10 * * * *", "2025-03-07T06:40:00Z", false},
        {"0 1,5,22 * * *", "2025-03-07T22:00:00Z", true},
        {"0 1,5,22 * * *", "2025-03-07T21:00:00Z", false},
        // Names in any case, also in ranges; 0 and 7 are Sunday.
        {"0 0 * Mar *", "2025-03-09T00:00:00Z", true},
        {"0 0 * jan-FEB *", "2025-03-09T00:00:00Z", false},
        {"0 0 * * 7", "2025-03-09T00:00:00Z", true},
        {"0 0 * * 0", "2025-03-09T00:00:00Z", true},
        {"0 0 * * fri-7", "2025-03-09T00:00:00Z", true},
        {"0 0 * * SUN", "2025-03-09T00:00:00Z", true},
        {"0 0 ? * ?", "2025-03-09T00:00:00Z", true},
        // Both day fields restricted: both must hold.
        {"0 0 13 * 5", "2025-06-13T00:00:00Z", true},
        {"0 0 13 * 5", "2025-06-06T00:00:00Z", false},
        {"0 0 13 * 5", "2025-07-13T00:00:00Z", false},
        {"0 0 29 2 *", "2024-02-29T00:00:00Z", true},
    };
    for (const MatchCase& c : cases) {
        auto expression = CronExpression::parse(c.expression);
        // ASSERT ends the test here, because the next line dereferences the result.
        ASSERT_TRUE(expression) << c.expression;
        EXPECT_EQ(expression->matches(at(c.time)), c.matches) << c.expression << " at " << c.time;
    }
}

TEST(CronExpression, AnythingOutsideTheGrammarIsNoExpression) {
    const std::vector<std::string> invalid = {
        "", "   ", "* * * *", "* * * * * * *",
        "*/0 * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * 32 * *", "* * * 0 *", "* * * 13 *",
        "* * * * 8", "5-1 * * * *", "L * * * *", "* * L * *", "* * * * 5L", "* * 15W * *", "* * * * 5#2",
        "@daily", "@hourly * * * *", "? * * * *", "* ? * * *", "* * * ? 1-", "1, * * * *", ",1 * * * *",
        "-5 * * * *", "1-2-3 * * * *", "*/5/2 * * * *", "*/ * * * *", "+5 * * * *", "* * * * monday",
        "* * * * fri-mon", "* * * jan-dec-x *", "123456789012345678901234567890 * * * *",
        "*/123456789012345678901234567890 * * * *", "* * * * 1/", "0x1 * * * *", "１ * * * *",
    };
    for (const std::string& text : invalid) {
        EXPECT_FALSE(CronExpression::parse(text)) << text;
    }
    // The explicit length keeps the NUL and what follows it in the string. Without it the text
    // would end at "0 0" and be refused merely for having two fields.
    EXPECT_FALSE(CronExpression::parse(std::string("0 0\0 * * *", 10)));
}

TEST(CronExpression, HugeTextsAreRefusedOrReadWhole) {
    // Refused: nothing in the grammar is this long a number or word.
    EXPECT_FALSE(CronExpression::parse(std::string(100'000, '7') + " * * * *"));
    EXPECT_FALSE(CronExpression::parse(std::string(100'000, 'x')));
    EXPECT_FALSE(CronExpression::parse(std::string(100'000, ' ')));
    // A list may be long, and still means what its items say.
    std::string list = "7";
    while (list.size() < 100'000) list += ",7";
    // The loop stops at 100,001 characters, which is 50,001 items that all say 7.
    auto long_list = CronExpression::parse(list + " * * * *");
    ASSERT_TRUE(long_list);
    EXPECT_TRUE(long_list->matches(at("2025-03-07T06:07:00Z")));
    // Minute 8 must miss, or a long list read as "every minute" would pass too.
    EXPECT_FALSE(long_list->matches(at("2025-03-07T06:08:00Z")));
}

}  // namespace
}  // namespace korvane::daemon
