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

// A trimmed error text up to this size is the summary as it stands.
constexpr size_t kShortErrorBytes = 200;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- one pass over a line -----------------------------------------------------------------
//
// Every line of a client that can write millions of them is read once: the positions where a
// key word may begin are screened 16 at a time by the word's first two bytes, case-blind, and
// a word is compared in full only there. For ASCII a case-blind comparison is what
// lower-casing gives; the only other characters whose lower case is ASCII are U+212A (to "k")
// and U+0130 (to "i"), so the progress words, some of which hold a "k" or an "i", are looked
// for once more in the lower-cased text of a line that is not ASCII.

// Whether two bytes, each with 0x20 set, may begin a key word: "up" (upload, uploaded,
// uploading), "pr" (processed), "cr" (creating backup, create new backup), "ba" (backup
// snapshot), "ac" (acquire backup group lock), "ca" (cancelled by user), "st" (Starting
// backup:), "cl" (Client name:).
bool is_key_start(char a, char b) {
    switch (a) {
        case 'u': return b == 'p';
        case 'p': return b == 'r';
        case 'c': return b == 'r' || b == 'a' || b == 'l';
        case 'b': return b == 'a';
        case 'a': return b == 'c';
        case 's': return b == 't';
        default: return false;
    }
}

// Calls `at` for each position of `text` where a key word may begin.
template <typename F>
void scan_key_starts(string_view text, F&& at) {
    const size_t size = text.size();
    size_t pos = 0;
#if defined(__SSE2__)
    if (size >= 17) {
        const __m128i fold = _mm_set1_epi8(0x20);
        auto is = [](__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
        auto screen = [&](size_t block, size_t skip) {
            const char* p = text.data() + block;
            const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), fold);
            const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), fold);
            const __m128i c_pairs = _mm_and_si128(is(a, 'c'), _mm_or_si128(_mm_or_si128(is(b, 'r'), is(b, 'a')), is(b, 'l')));
            const __m128i starts =
                _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_and_si128(is(a, 'u'), is(b, 'p')),
                                                       _mm_and_si128(is(a, 'p'), is(b, 'r'))),
                                          _mm_or_si128(_mm_and_si128(is(a, 'b'), is(b, 'a')),
                                                       _mm_and_si128(is(a, 'a'), is(b, 'c')))),
                             _mm_or_si128(c_pairs, _mm_and_si128(is(a, 's'), is(b, 't'))));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(starts)) & (0xFFFFu << (skip - block));
            for (; mask != 0; mask &= mask - 1) at(block + static_cast<size_t>(__builtin_ctz(mask)));
        };
        for (; pos + 17 <= size; pos += 16) screen(pos, pos);
        if (pos + 1 < size) screen(size - 17, pos);
        return;
    }
#endif
    for (; pos + 1 < size; ++pos) {
        if (is_key_start(static_cast<char>(text[pos] | 0x20), static_cast<char>(text[pos + 1] | 0x20))) at(pos);
    }
}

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


// What one pass over a line found. The progress words count only from `progress_from`, where
// the part of the line that progress_message shows begins.
struct LineWords {
    bool upload = false;
    bool processed = false;
    bool progress_phrase = false;  // "uploading", "creating backup", ...
    bool lock_contention = false;
    bool says_cancelled = false;
    bool ordinary_progress = false;
    std::optional<uint64_t> uploaded;

    bool reports_progress() const { return progress_phrase || (upload && processed); }
};

LineWords scan_line(string_view line, size_t progress_from) {
    LineWords found;
    bool amount_done = false;  // the first amount of a line is its amount
    auto at = [&](size_t i) {
        auto has = [&](string_view lower) { return has_ignore_ascii_case_at(line, i, lower); };
        auto exact = [&](string_view word) { return line.substr(i).starts_with(word); };
        const bool shown = i >= progress_from;
        switch (lower_ascii(line[i])) {
            case 'u': {
                if (!has("upload")) break;
                if (shown && has("uploading")) found.progress_phrase = true;
                found.upload = found.upload || shown;
                // A token that ends in "uploaded": the word followed by white space or the end.
                constexpr size_t kWordLength = 8;
                if (amount_done || !has("uploaded")) break;
                const string_view rest = line.substr(i + kWordLength);
                if (!rest.empty() && white_space_at(rest, 0) == 0) break;
                uint64_t amount = 0;
                const AmountStep step = read_amount(rest, amount);
                if (step == AmountStep::Found) found.uploaded = amount;
                amount_done = step != AmountStep::NextPosition;
                break;
            }
            case 'p':
                found.processed = found.processed || (shown && has("processed"));
                break;
            case 'c':
                if (shown && (has("creating backup") || has("create new backup"))) found.progress_phrase = true;
                found.says_cancelled = found.says_cancelled || exact("cancelled by user");
                found.ordinary_progress = found.ordinary_progress || exact("Client name:");
                break;
            case 'b':
                if (shown && has("backup snapshot")) found.progress_phrase = true;
                break;
            case 'a':
                found.lock_contention = found.lock_contention || has("acquire backup group lock");
                break;
            case 's':
                found.ordinary_progress =
                    found.ordinary_progress || exact("Starting backup:") || exact("Starting backup protocol:");
                break;
            default:
                break;
        }
    };
    scan_key_starts(line, at);
    return found;
}

// Where the part after the last ": " of a trimmed line begins, the part shown as progress.
size_t progress_part(string_view trimmed) {
    for (size_t end = trimmed.size(); end > 0;) {
        const void* colon = memrchr(trimmed.data(), ':', end);
        if (!colon) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(colon) - trimmed.data());
        if (at + 1 < trimmed.size() && trimmed[at + 1] == ' ') {
            const string_view rest = trimmed.substr(at + 2);
            return trimmed.size() - trim_start(rest).size();
        }
        end = at;
    }
    return 0;
}

// The progress text of a trimmed line, given what the pass over it found.
std::optional<string_view> shown_progress(string_view trimmed, size_t from, const LineWords& words) {
    const string_view text = trim_end(trimmed.substr(from));
    if (text.empty()) return std::nullopt;
    const bool shown = words.reports_progress() ||
                       (!is_ascii(text) && scan_line(unicode_lower(text), 0).reports_progress());
    if (!shown) return std::nullopt;
    return text;
}

// Feeds a whole text to `output` line by line. Lines are cut at line feeds only, so the lines
// joined again are the text itself; a carriage return left at a line's end is white space to
// every interpreter.
ClientOutput read_text(string_view text, string_view backup_id = {}) {
    ClientOutput output(backup_id);
    size_t pos = 0;
    while (pos < text.size()) {
        const void* feed = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const size_t end = feed ? static_cast<size_t>(static_cast<const char*>(feed) - text.data()) : text.size();
        output.read_line(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return output;
}

}  // namespace

// ---- ClientOutput -------------------------------------------------------------------------

ClientOutput::ClientOutput(string_view backup_id) {
    const string_view id = trim(backup_id);
    if (id.find('\n') == string_view::npos) backup_id_ = std::string(id);
}

std::optional<string_view> ClientOutput::read_line(string_view line) {
    ++lines_;
    keep_tail(line);
    const uint64_t line_offset = offset_;
    offset_ += line.size() + 1;

    const string_view trimmed = trim(line);
    if (trimmed.empty()) {
        if (first_non_blank_) {
            keep_head(line);
            keep_head("\n");
        }
        return std::nullopt;
    }
    const size_t lead = static_cast<size_t>(trimmed.data() - line.data());
    if (!first_non_blank_) {
        first_non_blank_ = std::string(trimmed);
        trimmed_begin_ = line_offset + lead;
        keep_head(line.substr(lead));
    } else {
        several_non_blank_ = true;
        keep_head(line);
    }
    keep_head("\n");
    trimmed_end_ = line_offset + lead + trimmed.size();

    if (!first_error_ && trimmed.starts_with("Error:")) {
        const string_view rest = trim(trimmed.substr(6));
        if (!rest.empty()) first_error_ = std::string(rest);
    }

    const size_t progress_from = progress_part(trimmed);
    const LineWords words = scan_line(trimmed, progress_from);
    if (words.uploaded) uploaded_ = std::max(uploaded_, *words.uploaded);
    says_cancelled_ = says_cancelled_ || words.says_cancelled;
    lock_contention_ = lock_contention_ || words.lock_contention;
    ordinary_progress_ = ordinary_progress_ || words.ordinary_progress;
    if (!backup_id_.empty() && find_bytes(trimmed, backup_id_) != string_view::npos) find_snapshot(trimmed);
    return shown_progress(trimmed, progress_from, words);
}

void ClientOutput::find_snapshot(string_view line) {
    // Tokens are cut at blanks, "/" and "["; a colon is part of the time.
    size_t begin = 0;
    while (begin <= line.size()) {
        size_t cut = line.find_first_of(" /[", begin);
        if (cut == string_view::npos) cut = line.size();
        const string_view token = trim(line.substr(begin, cut - begin));
        if (is_snapshot_time(token)) snapshot_.assign(token);
        begin = cut + 1;
    }
}

void ClientOutput::keep_head(string_view bytes) {
    if (head_.size() < kShortErrorBytes) head_.append(bytes.substr(0, kShortErrorBytes - head_.size()));
}

void ClientOutput::keep_tail(string_view line) {
    if (line.size() >= kClientOutputTailBytes) {
        tail_.assign(line.substr(line.size() - kClientOutputTailBytes));
        tail_cut_ = true;
    } else {
        tail_.append(line);
    }
    tail_.push_back('\n');
    // Trimmed only now and then, so that keeping the tail costs a copy of each line and no more.
    if (tail_.size() > 2 * kClientOutputTailBytes) {
        tail_.erase(0, tail_.size() - kClientOutputTailBytes);
        tail_cut_ = true;
    }
}

std::optional<std::string> ClientOutput::snapshot_time() const {
    if (snapshot_.empty()) return std::nullopt;
    return ends_with(snapshot_, "Z") ? snapshot_ : snapshot_ + "Z";
}

std::optional<std::string> ClientOutput::summary() const {
    if (!first_non_blank_ || lock_contention_) return std::nullopt;
    if (first_error_) {
        if (is_lock_contention(*first_error_)) return std::nullopt;
        return first_error_;
    }
    if (ordinary_progress_) return std::nullopt;
    // A single non-blank line is the trimmed text; several are it only while it is short.
    const uint64_t trimmed_size = trimmed_end_ - trimmed_begin_;
    if (several_non_blank_ && trimmed_size <= kShortErrorBytes) return head_.substr(0, trimmed_size);
    return first_non_blank_;
}

std::string ClientOutput::tail() const {
    string_view text = tail_;
    bool cut = tail_cut_;
    if (text.size() > kClientOutputTailBytes) {
        text.remove_prefix(text.size() - kClientOutputTailBytes);
        cut = true;
    }
    if (!cut) return std::string(text);
    // From the first whole line, or within one long line from a character's start.
    const size_t feed = text.find('\n');
    if (feed + 1 < text.size()) {
        text.remove_prefix(feed + 1);
    } else {
        while (!text.empty() && (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80) text.remove_prefix(1);
    }
    return "\u2026\n" + std::string(text);
}

// ---- the interpreters on a whole text -----------------------------------------------------

std::optional<std::string> progress_message(string_view line) {
    const string_view trimmed = trim(line);
    if (trimmed.empty()) return std::nullopt;
    const size_t from = progress_part(trimmed);
    auto shown = shown_progress(trimmed, from, scan_line(trimmed, from));
    if (!shown) return std::nullopt;
    return std::string(*shown);
}

uint64_t parse_uploaded_bytes(string_view text) { return read_text(text).uploaded_bytes(); }

std::optional<std::string> extract_snapshot_time(string_view text, string_view backup_id) {
    return read_text(text, backup_id).snapshot_time();
}

bool is_cancelled_outcome(string_view text, int exit_code) {
    return find_bytes(text, "cancelled by user") != string_view::npos || exit_code == 130 || exit_code == 143;
}

bool is_cancelled_outcome(const ClientOutput& output, int exit_code) {
    return output.says_cancelled() || exit_code == 130 || exit_code == 143;
}

bool is_lock_contention(string_view text) { return contains_ignore_ascii_case(text, "acquire backup group lock"); }

std::optional<std::string> first_error_line(string_view text) { return read_text(text).first_error_line(); }

std::optional<std::string> summarize_stderr(string_view text) { return read_text(text).summary(); }

}  // namespace korvane
