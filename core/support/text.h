// Text: the small text rules the whole library shares. Strings are UTF-8 bytes; "trimmed"
// means with leading and trailing Unicode White_Space removed; numbers follow the grammar of
// Rust's integer parsing (one optional "+", decimal digits only, no blanks, overflow is an
// error), which is what stored files and the command line were written against.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) removed from both ends, or one end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_unicode_white_space(char32_t c);
// Every `c` removed from both ends.
std::string_view trim_char(std::string_view text, char c);
// The pieces between runs of Unicode White_Space, none empty.
std::vector<std::string_view> split_white_space(std::string_view text);

// The number of Unicode scalar values (what a user counts as characters); invalid bytes
// count one each.
size_t char_count(std::string_view text);
// The longest start of `text` that holds at most `count` characters as char_count counts them.
std::string_view first_chars(std::string_view text, size_t count);

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD, each maximal invalid subpart once (as Rust's
// String::from_utf8_lossy does).
std::string utf8_lossy(std::string_view bytes);

// The text with its control characters (C0, DEL and the C1 range U+0080..U+009F) written out
// visibly, "\n", "\r", "\t" or "\u{1b}", so that text from outside cannot move a terminal's
// cursor, clear its screen or start a new line. Everything else stays as it is.
std::string escape_controls(std::string_view text);

// Decimal integers in Rust's grammar. Empty text, a sign other than a single leading "+"
// (and "-" for the signed form), any other character and overflow give nullopt.
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<int64_t> parse_i64(std::string_view text);

// Lower-casing: ASCII letters only, or every Unicode letter (the one-to-one mapping, plus
// U+0130 to "i" and U+0307, and the final form of sigma at the end of a word). Invalid bytes
// are kept as they are.
std::string ascii_lower(std::string_view text);
std::string unicode_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

bool is_ascii(std::string_view text);

// Searching text that can run to millions of lines. The position of the first occurrence of
// `word` at or after `from`, or npos. In the case-blind form `lower` is lower case and its
// ASCII letters match either case, every other byte only itself: for ASCII text that is what
// lower-casing gives. Blocks of 16 positions are screened by the word's first and last byte at
// once, and the word is compared in full only where both fit.
size_t find_bytes(std::string_view text, std::string_view word, size_t from = 0);
size_t find_ignore_ascii_case(std::string_view text, std::string_view lower, size_t from = 0);
bool contains_ignore_ascii_case(std::string_view text, std::string_view lower);
// Whether `lower` stands at `pos` of `text`, ASCII letters compared case-blind. Inline: the
// interpreters of the client's output call it for every candidate word.
inline bool has_ignore_ascii_case_at(std::string_view text, size_t pos, std::string_view lower) {
    if (pos > text.size() || text.size() - pos < lower.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i) {
        const char c = text[pos + i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) != lower[i]) return false;
    }
    return true;
}

// Calls f with each line of `text` (cut at line feeds, one carriage return before a line feed
// dropped; no empty line after a final line feed) until it returns false.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    size_t pos = 0;
    while (pos < text.size()) {
        const void* feed = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const size_t end = feed ? static_cast<size_t>(static_cast<const char*>(feed) - text.data()) : text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (feed && line.ends_with('\r')) line.remove_suffix(1);
        if (!f(line)) return;
        pos = end + 1;
    }
}

}  // namespace korvane
