// MountRegistry: the file mounts/registry.json of the data directory, which lists the snapshot
// mounts believed active, so that a process which did not start a mount (a later command
// line, the daemon after a restart) can still list and disconnect it. Both programs read and
// write it through these operations. It is advisory: reconciliation keeps only the entries
// whose mount point is really mounted and adopts mounted snapshot directories it lacks.
//
// Saves replace the file atomically, and every load-change-save holds an exclusive flock on
// mounts/registry.lock, so that the daemon and the command line never lose each other's
// entries. Entries whose mount point is not a snapshot mount point are never read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/support/json.h"
#include "core/support/time.h"

namespace korvane {

// One snapshot mount.
struct ActiveMount {
    std::string id;  // "<profile id>|<snapshot>|<archive>", or "path:<mount point>" when adopted
    int64_t profile_id = 0;
    std::string profile_name;  // at mount time; "Profil <id>" when adopted
    std::string snapshot;
    std::string archive_name;  // with its ".pxar" suffix
    std::string source_label;
    std::string mount_point;
    Timestamp started_at{};

    bool operator==(const ActiveMount&) const = default;
};

struct MountRegistryFile {
    std::vector<ActiveMount> mounts;
};

std::filesystem::path mount_registry_path();
// The entries in file order; empty when the file is missing, unreadable or invalid (warned).
std::vector<ActiveMount> load_mount_registry();
// Writes the list as pretty JSON, creating the mounts directory first.
Result<void> save_mount_registry(const std::vector<ActiveMount>& mounts);

// Adds the entry last, after removing those with its id or its mount point.
void register_mount(const ActiveMount& mount);
void unregister_mount(std::string_view mount_id);
void unregister_mount_point(std::string_view mount_point);
// The mount point of the id's entry; for an id "path:<p>" the registry lacks, <p>.
std::optional<std::string> registered_mount_point(std::string_view mount_id);

// The entries whose mount point is mounted, plus the mounted snapshot directories adopted,
// ordered by mount point; also written back.
std::vector<ActiveMount> reconcile_mount_registry();
void reconcile_and_save_mounts();

}  // namespace korvane

namespace korvane::json {

template <>
struct Record<ActiveMount> {
    static const Fields<ActiveMount>& fields();
};
template <>
struct Record<MountRegistryFile> {
    static const Fields<MountRegistryFile>& fields();
};

}  // namespace korvane::json
