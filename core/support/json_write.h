// Json writing: a declared value as JSON text. Callers are korvane-cli's --json output, the
// store's JSON columns and the settings file; the daemon's replies will be too.
//
// A value is first built as an nlohmann::ordered_json in declared key order with each field's
// omission rule (to_value, by the record's declaration in core/support/json_record), then
// dumped compact or pretty with serde_json's layout and escaping.
#pragma once

#include <string>

#include "core/support/json_record.h"

namespace korvane::json {

template <typename T>
Value to_value(const T& value) {
    return Codec<T>::write(value);
}
// {"a":1,"b":[true]}
std::string dump_compact(const Value& value);
// 2-space indent, "key": value, one array element a line, "[]" and "{}" when empty, no final
// line break. Strings escape only '"', '\\' and control characters (\b \f \n \r \t, others
// \u00xx); other text is written as UTF-8, invalid bytes replaced by U+FFFD.
std::string dump_pretty(const Value& value);

template <typename T>
std::string to_compact(const T& value) {
    return dump_compact(to_value(value));
}
template <typename T>
std::string to_pretty(const T& value) {
    return dump_pretty(to_value(value));
}

// A float as the writer writes it (and as errors quote it): the shortest digits that read back
// as `v`, laid out as Rust's ryu crate does ("7.0", "0.001", "1e21", "1.5e-7").
std::string format_float(double v);

}  // namespace korvane::json
