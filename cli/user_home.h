// UserHome: running as root on behalf of another user (--user). The process takes that user's
// home and directories; their own commands run under their identity; and whatever the program
// creates in their home is handed to them before it ends, so their own programs can still
// write it afterwards.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/support/process.h"

namespace korvane::cli {

// use_home_of_user, and, when running as root, the user's identity for later.
tl::expected<void, std::string> switch_to_user(const std::string& user);

// The identity recorded by switch_to_user; nothing unless root switched to another user.
std::optional<ChildIdentity> switched_user_identity();

// Gives the program's directories in the user's home, and everything in them that is not yet
// the user's, to the user. Does nothing without a switched identity. Never descends into
// another file system (a mounted snapshot) and never follows a symbolic link.
void hand_over_home_files();

}  // namespace korvane::cli
