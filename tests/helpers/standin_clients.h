// The stand-in backup clients running machine-wide for one backup group of one datastore. Other
// tests run at the same time with the same backup ids, each into a datastore of its own, so a
// client counts only when both its --backup-id argument and its KORVANE_STANDIN_DATASTORE match.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace korvane::testing {

size_t clients_of(const std::filesystem::path& datastore, const std::string& backup_id);

}  // namespace korvane::testing
