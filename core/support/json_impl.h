// The template half of core/support/json_record.h: the codecs of the field types and the record
// logic shared by every source. Include json.h (or json_record.h), not this file.
#pragma once

#include <cassert>
#include <utility>

namespace korvane::json {

namespace detail {

// Lets Fields::add tell at compile time whether a member has has_value().
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// std::is_integral also holds for bool and the character types. They are left out so that a char
// member is not silently read and written as a number.
template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                  !std::is_same_v<T, wchar_t>;

// Rust's name of an integer type: "u8", "i64".
template <Integer T>
std::string integer_type_name() {
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

class BoolVisitor final : public Visitor {
public:
    explicit BoolVisitor(bool& out) : out_(out) {}
    std::string expecting() const override { return "a boolean"; }
    Status visit_bool(bool v) override {
        out_ = v;
        return {};
    }

private:
    bool& out_;
};

class StringVisitor final : public Visitor {
public:
    explicit StringVisitor(std::string& out) : out_(out) {}
    std::string expecting() const override { return "a string"; }
    Status visit_str(std::string&& v) override {
        out_ = std::move(v);
        return {};
    }

private:
    std::string& out_;
};

// A source may deliver a number as unsigned or signed, so both calls are taken and both check the
// range of T before the cast.
template <Integer T>
class IntegerVisitor final : public Visitor {
public:
    explicit IntegerVisitor(T& out) : out_(out) {}
    std::string expecting() const override { return integer_type_name<T>(); }
    Status visit_u64(uint64_t v) override {
        // std::in_range compares the mathematical values, so nothing wraps: 300 for a uint8_t is
        // refused with the expected type "u8", where a bare cast would store 44.
        if (!std::in_range<T>(v)) return tl::unexpected(ReadError::invalid_value(Unexpected::of_unsigned(v), expecting()));
        out_ = static_cast<T>(v);
        return {};
    }
    Status visit_i64(int64_t v) override {
        if (!std::in_range<T>(v)) return tl::unexpected(ReadError::invalid_value(Unexpected::of_signed(v), expecting()));
        out_ = static_cast<T>(v);
        return {};
    }

private:
    T& out_;
};

// An enumeration's word: the index of the word in `words`.
class VariantVisitor final : public Visitor {
public:
    VariantVisitor(std::vector<std::string_view> words, size_t& index) : words_(std::move(words)), index_(index) {}
    std::string expecting() const override { return "variant identifier"; }
    Status visit_str(std::string&& v) override;

private:
    std::vector<std::string_view> words_;
    // Codec<E>::read uses this position to index Enum<E>::words, so words_ must have the same
    // order as that array.
    size_t& index_;
};

// Elements gather in a local vector that is moved to the output after the last one, so an element
// that fails leaves the caller's vector as it was.
template <typename T>
class SeqVisitor final : public Visitor {
public:
    SeqVisitor(Source& source, std::vector<T>& out) : source_(source), out_(out) {}
    std::string expecting() const override { return "a sequence"; }
    Status visit_seq(SeqAccess& seq) override {
        std::vector<T> items;
        for (;;) {
            auto more = seq.next();
            if (!more) return tl::unexpected(std::move(more.error()));
            if (!*more) break;
            T item{};
            // seq.next() only tells whether another element follows; the element itself is read
            // from source_, which must be the source that is driving this visitor.
            if (auto st = Codec<T>::read(source_, item); !st) return st;
            items.push_back(std::move(item));
        }
        out_ = std::move(items);
        return {};
    }

private:
    Source& source_;
    std::vector<T>& out_;
};

// An object whose member names are the keys; a repeated name keeps its last value.
template <typename T>
class MapVisitor final : public Visitor {
public:
    MapVisitor(Source& source, std::map<std::string, T>& out) : source_(source), out_(out) {}
    std::string expecting() const override { return "a map"; }
    Status visit_map(MapAccess& map) override {
        std::map<std::string, T> items;
        for (;;) {
            // Each round keeps a fixed order: next_key(), then map.value(), then the read of the
            // value from source_. An empty key means the object has ended, which is distinct from
            // an error.
            auto key = map.next_key();
            if (!key) return tl::unexpected(std::move(key.error()));
            if (!*key) break;
            if (auto st = map.value(); !st) return st;
            T item{};
            if (auto st = Codec<T>::read(source_, item); !st) return st;
            items.insert_or_assign(std::move(**key), std::move(item));
        }
        out_ = std::move(items);
        return {};
    }

private:
    Source& source_;
    std::map<std::string, T>& out_;
};

class TimestampVisitor final : public Visitor {
public:
    explicit TimestampVisitor(Timestamp& out) : out_(out) {}
    std::string expecting() const override { return "an RFC 3339 formatted date and time string"; }
    Status visit_str(std::string&& v) override;

private:
    Timestamp& out_;
};

// Any value into an ordered_json; a repeated key keeps its first place and its last value.
class AnyVisitor final : public Visitor {
public:
    AnyVisitor(Source& source, Value& out) : source_(source), out_(out) {}
    std::string expecting() const override { return "any valid JSON value"; }
    Status visit_bool(bool v) override;
    Status visit_u64(uint64_t v) override;
    Status visit_i64(int64_t v) override;
    Status visit_f64(double v) override;
    Status visit_str(std::string&& v) override;
    Status visit_null() override;
    Status visit_seq(SeqAccess& seq) override;
    Status visit_map(MapAccess& map) override;

private:
    Status set(Value v) {
        out_ = std::move(v);
        return {};
    }

    Source& source_;
    Value& out_;
};

ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(size_t index, std::string_view record_name, size_t field_count);

// Reads a record from an object, matched by key, or from an array, matched by position in the
// declared field order. Both fill a local record and move it out at the end, so a failed read
// leaves the caller's record unchanged.
template <typename R>
class StructVisitor final : public Visitor {
public:
    // spec_ is a reference, so Record<R>::fields() must return an object that outlives the
    // visitor, such as a function-local static.
    StructVisitor(Source& source, R& out) : source_(source), out_(out), spec_(Record<R>::fields()) {}
    std::string expecting() const override { return "struct " + spec_.name(); }

    Status visit_map(MapAccess& map) override {
        const auto& fields = spec_.fields();
        R record{};
        std::vector<bool> seen(fields.size(), false);
        for (;;) {
            auto key = map.next_key();
            if (!key) return tl::unexpected(std::move(key.error()));
            if (!*key) break;
            size_t index = find(**key);
            if (index == fields.size()) {
                // An unknown key is accepted, but its value still has to be consumed, or the next
                // next_key() would start in the middle of the member.
                if (auto st = map.value(); !st) return st;
                if (auto st = source_.skip(); !st) return st;
                continue;
            }
            // A declared field given twice is an error, unlike a repeated key in MapVisitor.
            // Repeats of unknown keys are not tracked and pass.
            if (seen[index]) return tl::unexpected(duplicate_field(**key));
            seen[index] = true;
            if (auto st = map.value(); !st) return st;
            if (auto st = fields[index].read(source_, record); !st) return st;
        }
        // Runs once the object has ended, because keys may come in any order. With several
        // required fields missing, the first in declaration order is the one reported.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (seen[i]) continue;
            if (fields[i].presence == Fields<R>::Presence::required) return tl::unexpected(missing_field(fields[i].key));
            fields[i].set_default(record);
        }
        out_ = std::move(record);
        return {};
    }

    Status visit_seq(SeqAccess& seq) override {
        const auto& fields = spec_.fields();
        R record{};
        // The loop goes over the fields, not the elements, so next() is asked again after the
        // array has ended and must go on answering false. Elements beyond the last field are not
        // read here.
        for (size_t i = 0; i < fields.size(); ++i) {
            auto more = seq.next();
            if (!more) return tl::unexpected(std::move(more.error()));
            if (*more) {
                if (auto st = fields[i].read(source_, record); !st) return st;
                continue;
            }
            const auto presence = fields[i].presence;
            // With three fields, "type" required, "time" optional and positional_needed 1, the
            // array ["daily"] is accepted: at index 1 the test 1 < 1 is false, so "time" takes its
            // default. An empty array fails at index 0. A defaulted field is never needed,
            // whatever its position.
            const bool needed = presence == Fields<R>::Presence::required ||
                                (presence == Fields<R>::Presence::optional && i < spec_.positional_needed());
            if (needed) return tl::unexpected(invalid_length(i, spec_.name(), fields.size()));
            fields[i].set_default(record);
        }
        out_ = std::move(record);
        return {};
    }

private:
    // Answers fields.size() when no field has the key; visit_map relies on that as its "unknown"
    // mark before it indexes seen.
    size_t find(std::string_view key) const {
        const auto& fields = spec_.fields();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == key) return i;
        }
        return fields.size();
    }

    Source& source_;
    R& out_;
    const Fields<R>& spec_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Codecs of the field types

template <>
struct Codec<bool> {
    // The reading codecs share this pattern: a visitor on the stack refers to the output, and the
    // source calls back into it with the value it finds. The visitor must not be kept after the
    // call.
    static Status read(Source& source, bool& out) {
        detail::BoolVisitor v(out);
        return source.read_bool(v);
    }
    static Value write(bool v) { return v; }
};

template <>
struct Codec<std::string> {
    static Status read(Source& source, std::string& out) {
        detail::StringVisitor v(out);
        return source.read_string(v);
    }
    static Value write(const std::string& v) { return v; }
};

template <detail::Integer T>
struct Codec<T> {
    static Status read(Source& source, T& out) {
        detail::IntegerVisitor<T> v(out);
        return source.read_number(v);
    }
    static Value write(T v) { return v; }
};

template <typename T>
struct Codec<std::optional<T>> {
    static Status read(Source& source, std::optional<T>& out) {
        // read_null() has to leave a value that is not null unread, since Codec<T> reads it from
        // the same source next.
        auto null = source.read_null();
        if (!null) return tl::unexpected(std::move(null.error()));
        if (*null) {
            out.reset();
            return {};
        }
        T value{};
        if (auto st = Codec<T>::read(source, value); !st) return st;
        out = std::move(value);
        return {};
    }
    // An empty optional becomes null here. Leaving the member out altogether is decided by the
    // record's omitted test, before this is called.
    static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(nullptr); }
};

template <typename T>
struct Codec<std::vector<T>> {
    static Status read(Source& source, std::vector<T>& out) {
        detail::SeqVisitor<T> v(source, out);
        return source.read_seq(v);
    }
    static Value write(const std::vector<T>& v) {
        // Starts as an explicit array because a default Value is null; an empty vector is thus
        // written as [] and not as null.
        Value array = Value::array();
        for (const auto& item : v) array.push_back(Codec<T>::write(item));
        return array;
    }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
    static Status read(Source& source, std::map<std::string, T>& out) {
        detail::MapVisitor<T> v(source, out);
        return source.read_any(v);
    }
    static Value write(const std::map<std::string, T>& v) {
        Value object = Value::object();
        // std::map iterates in key order, so the members are added sorted by name, whatever order
        // they were read in.
        for (const auto& [key, item] : v) object[key] = Codec<T>::write(item);
        return object;
    }
};

template <DeclaredEnum E>
struct Codec<E> {
    static Status read(Source& source, E& out) {
        // VariantVisitor is not a template and cannot see E, so the words are passed as a list of
        // views. An index into that list leads back to the value in the declaration.
        std::vector<std::string_view> words;
        for (const auto& w : Enum<E>::words) words.push_back(w.word);
        size_t index = 0;
        detail::VariantVisitor v(std::move(words), index);
        if (auto st = source.read_enum(v); !st) return st;
        out = Enum<E>::words[index].value;
        return {};
    }
    // A value outside the declared words (a stray cast) is written as null.
    static Value write(E v) {
        for (const auto& w : Enum<E>::words) {
            if (w.value == v) return std::string(w.word);
        }
        return nullptr;
    }
};

template <DeclaredRecord R>
struct Codec<R> {
    static Status read(Source& source, R& out) {
        detail::StructVisitor<R> v(source, out);
        return source.read_struct(v);
    }
    static Value write(const R& record) {
        Value object = Value::object();
        // Members are added in the order the fields were declared, so reordering a declaration
        // changes the JSON text as well as the meaning of the array form.
        for (const auto& field : Record<R>::fields().fields()) {
            if (!field.omitted(record)) object[field.key] = field.write(record);
        }
        return object;
    }
};

template <>
struct Codec<Timestamp> {
    static Status read(Source& source, Timestamp& out) {
        detail::TimestampVisitor v(out);
        return source.read_string(v);
    }
    static Value write(Timestamp t) { return format_json_time(t); }
};

template <>
struct Codec<Value> {
    static Status read(Source& source, Value& out) {
        detail::AnyVisitor v(source, out);
        return source.read_any(v);
    }
    static Value write(const Value& v) { return v; }
};

// ---------------------------------------------------------------------------------------------

template <typename R>
template <typename T, typename M>
Fields<R>& Fields<R>::add(std::string key, Presence presence, M R::*member, std::optional<T> when_missing, Omit omit) {
    // A default of another type than the member is a compile error instead of a silent conversion.
    static_assert(std::is_same_v<T, M>);
    Field field;
    field.key = std::move(key);
    field.presence = presence;
    field.omit = omit;
    field.read = [member](Source& source, R& record) { return Codec<M>::read(source, record.*member); };
    // For a std::optional member T is itself an optional, so a when_missing that is present may
    // hold an empty value; that still counts as a default.
    if (when_missing) {
        field.set_default = [member, value = std::move(*when_missing)](R& record) { record.*member = value; };
    } else {
        // Nothing to assign: the member keeps the value it got from R{} in StructVisitor.
        field.set_default = [](R&) {};
    }
    switch (omit) {
        case Omit::never: field.omitted = [](const R&) { return false; }; break;
        case Omit::when_none:
            // omit is a run-time value, so each case is compiled for every member type. Without if
            // constexpr, has_value() would not compile for a member that is not an optional.
            if constexpr (detail::is_optional<M>::value) {
                field.omitted = [member](const R& record) { return !(record.*member).has_value(); };
            } else {
                assert(!"Omit::when_none needs a std::optional field");
            }
            break;
        case Omit::when_empty:
            if constexpr (requires(const M& m) { m.empty(); }) {
                field.omitted = [member](const R& record) { return (record.*member).empty(); };
            } else {
                assert(!"Omit::when_empty needs a field with empty()");
            }
            break;
        case Omit::when_false:
            if constexpr (std::is_same_v<M, bool>) {
                field.omitted = [member](const R& record) { return !(record.*member); };
            } else {
                assert(!"Omit::when_false needs a bool field");
            }
            break;
    }
    // Reached with no test set when the omit rule does not suit the member type and asserts are
    // compiled out. The field is then always written, and calling an empty std::function is
    // avoided.
    if (!field.omitted) field.omitted = [](const R&) { return false; };
    field.write = [member](const R& record) { return Codec<M>::write(record.*member); };
    fields_.push_back(std::move(field));
    return *this;
}

}  // namespace korvane::json
