#include "core/pbs_output.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/support/text.h"

namespace korvane {
namespace {

using std::string_view;

// The interpreters read output that can run to millions of lines, so they search the whole
// text for their key words and look at a line only where one occurs, instead of cutting every
// line and lower-casing it. For ASCII a case-blind comparison is what lower-casing gives; the
// only other characters whose lower case is ASCII are U+212A (to "k") and U+0130 (to "i"),
// so words with "k" or "i" in them are looked for in lower-cased text when it is not ASCII.

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Calls `at` for each position where a progress word may begin, case-blind: where the two
// bytes there read "up", "pr", "cr" or "ba". Stops when `at` returns true, and says so.
template <typename F>
bool scan_progress_word_starts(string_view text, F&& at) {
    const size_t size = text.size();
    size_t pos = 0;
#if defined(__SSE2__)
    if (size >= 17) {
        const __m128i fold = _mm_set1_epi8(0x20);
        auto is = [](__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
        auto screen = [&](size_t block, size_t skip) {
            const char* p = text.data() + block;
            __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), fold);
            __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), fold);
            __m128i starts = _mm_or_si128(_mm_or_si128(_mm_and_si128(is(a, 'u'), is(b, 'p')),
                                                       _mm_and_si128(is(a, 'p'), is(b, 'r'))),
                                          _mm_or_si128(_mm_and_si128(is(a, 'c'), is(b, 'r')),
                                                       _mm_and_si128(is(a, 'b'), is(b, 'a'))));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(starts)) & (0xFFFFu << (skip - block));
            for (; mask != 0; mask &= mask - 1) {
                if (at(block + static_cast<size_t>(__builtin_ctz(mask)))) return true;
            }
            return false;
        };
        for (; pos + 17 <= size; pos += 16) {
            if (screen(pos, pos)) return true;
        }
        return pos + 1 < size && screen(size - 17, pos);
    }
#endif
    for (; pos + 1 < size; ++pos) {
        if (at(pos)) return true;
    }
    return false;
}

// Whether the text, read case-blind, reports progress: "processed" together with "upload",
// or one of the phrases. One pass, as it runs for every output line.
bool reports_progress(string_view text) {
    bool upload = false;
    bool processed = false;
    auto at = [&](size_t i) {
        switch (lower_ascii(text[i])) {
            case 'u':
                if (has_ignore_ascii_case_at(text, i, "upload")) {
                    if (has_ignore_ascii_case_at(text, i, "uploading")) return true;
                    upload = true;
                }
                break;
            case 'p':
                processed = processed || has_ignore_ascii_case_at(text, i, "processed");
                break;
            case 'c':
                return has_ignore_ascii_case_at(text, i, "creating backup") || has_ignore_ascii_case_at(text, i, "create new backup");
            case 'b':
                return has_ignore_ascii_case_at(text, i, "backup snapshot");
            default:
                break;
        }
        return upload && processed;
    };
    return scan_progress_word_starts(text, at) || (upload && processed);
}

struct LineSpan {
    size_t begin;
    size_t end;   // the line feed's position, or the text's end
    size_t next;  // where the following line begins
};

// The line that holds the byte at `pos`.
LineSpan line_around(string_view text, size_t pos) {
    const void* before = memrchr(text.data(), '\n', pos);
    size_t begin = before ? static_cast<size_t>(static_cast<const char*>(before) - text.data()) + 1 : 0;
    size_t end = text.find('\n', pos);
    if (end == string_view::npos) end = text.size();
    return {begin, end, end + 1};
}

string_view line_at(string_view text, const LineSpan& span) {
    string_view line = text.substr(span.begin, span.end - span.begin);
    if (span.end < text.size() && ends_with(line, "\r")) line.remove_suffix(1);
    return line;
}

// Calls f for each line (line feeds cut, one carriage return before one dropped) until it

// The length of the white space that begins `text` at `pos`.
size_t white_space_at(string_view text, size_t pos) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    string_view rest = text.substr(pos);
    return rest.size() - trim_start(rest).size();
}

// The next token separated by white space at or after `pos`; empty at the end.
string_view next_token(string_view text, size_t& pos) {
    while (pos < text.size()) {
        size_t skip = white_space_at(text, pos);
        if (skip == 0) break;
        pos += skip;
    }
    const size_t begin = pos;
    while (pos < text.size() && white_space_at(text, pos) == 0) ++pos;
    return text.substr(begin, pos - begin);
}

// ---- numbers ------------------------------------------------------------------------------

// The decimal magnitude's sign of a number too large or too small for a double: positive
// means too large.
bool exceeds_double(string_view text) {
    size_t exponent_at = text.find_first_of("eE");
    string_view mantissa = text.substr(0, exponent_at);
    size_t first = mantissa.find_first_not_of("0.");
    if (first == string_view::npos) return false;
    size_t point = mantissa.find('.');
    if (point == string_view::npos) point = mantissa.size();
    long long magnitude = static_cast<long long>(point) - static_cast<long long>(first) + (first > point ? 1 : 0);
    if (exponent_at != string_view::npos) {
        string_view digits = text.substr(exponent_at + 1);
        const bool negative = digits[0] == '-';
        if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
        long long exponent = 0;
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 100000LL);
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude > 0;
}

// A decimal floating-point text as Rust's f64 parser reads it: an optional sign, then
// "inf", "infinity" or "nan" in any case, or digits with an optional fraction and exponent.
// from_chars reads the same grammar, except for a "+" and the "nan(...)" form.
std::optional<double> parse_f64(string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text[0] == '-' || text.back() == ')') return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        value = exceeds_double(text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// A float converted as Rust's "as u64" does: the fraction dropped, negative and NaN to 0,
// too large to the largest value.
uint64_t saturating_u64(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

std::optional<double> unit_factor_of_lower(string_view unit) {
    constexpr double kKib = 1024.0;
    auto begins = [&](string_view prefix) { return has_ignore_ascii_case_at(unit, 0, prefix); };
    if (begins("gib") || begins("gb")) return kKib * kKib * kKib;
    if (begins("mib") || begins("mb")) return kKib * kKib;
    if (begins("kib") || begins("kb")) return kKib;
    if (begins("b")) return 1.0;
    return std::nullopt;
}

std::optional<double> unit_factor(string_view unit) {
    return is_ascii(unit) ? unit_factor_of_lower(unit) : unit_factor_of_lower(unicode_lower(unit));
}

// What the two tokens after a token ending in "uploaded" make of a line.
enum class AmountStep { Found, NextPosition, NextLine };

AmountStep read_amount(string_view rest, uint64_t& amount) {
    size_t pos = 0;
    string_view number = next_token(rest, pos);
    string_view unit = next_token(rest, pos);
    if (unit.empty()) return AmountStep::NextLine;
    std::optional<double> value = parse_f64(number);
    if (!value) return AmountStep::NextLine;
    std::optional<double> factor = unit_factor(unit);
    if (!factor) return AmountStep::NextPosition;
    amount = saturating_u64(*value * *factor);
    return AmountStep::Found;
}

bool is_snapshot_time(string_view token) {
    size_t length = token.size();
    while (length > 0 && token[length - 1] == 'Z') --length;
    if (length < 19) return false;
    for (size_t i = 0; i < 4; ++i) {
        if (!is_digit(token[i])) return false;
    }
    return token[4] == '-' && token[7] == '-' && token[10] == 'T' && token[13] == ':' && token[16] == ':';
}

}  // namespace

// ---- the client's output ------------------------------------------------------------------

std::optional<std::string> progress_message(string_view line) {
    string_view text = trim(line);
    if (text.empty()) return std::nullopt;
    for (size_t end = text.size(); end > 0;) {
        const void* colon = memrchr(text.data(), ':', end);
        if (!colon) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(colon) - text.data());
        if (at + 1 < text.size() && text[at + 1] == ' ') {
            text = trim(text.substr(at + 2));
            break;
        }
        end = at;
    }
    // A word found case-blind is there in the lower-cased text too; only a miss on text that
    // is not ASCII needs the real lower case.
    const bool shown = reports_progress(text) || (!is_ascii(text) && reports_progress(unicode_lower(text)));
    if (!shown) return std::nullopt;
    return std::string(text);
}

uint64_t parse_uploaded_bytes(string_view text) {
    // A token that ends in "uploaded" is an occurrence of the word followed by white space or
    // the line's end, and the lines it can sit on are those that mention an upload; the
    // occurrences come in token order, so the lines need not be cut into tokens.
    constexpr string_view kWord = "uploaded";
    uint64_t largest = 0;
    for (size_t pos = 0, hit; (hit = find_ignore_ascii_case(text, kWord, pos)) != string_view::npos;) {
        const size_t word_end = hit + kWord.size();
        size_t line_end = text.find('\n', word_end);
        if (line_end == string_view::npos) line_end = text.size();
        const string_view rest = text.substr(word_end, line_end - word_end);
        AmountStep step = AmountStep::NextPosition;
        if (rest.empty() || white_space_at(rest, 0) != 0) {
            uint64_t amount = 0;
            step = read_amount(rest, amount);
            if (step == AmountStep::Found) largest = std::max(largest, amount);
        }
        pos = step == AmountStep::NextPosition ? hit + 1 : line_end + 1;
        if (pos >= text.size()) break;
    }
    return largest;
}

std::optional<std::string> extract_snapshot_time(string_view text, string_view backup_id) {
    const string_view id = trim(backup_id);
    if (id.empty() || id.find('\n') != string_view::npos) return std::nullopt;
    string_view found;
    for (size_t pos = 0, hit; pos < text.size() && (hit = find_bytes(text, id, pos)) != string_view::npos;) {
        LineSpan span = line_around(text, hit);
        string_view line = trim(line_at(text, span));
        pos = span.next;
        if (line.find(id) == string_view::npos) continue;
        size_t begin = 0;
        while (begin <= line.size()) {
            size_t cut = line.find_first_of(" /[", begin);
            if (cut == string_view::npos) cut = line.size();
            string_view token = trim(line.substr(begin, cut - begin));
            if (is_snapshot_time(token)) found = token;
            begin = cut + 1;
        }
    }
    if (found.empty()) return std::nullopt;
    std::string value(found);
    if (!ends_with(value, "Z")) value += 'Z';
    return value;
}

bool is_cancelled_outcome(string_view text, int exit_code) {
    return find_bytes(text, "cancelled by user") != string_view::npos || exit_code == 130 || exit_code == 143;
}

bool is_lock_contention(string_view text) { return contains_ignore_ascii_case(text, "acquire backup group lock"); }

std::optional<std::string> first_error_line(string_view text) {
    constexpr string_view kPrefix = "Error:";
    for (size_t pos = 0, hit; pos < text.size() && (hit = find_bytes(text, kPrefix, pos)) != string_view::npos;) {
        LineSpan span = line_around(text, hit);
        pos = span.next;
        if (!trim_start(text.substr(span.begin, hit - span.begin)).empty()) continue;
        string_view line = line_at(text, span);
        string_view rest = trim(line.substr(hit - span.begin + kPrefix.size()));
        if (!rest.empty()) return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> summarize_stderr(string_view text) {
    const string_view trimmed = trim(text);
    if (trimmed.empty() || is_lock_contention(trimmed)) return std::nullopt;
    if (std::optional<std::string> error = first_error_line(trimmed)) {
        if (is_lock_contention(*error)) return std::nullopt;
        return error;
    }
    for (string_view progress : {"Starting backup:", "Starting backup protocol:", "Client name:"}) {
        if (find_bytes(trimmed, progress) != string_view::npos) return std::nullopt;
    }
    if (trimmed.size() <= 200 || trimmed.find('\n') == string_view::npos) return std::string(trimmed);
    std::optional<std::string> first;
    for_each_line(trimmed, [&](string_view line) {
        string_view content = trim(line);
        if (content.empty()) return true;
        first = std::string(content);
        return false;
    });
    return first;
}

}  // namespace korvane
