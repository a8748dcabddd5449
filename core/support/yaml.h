// Yaml: the one reader and writer of YAML text in korvane. Records are read and written by their
// JSON declarations (core/support/json.h): the reader is a json::Source over libyaml's events,
// so its missing-field, duplicate-field and unknown-variant texts are the JSON reader's own; the
// writer lays out a record's json::to_value, with the same omissions, as block YAML.
//
// Reading takes one document. Keys match exactly and unknown ones are skipped with their value.
// Plain scalars resolve by the YAML 1.2 core rules: null is "~", "null", "Null", "NULL" or an
// empty value; booleans are true/false in three spellings; integers are decimal, "0o" octal or
// "0x" hexadecimal. A text field takes any scalar as written ("3:05", "2024", "yes"). Where a
// record or a list is expected, an empty value reads as one without entries; a written-out null,
// another scalar or the other kind of collection is an error. Aliases, a second document and
// nesting deeper than 128 levels are refused. Errors end in " at line L column C" (1-based).
//
// Writing: block style, two-space indentation, sequence items at their key's indentation, "[]"
// and "{}" for empty collections, no line folding, no comments, no document markers. A text is
// plain when YAML 1.1 and 1.2 readers both read it back as that text; otherwise it is
// single-quoted, or double-quoted with escapes when it holds a character that a single-quoted
// scalar cannot keep (a control character or a line break).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/support/json.h"

namespace korvane::yaml {

// Runs `body` on a source over the document in `text` and checks that nothing is left unread.
json::Status read_document(std::string_view text, const std::function<json::Status(json::Source&)>& body);

// Reads one document as T; the error is CoreError::yaml with the reader's text.
template <typename T>
Result<T> read(std::string_view text) {
    T out{};
    json::Status st = read_document(text, [&out](json::Source& source) { return json::read_value(source, out); });
    if (!st) return fail(CoreError::yaml(json::json_error_text(st.error())));
    return out;
}

// The document for a JSON value: a mapping at the top writes its keys at column 0. The text ends
// with a line feed.
std::string write(const json::Value& value);

template <typename T>
std::string to_yaml(const T& value) {
    return write(json::to_value(value));
}

// Whether `text` may stand as a plain scalar; the writer's quoting rule, for tests.
bool plain_safe(std::string_view text);

}  // namespace korvane::yaml
