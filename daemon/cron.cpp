/*
 * Turns a cron text into one set of allowed values per field and tests times against those sets.
 * parse splits the text, and parse_field and parse_item gather each field's values in a 64-bit
 * mask, where bit v stands for value v. The masks are then copied into the expression's bitsets,
 * so a match is six lookups and the text is not read again.
 */
#include "daemon/cron.h"

#include <array>
#include <cstdint>
#include <vector>

#include "core/support/text.h"

namespace korvane::daemon {

namespace {

// The position gives the value: "mar" at index 2, in a field that starts at 1, is 3.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// `max` must stay below 64, because values become bits of a 64-bit mask.
struct FieldRule {
    uint32_t min;
    uint32_t max;
    std::string_view const* names = nullptr;  // names[i] is the value min + i
    size_t name_count = 0;
    bool question_mark = false;  // `?` allowed, meaning `*`
};

constexpr FieldRule kSecond{0, 59};
constexpr FieldRule kMinute{0, 59};
constexpr FieldRule kHour{0, 23};
constexpr FieldRule kDayOfMonth{1, 31, nullptr, 0, true};
constexpr FieldRule kMonth{1, 12, kMonthNames.data(), kMonthNames.size()};
// The names end at "sat", so "sun" is 0 and not 7: "fri-sun" would run from 5 to 0 and is refused,
// while "fri-7" is accepted.
constexpr FieldRule kDayOfWeek{0, 7, kWeekdayNames.data(), kWeekdayNames.size(), true};

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<uint32_t> parse_value(std::string_view text, const FieldRule& rule) {
    if (all_digits(text)) {
        // Overflow gives none, and so does anything out of the field's range.
        auto number = parse_u32(text);
        if (!number || *number < rule.min || *number > rule.max) return std::nullopt;
        return number;
    }
    for (size_t i = 0; i < rule.name_count; ++i) {
        if (equals_ignore_ascii_case(text, rule.names[i])) return rule.min + static_cast<uint32_t>(i);
    }
    return std::nullopt;
}

// One comma-separated item; its values are set in `mask` (bit v for value v).
bool parse_item(std::string_view item, const FieldRule& rule, uint64_t& mask) {
    std::string_view base = item;
    std::optional<uint32_t> step;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
        base = item.substr(0, slash);
        const std::string_view step_text = item.substr(slash + 1);
        // A second slash ends up in this text and fails the digit test, as in "1/2/3". A step of 0
        // is refused because the loop below would never advance.
        if (!all_digits(step_text)) return false;
        step = parse_u32(step_text);
        if (!step || *step == 0) return false;
    }

    uint32_t low = rule.min;
    uint32_t high = rule.max;
    if (base == "*" || (rule.question_mark && base == "?")) {
        // the whole field
    } else if (size_t dash = base.find('-'); dash != std::string_view::npos) {
        auto from = parse_value(base.substr(0, dash), rule);
        auto to = parse_value(base.substr(dash + 1), rule);
        // Ranges do not wrap round: "22-2" is refused for hours.
        if (!from || !to || *from > *to) return false;
        low = *from;
        high = *to;
    } else {
        auto value = parse_value(base, rule);
        if (!value) return false;
        low = *value;
        // "a/n" runs from a up to the top of the field.
        high = step ? rule.max : *value;
    }

    const uint64_t stride = step.value_or(1);
    // Minute "5/20" sets bits 5, 25 and 45. The sum needs 64 bits: a step near the 32-bit limit
    // then simply passes `high`, where a 32-bit value could wrap and keep the loop going.
    for (uint64_t value = low; value <= high; value += stride) mask |= uint64_t{1} << value;
    return true;
}

// An empty item, as in "1,,2" or after a trailing comma, fails in parse_item and with it the whole
// field. Overlapping items merge, since they set the same bits.
std::optional<uint64_t> parse_field(std::string_view field, const FieldRule& rule) {
    uint64_t mask = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = field.find(',', start);
        const std::string_view item =
            field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!parse_item(item, rule, mask)) return std::nullopt;
        if (comma == std::string_view::npos) return mask;
        start = comma + 1;
    }
}

template <size_t N>
std::bitset<N> to_bits(uint64_t mask) {
    // Shifting by 64 would be undefined, hence the limit on N. The cut only matters for weekdays,
    // whose bit 7 has been folded into bit 0 by then.
    static_assert(N < 64);
    return std::bitset<N>(mask & ((uint64_t{1} << N) - 1));
}

}  // namespace

std::optional<CronExpression> CronExpression::parse(std::string_view text) {
    const std::vector<std::string_view> fields = split_white_space(text);
    if (fields.size() != 5 && fields.size() != 6) return std::nullopt;
    const bool with_seconds = fields.size() == 6;
    const size_t first = with_seconds ? 1 : 0;

    // Without a seconds field the mask is bit 0 alone, so a time matches at second 0 and at no
    // other.
    const std::optional<uint64_t> seconds = with_seconds ? parse_field(fields[0], kSecond) : uint64_t{1};
    const auto minutes = parse_field(fields[first], kMinute);
    const auto hours = parse_field(fields[first + 1], kHour);
    const auto days = parse_field(fields[first + 2], kDayOfMonth);
    const auto months = parse_field(fields[first + 3], kMonth);
    auto weekdays = parse_field(fields[first + 4], kDayOfWeek);
    // Fields are judged one by one: "0 0 31 2 *" is accepted although no date meets it.
    if (!seconds || !minutes || !hours || !days || !months || !weekdays) return std::nullopt;
    // 7 is Sunday as well as 0.
    if (*weekdays & (uint64_t{1} << 7)) *weekdays |= 1;

    CronExpression expression;
    expression.seconds_ = to_bits<60>(*seconds);
    expression.minutes_ = to_bits<60>(*minutes);
    expression.hours_ = to_bits<24>(*hours);
    expression.days_ = to_bits<32>(*days);
    expression.months_ = to_bits<13>(*months);
    expression.weekdays_ = to_bits<7>(*weekdays);
    return expression;
}

// `tm_mon` counts from 0, hence the 1 added. A leap second, 60, lies outside the 60 bits and does
// not match.
bool CronExpression::matches(const std::tm& local) const {
    auto in = [](const auto& bits, int value) {
        return value >= 0 && static_cast<size_t>(value) < bits.size() && bits.test(static_cast<size_t>(value));
    };
    return in(seconds_, local.tm_sec) && in(minutes_, local.tm_min) && in(hours_, local.tm_hour) &&
           in(days_, local.tm_mday) && in(months_, local.tm_mon + 1) && in(weekdays_, local.tm_wday);
}

}  // namespace korvane::daemon
