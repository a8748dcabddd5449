// Paths: where the program keeps its files (the XDG configuration and data directories of
// "korvane", the per-profile directories), where the external programs it starts are found,
// and the switch to another user's home that the command line's --user performs. Everything
// here only computes, except ensure_dirs and use_home_of_user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace korvane {

std::filesystem::path config_dir();
std::filesystem::path data_dir();
// Creates the data directory, then the configuration directory, with their parents.
tl::expected<void, std::error_code> ensure_dirs();
// The base of the systemd user units and the autostart entry.
std::filesystem::path xdg_config_home();
std::filesystem::path profile_dir(int64_t profile_id);
std::filesystem::path profile_staging_dir(int64_t profile_id);

// The first existing "/usr/bin/<name>", "/usr/local/bin/<name>", "<PATH entry>/<name>".
std::optional<std::filesystem::path> find_program(std::string_view name);
std::filesystem::path cli_program();
std::filesystem::path pbs_client_program();
// pbs_client_program's answer on the first call, kept for the life of the process.
const std::filesystem::path& pbs_client_path();
bool is_flatpak();
// Whether the command-line program starts and answers --version with status 0.
bool cli_available();

// Makes the process use `user`'s home: HOME set, the XDG base variables removed. Runs before
// any other thread starts. The error is a plain text for the user.
tl::expected<void, std::string> use_home_of_user(const std::string& user);

}  // namespace korvane
