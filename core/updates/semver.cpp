/*
 * Parsing is a single left-to-right pass that fills a SemVer or returns a text naming the first
 * fault. Comparison then goes from the core numbers to the pre-release and build lists and stops
 * at the first difference. Identifiers are stored as text and classed as numeric or alphanumeric
 * only when compared, so both halves rely on the same digit test.
 */
#include "core/updates/semver.h"

#include <algorithm>

namespace korvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::string describe(char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control character";
    return std::string("character '") + c + "'";
}

// Each step starts at `pos_` and on success leaves it at the first character it did not take, so
// the order of calls in `run` is the grammar. A parser serves one run.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // "1.4.0-rc.1+7" gives 1, 4, 0, the pre-release list "rc", "1" and the build list "7".
    tl::expected<SemVer, std::string> run() {
        if (text_.empty()) return tl::unexpected(std::string("empty string, expected a semver version"));
        SemVer v;
        if (auto e = number("major", v.major); !e.empty()) return tl::unexpected(e);
        if (auto e = dot("major"); !e.empty()) return tl::unexpected(e);
        if (auto e = number("minor", v.minor); !e.empty()) return tl::unexpected(e);
        if (auto e = dot("minor"); !e.empty()) return tl::unexpected(e);
        if (auto e = number("patch", v.patch); !e.empty()) return tl::unexpected(e);
        if (at_end()) return v;
        if (peek() == '-') {
            ++pos_;
            if (auto e = identifiers("pre-release", true, v.pre_release); !e.empty()) return tl::unexpected(e);
        }
        // The pre-release part may have used up the text, so the end is tested again before
        // peeking.
        if (!at_end() && peek() == '+') {
            ++pos_;
            if (auto e = identifiers("build metadata", false, v.build); !e.empty()) return tl::unexpected(e);
        }
        if (!at_end()) return tl::unexpected("unexpected " + describe(peek()) + " after " + last_part_);
        return v;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // Callers must rule out the end first; there is no bounds check.
    char peek() const { return text_[pos_]; }

    // An empty text is success; these return the fault's description otherwise.
    std::string number(const char* part, uint64_t& out) {
        const std::string what = std::string(part) + " version number";
        const size_t start = pos_;
        while (!at_end() && is_digit(peek())) ++pos_;
        if (pos_ == start) {
            if (at_end()) return "unexpected end of input while parsing " + what;
            return "unexpected " + describe(peek()) + " while parsing " + what;
        }
        const std::string_view digits = text_.substr(start, pos_ - start);
        // A lone "0" is valid, "01" is not.
        if (digits.size() > 1 && digits[0] == '0') return "invalid leading zero in " + what;
        uint64_t value = 0;
        for (char c : digits) {
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // Tests before multiplying, so the value never wraps. With 1844674407370955161 read so
            // far, a final 5 reaches exactly UINT64_MAX and passes, while a final 6 lowers the
            // limit to 1844674407370955160 and is refused.
            if (value > (UINT64_MAX - d) / 10) return "value of " + what + " exceeds u64::MAX";
            value = value * 10 + d;
        }
        out = value;
        last_part_ = what;
        return {};
    }

    std::string dot(const char* after) {
        if (at_end()) return std::string("unexpected end of input while parsing ") + after + " version number";
        if (peek() != '.') return "unexpected " + describe(peek()) + " after " + after + " version number";
        ++pos_;
        return {};
    }

    // The flag is set for pre-releases only: "1.0.0-01" fails, while "1.0.0-0a" and "1.0.0+01"
    // pass.
    std::string identifiers(const char* part, bool numeric_without_leading_zero, std::vector<std::string>& out) {
        const std::string what = std::string(part) + " identifier";
        for (;;) {
            const size_t start = pos_;
            while (!at_end() && is_identifier_char(peek())) ++pos_;
            const std::string_view id = text_.substr(start, pos_ - start);
            if (id.empty()) {
                // Covers "1.0.0-", "1.0.0-a..b" and "1.0.0-+7".
                if (at_end() || peek() == '.' || peek() == '+') return "empty identifier segment in " + what;
                return "unexpected " + describe(peek()) + " while parsing " + what;
            }
            if (numeric_without_leading_zero && id.size() > 1 && id[0] == '0' && all_digits(id)) {
                return "invalid leading zero in " + what;
            }
            out.emplace_back(id);
            last_part_ = what;
            if (at_end() || peek() != '.') return {};
            // Taking the dot commits to another identifier, so "1.0.0-rc." fails as an empty
            // segment.
            ++pos_;
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
    // Names the last part read in full, for the message about leftover text in `run`.
    std::string last_part_;
};

// Numeric identifiers by their number, then below alphanumeric ones, which compare by bytes.
// Numbers compare by length first: pre-release numbers have no leading zeros, and build
// numbers are ordered so on purpose.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
        // By length "9" ranks below "10"; a byte comparison would reverse them.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    // When the shared identifiers are equal the shorter list is lower: "rc" ranks below "rc.1".
    return a.size() <=> b.size();
}

}  // namespace

tl::expected<SemVer, std::string> parse_semver(std::string_view text) { return Parser(text).run(); }

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        // This must be settled before the lists are compared, because there an empty list ranks
        // lowest and 1.4.0 would fall below 1.4.0-rc.1.
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    // Build identifiers: none ranks below any, then as lists (the longer of a prefix pair higher).
    return compare_identifiers(a.build, b.build);
}

}  // namespace korvane
