// What the tests ask of systemd about the units korvane writes: the real systemd-analyze checks
// unit files and calendar expressions without a running manager, and a small reader of
// systemd's command-line quoting gives back the argument vector of an ExecStart line, which no
// manager here could show.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

struct Analyzed {
    bool ok = false;
    std::string output;  // standard output and standard error together
};

// "systemd-analyze verify" of the unit files, for the system manager or (user = true) a user
// manager with a private runtime directory.
Analyzed systemd_verify(const std::vector<std::filesystem::path>& units, bool user);
// The "Normalized form" that "systemd-analyze calendar" gives, or nullopt when it refuses.
std::optional<std::string> systemd_normalized_calendar(const std::string& expression);

// The arguments of an ExecStart value: specifiers ("%%"), then the quoted words with their C
// escapes, then "$$".
std::vector<std::string> decode_exec_start(std::string_view value);
// The value of the first "Key=" line of a unit text, or nullopt.
std::optional<std::string> unit_setting(std::string_view unit_text, std::string_view key);

}  // namespace korvane::testing
