// The reading errors and their words, and the record logic's visitors.
#include "core/support/json_record.h"

#include <charconv>

#include <utf8proc.h>

#include "core/support/json_write.h"
#include "core/support/text.h"

namespace korvane::json {

// ---------------------------------------------------------------------------------------------
// Errors and their words

namespace {

// Fills in the tag alone; the payload members keep their zero or empty defaults. Each of_* factory
// that carries data then sets the one member matching its kind, and json_unexpected_text reads no
// other.
Unexpected of_kind(Unexpected::Kind kind) {
    Unexpected u;
    u.kind = kind;
    return u;
}

}  // namespace

// clang-format off
Unexpected Unexpected::of_bool(bool v) { auto u = of_kind(Kind::Bool); u.boolean = v; return u; }
Unexpected Unexpected::of_unsigned(uint64_t v) { auto u = of_kind(Kind::Unsigned); u.unsigned_value = v; return u; }
Unexpected Unexpected::of_signed(int64_t v) { auto u = of_kind(Kind::Signed); u.signed_value = v; return u; }
Unexpected Unexpected::of_float(double v) { auto u = of_kind(Kind::Float); u.float_value = v; return u; }
Unexpected Unexpected::of_str(std::string v) { auto u = of_kind(Kind::Str); u.text = std::move(v); return u; }
Unexpected Unexpected::of_null() { return of_kind(Kind::Null); }
Unexpected Unexpected::of_seq() { return of_kind(Kind::Seq); }
Unexpected Unexpected::of_map() { return of_kind(Kind::Map); }
// clang-format on

ReadError ReadError::custom(std::string reason) {
    // The kind stays Message and line stays 0, so the error counts as unplaced until a source
    // gives it a position.
    ReadError e;
    e.message = std::move(reason);
    return e;
}
// Here message holds what was wanted, not a finished sentence. The full text is put together later
// in json_error_text, so found must travel with the error.
ReadError ReadError::invalid_type(Unexpected found, std::string expected) {
    ReadError e;
    e.kind = Kind::InvalidType;
    e.found = std::move(found);
    e.message = std::move(expected);
    return e;
}
ReadError ReadError::invalid_value(Unexpected found, std::string expected) {
    ReadError e = invalid_type(std::move(found), std::move(expected));
    e.kind = Kind::InvalidValue;
    return e;
}
// The one factory here that sets a position. The line must be 1 or more, because placed() looks at
// the line alone and would take 0 for an unplaced error.
ReadError ReadError::syntax(std::string reason, size_t line, size_t column) {
    ReadError e = custom(std::move(reason));
    e.line = line;
    e.column = column;
    return e;
}

namespace {

// Rust's char::is_grapheme_extended, near enough: the Extend break class less the emoji
// modifiers.
bool is_grapheme_extended(char32_t c) {
    if (c >= 0x1F3FB && c <= 0x1F3FF) return false;
    return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

// Decides by general category: controls, format characters, surrogates, private use, unassigned
// code points and line or paragraph separators do not print.
bool is_printable(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return false;
        case UTF8PROC_CATEGORY_ZS:
            return c == U' ';
        default:
            return true;
    }
}

// Writes v in lower-case hex, padded on the left with zeros to min_digits; a longer number is kept
// whole. A 32-bit value needs at most 8 digits, so the buffer cannot run out and ec needs no
// check.
void append_hex(std::string& out, uint32_t v, int min_digits) {
    char buffer[16];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, 16);
    (void)ec;
    const auto written = static_cast<int>(end - buffer);
    if (written < min_digits) out.append(static_cast<size_t>(min_digits - written), '0');
    out.append(buffer, end);
}

// Rust's {:?} of a str: quoted, with \0 \t \r \n \\ \" and \u{..} for the rest that does not
// print.
std::string rust_debug_str(std::string_view text) {
    std::string out = "\"";
    // The loop relies on valid UTF-8: utf8proc_iterate returns a negative length for a malformed
    // sequence, which would move pos backwards.
    const std::string valid = utf8_lossy(text);
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
    auto pos = static_cast<utf8proc_ssize_t>(0);
    const auto size = static_cast<utf8proc_ssize_t>(valid.size());
    while (pos < size) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        const auto cp = static_cast<char32_t>(c);
        switch (cp) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            default:
                if (is_grapheme_extended(cp) || !is_printable(cp)) {
                    out += "\\u{";
                    append_hex(out, static_cast<uint32_t>(cp), 1);
                    out += '}';
                } else {
                    // Copies the character's original n bytes, so multi-byte text that prints
                    // stays as it was.
                    out.append(valid, static_cast<size_t>(pos), static_cast<size_t>(n));
                }
        }
        pos += n;
    }
    return out + "\"";
}

}  // namespace

std::string json_unexpected_text(const Unexpected& found) {
    switch (found.kind) {
        case Unexpected::Kind::Bool: return std::string("boolean `") + (found.boolean ? "true" : "false") + "`";
        case Unexpected::Kind::Unsigned: return "integer `" + std::to_string(found.unsigned_value) + "`";
        case Unexpected::Kind::Signed: return "integer `" + std::to_string(found.signed_value) + "`";
        // Goes through format_float so that a whole number keeps its fraction: 7 is reported as
        // `7.0`, which tells it apart from an integer.
        case Unexpected::Kind::Float: return "floating point `" + format_float(found.float_value) + "`";
        case Unexpected::Kind::Str: return "string " + rust_debug_str(found.text);
        case Unexpected::Kind::Null: return "null";
        case Unexpected::Kind::Seq: return "sequence";
        case Unexpected::Kind::Map: return "map";
    }
    // Reached only if kind holds a value outside the enumerators, as each enumerator returns
    // above.
    return "null";
}

std::string json_error_text(const ReadError& error) {
    std::string reason;
    switch (error.kind) {
        case ReadError::Kind::Message: reason = error.message; break;
        case ReadError::Kind::InvalidType:
            reason = "invalid type: " + json_unexpected_text(error.found) + ", expected " + error.message;
            break;
        case ReadError::Kind::InvalidValue:
            reason = "invalid value: " + json_unexpected_text(error.found) + ", expected " + error.message;
            break;
    }
    if (!error.placed()) return reason;
    return reason + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
}

// An empty list would fall through to a bare "one of "; VariantVisitor::visit_str deals with that
// case before it calls here.
std::string one_of(const std::vector<std::string_view>& words) {
    const auto quoted = [](std::string_view w) { return "`" + std::string(w) + "`"; };
    if (words.size() == 1) return quoted(words[0]);
    if (words.size() == 2) return quoted(words[0]) + " or " + quoted(words[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(words[i]);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Visitors

namespace {

// expecting() is virtual, so the text names what the concrete visitor wants even though the
// refusal comes from a base class default. The error leaves here unplaced.
tl::unexpected<ReadError> refuse(const Visitor& v, Unexpected found) {
    return tl::unexpected(ReadError::invalid_type(std::move(found), v.expecting()));
}

}  // namespace

// A derived visitor overrides just the kinds it accepts and inherits a refusal for the others.
Status Visitor::visit_bool(bool v) { return refuse(*this, Unexpected::of_bool(v)); }
Status Visitor::visit_u64(uint64_t v) { return refuse(*this, Unexpected::of_unsigned(v)); }
Status Visitor::visit_i64(int64_t v) { return refuse(*this, Unexpected::of_signed(v)); }
Status Visitor::visit_f64(double v) { return refuse(*this, Unexpected::of_float(v)); }
Status Visitor::visit_str(std::string&& v) { return refuse(*this, Unexpected::of_str(std::move(v))); }
Status Visitor::visit_null() { return refuse(*this, Unexpected::of_null()); }
// Refuses on the kind alone: no element is pulled, so the access object is left where it stood.
// The same holds for maps.
Status Visitor::visit_seq(SeqAccess&) { return refuse(*this, Unexpected::of_seq()); }
Status Visitor::visit_map(MapAccess&) { return refuse(*this, Unexpected::of_map()); }

namespace detail {

// Compares exactly, case included, and keeps the position of the word in index_ rather than the
// word. On failure index_ is not touched.
Status VariantVisitor::visit_str(std::string&& v) {
    for (size_t i = 0; i < words_.size(); ++i) {
        if (words_[i] == v) {
            index_ = i;
            return {};
        }
    }
    if (words_.empty()) return tl::unexpected(ReadError::custom("unknown variant `" + v + "`, there are no variants"));
    return tl::unexpected(ReadError::custom("unknown variant `" + v + "`, expected " + one_of(words_)));
}

// The parser's own message becomes the reason, and out_ is written only after a successful parse.
Status TimestampVisitor::visit_str(std::string&& v) {
    auto parsed = parse_rfc3339(v);
    if (!parsed) return tl::unexpected(ReadError::custom(parsed.error()));
    out_ = *parsed;
    return {};
}

Status AnyVisitor::visit_bool(bool v) { return set(v); }
Status AnyVisitor::visit_u64(uint64_t v) { return set(v); }
Status AnyVisitor::visit_i64(int64_t v) { return set(v); }
Status AnyVisitor::visit_f64(double v) { return set(v); }
Status AnyVisitor::visit_str(std::string&& v) { return set(std::move(v)); }
Status AnyVisitor::visit_null() { return set(nullptr); }
// Builds the array in a local and moves it to out_ at the end, so an error halfway leaves out_
// unchanged.
Status AnyVisitor::visit_seq(SeqAccess& seq) {
    Value array = Value::array();
    for (;;) {
        // next() only brings the source to an element; the element itself is then read through
        // source_. Each true answer must therefore be followed by exactly one read.
        auto more = seq.next();
        if (!more) return tl::unexpected(std::move(more.error()));
        if (!*more) break;
        Value item;
        // Reads through the codec again, so nested arrays and objects are handled by recursion.
        if (auto st = Codec<Value>::read(source_, item); !st) return st;
        array.push_back(std::move(item));
    }
    out_ = std::move(array);
    return {};
}
Status AnyVisitor::visit_map(MapAccess& map) {
    Value object = Value::object();
    for (;;) {
        auto key = map.next_key();
        if (!key) return tl::unexpected(std::move(key.error()));
        // The outer Expected was checked above; this tests the optional inside it, where nullopt
        // means the map has ended.
        if (!*key) break;
        // MapAccess requires this step between the key and its value; reading from the source
        // without it would break that order.
        if (auto st = map.value(); !st) return st;
        Value item;
        if (auto st = Codec<Value>::read(source_, item); !st) return st;
        // A repeated key overwrites the earlier value but keeps its first place:
        // {"a":1,"b":2,"a":3} ends as {"a":3,"b":2}. Records differ, as they refuse a known key
        // given twice.
        object[**key] = std::move(item);
    }
    out_ = std::move(object);
    return {};
}

ReadError missing_field(std::string_view key) { return ReadError::custom("missing field `" + std::string(key) + "`"); }
ReadError duplicate_field(std::string_view key) {
    return ReadError::custom("duplicate field `" + std::string(key) + "`");
}
// Adds "struct " itself, so record_name comes without it: index 2, "Schedule" and 4 fields give
// "invalid length 2, expected struct Schedule with 4 elements".
ReadError invalid_length(size_t index, std::string_view record_name, size_t field_count) {
    return ReadError::custom("invalid length " + std::to_string(index) + ", expected struct " + std::string(record_name) +
                             " with " + std::to_string(field_count) + " elements");
}

}  // namespace detail

}  // namespace korvane::json
