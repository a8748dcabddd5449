// Json records: how a type declares its JSON form, once, for every reader and writer. A record
// specialises json::Record<T> with its Fields (keys, presence, omission rule), an enumeration
// json::Enum<E> with its words; the codecs of the field types and the record logic (keys in any
// order, unknown keys skipped, a known key twice refused, the positional form) live here too.
//
// Readers drive this module through the Source interface: the JSON pull parser
// (core/support/json_read) and the YAML reader each present their document as a Source, and the
// record logic pulls values from it with a Visitor that says what it wants. The writer
// (core/support/json_write) turns a declared value into a json::Value by the same declaration.
// The reading errors and their serde_json wording are defined here, as every source shares them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/error.h"
#include "core/support/time.h"

namespace korvane::json {

using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Errors

// What a value in the document turned out to be, for "invalid type" and "invalid value".
struct Unexpected {
    enum class Kind { Bool, Unsigned, Signed, Float, Str, Null, Seq, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    double float_value = 0;
    std::string text;

    static Unexpected of_bool(bool v);
    static Unexpected of_unsigned(uint64_t v);
    static Unexpected of_signed(int64_t v);
    static Unexpected of_float(double v);
    static Unexpected of_str(std::string v);
    static Unexpected of_null();
    static Unexpected of_seq();
    static Unexpected of_map();
};

// A reading error. Errors raised by the record logic (missing field, wrong type, ...) carry no
// position; the source places them where serde_json would (line 0 means "not placed yet").
// Invalid type/value errors keep what was found, so each source can word it its own way.
struct ReadError {
    enum class Kind { Message, InvalidType, InvalidValue };
    Kind kind = Kind::Message;
    std::string message;  // the reason of a Message; what was wanted otherwise ("a string")
    Unexpected found;     // for InvalidType and InvalidValue
    size_t line = 0;
    size_t column = 0;

    static ReadError custom(std::string reason);
    static ReadError invalid_type(Unexpected found, std::string expected);
    static ReadError invalid_value(Unexpected found, std::string expected);
    static ReadError syntax(std::string reason, size_t line, size_t column);

    bool placed() const { return line != 0; }
};

// serde_json's wording: "invalid type: null, expected a string at line 1 column 12".
std::string json_error_text(const ReadError& error);
// serde_json's words for what was found: "null", "integer `-1`", "floating point `7.0`",
// "string \"x\"", "boolean `true`", "sequence", "map".
std::string json_unexpected_text(const Unexpected& found);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::vector<std::string_view>& words);

using Status = tl::expected<void, ReadError>;
template <typename T>
using Expected = tl::expected<T, ReadError>;

// ---------------------------------------------------------------------------------------------
// The value source the record logic reads from (serde's Deserializer). The JSON pull parser is
// one; a YAML event source is another. Each read_* call takes the hint of what the caller
// wants and hands what it finds to the visitor; an unplaced error coming out of the visitor is
// placed by the source before the call returns.

class SeqAccess;
class MapAccess;

class Visitor {
public:
    virtual ~Visitor() = default;
    // What the caller wants, for error texts: "a string", "u8", "struct Schedule".
    virtual std::string expecting() const = 0;
    // Each default refuses the value with "invalid type: <found>, expected <expecting()>".
    virtual Status visit_bool(bool v);
    virtual Status visit_u64(uint64_t v);
    virtual Status visit_i64(int64_t v);
    virtual Status visit_f64(double v);
    virtual Status visit_str(std::string&& v);
    virtual Status visit_null();
    virtual Status visit_seq(SeqAccess& seq);
    virtual Status visit_map(MapAccess& map);
};

class SeqAccess {
public:
    virtual ~SeqAccess() = default;
    // true: the source stands at the next element, which the caller must read (or skip);
    // false: the sequence has ended.
    virtual Expected<bool> next() = 0;
};

class MapAccess {
public:
    virtual ~MapAccess() = default;
    // The next key, or nullopt at the end of the map. After a key the caller must call
    // value() and then read or skip the value from the source.
    virtual Expected<std::optional<std::string>> next_key() = 0;
    virtual Status value() = 0;
};

class Source {
public:
    virtual ~Source() = default;
    virtual Status read_bool(Visitor& v) = 0;
    // Any number: visit_u64 for a non-negative integer, visit_i64 for a negative one,
    // visit_f64 for one with a fraction or exponent (or too large for 64 bits).
    virtual Status read_number(Visitor& v) = 0;
    virtual Status read_string(Visitor& v) = 0;
    virtual Status read_seq(Visitor& v) = 0;
    // A record: visit_map for an object, visit_seq for the positional form.
    virtual Status read_struct(Visitor& v) = 0;
    // An enumeration word: visit_str with the word, from "word" or {"word": null}.
    virtual Status read_enum(Visitor& v) = 0;
    // Whatever comes, to the matching visit_* (the raw escape hatch).
    virtual Status read_any(Visitor& v) = 0;
    // An optional value: true when a null was read (none); false when a value follows.
    virtual Expected<bool> read_null() = 0;
    // Skips one whole value, still checking its syntax.
    virtual Status skip() = 0;
};

// ---------------------------------------------------------------------------------------------
// Declarations

// Specialise with: static const Fields<T>& fields();
template <typename T>
struct Record;
// Specialise with: static constexpr std::array words = {Word{E::a, "a"}, ...};
template <typename E>
struct Enum;

template <typename E>
struct Word {
    E value;
    std::string_view word;
};

template <typename T>
concept DeclaredRecord = requires { Record<T>::fields(); };
template <typename E>
concept DeclaredEnum = std::is_enum_v<E> && requires { Enum<E>::words; };

// The declared word of `value`; "" for a value outside the declared words (a stray cast).
template <DeclaredEnum E>
constexpr std::string_view word_of(E value) {
    for (const auto& w : Enum<E>::words) {
        if (w.value == value) return w.word;
    }
    return {};
}

// The value declared with exactly this word.
template <DeclaredEnum E>
constexpr std::optional<E> from_word(std::string_view word) {
    for (const auto& w : Enum<E>::words) {
        if (w.word == word) return w.value;
    }
    return std::nullopt;
}

// When a field is left out on writing.
enum class Omit { never, when_none, when_empty, when_false };

template <typename T>
struct Codec;  // static Status read(Source&, T&); static Value write(const T&);

template <typename R>
class Fields {
public:
    enum class Presence { required, optional, defaulted };

    struct Field {
        std::string key;
        Presence presence;
        Omit omit;
        std::function<Status(Source&, R&)> read;
        std::function<void(R&)> set_default;  // defaulted: the declared value; optional: none
        std::function<bool(const R&)> omitted;
        std::function<Value(const R&)> write;
    };

    // `name` without "struct ": "Schedule".
    explicit Fields(std::string name) : name_(std::move(name)) {}

    // Missing → "missing field `key`"; in the positional form always needed.
    template <typename T>
    Fields& required(std::string key, T R::*member, Omit omit = Omit::never) {
        return add<T>(std::move(key), Presence::required, member, std::nullopt, omit);
    }
    // std::optional member: missing or null → none; in the positional form needed when among
    // the first positional_needed() values.
    template <typename T>
    Fields& optional(std::string key, std::optional<T> R::*member, Omit omit = Omit::never) {
        return add<std::optional<T>>(std::move(key), Presence::optional, member, std::optional<T>{}, omit);
    }
    // Missing (also at the end of the positional form) → `when_missing`, which may differ from
    // what a default-constructed R holds.
    template <typename T>
    Fields& defaulted(std::string key, T R::*member, std::type_identity_t<T> when_missing, Omit omit = Omit::never) {
        return add<T>(std::move(key), Presence::defaulted, member, std::move(when_missing), omit);
    }
    // Leaves the field declared last out on writing whenever `omitted` holds, in place of its
    // Omit rule.
    Fields& omitted_when(std::function<bool(const R&)> omitted) {
        fields_.back().omitted = std::move(omitted);
        return *this;
    }
    // How many leading values the positional form (a JSON array) must hold; a defaulted field
    // among them may still be left off.
    Fields& positional_needed(size_t count) {
        positional_needed_ = count;
        return *this;
    }

    const std::string& name() const { return name_; }
    const std::vector<Field>& fields() const { return fields_; }
    size_t positional_needed() const { return positional_needed_; }

private:
    template <typename T, typename M>
    Fields& add(std::string key, Presence presence, M R::*member, std::optional<T> when_missing, Omit omit);

    std::string name_;
    std::vector<Field> fields_;
    size_t positional_needed_ = 0;
};

}  // namespace korvane::json

#include "core/support/json_impl.h"
