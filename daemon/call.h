// Call: what a method body answers, independent of the bus. A body returns a Reply (nothing,
// a text, a boolean or a count) or a CallError with the D-Bus error name and its message; the
// service turns either into the D-Bus answer. Failures of the library and of reading a
// request become org.freedesktop.DBus.Error.Failed with the failure's text alone.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "core/error.h"
#include "core/support/json.h"

namespace korvane::daemon {

inline constexpr const char* kErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kErrorNotSupported = "org.freedesktop.DBus.Error.NotSupported";

using Reply = std::variant<std::monostate, std::string, bool, uint32_t>;

struct CallError {
    std::string name;
    std::string message;

    bool operator==(const CallError&) const = default;
};

using CallResult = tl::expected<Reply, CallError>;

inline tl::unexpected<CallError> failed(std::string message) {
    return tl::unexpected(CallError{kErrorFailed, std::move(message)});
}
inline tl::unexpected<CallError> to_fdo_error(const CoreError& error) { return failed(error.display()); }

// The compact JSON of a record, or of a list of records as one array.
template <typename T>
Reply json_reply(const T& value) {
    return json::to_compact(value);
}

}  // namespace korvane::daemon
