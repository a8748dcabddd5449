// The hour-and-minute times of daily and weekly schedules ("9:15", "09:15").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace korvane {

struct TimeOfDay {
    uint32_t hour = 0;
    uint32_t minute = 0;
    bool operator==(const TimeOfDay&) const = default;
};

// Trimmed, exactly two ":"-separated unsigned decimal parts, hour at most 23, minute at most 59.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

}  // namespace korvane
