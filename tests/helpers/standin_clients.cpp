/*
 * Counts matching processes by scanning /proc once, so the result is a snapshot that may be
 * outdated on return. The command line is tested first, and the environment is read only for
 * processes that pass.
 */
#include "tests/helpers/standin_clients.h"

#include <algorithm>

#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane::testing {

namespace {

// Compares whole entries, so "--backup-id=pc1" does not match "--backup-id=pc10" as a substring
// search would. A last entry without a closing NUL is compared too, because the end is capped at
// the size.
bool has_entry(const std::string& nul_separated, const std::string& wanted) {
    size_t start = 0;
    while (start < nul_separated.size()) {
        const size_t end = std::min(nul_separated.find('\0', start), nul_separated.size());
        if (nul_separated.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

size_t clients_of(const fs::path& datastore, const std::string& backup_id) {
    const std::string wanted_arg = "--backup-id=" + backup_id;
    const std::string wanted_env = "KORVANE_STANDIN_DATASTORE=" + datastore.string();
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string command = read_file(entry.path() / "cmdline");
        if (command.find("proxmox-backup-client") == std::string::npos || !has_entry(command, wanted_arg)) continue;
        if (has_entry(read_file(entry.path() / "environ"), wanted_env)) ++count;
    }
    return count;
}

}  // namespace korvane::testing
