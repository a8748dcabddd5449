/*
 * Trims, splits, counts, cuts, lower-cases, escapes, parses and searches text that may hold
 * invalid UTF-8. The functions that work by character step through it with decode_at, which takes
 * at least one byte at a time, and each gives an invalid sequence its own meaning: trimming stops
 * at it, splitting keeps it inside the word, counting charges it by the byte. Comparison, control
 * escaping and searching work on bytes, and where they fold case they fold only ASCII letters. No
 * state is kept between calls, and a returned view points into the caller's text, which must
 * outlive it.
 */
#include "core/support/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <utf8proc.h>

namespace korvane {
namespace {

// The length is at least 1 and stays within the text even when the sequence is invalid, so a loop
// that adds it to its position moves on and ends exactly at the end of the text.
struct Decoded {
    char32_t c;     // the scalar value; meaningless when !valid
    size_t length;  // bytes taken: the whole sequence, or the maximal invalid subpart
    bool valid;
};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes from 0x80 up pass unchanged and the locale plays no part, so this can run over UTF-8 byte
// by byte without damaging a multi-byte character.
char ascii_lower_char(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// One step of UTF-8 decoding at `pos`. An invalid sequence takes the longest prefix that
// could still have begun a valid one (at least one byte), which is the unit that lossy
// decoding replaces by one U+FFFD.
Decoded decode_at(std::string_view s, size_t pos) {
    // Plain char may be signed; without the cast a byte such as 0xE2 would be negative and fail
    // the range tests below. The caller guarantees pos < s.size().
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};

    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // 0xC0 and 0xC1 could begin only overlong forms, so they fall to the last branch with stray
    // continuation bytes and 0xF5 and above.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {0, 1, false};
    }

    const size_t available = s.size() - pos;
    // A refused second byte is not consumed, so it is decoded afresh in the next step: 0xE2
    // followed by "A" gives one invalid byte and then a valid "A".
    if (available < 2 || byte(pos + 1) < lo || byte(pos + 1) > hi) return {0, 1, false};
    for (size_t i = 2; i < width; ++i) {
        // The i bytes before this one fitted, so they form one invalid unit: 0xE2 0x82 "A" yields
        // length 2, and "A" is read next.
        if (available <= i || !is_continuation(byte(pos + i))) return {0, i, false};
    }

    // The mask strips the length marker from the lead byte. For 0xE2 0x82 0xAC the width is 3 and
    // the mask 0x0F, so c goes from 0x2 to 0x82 to 0x20AC.
    char32_t c = b0 & (0xFF >> (width + 1));
    for (size_t i = 1; i < width; ++i) c = (c << 6) | (byte(pos + i) & 0x3F);
    return {c, width, true};
}

// The value is not checked, so the caller must pass a scalar value. U+03C3 takes the two-byte
// branch and becomes 0xCF 0x83.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length of the white-space character that ends `s`, or 0. Every White_Space
// character is at most three bytes long, and its first byte is a lead byte, so matching
// the tail bytes is exact.
size_t trailing_white_space_length(std::string_view s) {
    for (size_t length = 1; length <= 3 && length <= s.size(); ++length) {
        Decoded d = decode_at(s, s.size() - length);
        // The length must match as well, so that the character really ends the text: in "a"
        // followed by a stray 0x80, decoding at "a" is valid but takes 1 byte of the 2, and the
        // answer is 0. For U+3000 (0xE3 0x80 0x80) the first two tries hit continuation bytes and
        // the third matches.
        if (d.valid && d.length == length) return is_unicode_white_space(d.c) ? length : 0;
    }
    return 0;
}

bool is_cased(char32_t c) {
    const auto cp = static_cast<utf8proc_int32_t>(c);
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            // Some characters that are not letters still have case, such as the circled capital
            // U+24B6, so a case mapping also counts.
            return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
    }
}

// A character can be both cased and ignorable. is_final_sigma asks this question first, so such a
// character is skipped and does not settle the result.
bool is_case_ignorable(char32_t c) {
    switch (c) {
        // Word_Break MidLetter, MidNumLet and Single_Quote
        case U'\'': case U'.': case U':': case U'\u00B7': case U'\u0387': case U'\u055F':
        case U'\u05F4': case U'\u2018': case U'\u2019': case U'\u2024': case U'\u2027':
        case U'\uFE13': case U'\uFE52': case U'\uFE55': case U'\uFF07': case U'\uFF0E':
        case U'\uFF1A':
            return true;
        default:
            break;
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return false;
    }
}

// Final_Sigma: a capital sigma preceded by a cased letter and not followed by one, with
// case-ignorable characters skipped on both sides, lower-cases to the final form.
bool is_final_sigma(std::string_view s, size_t pos, size_t length) {
    bool cased_before = false;
    for (size_t end = pos; end > 0;) {
        // Walks back over at most three continuation bytes to a possible lead byte, since a
        // character has at most four bytes.
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
        Decoded d = decode_at(s, start);
        // The decoded character must end exactly where the search stood; otherwise stray bytes lie
        // between, and the search stops as if no cased letter came before.
        if (!d.valid || start + d.length != end) break;
        if (!is_case_ignorable(d.c)) {
            cased_before = is_cased(d.c);
            break;
        }
        end = start;
    }
    if (!cased_before) return false;
    for (size_t i = pos + length; i < s.size();) {
        Decoded d = decode_at(s, i);
        if (!d.valid) break;
        if (!is_case_ignorable(d.c)) return !is_cased(d.c);
        i += d.length;
    }
    // The end of the text or an invalid sequence counts as no letter following. So the last sigma
    // of "ΣΑΣ" is final, while the first fails earlier because nothing precedes it.
    return true;
}

// The whole text must be an optional sign and decimal digits; blanks, a lone sign and values
// outside T give nullopt. Leading zeros are accepted.
template <typename T>
std::optional<T> parse_integer(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        if (text.size() == 1) return std::nullopt;
        if (text[0] == '-') {
            // An unsigned type refuses any minus sign, "-0" included.
            if constexpr (!std::numeric_limits<T>::is_signed) return std::nullopt;
            negative = true;
        }
        text.remove_prefix(1);
    }
    // Accumulating toward the sign's side lets the signed minimum through.
    T value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const T digit = static_cast<T>(ch - '0');
        // Both steps are checked because either can overflow. For uint32_t, "4294967296" reaches
        // 429496729, multiplies to 4294967290 and fails when 6 is added, while a last digit of 5
        // still fits.
        if (__builtin_mul_overflow(value, T{10}, &value)) return std::nullopt;
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

}  // namespace

// Zero-width characters such as U+200B are not white space here. Adding a character longer than
// three bytes would break trailing_white_space_length, which looks no further back.
bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        Decoded d = decode_at(text, pos);
        if (!d.valid || !is_unicode_white_space(d.c)) break;
        pos += d.length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    while (size_t length = trailing_white_space_length(text)) text.remove_suffix(length);
    return text;
}

// Text made only of white space is already empty after trim_start, and trim_end then returns it at
// once.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Compares single bytes, so c should be ASCII; a byte from 0x80 up could cut a multi-byte
// character apart.
std::string_view trim_char(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) text.remove_prefix(1);
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    for (size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (d.valid && is_unicode_white_space(d.c)) {
            // The test drops empty words, so leading, trailing and repeated white space yields
            // nothing: " a  b" gives "a" and "b".
            if (pos > start) words.push_back(text.substr(start, pos - start));
            start = pos + d.length;
        }
        pos += d.length;
    }
    if (start < text.size()) words.push_back(text.substr(start));
    return words;
}

size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        // Each byte of an invalid sequence counts as one, unlike in utf8_lossy: a truncated 0xE2
        // 0x82 counts 2 here but becomes a single U+FFFD there. first_chars must use the same
        // measure.
        count += d.valid ? 1 : d.length;
        pos += d.length;
    }
    return count;
}

std::string_view first_chars(std::string_view text, size_t count) {
    size_t pos = 0;
    for (; pos < text.size() && count > 0;) {
        Decoded d = decode_at(text, pos);
        const size_t chars = d.valid ? 1 : d.length;
        // An invalid sequence is kept whole or left out, so the result may count fewer than asked:
        // "a" followed by 0xE2 0x82, cut to 2, gives just "a".
        if (chars > count) break;
        count -= chars;
        pos += d.length;
    }
    return text.substr(0, pos);
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        Decoded d = decode_at(bytes, pos);
        if (!d.valid) return false;
        pos += d.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first estimate, since one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        Decoded d = decode_at(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        pos += d.length;
    }
    return out;
}

std::optional<uint32_t> parse_u32(std::string_view text) { return parse_integer<uint32_t>(text); }
std::optional<uint64_t> parse_u64(std::string_view text) { return parse_integer<uint64_t>(text); }
std::optional<int64_t> parse_i64(std::string_view text) { return parse_integer<int64_t>(text); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = ascii_lower_char(ch);
    return out;
}

// Invalid bytes pass through unchanged, so that lower-casing never loses input.
std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (!d.valid) {
            out.append(text.substr(pos, d.length));
        } else if (d.c < 0x80) {
            out += ascii_lower_char(static_cast<char>(d.c));
        } else if (d.c == U'\u0130') {
            // The one unconditional lower-case mapping to two characters.
            out += "i\xCC\x87";
        } else if (d.c == U'\u03A3') {
            // The sigma's form depends on its neighbours, so the original text is passed, not the
            // output built so far.
            append_utf8(out, is_final_sigma(text, pos, d.length) ? U'\u03C2' : U'\u03C3');
        } else {
            // The mapping may change the byte length (the three-byte Kelvin sign U+212A becomes
            // "k"), so offsets into the result do not carry over to the input.
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.c))));
        }
        pos += d.length;
    }
    return out;
}

// Bytes outside ASCII must be identical, so "É" and "é" differ.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    }
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned code) {
        switch (code) {
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            default: out += fmt::format("\\u{{{:x}}}", code);
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(static_cast<unsigned char>(text[++i]));  // U+0080..U+009F: 0xc2 then the low byte
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_ascii(std::string_view text) {
    // Eight bytes at a time: the lines of a client's output go through here one by one.
    uint64_t seen = 0;
    size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8) {
        uint64_t word = 0;
        // Copying avoids an unaligned read through a cast pointer.
        std::memcpy(&word, text.data() + pos, 8);
        seen |= word;
    }
    for (; pos < text.size(); ++pos) seen |= static_cast<unsigned char>(text[pos]);
    // A byte is ASCII when its top bit is clear; the mask tests that bit in all eight bytes at
    // once, whatever the byte order. Empty text counts as ASCII.
    return (seen & 0x8080808080808080u) == 0;
}

namespace {

// The caller ensures that pos + lower.size() stays within the text. Only the text is folded, so a
// capital in lower can match nothing.
bool equals_ci_at(std::string_view text, size_t pos, std::string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
        if (ascii_lower_char(text[pos + i]) != lower[i]) return false;
    }
    return true;
}

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// Returns the first match at or after from. With SSE2, blocks of 16 starting positions are
// screened by the word's first and last byte, and only the survivors are compared in full.
size_t find_word(std::string_view text, std::string_view word, size_t from, bool fold) {
    constexpr size_t npos = std::string_view::npos;
    const size_t n = word.size();
    if (n == 0) return from <= text.size() ? from : npos;
    // The size is tested first because text.size() - n would wrap around for a word longer than
    // the text.
    if (text.size() < n || from > text.size() - n) return npos;
    const size_t last_start = text.size() - n;
    auto matches = [&](size_t pos) {
        return fold ? equals_ci_at(text, pos, word) : text.compare(pos, n, word) == 0;
    };
#if defined(__SSE2__)
    const char first = word[0];
    const char last = word[n - 1];
    // Setting bit 0x20 maps exactly the two cases of a letter onto the lower one. On other bytes
    // it would lose matches: "_" (0x5F) would turn into 0x7F and no longer equal itself.
    const __m128i fold_first = _mm_set1_epi8(fold && is_lower_letter(first) ? 0x20 : 0);
    const __m128i fold_last = _mm_set1_epi8(fold && is_lower_letter(last) ? 0x20 : 0);
    const __m128i want_first = _mm_set1_epi8(first);
    const __m128i want_last = _mm_set1_epi8(last);
    // Bit i: the word may begin at block + i.
    auto candidates = [&](size_t block) {
        const char* at = text.data() + block;
        __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // This load reads up to block + n + 14, so a block may be screened only while block + 15
        // <= last_start; the loops below keep to that.
        __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + n - 1));
        __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(heads, fold_first), want_first),
                                     _mm_cmpeq_epi8(_mm_or_si128(tails, fold_last), want_last));
        return static_cast<uint32_t>(_mm_movemask_epi8(both));
    };
    auto first_match = [&](size_t block, uint32_t mask) {
        // The lowest set bit is the earliest position, and mask & (mask - 1) clears it, so
        // candidates are tried in text order.
        for (; mask != 0; mask &= mask - 1) {
            const size_t candidate = block + static_cast<size_t>(__builtin_ctz(mask));
            if (matches(candidate)) return candidate;
        }
        return npos;
    };
    // With fewer than 16 possible starts no full block fits and last_start - 15 would wrap, so
    // short texts go to the plain loop.
    if (last_start >= 15) {
        size_t pos = from;
        for (; pos + 31 <= last_start; pos += 32) {
            uint32_t mask = candidates(pos) | (candidates(pos + 16) << 16);
            if (mask == 0) continue;
            if (size_t found = first_match(pos, mask); found != npos) return found;
        }
        for (; pos + 15 <= last_start; pos += 16) {
            if (size_t found = first_match(pos, candidates(pos)); found != npos) return found;
        }
        // The rest as one block that overlaps the last one screened.
        if (pos > last_start) return npos;
        const size_t block = last_start - 15;
        // Positions before pos were screened already or lie before from, so their bits are
        // cleared. With from 0 and last_start 20, pos is 16 and block 5; the shift by 11 keeps
        // bits 11 to 15, which are positions 16 to 20.
        return first_match(block, candidates(block) & (0xFFFFu << (pos - block)));
    }
#endif
    for (size_t pos = from; pos <= last_start; ++pos) {
        if (matches(pos)) return pos;
    }
    return npos;
}

}  // namespace

size_t find_bytes(std::string_view text, std::string_view word, size_t from) {
    return find_word(text, word, from, false);
}

// The word must already be lower-case in ASCII, as it is compared unfolded.
size_t find_ignore_ascii_case(std::string_view text, std::string_view lower, size_t from) {
    return find_word(text, lower, from, true);
}

bool contains_ignore_ascii_case(std::string_view text, std::string_view lower) {
    return find_ignore_ascii_case(text, lower) != std::string_view::npos;
}


}  // namespace korvane
