// ProfileOps: the `profile` sub-commands of korvane-cli. They read and write profiles in the
// store and as YAML documents, check a profile's PBS login, and install and remove the systemd
// timers of Host CLI profiles, printing text or one JSON line and returning the exit status.
// print_profile_saved and install_schedule_report are shared with the profile wizard.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/grammar.h"
#include "core/db.h"
#include "core/host_timers.h"
#include "core/profile.h"

namespace korvane::cli {

int run_profile_command(const Cli& cli, const ProfileCommand& command);

// `show` and `export`: the profile's document on standard output or in a file.
int run_profile_export(const Cli& cli, std::string_view profile, const std::optional<std::filesystem::path>& output);
int run_profile_enable(const Cli& cli, std::string_view profile, bool enabled);

// The text on standard output byte for byte, or written to `output` and confirmed with `label`
// ("profile"). 0, or 2 when the file cannot be written.
int write_yaml_output(const Cli& cli, const std::optional<std::filesystem::path>& output, std::string_view yaml,
                      std::string_view label);
// "Created profile {name} (id {id})." or the JSON object; 0.
int print_profile_saved(const Cli& cli, std::string_view name, int64_t id, bool updated);
// Installs or refreshes the profile's timer and prints where it went (nothing with --json).
// The error text is the caller's to print.
std::optional<std::string> install_schedule_report(const Cli& cli, Store& store, const Profile& profile,
                                                   HostTimerScope scope);

}  // namespace korvane::cli
