/*
 * Runs parse_time_of_day over a table of texts and compares each result with the expected time, or
 * with nullopt for text that has to be refused.
 */
#include "core/time_of_day.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ParseTimeOfDayTest, AcceptsHoursAndMinutesInTheNumberGrammar) {
    struct Case {
        const char* text;
        std::optional<TimeOfDay> expected;
    };
    // Blanks are dropped at the ends, U+00A0 and U+3000 included, but one beside the colon refuses
    // the text. 4294967296 is 2^32, which would wrap to hour 0 in 32 bits.
    const Case cases[] = {
        {"09:15", TimeOfDay{9, 15}},
        {"  9:15 \t", TimeOfDay{9, 15}},
        {"0:0", TimeOfDay{0, 0}},
        {"23:59", TimeOfDay{23, 59}},
        {"+9:+05", TimeOfDay{9, 5}},
        {"0009:0015", TimeOfDay{9, 15}},
        {"\u00a012:30\u3000", TimeOfDay{12, 30}},
        {"-1:00", std::nullopt},
        {"9:-0", std::nullopt},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {":30", std::nullopt},
        {"12:", std::nullopt},
        {"12.30", std::nullopt},
        {"12 :30", std::nullopt},
        {"12: 30", std::nullopt},
        {"12", std::nullopt},
        {"12:30:00", std::nullopt},
        {"++1:00", std::nullopt},
        {"4294967296:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_time_of_day(c.text), c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace korvane
