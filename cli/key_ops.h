// KeyOps: the `key` sub-commands of korvane-cli (list, create, import, export, delete) over the
// store's key rows and the library's key files. A password comes from --password, standard
// input, a file or a hidden prompt, in that order, and is handed to the library only; it is
// never printed. The handlers return the exit status and print through cli/output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/grammar.h"
#include "core/db.h"

namespace korvane::cli {

int run_key_command(const Cli& cli, const KeyCommand& command);

// The password from the first source given, or the exit status after the failure is printed.
tl::expected<std::string, int> read_key_password(const Cli& cli, const std::optional<std::string>& password,
                                                 bool password_stdin,
                                                 const std::optional<std::filesystem::path>& password_file,
                                                 std::string_view prompt, bool confirm);

// KEY as an id first, then as a name without regard to ASCII case; printed failure otherwise.
std::optional<int64_t> find_key_id(const Cli& cli, Store& store, std::string_view key);

// Overwrites the value of --password in the process's own argument memory, so that the process
// list does not show it. Called right after the command line is parsed.
void hide_password_arguments(const Cli& cli, int argc, char** argv);

}  // namespace korvane::cli
