// Semver: versions by Semantic Versioning 2.0.0, as release tags and the running program carry
// them. parse_semver is strict (no "v", no white space, no leading zeros in numbers); the order
// is precedence, extended to build identifiers so that it is total: a version without build
// identifiers ranks below the same version with them.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace korvane {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
    std::vector<std::string> build;        // the dot-separated identifiers after "+"
};

// The version, or a description of the first fault ("unexpected end of input while parsing
// minor version number").
tl::expected<SemVer, std::string> parse_semver(std::string_view text);

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace korvane
