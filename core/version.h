// The version of korvane, as both programs report it and the release check compares it.
#pragma once

#include <string_view>

namespace korvane {

inline constexpr std::string_view kKorvaneVersion = "1.0.2";

}  // namespace korvane
