// App: the spine of korvane-cli. cli_async_main runs the start-up steps in their fixed order
// (logging, the parse, --user, translations, the update notice) and hands the parsed command
// to its handler, whose return value is the exit status: 0 success, 1 a refusal or
// unsuccessful outcome, 2 an error. The small helpers below are how every handler opens the
// store and names a profile, so that any failure before a command's own work prints exactly
// one message and ends with 2.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cli/grammar.h"
#include "core/db.h"
#include "core/profile.h"
#include "core/support/process.h"

namespace korvane::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitError = 2;

// The process entry: runs cli_async_main and returns its status.
int cli_main(int argc, char** argv);
int cli_async_main(const std::vector<std::string>& args);

// The language from the settings of the (possibly switched) home.
void init_translations();

Result<Store> try_open_db();
std::optional<Store> open_db_or_print(const Cli& cli);
std::optional<int64_t> resolve_profile_or_print(const Cli& cli, Store& store, std::string_view profile);
std::optional<std::string> read_file_or_print(const Cli& cli, const std::filesystem::path& path);
// The profile with its API token in the repository, ready for client calls.
Result<Profile> load_profile_by_arg(Store& store, std::string_view profile);
// Why guided mode cannot run here, or nothing when it can.
std::optional<std::string> check_guided_mode(const Cli& cli);

// The identity of the --user user when root runs on their behalf; nothing otherwise. Their own
// commands (hook steps) run as them, never as root.
std::optional<ChildIdentity> target_user_identity();

}  // namespace korvane::cli
