// UpdateNotice: how korvane-cli tells its user about newer releases. show_update_notice runs
// before every sub-command but check-update: it refreshes a stale update state with a release
// check of at most 8 seconds (when automatic checks are on) and prints two lines on standard
// error when the state names a newer release the user has not dismissed. run_check_update is
// the check-update sub-command: one release check, its result on standard output.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/grammar.h"
#include "core/updates/update_state.h"

namespace korvane::cli {

// Never fails and never changes the exit status; prints nothing or the notice's two lines.
void show_update_notice(const Cli& cli);

// check-update: 0 with the result, 2 when the check failed or ran out of time.
int run_check_update(const Cli& cli);

// "korvane-cli: Version 1.1.0 is available (installed: 1.0.2)." and the line that says where
// to get it, which depends on how this program was installed. `system_root` is where the
// package format is detected.
std::array<std::string, 2> update_available_lines(const UpdateAvailability& availability,
                                                  const std::filesystem::path& system_root = "/");

// With --json {"error":"..."} on standard output, else "Update check failed: ..." on standard
// error.
void print_update_check_failure(const Cli& cli, std::string_view detail);

}  // namespace korvane::cli
