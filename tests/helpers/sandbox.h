// A private home for a test that runs in a forked child: HOME and the XDG directories under a
// temporary directory, the stand-ins of tests/standins first on PATH, and the secret-tool
// stand-in keeping its secrets under the same directory. No update notice runs there, and the
// releases API address points at a closed local port.
#pragma once

#include <filesystem>

namespace korvane::testing {

std::filesystem::path standins_dir();

// Call in a child process only: it changes the environment for good.
void enter_sandbox_home(const std::filesystem::path& root);

// Also for a child only: the stand-in backup client with its datastore at `datastore`, a
// network probe that finds the local host, and English texts.
void use_standin_client(const std::filesystem::path& datastore);

}  // namespace korvane::testing
