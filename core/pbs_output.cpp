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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- one pass over a line -----------------------------------------------------------------
//
// Every line of a client that can write millions of them is read once: the positions of two
// bytes that are rare in ordinary output and stand in each key word (its anchor) are screened
// 16 at a time, case-blind, and a word is compared in full only where its anchor is. For
// ASCII a case-blind comparison is what lower-casing gives; the only other characters whose
// lower case is ASCII are U+212A (to "k") and U+0130 (to "i"), so the progress words, some of
// which hold a "k" or an "i", are looked for once more in the lower-cased text of a line that
// is not ASCII.

// A key word, the anchor within it (two bytes, lower case) and the anchor's offset.
struct KeyWord {
    std::string_view word;
    char first;
    char second;
    size_t offset;
};

// The words, grouped by anchor: "upload" also stands for "uploaded" and "uploading",
// "creat" for "creating backup" and "create new backup", "Starting backup" for its two
// forms. Case-sensitive words are compared exactly once their anchor is found.
constexpr KeyWord kUpload{"upload", 'p', 'l', 1};
constexpr KeyWord kProcessed{"processed", 'o', 'c', 2};
constexpr KeyWord kCreate{"creat", 'c', 'r', 0};
constexpr KeyWord kBackupSnapshot{"backup snapshot", 's', 'n', 7};
constexpr KeyWord kLockContention{"acquire backup group lock", 'c', 'q', 1};
constexpr KeyWord kCancelledByUser{"cancelled by user", 'n', 'c', 2};
constexpr KeyWord kStartingBackup{"Starting backup", 'r', 't', 3};
constexpr KeyWord kClientName{"Client name:", 'c', 'l', 0};

// Whether two bytes, each with 0x20 set, are an anchor, or ": " that ends a line's prefix.
bool is_anchor(char a, char b) {
    switch (a) {
        case 'p': return b == 'l';
        case 'o': return b == 'c';
        case 'c': return b == 'r' || b == 'q' || b == 'l';
        case 's': return b == 'n';
        case 'n': return b == 'c';
        case 'r': return b == 't';
        case ':': return b == ' ';
        default: return false;
    }
}

// Two more bytes to screen for besides the anchors (the backup id's first two, with 0x20
// set), or none.
struct ExtraPair {
    bool active = false;
    char first = 0;
    char second = 0;
};

// Calls `at` for each position of `text` where an anchor, or the extra pair, stands.
template <typename F>
void scan_anchors(string_view text, const ExtraPair& extra, F&& at) {
    const size_t size = text.size();
    size_t pos = 0;
#if defined(__SSE2__)
    if (size >= 17) {
        const __m128i fold = _mm_set1_epi8(0x20);
        const __m128i extra_first = _mm_set1_epi8(extra.first);
        const __m128i extra_second = _mm_set1_epi8(extra.second);
        const __m128i extra_on = _mm_set1_epi8(extra.active ? -1 : 0);
        auto is = [](__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
        auto screen = [&](size_t block, size_t skip) {
            const char* p = text.data() + block;
            const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), fold);
            const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), fold);
            const __m128i c_pairs = _mm_and_si128(is(a, 'c'), _mm_or_si128(_mm_or_si128(is(b, 'r'), is(b, 'q')), is(b, 'l')));
            const __m128i extra_pairs = _mm_and_si128(
                extra_on, _mm_and_si128(_mm_cmpeq_epi8(a, extra_first), _mm_cmpeq_epi8(b, extra_second)));
            const __m128i anchors = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(_mm_and_si128(is(a, 'p'), is(b, 'l')), _mm_and_si128(is(a, 'o'), is(b, 'c'))),
                             _mm_or_si128(_mm_and_si128(is(a, 's'), is(b, 'n')), _mm_and_si128(is(a, 'n'), is(b, 'c')))),
                _mm_or_si128(_mm_or_si128(c_pairs, _mm_and_si128(is(a, 'r'), is(b, 't'))),
                             _mm_or_si128(_mm_and_si128(is(a, ':'), is(b, ' ')), extra_pairs)));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(anchors)) & (0xFFFFu << (skip - block));
            for (; mask != 0; mask &= mask - 1) at(block + static_cast<size_t>(__builtin_ctz(mask)));
        };
        for (; pos + 17 <= size; pos += 16) screen(pos, pos);
        if (pos + 1 < size) screen(size - 17, pos);
        return;
    }
#endif
    for (; pos + 1 < size; ++pos) {
        const char a = static_cast<char>(text[pos] | 0x20);
        const char b = static_cast<char>(text[pos + 1] | 0x20);
        if (is_anchor(a, b) || (extra.active && a == extra.first && b == extra.second)) at(pos);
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

// What one pass over a line found. The progress words count only in the part of the line that
// progress_message shows, after the last ": ", so the pass notes where each was seen last.
struct LineWords {
    size_t progress_from = 0;  // where the part shown as progress begins
    // One past the last start of each progress word; 0 for none.
    size_t upload_end = 0;
    size_t processed_end = 0;
    size_t phrase_end = 0;  // "uploading", "creating backup", ...
    bool lock_contention = false;
    bool says_cancelled = false;
    bool ordinary_progress = false;
    bool names_backup = false;
    std::optional<uint64_t> uploaded;

    bool reports_progress() const {
        return phrase_end > progress_from || (upload_end > progress_from && processed_end > progress_from);
    }
};

// One pass over a trimmed line; `backup_id` (trimmed, or empty) is looked for as well.
LineWords scan_line(string_view line, string_view backup_id = {}) {
    LineWords found;
    size_t last_colon = string_view::npos;  // of the last ": "
    bool amount_done = false;  // the first amount of a line is its amount
    ExtraPair id_pair;
    if (backup_id.size() >= 2) {
        id_pair = {true, static_cast<char>(backup_id[0] | 0x20), static_cast<char>(backup_id[1] | 0x20)};
    } else if (!backup_id.empty()) {
        found.names_backup = find_bytes(line, backup_id) != string_view::npos;
    }
    // Where `key` begins when its anchor is at `anchor`, or npos.
    auto start_of = [&](const KeyWord& key, size_t anchor) {
        return anchor >= key.offset ? anchor - key.offset : string_view::npos;
    };
    auto has = [&](size_t i, string_view lower) { return i != string_view::npos && has_ignore_ascii_case_at(line, i, lower); };
    auto exact = [&](size_t i, string_view word) { return i != string_view::npos && line.substr(i).starts_with(word); };
    auto seen = [](size_t& end, size_t i) { end = i + 1; };

    auto at = [&](size_t pos) {
        const char a = static_cast<char>(line[pos] | 0x20);
        const char b = static_cast<char>(line[pos + 1] | 0x20);
        if (id_pair.active && !found.names_backup && a == id_pair.first && b == id_pair.second &&
            line.substr(pos).starts_with(backup_id)) {
            found.names_backup = true;
        }
        switch (a) {
            case 'p': {
                if (b != 'l') break;
                const size_t i = start_of(kUpload, pos);
                if (!has(i, kUpload.word)) break;
                seen(found.upload_end, i);
                if (has(i, "uploading")) seen(found.phrase_end, i);
                // A token that ends in "uploaded": the word followed by white space or the end.
                constexpr std::string_view kUploaded = "uploaded";
                if (amount_done || !has(i, kUploaded)) break;
                const string_view rest = line.substr(i + kUploaded.size());
                if (!rest.empty() && white_space_at(rest, 0) == 0) break;
                uint64_t amount = 0;
                const AmountStep step = read_amount(rest, amount);
                if (step == AmountStep::Found) found.uploaded = amount;
                amount_done = step != AmountStep::NextPosition;
                break;
            }
            case 'o': {
                const size_t i = start_of(kProcessed, pos);
                if (b == 'c' && has(i, kProcessed.word)) seen(found.processed_end, i);
                break;
            }
            case 'c':
                if (b == 'r') {
                    const size_t i = start_of(kCreate, pos);
                    if (has(i, "creating backup") || has(i, "create new backup")) seen(found.phrase_end, i);
                } else if (b == 'q') {
                    if (has(start_of(kLockContention, pos), kLockContention.word)) found.lock_contention = true;
                } else if (b == 'l') {
                    if (exact(start_of(kClientName, pos), kClientName.word)) found.ordinary_progress = true;
                }
                break;
            case 's': {
                const size_t i = start_of(kBackupSnapshot, pos);
                if (b == 'n' && has(i, kBackupSnapshot.word)) seen(found.phrase_end, i);
                break;
            }
            case 'n':
                if (b == 'c' && exact(start_of(kCancelledByUser, pos), kCancelledByUser.word)) found.says_cancelled = true;
                break;
            case 'r': {
                const size_t i = start_of(kStartingBackup, pos);
                if (b == 't' && (exact(i, "Starting backup:") || exact(i, "Starting backup protocol:"))) {
                    found.ordinary_progress = true;
                }
                break;
            }
            case ':':
                if (line[pos] == ':' && line[pos + 1] == ' ') last_colon = pos;
                break;
            default:
                break;
        }
    };
    scan_anchors(line, id_pair, at);
    if (last_colon != string_view::npos) {
        const string_view rest = line.substr(last_colon + 2);
        found.progress_from = line.size() - trim_start(rest).size();
    }
    return found;
}

// The progress text of a trimmed line, given what the pass over it found.
std::optional<string_view> shown_progress(string_view trimmed, const LineWords& words) {
    const string_view text = trim_end(trimmed.substr(words.progress_from));
    if (text.empty()) return std::nullopt;
    // The part holds no ": ", and lower-casing makes none.
    const bool shown = words.reports_progress() ||
                       (!is_ascii(text) && scan_line(unicode_lower(text)).reports_progress());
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

    auto keep_head = [&](string_view bytes) {
        if (head_.size() < kShortErrorBytes) head_.append(bytes.substr(0, kShortErrorBytes - head_.size()));
    };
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

    const LineWords words = scan_line(trimmed, backup_id_);
    if (words.uploaded) uploaded_ = std::max(uploaded_, *words.uploaded);
    says_cancelled_ = says_cancelled_ || words.says_cancelled;
    lock_contention_ = lock_contention_ || words.lock_contention;
    ordinary_progress_ = ordinary_progress_ || words.ordinary_progress;
    if (words.names_backup) find_snapshot(trimmed);
    return shown_progress(trimmed, words);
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



void ClientOutput::keep_tail(string_view line) {
    if (line.size() >= kClientOutputTailBytes) {
        tail_.assign(line.substr(line.size() - kClientOutputTailBytes));
        tail_cut_ = true;
    } else {
        tail_.append(line);
    }
    tail_.push_back('\n');
    // Trimmed only now and then, so that keeping the tail costs little more than a copy of
    // each line.
    if (tail_.size() > 4 * kClientOutputTailBytes) {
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
    auto shown = shown_progress(trimmed, scan_line(trimmed));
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
