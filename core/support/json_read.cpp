// The JSON pull parser: the Source that json::read hands to the record logic.
#include "core/support/json_read.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <utf8proc.h>

#include "core/support/text.h"

namespace korvane::json {

// ---------------------------------------------------------------------------------------------
// The JSON pull parser. Positions follow serde_json: an error "at" a consumed byte is placed
// after it (position), one at a byte only looked at is placed on it (peek position), and the
// record logic's own errors are placed wherever the parser stands when they come back.

namespace {

// Bytes are handed around as 0 to 255, so -1 cannot be mistaken for one of them.
constexpr int kEof = -1;
// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 128;

const char* const kEofWhileParsingList = "EOF while parsing a list";
const char* const kEofWhileParsingObject = "EOF while parsing an object";
const char* const kEofWhileParsingString = "EOF while parsing a string";
const char* const kEofWhileParsingValue = "EOF while parsing a value";
const char* const kExpectedColon = "expected `:`";
const char* const kExpectedListCommaOrEnd = "expected `,` or `]`";
const char* const kExpectedObjectCommaOrEnd = "expected `,` or `}`";
const char* const kExpectedSomeIdent = "expected ident";
const char* const kExpectedSomeValue = "expected value";
const char* const kInvalidEscape = "invalid escape";
const char* const kInvalidNumber = "invalid number";
const char* const kNumberOutOfRange = "number out of range";
const char* const kInvalidUnicodeCodePoint = "invalid unicode code point";
const char* const kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
const char* const kKeyMustBeAString = "key must be a string";
const char* const kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
const char* const kTrailingComma = "trailing comma";
const char* const kTrailingCharacters = "trailing characters";
const char* const kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
const char* const kRecursionLimitExceeded = "recursion limit exceeded";

// Holds 10^0 to 10^308, the largest power of ten that a double can represent. Each entry is parsed
// from its text ("1e0", "1e1" and so on) instead of being multiplied up, so rounding errors do not
// pile up along the table. It is built once, on first use.
const std::array<double, 309>& powers_of_ten() {
    static const std::array<double, 309> table = [] {
        std::array<double, 309> t{};
        for (size_t i = 0; i < t.size(); ++i) {
            const std::string text = "1e" + std::to_string(i);
            std::from_chars(text.data(), text.data() + text.size(), t[i]);
        }
        return t;
    }();
    return table;
}

// Tells whether value * 10 + digit would go past the maximum, without computing it. The maximum is
// 18446744073709551615, so 1844674407370955161 can still take a digit up to 5 but not a 6, and a
// larger value can take none.
bool overflows_u64(uint64_t value, uint64_t digit) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The same test for exponents: the limit is 2147483647, so 214748364 can take a 7 but not an 8.
bool overflows_i32(int32_t value, int32_t digit) {
    constexpr int32_t max = std::numeric_limits<int32_t>::max();
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// Returns -1 for a byte that is not a hex digit; decode_hex_escape relies on the sign to notice
// it.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four bytes are enough for the longest UTF-8 sequence. Callers pass only code points outside the
// surrogate range and at most 0x10FFFF. A zero code point adds one zero byte, since the length
// comes from the encoder and not from a terminator.
void push_utf8(std::string& out, uint32_t c) {
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// A parsed number in the narrowest form that fits: U64 for integers without a sign, I64 for
// negative ones, F64 for the rest. Only the field that belongs to kind has a meaning; the others
// keep their zero.
struct Number {
    enum class Kind { U64, I64, F64 };
    Kind kind = Kind::U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;

    Status visit(Visitor& v) const {
        switch (kind) {
            case Kind::U64: return v.visit_u64(u);
            case Kind::I64: return v.visit_i64(i);
            case Kind::F64: return v.visit_f64(f);
        }
        return {};
    }
    // Describes the number for an "invalid type" error, so that the message can quote the value
    // that was found.
    Unexpected unexpected() const {
        switch (kind) {
            case Kind::U64: return Unexpected::of_unsigned(u);
            case Kind::I64: return Unexpected::of_signed(i);
            case Kind::F64: return Unexpected::of_float(f);
        }
        return {};
    }
    static Number of_float(double f) {
        Number n;
        n.kind = Kind::F64;
        n.f = f;
        return n;
    }
};

// A cursor over borrowed text: the string behind the view must outlive the source. Every read
// starts by skipping white space and leaves index_ just after what it consumed, so calls must come
// in document order. After an error the cursor and the depth counter are left where they were, so
// the source is not meant to be read further.
class JsonSource final : public Source {
public:
    explicit JsonSource(std::string_view text) : in_(text) {}

    Status read_bool(Visitor& v) override;
    Status read_number(Visitor& v) override;
    Status read_string(Visitor& v) override;
    Status read_seq(Visitor& v) override;
    Status read_struct(Visitor& v) override;
    Status read_enum(Visitor& v) override;
    Status read_any(Visitor& v) override;
    Expected<bool> read_null() override;
    Status skip() override;

    Status end();

private:
    class Seq;
    class Map;

    // The cast to unsigned char matters: where char is signed, a raw 0xFF byte would otherwise
    // turn into -1 and look like the end of input.
    int peek() const { return index_ < in_.size() ? static_cast<unsigned char>(in_[index_]) : kEof; }
    // Does not move at the end of input, so index_ stays within the text and an error raised after
    // a failed next() is placed at its end.
    int next() { return index_ < in_.size() ? static_cast<unsigned char>(in_[index_++]) : kEof; }
    // Has no bounds check: call it only after peek() has shown that there is a byte.
    void eat() { ++index_; }

    ReadError at_index(const char* reason, size_t index) const {
        const std::string_view before = in_.substr(0, index);
        const size_t last_newline = before.rfind('\n');
        const size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
        size_t line = 1;
        for (size_t i = 0; i < line_start; ++i) {
            if (in_[i] == '\n') ++line;
        }
        return ReadError::syntax(reason, line, index - line_start);
    }
    ReadError error(const char* reason) const { return at_index(reason, index_); }
    // The clamp keeps an end-of-input error at the end of the text instead of one past it.
    ReadError peek_error(const char* reason) const { return at_index(reason, std::min(in_.size(), index_ + 1)); }
    // An error that already has a position keeps it. This is what lets a syntax error from deep
    // inside pass through several containers and still point at its own place.
    ReadError place(ReadError e) const {
        if (e.placed()) return e;
        const ReadError here = at_index("", index_);
        e.line = here.line;
        e.column = here.column;
        return e;
    }
    // Wraps the result of a visitor call. The visitor may have raised an error without a position,
    // which gets the current one, or may be passing on one that the parser has already placed.
    Status placed(Status st) const {
        if (st) return st;
        return tl::unexpected(place(std::move(st.error())));
    }

    // Moves to the next byte that a string cannot hold as it is: '"', '\\' or a control character.
    int skip_to_escape() {
        // Stops on the byte without consuming it. Bytes of 0x80 and above count as ordinary text
        // here; parse_str checks the encoding once the string is complete.
        while (index_ < in_.size()) {
            const auto c = static_cast<unsigned char>(in_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) return c;
            ++index_;
        }
        return kEof;
    }

    // Returns the first byte after the white space, still unread, or kEof.
    int skip_white_space() {
        for (;;) {
            const int c = peek();
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            eat();
        }
    }

    ReadError peek_invalid_type(const Visitor& v);
    Status parse_ident(const char* rest);
    Expected<Number> parse_integer(bool positive);
    Expected<Number> parse_number(bool positive, uint64_t significand);
    Expected<double> parse_decimal(bool positive, uint64_t significand, int32_t exponent);
    Expected<double> parse_exponent(bool positive, uint64_t significand, int32_t starting_exponent);
    Expected<double> parse_long_integer(bool positive, uint64_t significand);
    Expected<double> f64_from_parts(bool positive, uint64_t significand, int32_t exponent);
    Status parse_str(std::string& out);
    Status parse_escape(std::string& out);
    Status parse_unicode_escape(std::string& out);
    Expected<uint16_t> decode_hex_escape();
    Status ignore_str();
    Status ignore_escape();
    Status ignore_integer();
    Status ignore_decimal();
    Status ignore_exponent();
    Status parse_object_colon();
    Status end_seq();
    Status end_map();
    bool enter();
    Status visit_container(Visitor& v, char open);

    std::string_view in_;
    size_t index_ = 0;
    // How many more containers may be opened, plus one. It is lowered by enter() and raised again
    // when the container is done.
    int remaining_depth_ = kMaxDepth;
};

// Walks the elements of an array whose '[' is already consumed. When next() returns true the
// cursor stands at the element, and the visitor has to read it from the source before it calls
// next() again. The closing bracket is only looked at, and left for end_seq.
class JsonSource::Seq final : public SeqAccess {
public:
    explicit Seq(JsonSource& p) : p_(p) {}
    Expected<bool> next() override {
        int c = p_.skip_white_space();
        if (c == ']') return false;
        // A comma directly after '[' does not match here because first_ is still set. It falls to
        // the branch below and next() returns true, so "[,1]" fails when the element itself is
        // read.
        if (c == ',' && !first_) {
            p_.eat();
            c = p_.skip_white_space();
        } else if (c != kEof) {
            if (!first_) return tl::unexpected(p_.peek_error(kExpectedListCommaOrEnd));
            first_ = false;
        } else {
            return tl::unexpected(p_.peek_error(kEofWhileParsingList));
        }
        // Reached with ']' only after a comma, because a bracket without one has already returned
        // false. So "[1,]" is refused while "[]" is accepted.
        if (c == ']') return tl::unexpected(p_.peek_error(kTrailingComma));
        if (c == kEof) return tl::unexpected(p_.peek_error(kEofWhileParsingValue));
        return true;
    }

private:
    JsonSource& p_;
    bool first_ = true;
};

// Walks the members of an object whose '{' is already consumed. For each member the order is
// next_key(), value(), then a read of the value from the source. Keys are returned as they come,
// so a repeated key is returned again and is for the visitor to judge. The closing brace is left
// for end_map.
class JsonSource::Map final : public MapAccess {
public:
    explicit Map(JsonSource& p) : p_(p) {}
    Expected<std::optional<std::string>> next_key() override {
        int c = p_.skip_white_space();
        if (c == '}') return std::optional<std::string>();
        if (c == ',' && !first_) {
            p_.eat();
            c = p_.skip_white_space();
        } else if (c != kEof) {
            if (!first_) return tl::unexpected(p_.peek_error(kExpectedObjectCommaOrEnd));
            first_ = false;
        } else {
            return tl::unexpected(p_.peek_error(kEofWhileParsingObject));
        }
        if (c == '"') {
            p_.eat();
            std::string key;
            if (auto st = p_.parse_str(key); !st) return tl::unexpected(std::move(st.error()));
            return std::optional<std::string>(std::move(key));
        }
        if (c == '}') return tl::unexpected(p_.peek_error(kTrailingComma));
        if (c == kEof) return tl::unexpected(p_.peek_error(kEofWhileParsingValue));
        return tl::unexpected(p_.peek_error(kKeyMustBeAString));
    }
    // Consumes only the colon. The value after it is then read from the source like any other.
    Status value() override { return p_.parse_object_colon(); }

private:
    JsonSource& p_;
    bool first_ = true;
};

// Builds the error for a value of the wrong type. Scalars are parsed in full so that the message
// can quote them, which places the error after the value: reading a bool from "42" reports at
// column 2. Arrays and objects are not entered, so the error stands just before the bracket. If
// the scalar is itself malformed, its syntax error is returned instead.
ReadError JsonSource::peek_invalid_type(const Visitor& v) {
    ReadError err;
    switch (const int c = peek()) {
        case 'n':
            eat();
            if (auto st = parse_ident("ull"); !st) return st.error();
            err = ReadError::invalid_type(Unexpected::of_null(), v.expecting());
            break;
        case 't':
            eat();
            if (auto st = parse_ident("rue"); !st) return st.error();
            err = ReadError::invalid_type(Unexpected::of_bool(true), v.expecting());
            break;
        case 'f':
            eat();
            if (auto st = parse_ident("alse"); !st) return st.error();
            err = ReadError::invalid_type(Unexpected::of_bool(false), v.expecting());
            break;
        case '"': {
            eat();
            std::string text;
            if (auto st = parse_str(text); !st) return st.error();
            err = ReadError::invalid_type(Unexpected::of_str(std::move(text)), v.expecting());
            break;
        }
        case '[': err = ReadError::invalid_type(Unexpected::of_seq(), v.expecting()); break;
        case '{': err = ReadError::invalid_type(Unexpected::of_map(), v.expecting()); break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                const bool positive = c != '-';
                // parse_integer expects to start at the first digit, with the sign already gone.
                if (!positive) eat();
                auto n = parse_integer(positive);
                if (!n) return n.error();
                err = ReadError::invalid_type(n->unexpected(), v.expecting());
            } else {
                return peek_error(kExpectedSomeValue);
            }
    }
    return place(std::move(err));
}

// Checks the rest of null, true or false after its first letter was consumed. It does not look at
// what follows: "truex" passes here, and the x is then refused by whoever expects a comma, a
// bracket or the end.
Status JsonSource::parse_ident(const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
        const int c = next();
        if (c == kEof) return tl::unexpected(error(kEofWhileParsingValue));
        if (c != static_cast<unsigned char>(*p)) return tl::unexpected(error(kExpectedSomeIdent));
    }
    return {};
}

// Starts at the first digit, after any '-'. It gathers the digits into a u64 and moves on to
// floating point once they no longer fit, or when a fraction or an exponent follows.
Expected<Number> JsonSource::parse_integer(bool positive) {
    const int c = next();
    if (c == kEof) return tl::unexpected(error(kEofWhileParsingValue));
    if (c == '0') {
        // JSON allows no leading zeros, so "0" may be followed by a '.', an exponent or the end of
        // the number, but "01" is an error.
        const int after = peek();
        if (after >= '0' && after <= '9') return tl::unexpected(peek_error(kInvalidNumber));
        return parse_number(positive, 0);
    }
    if (c < '1' || c > '9') return tl::unexpected(error(kInvalidNumber));
    uint64_t significand = static_cast<uint64_t>(c - '0');
    for (;;) {
        const int d = peek();
        if (d < '0' || d > '9') return parse_number(positive, significand);
        const auto digit = static_cast<uint64_t>(d - '0');
        // The digit that does not fit has only been peeked at, so parse_long_integer meets it
        // again and counts it. For 18446744073709551616 the significand stays 1844674407370955161
        // and the final 6 becomes an exponent of 1.
        if (overflows_u64(significand, digit)) {
            auto f = parse_long_integer(positive, significand);
            if (!f) return tl::unexpected(std::move(f.error()));
            return Number::of_float(*f);
        }
        eat();
        significand = significand * 10 + digit;
    }
}

// Called when the integer digits have run out: it either goes on into a fraction or exponent, or
// settles the integer kind.
Expected<Number> JsonSource::parse_number(bool positive, uint64_t significand) {
    const int c = peek();
    if (c == '.' || c == 'e' || c == 'E') {
        auto f = c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
        if (!f) return tl::unexpected(std::move(f.error()));
        return Number::of_float(*f);
    }
    Number n;
    if (positive) {
        n.u = significand;
        return n;
    }
    // "-0" and magnitudes past i64::MIN become floats, as serde_json has it.
    const auto negated = static_cast<int64_t>(0 - significand);
    // The subtraction wraps modulo 2^64, so the sign of the result tells whether the negative
    // value fits. 5 gives -5, and 9223372036854775808 gives exactly the i64 minimum.
    // 9223372036854775809 wraps to a positive number and becomes a float, and so does 0, which
    // keeps its sign as -0.0.
    if (negated >= 0) return Number::of_float(-static_cast<double>(significand));
    n.kind = Number::Kind::I64;
    n.i = negated;
    return n;
}

// Starts on the '.'. Fraction digits are appended to the significand and each one lowers the
// exponent, so 12.34 becomes 1234 with exponent -2. The exponent passed in is 0, or the number of
// integer digits that parse_long_integer had to drop.
Expected<double> JsonSource::parse_decimal(bool positive, uint64_t significand, int32_t exponent) {
    eat();
    bool any_digit = false;
    for (;;) {
        const int d = peek();
        if (d < '0' || d > '9') break;
        const auto digit = static_cast<uint64_t>(d - '0');
        if (overflows_u64(significand, digit)) {
            // Further digits cannot change the value at this precision.
            while (peek() >= '0' && peek() <= '9') eat();
            const int after = peek();
            if (after == 'e' || after == 'E') return parse_exponent(positive, significand, exponent);
            return f64_from_parts(positive, significand, exponent);
        }
        eat();
        significand = significand * 10 + digit;
        --exponent;
        any_digit = true;
    }
    // At least one digit must follow the point, so "1." and "1.e5" are refused.
    if (!any_digit) {
        return tl::unexpected(peek_error(peek() == kEof ? kEofWhileParsingValue : kInvalidNumber));
    }
    const int after = peek();
    if (after == 'e' || after == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
}

Expected<double> JsonSource::parse_exponent(bool positive, uint64_t significand, int32_t starting_exponent) {
    eat();
    bool positive_exponent = true;
    if (peek() == '+') {
        eat();
    } else if (peek() == '-') {
        eat();
        positive_exponent = false;
    }
    const int c = next();
    if (c == kEof) return tl::unexpected(error(kEofWhileParsingValue));
    if (c < '0' || c > '9') return tl::unexpected(error(kInvalidNumber));
    int32_t exponent = c - '0';
    for (;;) {
        const int d = peek();
        if (d < '0' || d > '9') break;
        eat();
        const int32_t digit = d - '0';
        // The exponent no longer fits in 32 bits. A nonzero number with a positive exponent is out
        // of range. Otherwise the result is zero, as for 1e-99999999999 or 0e99999999999, and the
        // remaining digits are consumed so that the cursor ends up after the number.
        if (overflows_i32(exponent, digit)) {
            if (significand != 0 && positive_exponent) return tl::unexpected(error(kNumberOutOfRange));
            while (peek() >= '0' && peek() <= '9') eat();
            return positive ? 0.0 : -0.0;
        }
        exponent = exponent * 10 + digit;
    }
    // Added in 64 bits, because both parts are 32-bit values and their sum may not fit in 32.
    const int64_t final_exponent = positive_exponent ? int64_t{starting_exponent} + exponent
                                                     : int64_t{starting_exponent} - exponent;
    // Clamping does not change the outcome: exponents this extreme give an error, or zero, in
    // f64_from_parts in any case.
    const auto clamped = static_cast<int32_t>(std::clamp<int64_t>(
        final_exponent, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    return f64_from_parts(positive, significand, clamped);
}

// The significand is full, so each further integer digit is dropped and counted in the exponent
// instead. Its value is lost, but its place is kept.
Expected<double> JsonSource::parse_long_integer(bool positive, uint64_t significand) {
    int32_t exponent = 0;
    for (;;) {
        const int c = peek();
        if (c >= '0' && c <= '9') {
            eat();
            ++exponent;
        } else if (c == '.') {
            return parse_decimal(positive, significand, exponent);
        } else if (c == 'e' || c == 'E') {
            return parse_exponent(positive, significand, exponent);
        } else {
            return f64_from_parts(positive, significand, exponent);
        }
    }
}

// serde_json's default (not correctly rounded) assembly of a float from its parts, so that
// the numbers quoted in errors come out the same.
Expected<double> JsonSource::f64_from_parts(bool positive, uint64_t significand, int32_t exponent) {
    const auto& pow10 = powers_of_ten();
    double f = static_cast<double>(significand);
    for (;;) {
        // Widened before negating, since the negative of the smallest int32 does not fit in an
        // int32.
        const uint64_t magnitude = exponent < 0 ? uint64_t(-int64_t{exponent}) : uint64_t(exponent);
        if (magnitude < pow10.size()) {
            if (exponent >= 0) {
                f *= pow10[magnitude];
                // A power within the table can still push the product past the largest double, as
                // in 10e308.
                if (std::isinf(f)) return tl::unexpected(error(kNumberOutOfRange));
            } else {
                f /= pow10[magnitude];
            }
            break;
        }
        // Zero stays zero whatever the exponent, so 0e400 is not out of range. This also ends the
        // loop once repeated division has brought the value down to zero.
        if (f == 0) break;
        if (exponent >= 0) return tl::unexpected(error(kNumberOutOfRange));
        // Exponents below -308 are applied in steps. For 15 and -310, the first division gives
        // 1.5e-307 and leaves -2, and the next round divides by 100 to give 1.5e-309. Even the
        // most negative exponent takes only a few rounds, because the value soon reaches zero.
        f /= 1e308;
        exponent += 308;
    }
    return positive ? f : -f;
}

// Starts after the opening quote and consumes the closing one. Stretches without escapes are
// copied in one piece, and decoded escapes are appended between them. Whatever out held before is
// lost.
Status JsonSource::parse_str(std::string& out) {
    out.clear();
    size_t start = index_;
    for (;;) {
        const int c = skip_to_escape();
        if (c == kEof) return tl::unexpected(error(kEofWhileParsingString));
        if (c == '"') {
            out.append(in_.substr(start, index_ - start));
            ++index_;
            // Checked once over the whole decoded string, so an encoding error is placed after the
            // closing quote and not at the bad byte.
            if (!is_valid_utf8(out)) return tl::unexpected(error(kInvalidUnicodeCodePoint));
            return {};
        }
        if (c == '\\') {
            out.append(in_.substr(start, index_ - start));
            ++index_;
            if (auto st = parse_escape(out); !st) return st;
            // The next stretch begins after the escape, whose decoded form is already in out.
            start = index_;
            continue;
        }
        // Consumed first so that the error is placed after the control character.
        ++index_;
        return tl::unexpected(error(kControlCharacter));
    }
}

// Starts after the backslash and appends the one character that the escape stands for.
Status JsonSource::parse_escape(std::string& out) {
    const int c = next();
    switch (c) {
        case kEof: return tl::unexpected(error(kEofWhileParsingString));
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': return parse_unicode_escape(out);
        default: return tl::unexpected(error(kInvalidEscape));
    }
    return {};
}

Status JsonSource::parse_unicode_escape(std::string& out) {
    auto first = decode_hex_escape();
    if (!first) return tl::unexpected(std::move(first.error()));
    const uint16_t n1 = *first;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return tl::unexpected(error(kLoneLeadingSurrogate));
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        push_utf8(out, n1);
        return {};
    }
    for (const char expected : {'\\', 'u'}) {
        const int c = peek();
        if (c == kEof) return tl::unexpected(error(kEofWhileParsingString));
        eat();
        if (c != expected) return tl::unexpected(error(kUnexpectedEndOfHexEscape));
    }
    auto second = decode_hex_escape();
    if (!second) return tl::unexpected(std::move(second.error()));
    const uint16_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return tl::unexpected(error(kLoneLeadingSurrogate));
    push_utf8(out, ((uint32_t{n1} - 0xD800) << 10 | (uint32_t{n2} - 0xDC00)) + 0x10000);
    return {};
}

Expected<uint16_t> JsonSource::decode_hex_escape() {
    if (in_.size() - index_ < 4) {
        index_ = in_.size();
        return tl::unexpected(error(kEofWhileParsingString));
    }
    int value = 0;
    bool valid = true;
    // All four bytes are taken even if one is bad, so the error is placed after the whole group. A
    // bad digit counts as 0 just to keep the sum in range; the value is then thrown away.
    for (size_t i = 0; i < 4; ++i) {
        const int digit = hex_value(static_cast<unsigned char>(in_[index_ + i]));
        valid = valid && digit >= 0;
        value = value * 16 + std::max(digit, 0);
    }
    index_ += 4;
    if (!valid) return tl::unexpected(error(kInvalidEscape));
    return static_cast<uint16_t>(value);
}

// Passes over a string with the same escape rules as parse_str but stores nothing and does not
// check the UTF-8.
Status JsonSource::ignore_str() {
    for (;;) {
        const int c = skip_to_escape();
        if (c == kEof) return tl::unexpected(error(kEofWhileParsingString));
        if (c == '"') {
            ++index_;
            return {};
        }
        // The control character is not consumed here, so the column is one less than parse_str
        // would report for the same byte.
        if (c != '\\') return tl::unexpected(error(kControlCharacter));
        ++index_;
        if (auto st = ignore_escape(); !st) return st;
    }
}

Status JsonSource::ignore_escape() {
    const int c = next();
    switch (c) {
        case kEof: return tl::unexpected(error(kEofWhileParsingString));
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return {};
        case 'u': {
            // A skipped string is never decoded, so any four hex digits will do.
            auto n = decode_hex_escape();
            if (!n) return tl::unexpected(std::move(n.error()));
            return {};
        }
        default: return tl::unexpected(error(kInvalidEscape));
    }
}

// Checks the form of a number without working out its value, with any '-' already consumed. A
// skipped 1e999 is therefore accepted, although reading it would be out of range. The end of input
// where a digit is due counts as an invalid number here and in the two methods below.
Status JsonSource::ignore_integer() {
    const int c = next();
    if (c == '0') {
        if (peek() >= '0' && peek() <= '9') return tl::unexpected(peek_error(kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
        while (peek() >= '0' && peek() <= '9') eat();
    } else {
        return tl::unexpected(error(kInvalidNumber));
    }
    if (peek() == '.') return ignore_decimal();
    if (peek() == 'e' || peek() == 'E') return ignore_exponent();
    return {};
}

Status JsonSource::ignore_decimal() {
    eat();
    bool any_digit = false;
    while (peek() >= '0' && peek() <= '9') {
        eat();
        any_digit = true;
    }
    if (!any_digit) return tl::unexpected(peek_error(kInvalidNumber));
    if (peek() == 'e' || peek() == 'E') return ignore_exponent();
    return {};
}

Status JsonSource::ignore_exponent() {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const int c = next();
    // This also catches the end of input, since kEof is less than '0'.
    if (c < '0' || c > '9') return tl::unexpected(error(kInvalidNumber));
    while (peek() >= '0' && peek() <= '9') eat();
    return {};
}

Status JsonSource::parse_object_colon() {
    const int c = skip_white_space();
    if (c == ':') {
        eat();
        return {};
    }
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingObject));
    return tl::unexpected(peek_error(kExpectedColon));
}

// Consumes the ']' after the visitor has returned. A visitor may stop before the array is
// finished, so leftover elements have to be reported here.
Status JsonSource::end_seq() {
    const int c = skip_white_space();
    if (c == ']') {
        eat();
        return {};
    }
    // Looks past the comma to tell "[1,]", a trailing comma, from "[1,2]" read by a visitor that
    // stopped after the first element, which is trailing characters.
    if (c == ',') {
        eat();
        if (skip_white_space() == ']') return tl::unexpected(peek_error(kTrailingComma));
        return tl::unexpected(peek_error(kTrailingCharacters));
    }
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingList));
    return tl::unexpected(peek_error(kTrailingCharacters));
}

// Consumes the '}' after the visitor has returned. Unlike end_seq, it calls a comma a trailing
// comma without looking at what comes after it.
Status JsonSource::end_map() {
    const int c = skip_white_space();
    if (c == '}') {
        eat();
        return {};
    }
    if (c == ',') return tl::unexpected(peek_error(kTrailingComma));
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingObject));
    return tl::unexpected(peek_error(kTrailingCharacters));
}

// Consumes an opening bracket if the depth allows it. The counter starts at 128 and is lowered
// before the test, so 127 containers can be open at once and the next one is refused. The refused
// bracket stays unread, so that the error can be placed on it.
bool JsonSource::enter() {
    if (--remaining_depth_ == 0) return false;
    eat();
    return true;
}

// Reads the array or object that starts here. The closing bracket is looked for even after
// the visitor failed: the visitor's error then wins, but it is placed after the white space
// (and the bracket) that this consumed.
Status JsonSource::visit_container(Visitor& v, char open) {
    if (!enter()) return tl::unexpected(peek_error(kRecursionLimitExceeded));
    Status ret;
    if (open == '{') {
        Map map(*this);
        ret = v.visit_map(map);
    } else {
        Seq seq(*this);
        ret = v.visit_seq(seq);
    }
    // Given back whether or not the visitor succeeded, so that siblings at the same level each
    // start with the same allowance.
    ++remaining_depth_;
    Status end = open == '{' ? end_map() : end_seq();
    return !ret ? ret : end;
}

// The typed reads share one pattern: skip white space, look at the first byte, and parse only if
// it can start the wanted type. The visitor is then called with the cursor after the value, which
// is where an error of its own is placed. Any other value goes to peek_invalid_type.
Status JsonSource::read_bool(Visitor& v) {
    const int c = skip_white_space();
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingValue));
    if (c == 't' || c == 'f') {
        eat();
        if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return st;
        return placed(v.visit_bool(c == 't'));
    }
    return tl::unexpected(peek_invalid_type(v));
}

Status JsonSource::read_number(Visitor& v) {
    const int c = skip_white_space();
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingValue));
    if (c == '-' || (c >= '0' && c <= '9')) {
        if (c == '-') eat();
        auto n = parse_integer(c != '-');
        if (!n) return tl::unexpected(std::move(n.error()));
        return placed(n->visit(v));
    }
    return tl::unexpected(peek_invalid_type(v));
}

Status JsonSource::read_string(Visitor& v) {
    const int c = skip_white_space();
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingValue));
    if (c == '"') {
        eat();
        std::string text;
        if (auto st = parse_str(text); !st) return st;
        return placed(v.visit_str(std::move(text)));
    }
    return tl::unexpected(peek_invalid_type(v));
}

Status JsonSource::read_seq(Visitor& v) {
    const int c = skip_white_space();
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingValue));
    if (c == '[') return placed(visit_container(v, '['));
    return tl::unexpected(peek_invalid_type(v));
}

// A record may be written as an object or as an array of its fields in order; the bracket decides
// whether visit_map or visit_seq is called.
Status JsonSource::read_struct(Visitor& v) {
    const int c = skip_white_space();
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingValue));
    if (c == '[') return placed(visit_container(v, '['));
    if (c == '{') return placed(visit_container(v, '{'));
    return tl::unexpected(peek_invalid_type(v));
}

namespace {

// Serves read_enum as the source of the word "unit" in the error for a variant whose payload is
// not null.
class UnitVisitor final : public Visitor {
public:
    std::string expecting() const override { return "unit"; }
    Status visit_null() override { return {}; }
};

}  // namespace

// Accepts a variant as a plain string or as an object with one member whose value is null, so "A"
// and {"A": null} both give the visitor the name A. The visitor gets the name before the rest of
// the object is checked, so the read can still fail after the visitor has accepted it.
Status JsonSource::read_enum(Visitor& v) {
    const int c = skip_white_space();
    if (c == '"') return read_string(v);
    if (c == kEof) return tl::unexpected(peek_error(kEofWhileParsingValue));
    if (c != '{') return tl::unexpected(peek_error(kExpectedSomeValue));
    if (!enter()) return tl::unexpected(peek_error(kRecursionLimitExceeded));
    // The key is read as an ordinary string value, so a key of another type is reported as an
    // invalid type against what the visitor expects.
    if (auto st = read_string(v); !st) return st;
    if (auto st = parse_object_colon(); !st) return st;
    const int u = skip_white_space();
    if (u == kEof) return tl::unexpected(peek_error(kEofWhileParsingValue));
    if (u != 'n') return tl::unexpected(peek_invalid_type(UnitVisitor()));
    eat();
    if (auto st = parse_ident("ull"); !st) return st;
    ++remaining_depth_;
    const int end = skip_white_space();
    if (end == '}') {
        eat();
        return {};
    }
    // Uses error and not peek_error, so the position is before the unexpected byte. A second
    // member lands here too, since a comma is not '}'.
    return tl::unexpected(error(end == kEof ? kEofWhileParsingObject : kExpectedSomeValue));
}

// Lets the first byte choose which visit method is called. Nothing has been consumed when it
// passes on to read_string or read_number, so they can start over from the same byte.
Status JsonSource::read_any(Visitor& v) {
    const int c = skip_white_space();
    switch (c) {
        case kEof: return tl::unexpected(peek_error(kEofWhileParsingValue));
        case 'n':
            eat();
            if (auto st = parse_ident("ull"); !st) return st;
            return placed(v.visit_null());
        case 't':
        case 'f':
            eat();
            if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return st;
            return placed(v.visit_bool(c == 't'));
        case '"': return read_string(v);
        case '[': return placed(visit_container(v, '['));
        case '{': return placed(visit_container(v, '{'));
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return read_number(v);
            return tl::unexpected(peek_error(kExpectedSomeValue));
    }
}

// Returns false with the value still unread, so that the caller can go on to read it as something
// else. The end of input also gives false and is left for that next read to report. Once an 'n' is
// seen there is no way back: anything but null is then an error.
Expected<bool> JsonSource::read_null() {
    if (skip_white_space() != 'n') return false;
    eat();
    if (auto st = parse_ident("ull"); !st) return tl::unexpected(std::move(st.error()));
    return true;
}

// Iterative, so that deep nesting in a skipped value cannot exhaust the stack.
Status JsonSource::skip() {
    // The opening brackets that are still unclosed, innermost last. They live on the heap and do
    // not count against kMaxDepth, so a skipped value may nest deeper than one that is read.
    std::vector<char> frames;
    for (;;) {
        const int c = skip_white_space();
        bool opened = false;
        switch (c) {
            case kEof: return tl::unexpected(peek_error(kEofWhileParsingValue));
            case 'n':
                eat();
                if (auto st = parse_ident("ull"); !st) return st;
                break;
            case 't':
                eat();
                if (auto st = parse_ident("rue"); !st) return st;
                break;
            case 'f':
                eat();
                if (auto st = parse_ident("alse"); !st) return st;
                break;
            case '"':
                eat();
                if (auto st = ignore_str(); !st) return st;
                break;
            case '[':
            case '{':
                eat();
                frames.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                if (c == '-') {
                    eat();
                    if (auto st = ignore_integer(); !st) return st;
                } else if (c >= '0' && c <= '9') {
                    if (auto st = ignore_integer(); !st) return st;
                } else {
                    return tl::unexpected(peek_error(kExpectedSomeValue));
                }
        }
        // With nothing open, the scalar just passed was the whole value.
        if (frames.empty()) return {};

        // After a value (or an opening bracket): close frames, or step to the next member.
        bool accept_comma = !opened;
        // Closes as many containers as end here. In {"a":[1]} the ']' after the 1 closes the
        // array, and the next round closes the object with '}' and returns. A comma or the first
        // member of a new container leaves the loop with a value still to come.
        for (;;) {
            const char frame = frames.back();
            const int d = skip_white_space();
            // Whether something follows the comma is not checked here. In "[1,]" the next round
            // finds ']' where a value should start, and in an object the key check below finds the
            // '}'.
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
            if (!closes) {
                if (d == kEof) return tl::unexpected(peek_error(frame == '[' ? kEofWhileParsingList : kEofWhileParsingObject));
                // After a complete member only a comma or the matching bracket will do. Straight
                // after an opening bracket, any other byte is taken as the start of the first
                // member.
                if (accept_comma) {
                    return tl::unexpected(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
                }
                break;
            }
            eat();
            frames.pop_back();
            if (frames.empty()) return {};
            // The container just closed is itself a finished value in its parent, so a comma may
            // follow it.
            accept_comma = true;
        }
        // Inside an object, the key and colon are consumed here so that the top of the outer loop
        // always stands at a value.
        if (frames.back() == '{') {
            const int k = skip_white_space();
            if (k == kEof) return tl::unexpected(peek_error(kEofWhileParsingObject));
            if (k != '"') return tl::unexpected(peek_error(kKeyMustBeAString));
            eat();
            if (auto st = ignore_str(); !st) return st;
            const int colon = skip_white_space();
            if (colon == kEof) return tl::unexpected(peek_error(kEofWhileParsingObject));
            if (colon != ':') return tl::unexpected(peek_error(kExpectedColon));
            eat();
        }
    }
}

// Only white space may follow the document's value.
Status JsonSource::end() {
    if (skip_white_space() != kEof) return tl::unexpected(peek_error(kTrailingCharacters));
    return {};
}

}  // namespace

// The source lives only for this call, so body must not keep a reference to it. What follows the
// value is checked only if body succeeded, so an error from body is never replaced by one about
// trailing characters.
Status read_document(std::string_view text, const std::function<Status(Source&)>& body) {
    JsonSource source(text);
    if (auto st = body(source); !st) return st;
    return source.end();
}

}  // namespace korvane::json
