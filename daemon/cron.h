// Cron expressions of custom schedules: five fields (minute, hour, day of month, month, day of
// week; the second is then 0) or six with the second first, split at runs of white space. A
// field is a comma list of `*`, a number or a range `a-b`, each optionally stepped by `/n`;
// `?` stands for `*` in the two day fields; months and weekdays may be named (JAN-DEC,
// SUN-SAT, any letter case). Day of week runs 0-7, 0 and 7 both Sunday. A time matches when
// every field does, so a date restricted by both day fields must satisfy both. The text comes
// from the user: parsing takes time linear in its length, never throws, and anything outside
// this grammar is simply not an expression.
#pragma once

#include <bitset>
#include <ctime>
#include <optional>
#include <string_view>

namespace korvane::daemon {

class CronExpression {
public:
    // None for anything that is not an expression of the grammar above.
    static std::optional<CronExpression> parse(std::string_view text);

    // Whether the broken-down local time (its second, minute, hour, day of month, month and
    // weekday) is one of the expression's.
    bool matches(const std::tm& local) const;

private:
    CronExpression() = default;

    std::bitset<60> seconds_;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_;      // 1-31
    std::bitset<13> months_;    // 1-12
    std::bitset<7> weekdays_;   // 0 = Sunday
};

}  // namespace korvane::daemon
