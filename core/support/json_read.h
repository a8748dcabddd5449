// Json reading: the JSON pull parser and the entry points that read a document as a declared
// type. Callers are the modules that read JSON text: the settings file, the store's JSON
// columns, the client's JSON output, the request records; the YAML reader reuses read_value
// with its own Source.
//
// Reading is a single streaming pass with serde_json's rules and messages: keys in any order,
// unknown keys skipped with their value, a known key twice is an error, integers checked
// against their type's range, enumerations as a word or {"word": null}, a record also as an
// array of its values. The first error in document order is reported, as serde_json words it
// ("missing field `name` at line 1 column 2"). Nesting deeper than 128 is refused, not
// recursed into.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "core/support/json_record.h"

namespace korvane::json {

// Reads one JSON document (white space around it allowed) as T. The error is CoreError::json
// with serde_json's text.
template <typename T>
Result<T> read(std::string_view text);
// The same with the error as a value of its own.
template <typename T>
Expected<T> read_detailed(std::string_view text);
// For readers that use defaults on any failure (settings file, stored columns).
template <typename T>
T read_or(std::string_view text, T fallback);

// Reads a T from any source (the YAML reader calls this).
template <typename T>
Status read_value(Source& source, T& out) {
    return Codec<T>::read(source, out);
}

// Runs `body` on a JSON source over `text` and then checks that only white space follows.
Status read_document(std::string_view text, const std::function<Status(Source&)>& body);

template <typename T>
Expected<T> read_detailed(std::string_view text) {
    T out{};
    Status st = read_document(text, [&out](Source& source) { return Codec<T>::read(source, out); });
    if (!st) return tl::unexpected(std::move(st.error()));
    return out;
}

template <typename T>
Result<T> read(std::string_view text) {
    auto result = read_detailed<T>(text);
    if (!result) return fail(CoreError::json(json_error_text(result.error())));
    return std::move(*result);
}

template <typename T>
T read_or(std::string_view text, T fallback) {
    auto result = read_detailed<T>(text);
    if (!result) return fallback;
    return std::move(*result);
}

}  // namespace korvane::json
