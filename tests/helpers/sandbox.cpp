/*
 * Redirects a process to test doubles purely through environment variables, which programs it
 * starts inherit. enter_sandbox_home() sets up the home, the search path and the addresses;
 * use_standin_client() adds the backup client and the network probe without touching those.
 */
#include "tests/helpers/sandbox.h"

#include <cstdlib>
#include <string>

namespace korvane::testing {

std::filesystem::path standins_dir() { return std::filesystem::path(KORVANE_SOURCE_DIR) / "tests" / "standins"; }

void enter_sandbox_home(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
    // Without it, programs fall back to the default below HOME, which is already inside the
    // sandbox.
    unsetenv("XDG_STATE_HOME");
    setenv("KORVANE_TEST_SECRETS_DIR", (root / "keyring").c_str(), 1);
    const std::string path = standins_dir().string() + ":/usr/bin:/bin";
    setenv("PATH", path.c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // No update notice, and a release check that a test forgets to point elsewhere stays here.
    setenv("KORVANE_NO_UPDATE_NOTICE", "1", 1);
    setenv("KORVANE_RELEASES_API_URL", "http://127.0.0.1:9/releases", 1);
}

void use_standin_client(const std::filesystem::path& datastore) {
    setenv("KORVANE_PBS_CLIENT", (standins_dir() / "proxmox-backup-client").c_str(), 1);
    // clients_of() looks for this exact text in a client's environment, so both must be given the
    // same spelling of the path.
    setenv("KORVANE_STANDIN_DATASTORE", datastore.c_str(), 1);
    setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
    setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
    setenv("LANGUAGE", "en", 1);
}

}  // namespace korvane::testing
