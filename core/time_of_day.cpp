/*
 * Splits the trimmed text at its only colon and parses both sides as numbers, so "9:5" gives 9 and
 * 5, while "24:00", "9" and "9:15:30" give nothing.
 */
#include "core/time_of_day.h"

#include "core/support/text.h"

namespace korvane {

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
    text = trim(text);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    auto hour = parse_u32(text.substr(0, colon));
    auto minute = parse_u32(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return TimeOfDay{*hour, *minute};
}

}  // namespace korvane
