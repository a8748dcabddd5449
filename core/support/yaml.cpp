/*
 * Reads a single YAML document into the visitors of the json layer, and writes json values as
 * block-style YAML. For reading, libyaml's events are first copied into a flat list, which is
 * where syntax errors, aliases, extra documents and deep nesting are refused. EventSource then
 * walks that list with one shared index as visitors ask for values, and gives errors the position
 * of the event they arose on. For writing, emit_block and emit_after_indicator call each other
 * down the value, and scalar_text picks the quoting. Reading types plain scalars by the YAML 1.2
 * core schema only, while writing also quotes what a YAML 1.1 reader would take for another type.
 */
#include "core/support/yaml.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include <utf8proc.h>

#include "core/support/text.h"

namespace korvane::yaml {

namespace {

using json::ReadError;
using json::Status;
using json::Unexpected;

// Deeper nesting is refused before it is read, so no visitor recursion can run away.
constexpr int kMaxDepth = 128;

struct Mark {
    size_t line = 1;
    size_t column = 1;
};

// libyaml counts lines and columns from 0, the error texts from 1.
Mark mark_of(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

ReadError error_at(std::string reason, Mark at) { return ReadError::syntax(std::move(reason), at.line, at.column); }

// ---------------------------------------------------------------------------------------------
// The document as a flat list of node events, checked for what the reader refuses.

struct Event {
    enum class Kind { Scalar, SeqStart, SeqEnd, MapStart, MapEnd };
    // Start and end events bracket their contents in the list; a mapping's keys and values simply
    // alternate between its two.
    Kind kind = Kind::Scalar;
    std::string value;  // a scalar's text
    bool plain = false;  // a plain scalar without a tag: its type comes from its text
    Mark mark;
};

// Owns the libyaml state, so it cannot be copied: two copies would free it twice. libyaml reads
// from the caller's buffer, which must stay alive as long as the parser.
class Parser {
public:
    explicit Parser(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_;
};

// Frees the event at the end of each turn of the loop. The strings in it belong to the event, so
// whatever is kept must be copied out before then.
struct EventGuard {
    yaml_event_t event;
    ~EventGuard() { yaml_event_delete(&event); }
};

// The position of a byte offset, for the reader's encoding errors, which carry no mark.
Mark mark_of_offset(std::string_view text, size_t offset) {
    Mark mark;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++mark.line;
            mark.column = 1;
        } else {
            ++mark.column;
        }
    }
    return mark;
}

ReadError parser_error(const yaml_parser_t& parser, std::string_view text) {
    const std::string problem = parser.problem ? parser.problem : "unknown YAML error";
    if (parser.error == YAML_READER_ERROR) return error_at(problem, mark_of_offset(text, parser.problem_offset));
    ReadError error = error_at(problem, mark_of(parser.problem_mark));
    // With a context, such as the mapping being parsed, the error is placed where that context
    // began. The place of the problem itself moves into the message, so it has to be written there
    // before line and column are overwritten.
    if (parser.context) {
        const Mark context = mark_of(parser.context_mark);
        error.message += " at line " + std::to_string(error.line) + " column " + std::to_string(error.column) + ", " +
                         parser.context;
        error.line = context.line;
        error.column = context.column;
    }
    return error;
}

// A null tag means that none was written. Either of the two tags here makes a plain scalar a text,
// so "!!str 12" is not a number.
bool is_string_tag(const yaml_char_t* tag) {
    if (!tag) return false;
    const std::string_view t(reinterpret_cast<const char*>(tag));
    return t == "!" || t == YAML_STR_TAG;
}

// Copies the whole stream before any value is handed out, so a syntax error near the end is
// reported before a visitor has seen anything. An anchor by itself is ignored; only an alias that
// refers to one is refused.
json::Expected<std::vector<Event>> parse_events(std::string_view text) {
    Parser parser(text);
    std::vector<Event> events;
    int documents = 0;
    int depth = 0;
    for (;;) {
        EventGuard guard{};
        if (!yaml_parser_parse(parser.get(), &guard.event)) {
            return tl::unexpected(parser_error(*parser.get(), text));
        }
        const yaml_event_t& e = guard.event;
        const Mark mark = mark_of(e.start_mark);
        switch (e.type) {
            case YAML_STREAM_END_EVENT:
                // An empty stream holds one empty value, so that it reads like an empty document.
                if (events.empty()) events.push_back({Event::Kind::Scalar, "", true, mark});
                return events;
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) return tl::unexpected(error_at("more than one document", mark));
                break;
            case YAML_ALIAS_EVENT: return tl::unexpected(error_at("aliases are not supported", mark));
            case YAML_SCALAR_EVENT: {
                Event scalar{Event::Kind::Scalar,
                             std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length),
                             false, mark};
                // Any tag other than the string ones leaves the scalar plain, so its type still
                // comes from its text.
                scalar.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !is_string_tag(e.data.scalar.tag);
                events.push_back(std::move(scalar));
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                // 128 open collections are accepted and the 129th is refused; sequences and
                // mappings count together.
                if (++depth > kMaxDepth) return tl::unexpected(error_at("recursion limit exceeded", mark));
                events.push_back(
                    {e.type == YAML_SEQUENCE_START_EVENT ? Event::Kind::SeqStart : Event::Kind::MapStart, {}, false, mark});
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                --depth;
                events.push_back(
                    {e.type == YAML_SEQUENCE_END_EVENT ? Event::Kind::SeqEnd : Event::Kind::MapEnd, {}, false, mark});
                break;
            // Stream start and document end carry nothing that a visitor needs.
            default: break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Plain scalars by the YAML 1.2 core schema

struct Scalar {
    // Says which of the fields below holds the value. Integers of zero or more are Unsigned, and
    // Signed is kept for those below zero. Str has no field here, because its text stays in the
    // event.
    enum class Type { Null, Bool, Unsigned, Signed, Float, Str };
    Type type = Type::Str;
    bool boolean = false;
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    double float_value = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves past a run of characters that `accept` takes; true when the run is not empty.
template <typename Accept>
bool eat_run(std::string_view& t, Accept accept) {
    size_t n = 0;
    while (n < t.size() && accept(t[n])) ++n;
    t.remove_prefix(n);
    return n > 0;
}

void eat_sign(std::string_view& t) {
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
}

// [-+]?[0-9]+
bool is_decimal(std::string_view t) {
    eat_sign(t);
    return eat_run(t, is_digit) && t.empty();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float_number(std::string_view t) {
    eat_sign(t);
    const bool whole = eat_run(t, is_digit);
    if (!t.empty() && t.front() == '.') {
        t.remove_prefix(1);
        // A point needs a digit on at least one side: "5." and ".5" pass, "." does not.
        if (!eat_run(t, is_digit) && !whole) return false;
    } else if (!whole) {
        return false;
    }
    if (!t.empty() && (t.front() == 'e' || t.front() == 'E')) {
        t.remove_prefix(1);
        eat_sign(t);
        // An exponent mark must be followed by digits, so "1e5" is a number and "1e" is a text.
        if (!eat_run(t, is_digit)) return false;
    }
    return t.empty();
}

// Only these spellings count: "nULL" is a text, and a plain value with nothing written is null.
bool is_core_null(const std::string& t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// "yes", "no", "on" and "off" are booleans in YAML 1.1 only; here they stay texts.
std::optional<bool> core_bool(const std::string& t) {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

// An integer of the core schema; nullopt when the text is none or does not fit 64 bits.
std::optional<Scalar> core_integer(const std::string& t) {
    Scalar s;
    // The prefixed forms take no sign and need at least one digit: "0o17" is 15, "0x1F" is 31,
    // while "0x" alone is a text. One too large for 64 bits also ends up as a text, since the
    // float grammar does not take it either.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
        const int base = t[1] == 'o' ? 8 : 16;
        auto [end, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), s.unsigned_value, base);
        if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
        s.type = Scalar::Type::Unsigned;
        return s;
    }
    if (!is_decimal(t)) return std::nullopt;
    const bool negative = t[0] == '-';
    const size_t digits = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    uint64_t magnitude = 0;
    // from_chars accepts no "+", and no "-" for an unsigned result, so it starts after the sign.
    // Base 10 holds despite leading zeros: "010" is 10.
    auto [end, ec] = std::from_chars(t.data() + digits, t.data() + t.size(), magnitude);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    // "-0" becomes unsigned 0, which keeps Signed strictly negative.
    if (!negative || magnitude == 0) {
        s.type = Scalar::Type::Unsigned;
        s.unsigned_value = magnitude;
        return s;
    }
    // 2^63 itself is allowed, as the magnitude of the smallest int64_t; anything further below
    // zero is left to core_float.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    s.type = Scalar::Type::Signed;
    // The negation is done unsigned, where it wraps: 5 becomes 2^64 - 5, which converts to -5.
    // Negating after the conversion would overflow for 2^63.
    s.signed_value = static_cast<int64_t>(0 - magnitude);
    return s;
}

std::optional<double> core_float(const std::string& t) {
    std::string_view rest = t;
    eat_sign(rest);
    // The sign is dropped for the infinities only; the next line compares the whole text, so
    // "-.nan" is a text.
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::nan("");
    // Also a decimal integer too large for 64 bits: it reads as the nearest float.
    if (!is_core_float_number(t)) return std::nullopt;
    // strtod alone would be too lenient, taking "inf" or hexadecimal floats and ignoring trailing
    // characters, which is why the grammar is checked first.
    return std::strtod(t.c_str(), nullptr);
}

// The order matters: each decimal integer also fits the float grammar, so integers are tried first
// to keep all 64 bits. A quoted or block scalar, or one with a string tag, skips all of this and
// is a text.
Scalar resolve(const Event& e) {
    Scalar s;
    if (!e.plain) return s;
    if (is_core_null(e.value)) {
        s.type = Scalar::Type::Null;
    } else if (auto b = core_bool(e.value)) {
        s.type = Scalar::Type::Bool;
        s.boolean = *b;
    } else if (auto i = core_integer(e.value)) {
        s = *i;
    } else if (auto f = core_float(e.value)) {
        s.type = Scalar::Type::Float;
        s.float_value = *f;
    }
    return s;
}

// Describes what was found for an "invalid type" error: a collection by its kind, a scalar by the
// type and value it resolves to.
Unexpected unexpected_of(const Event& e) {
    switch (e.kind) {
        case Event::Kind::SeqStart: return Unexpected::of_seq();
        case Event::Kind::MapStart: return Unexpected::of_map();
        default: break;
    }
    const Scalar s = resolve(e);
    switch (s.type) {
        case Scalar::Type::Null: return Unexpected::of_null();
        case Scalar::Type::Bool: return Unexpected::of_bool(s.boolean);
        case Scalar::Type::Unsigned: return Unexpected::of_unsigned(s.unsigned_value);
        case Scalar::Type::Signed: return Unexpected::of_signed(s.signed_value);
        case Scalar::Type::Float: return Unexpected::of_float(s.float_value);
        case Scalar::Type::Str: break;
    }
    return Unexpected::of_str(e.value);
}

// True only where nothing was written, as after "key:". A written "null" or "~" does not count,
// nor do empty quotes.
bool is_empty_value(const Event& e) { return e.kind == Event::Kind::Scalar && e.plain && e.value.empty(); }

// ---------------------------------------------------------------------------------------------
// The source

class EventSource final : public json::Source {
public:
    // Keeps a reference, so the event list must outlive the source.
    explicit EventSource(const std::vector<Event>& events) : events_(events) {}

    Status read_bool(json::Visitor& v) override {
        const Event& e = take();
        // A collection gets a default Scalar, whose type Str sends it to the refusal below.
        const Scalar s = e.kind == Event::Kind::Scalar ? resolve(e) : Scalar{};
        if (e.kind == Event::Kind::Scalar && s.type == Scalar::Type::Bool) return placed(v.visit_bool(s.boolean), e);
        return refuse(v, e);
    }

    Status read_number(json::Visitor& v) override {
        const Event& e = take();
        if (e.kind != Event::Kind::Scalar) return refuse(v, e);
        const Scalar s = resolve(e);
        switch (s.type) {
            case Scalar::Type::Unsigned: return placed(v.visit_u64(s.unsigned_value), e);
            case Scalar::Type::Signed: return placed(v.visit_i64(s.signed_value), e);
            case Scalar::Type::Float: return placed(v.visit_f64(s.float_value), e);
            default: return refuse(v, e);
        }
    }

    // Any scalar is a text as written.
    Status read_string(json::Visitor& v) override {
        const Event& e = take();
        if (e.kind != Event::Kind::Scalar) return refuse(v, e);
        // A copy, because the list is const and a source must leave its events unchanged. The type
        // is not looked at: a plain 12 or null arrives as "12" or "null".
        std::string text = e.value;
        return placed(v.visit_str(std::move(text)), e);
    }

    Status read_seq(json::Visitor& v) override { return read_collection(v, Event::Kind::SeqStart); }
    Status read_struct(json::Visitor& v) override { return read_collection(v, Event::Kind::MapStart); }

    // An enum value is written as the bare name of its variant, so the visitor gets it as a text.
    Status read_enum(json::Visitor& v) override { return read_string(v); }

    Status read_any(json::Visitor& v) override {
        // Looks without taking, because read_collection takes the start event itself. It is handed
        // the kind just seen, so it cannot refuse it.
        const Event& e = events_[index_];
        if (e.kind != Event::Kind::Scalar) return read_collection(v, e.kind);
        ++index_;
        const Scalar s = resolve(e);
        switch (s.type) {
            case Scalar::Type::Null: return placed(v.visit_null(), e);
            case Scalar::Type::Bool: return placed(v.visit_bool(s.boolean), e);
            case Scalar::Type::Unsigned: return placed(v.visit_u64(s.unsigned_value), e);
            case Scalar::Type::Signed: return placed(v.visit_i64(s.signed_value), e);
            case Scalar::Type::Float: return placed(v.visit_f64(s.float_value), e);
            case Scalar::Type::Str: break;
        }
        std::string text = e.value;
        return placed(v.visit_str(std::move(text)), e);
    }

    // Moves on only when the value is null. On false the index is unchanged, so the caller can go
    // on to read the same value by its real type.
    json::Expected<bool> read_null() override {
        const Event& e = events_[index_];
        if (e.kind != Event::Kind::Scalar || !e.plain || !is_core_null(e.value)) return false;
        ++index_;
        return true;
    }

    // Passes over one whole value. A scalar leaves depth at 0 and ends the loop after one event;
    // "[a, [b]]" goes through six, with depth 1, 1, 2, 2, 1, 0.
    Status skip() override {
        int depth = 0;
        do {
            const Event& e = take();
            if (e.kind == Event::Kind::SeqStart || e.kind == Event::Kind::MapStart) ++depth;
            if (e.kind == Event::Kind::SeqEnd || e.kind == Event::Kind::MapEnd) --depth;
        } while (depth > 0);
        return {};
    }

    bool at_end() const { return index_ == events_.size(); }

private:
    class Seq;
    class Map;
    class Empty;

    // The parser guarantees balanced collections and one value per document, so the visitors
    // never read past the last event.
    const Event& take() { return events_[index_++]; }
    const Event& peek() const { return events_[index_]; }

    static Status placed(Status st, const Event& at) { return placed_at(std::move(st), at.mark); }
    static Status placed_at(Status st, Mark at) {
        // An error that already has a place keeps it, so the innermost one wins while the error
        // passes out through the enclosing collections.
        if (st || st.error().placed()) return st;
        st.error().line = at.line;
        st.error().column = at.column;
        return st;
    }
    static Status refuse(const json::Visitor& v, const Event& e) {
        return placed(tl::unexpected(ReadError::invalid_type(unexpected_of(e), v.expecting())), e);
    }

    Status read_collection(json::Visitor& v, Event::Kind wanted);

    const std::vector<Event>& events_;
    // The next event to be read; Seq and Map move this same index through their source.
    size_t index_ = 0;
};

// next() only looks at an element and leaves it for the visitor to read or skip through the
// source. Without that read, the following call would find the same element again. The end event
// is taken here, so the index then stands after the sequence.
class EventSource::Seq final : public json::SeqAccess {
public:
    explicit Seq(EventSource& source) : source_(source) {}
    json::Expected<bool> next() override {
        if (source_.peek().kind != Event::Kind::SeqEnd) return true;
        source_.take();
        return false;
    }

private:
    EventSource& source_;
};

// next_key() takes the key, which leaves the index on its value; the visitor must read or skip
// that value before it asks for another key.
class EventSource::Map final : public json::MapAccess {
public:
    explicit Map(EventSource& source) : source_(source) {}
    json::Expected<std::optional<std::string>> next_key() override {
        const Event& e = source_.take();
        if (e.kind == Event::Kind::MapEnd) {
            ended_ = true;
            return std::optional<std::string>();
        }
        // Stored ahead of the check below and kept until the next key, so an error raised while
        // handling the value can still be placed here.
        last_key_ = e.mark;
        if (e.kind != Event::Kind::Scalar) {
            return tl::unexpected(placed(tl::unexpected(ReadError::invalid_type(unexpected_of(e), "field identifier")), e).error());
        }
        // A scalar key of any type is taken as its text, so the key in "1: a" is "1".
        return std::optional<std::string>(e.value);
    }
    // The event list has no entry for the colon, so there is nothing to move past.
    Status value() override { return {}; }

    // An error of the record logic is placed at the key it arose on, or at the mapping's start
    // when it arose once the whole mapping was read (a missing field).
    std::optional<Mark> error_place() const {
        if (ended_) return std::nullopt;
        return last_key_;
    }

private:
    EventSource& source_;
    bool ended_ = false;
    std::optional<Mark> last_key_;
};

// Stands in for a collection where nothing was written, so that "key:" reads as an empty sequence
// or mapping, whichever is wanted. It never touches the source.
class EventSource::Empty final : public json::SeqAccess, public json::MapAccess {
public:
    json::Expected<bool> next() override { return false; }
    json::Expected<std::optional<std::string>> next_key() override { return std::optional<std::string>(); }
    Status value() override { return {}; }
};

Status EventSource::read_collection(json::Visitor& v, Event::Kind wanted) {
    const Event& e = take();
    // Has to come before the kind check, because an empty value is a scalar and would be refused
    // there.
    if (is_empty_value(e)) {
        Empty empty;
        return placed(wanted == Event::Kind::SeqStart ? v.visit_seq(empty) : v.visit_map(empty), e);
    }
    if (e.kind != wanted) return refuse(v, e);
    if (wanted == Event::Kind::SeqStart) {
        Seq seq(*this);
        return placed(v.visit_seq(seq), e);
    }
    Map map(*this);
    Status st = v.visit_map(map);
    if (!st && !st.error().placed()) {
        // Reached when the visitor failed without giving a place: the last key is used if the
        // mapping was still being read, otherwise the start of the mapping, as below.
        if (auto at = map.error_place()) return placed_at(std::move(st), *at);
    }
    return placed(std::move(st), e);
}

// ---------------------------------------------------------------------------------------------
// Writing

constexpr size_t kMaxImplicitKeyBytes = 1024;

std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t pos = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (pos < size) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        out.push_back(static_cast<char32_t>(c));
        // utf8proc returns a negative length for a sequence it refuses; one byte is stepped over
        // so that the loop still advances.
        pos += n > 0 ? n : 1;
    }
    return out;
}

// What a single-quoted or plain scalar cannot hold as it is: characters outside YAML's printable
// set, tabs and every line break (a break inside one would be folded into a space).
bool needs_escape(char32_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    if (c >= 0x80 && c <= 0x9F) return true;  // C1 controls and NEL, a line break to YAML 1.1
    if (c == 0x2028 || c == 0x2029) return true;
    if (c == 0xFEFF || c == 0xFFFE || c == 0xFFFF) return true;
    return false;
}

void append_hex(std::string& out, char32_t c, int digits) {
    static const char* const kHex = "0123456789ABCDEF";
    // Goes from the highest hex digit down: 0x1F with two digits takes shift 4 for "1", then shift
    // 0 for "F".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

void append_utf8(std::string& out, char32_t c) {
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// The only form that can carry any character. Those with a short escape in YAML use it, and the
// rest are decided in the default branch.
std::string double_quoted(const std::vector<char32_t>& chars) {
    std::string out = "\"";
    for (const char32_t c : chars) {
        switch (c) {
            case U'\0': out += "\\0"; break;
            case U'\a': out += "\\a"; break;
            case U'\b': out += "\\b"; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\v': out += "\\v"; break;
            case U'\f': out += "\\f"; break;
            case U'\r': out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case 0x85: out += "\\N"; break;
            case 0x2028: out += "\\L"; break;
            case 0x2029: out += "\\P"; break;
            default:
                if (!needs_escape(c)) {
                    append_utf8(out, c);
                } else if (c <= 0xFF) {
                    out += "\\x";
                    append_hex(out, c, 2);
                } else {
                    out += "\\u";
                    append_hex(out, c, 4);
                }
        }
    }
    return out + "\"";
}

// The quote is the only character to treat here: "it's" becomes 'it''s', and a backslash stands
// for itself. Texts with characters that need an escape must not get here.
std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// POSIX extended syntax; groups are not recorded, since only a match of the whole text is asked
// for.
std::regex pattern(const char* text) { return std::regex(text, std::regex::extended | std::regex::nosubs); }

// Texts that a YAML 1.1 or 1.2 reader takes for another type (null, boolean, number, date,
// merge key) when written plain.
bool resolves_to_other_type(const std::string& t) {
    // Every other type's text is short, or starts like a number; the matcher recurses per
    // character, so long texts are not given to it.
    if (t.size() > 64) return is_digit(t[0]) || t[0] == '-' || t[0] == '+' || t[0] == '.';
    // A text must match one of these in full to be quoted: "no", "1_000", "1:30" and "2026-12-21"
    // all do. Some patterns are wider than the type they stand for, so "1.2.3" is quoted too,
    // which costs nothing but the quotes.
    static const char* const kPatterns[] = {
        // YAML 1.2 core
        "~|null|Null|NULL",
        "true|True|TRUE|false|False|FALSE",
        "[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+",
        "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?",
        "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)",
        // YAML 1.1
        "y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF",
        "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+",
        "[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+",
        "[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?",
        "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*",
        "[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?([^0-9].*)?",
        "<<|=",
    };
    // Compiled once, on the first call, since building a regex costs far more than matching these
    // short texts.
    static const std::vector<std::regex> compiled = [] {
        std::vector<std::regex> out;
        for (const char* text : kPatterns) out.push_back(pattern(text));
        return out;
    }();
    for (const auto& re : compiled) {
        if (std::regex_match(t, re)) return true;
    }
    return false;
}

// Picks the lightest form that reads back as the same text: plain, then single quotes, then double
// quotes once a single character needs an escape. "abc" stays plain, "no" becomes 'no', a text
// with a tab is double-quoted, and an empty text becomes ''.
std::string scalar_text(const std::string& text) {
    // Invalid bytes are replaced first, so what is written is valid UTF-8 but may differ from the
    // input.
    const std::string valid = is_valid_utf8(text) ? text : utf8_lossy(text);
    const auto chars = code_points(valid);
    for (const char32_t c : chars) {
        if (needs_escape(c)) return double_quoted(chars);
    }
    if (plain_safe(valid)) return valid;
    return single_quoted(valid);
}

std::string number_text(const json::Value& v) {
    // Asked first so that values above the int64_t range are read as uint64_t.
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    const double f = v.get<double>();
    // JSON has no text for NaN or the infinities; these are the core schema's spellings, which
    // core_float reads back.
    if (std::isnan(f)) return ".nan";
    if (std::isinf(f)) return f < 0 ? "-.inf" : ".inf";
    return v.dump();
}

// An empty collection is not a block: with no lines to write, it would read back as null, so it
// goes inline as "[]" or "{}".
bool is_block(const json::Value& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// Must be given only values for which is_block is false; an array or object is taken to be empty
// here.
std::string inline_text(const json::Value& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return number_text(v);
    if (v.is_string()) return scalar_text(v.get<std::string>());
    if (v.is_array()) return "[]";
    return "{}";
}

void emit_block(std::string& out, const json::Value& v, size_t indent, bool first_inline);

// A value after "key:" or "-": inline after one space, or a block on the following lines. Block
// sequences under a key stand at the key's indentation.
void emit_after_indicator(std::string& out, const json::Value& v, size_t indent, bool under_key) {
    if (!is_block(v)) {
        out += ' ';
        out += inline_text(v);
        out += '\n';
        return;
    }
    if (under_key) {
        out += '\n';
        // A mapping under a key has to be indented deeper to belong to it, while a sequence is
        // told apart by its dashes and can stay at the key's column.
        emit_block(out, v, v.is_array() ? indent : indent + 2, false);
    } else {
        out += ' ';
        // The first entry follows "- " on the same line. Those two characters are the added
        // indent, so later entries line up with the first.
        emit_block(out, v, indent + 2, true);
    }
}

// Writes a non-empty collection, each entry starting at column `indent`. With `first_inline`, the
// caller has already brought the line to that column, so only the first entry goes without
// indentation.
void emit_block(std::string& out, const json::Value& v, size_t indent, bool first_inline) {
    bool first = true;
    const auto start_line = [&] {
        if (!(first && first_inline)) out.append(indent, ' ');
        first = false;
    };
    if (v.is_object()) {
        for (const auto& [key, item] : v.items()) {
            start_line();
            const std::string key_text = scalar_text(key);
            // A reader takes "key:" as a key only within 1024 characters; a longer key is
            // written in the explicit form, "? key" with ":" and the value on the next line.
            if (key_text.size() > kMaxImplicitKeyBytes) {
                // The size is in bytes and includes quotes and escapes. Bytes are never fewer than
                // characters, so the explicit form may come early but not late.
                out += "? ";
                out += key_text;
                out += '\n';
                // The ":" has to stand in the same column as its "?", which is `indent` even when
                // the "?" follows a dash.
                out.append(indent, ' ');
            } else {
                out += key_text;
            }
            out += ':';
            emit_after_indicator(out, item, indent, true);
        }
    } else {
        for (const auto& item : v) {
            start_line();
            out += '-';
            emit_after_indicator(out, item, indent, false);
        }
    }
}

}  // namespace

// `body` reads the value from the source it is given and must take all of it. The source and its
// events live only for this call, so `body` must not keep a reference to the source.
json::Status read_document(std::string_view text, const std::function<json::Status(json::Source&)>& body) {
    auto events = parse_events(text);
    if (!events) return tl::unexpected(std::move(events.error()));
    EventSource source(*events);
    // An error from `body` is returned before the check for leftovers, which would otherwise hide
    // it, as a failed read usually stops midway.
    if (auto st = body(source); !st) return st;
    if (!source.at_end()) return tl::unexpected(ReadError::custom("trailing content after the document"));
    return {};
}

bool plain_safe(std::string_view text) {
    if (text.empty()) return false;
    const std::string t(text);
    for (const char32_t c : code_points(t)) {
        if (needs_escape(c)) return false;
    }
    // These characters have a meaning of their own at the start of a value only. Inside one they
    // may stay, so "a,b" and "a#b" are plain; that holds because non-empty collections are written
    // in block style, where commas and brackets do not end a scalar.
    static constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
    const char first = t.front();
    if (kIndicators.find(first) != std::string_view::npos) return false;
    // "-", "?" and ":" start a plain scalar only when something other than a blank follows.
    if ((first == '-' || first == '?' || first == ':') && (t.size() == 1 || t[1] == ' ')) return false;
    // These would mark the start or end of a document at the start of a line; they are refused at
    // any indentation, since the position is not known here.
    if (starts_with(t, "---") || starts_with(t, "...")) return false;
    // A reader strips blanks around a plain scalar, so they would be lost.
    if (t.front() == ' ' || t.back() == ' ') return false;
    // ": " or a final colon would make the text a key, and " #" would start a comment. "a:b" has
    // neither and stays plain.
    if (t.find(": ") != std::string::npos || t.find(" #") != std::string::npos || t.back() == ':') return false;
    // Left until last because the patterns are the costly part; the text is known not to be empty
    // by now, which the check of its first character relies on.
    return !resolves_to_other_type(t);
}

// The result ends with a line feed in both cases: a scalar or empty collection gets it here, a
// block from its last entry.
std::string write(const json::Value& value) {
    std::string out;
    if (!is_block(value)) return inline_text(value) + "\n";
    emit_block(out, value, 0, false);
    return out;
}

}  // namespace korvane::yaml
