// SnapshotOps: what lies on the server, read through the backup client. `snapshots` lists a
// profile's snapshots, `archives` the archives of one snapshot and `files` one folder of an
// archive's catalog, each as a text table or one JSON document. resolve_snapshot checks a
// snapshot argument against the server's listing and finds the stored key that opens it; the
// commands that read or restore a snapshot share it. Handlers return 0, or 2 after printing
// the one failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/grammar.h"
#include "core/db.h"
#include "core/profile.h"
#include "core/restore/snapshots.h"

namespace korvane::cli {

int run_snapshots(const Cli& cli, const commands::Snapshots& command);
int run_archives(const Cli& cli, const commands::Archives& command);
int run_files(const Cli& cli, const commands::Files& command);

// The key id that belongs to the listed snapshot of exactly this path (none when no key
// applies), or the text of why there is none: the listing's error, or "snapshot not found: ..."
// for a path the listing lacks (letter case counts).
tl::expected<std::optional<int64_t>, std::string> resolve_snapshot(Store& store, const Profile& profile,
                                                                   std::string_view snapshot);
// What a command on one snapshot works with: the store, the profile of its PROFILE argument and
// the key of the snapshot (resolve_snapshot).
struct OpenedSnapshot {
    Store store;
    Profile profile;
    std::optional<int64_t> key;
};
// Nothing after printing the one failure.
std::optional<OpenedSnapshot> open_snapshot_or_print(const Cli& cli, std::string_view profile,
                                                     std::string_view snapshot);

// The profile's own key for a plain snapshot; for an encrypted one the stored key of its
// fingerprint, none without a match (or when the keys cannot be read).
std::optional<int64_t> snapshot_key_id(Store& store, const Profile& profile, const SnapshotInfo& snapshot);

}  // namespace korvane::cli
