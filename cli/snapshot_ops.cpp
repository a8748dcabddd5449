/*
 * Runs each listing command as one chain: open the store, load the profile its argument names, ask
 * the server, then give show_listing a JSON document, an empty flag with its message, and a
 * function that builds the text table. The first step that fails prints its error and ends the
 * handler with kExitError. run_files goes through open_snapshot_or_print, where resolve_snapshot
 * looks the path up in the server's listing and picks the stored key; the store, the profile and
 * that key then travel together in an OpenedSnapshot that the caller owns.
 */
#include "cli/snapshot_ops.h"

#include <utility>
#include <vector>

#include "cli/app.h"
#include "cli/output.h"
#include "core/restore/catalog.h"
#include "core/support/json.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const auto& part : parts) {
        // The separator goes in front of a part once there is text before it: "a", "b" with ", "
        // gives "a, b", and an empty list gives "".
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

// The store and the profile with its token, or the printed failure.
std::optional<std::pair<Store, Profile>> open_profile_or_print(const Cli& cli, std::string_view name) {
    auto store = open_db_or_print(cli);
    if (!store) return std::nullopt;
    auto profile = load_profile_by_arg(*store, name);
    if (print_failure(cli, profile)) return std::nullopt;
    // Both are moved out, so the caller's pair owns the store and keeps it open for as long as the
    // pair lives.
    return std::pair{std::move(*store), std::move(*profile)};
}

}  // namespace

std::optional<int64_t> snapshot_key_id(Store& store, const Profile& profile, const SnapshotInfo& snapshot) {
    auto keys = store.list_encryption_keys();
    // A failed read of the keys looks the same as no match: resolve_snapshot still succeeds and
    // the command goes on without a key.
    if (!keys) return std::nullopt;
    return find_key_by_fingerprint(profile.encryption_key_id, snapshot, *keys);
}

tl::expected<std::optional<int64_t>, std::string> resolve_snapshot(Store& store, const Profile& profile,
                                                                   std::string_view snapshot) {
    auto snapshots = list_pbs_snapshots(profile);
    if (!snapshots) return tl::unexpected(snapshots.error().display());
    // The listed entry, not the argument, goes to snapshot_key_id, because the key is chosen by
    // what the server reports about the snapshot.
    for (const SnapshotInfo& listed : *snapshots)
        if (listed.path == snapshot) return snapshot_key_id(store, profile, listed);
    return tl::unexpected("snapshot not found: " + std::string(snapshot));
}

int run_snapshots(const Cli& cli, const commands::Snapshots& command) {
    auto opened = open_profile_or_print(cli, command.profile);
    if (!opened) return kExitError;
    const Profile& profile = opened->second;
    auto snapshots = list_pbs_snapshots(profile);
    if (print_failure(cli, snapshots)) return kExitError;

    // The document is built whether or not it is printed. The table is built only when the
    // function is called, and it reads the locals by reference, so it may run only during this
    // call.
    return show_listing(cli, write_snapshots_json(*snapshots), snapshots->empty(),
                        tr("No snapshots found for profile {name}.", {{"name", profile.name}}), [&] {
                            Table table({tr("Snapshot"), tr("Size"), tr("Encryption"), tr("Archives")});
                            for (const auto& snapshot : *snapshots)
                                table.add_row({snapshot.path, std::to_string(snapshot.size_bytes),
                                               snapshot.encrypted ? tr("encrypted") : tr("plain"),
                                               join(snapshot.archives, ", ")});
                            return table;
                        });
}

int run_archives(const Cli& cli, const commands::Archives& command) {
    auto opened = open_profile_or_print(cli, command.profile);
    if (!opened) return kExitError;
    const Profile& profile = opened->second;
    // This call takes no key, so the command does without resolve_snapshot.
    auto archives = resolve_snapshot_archives(profile, command.snapshot);
    if (print_failure(cli, archives)) return kExitError;

    // The profile's name and id come from the loaded record, whatever form the argument had; the
    // snapshot is the argument as given.
    const std::string document = json::dump_compact(map_value({
        {"archives", *archives},
        {"profile", profile.name},
        {"profile_id", profile.id},
        {"snapshot", command.snapshot},
    }));
    return show_listing(cli, document, archives->empty(),
                        tr("No archives in snapshot {snapshot}.", {{"snapshot", command.snapshot}}), [&] {
                            Table table({tr("Archive")});
                            for (const auto& archive : *archives) table.add_row({archive});
                            return table;
                        });
}

std::optional<OpenedSnapshot> open_snapshot_or_print(const Cli& cli, std::string_view profile,
                                                     std::string_view snapshot) {
    auto opened = open_profile_or_print(cli, profile);
    if (!opened) return std::nullopt;
    auto key = resolve_snapshot(opened->first, opened->second, snapshot);
    // Only the outer level is a failure. A success may still hold no key, and that empty inner
    // value goes into OpenedSnapshot as it is.
    if (!key) {
        print_error(cli, key.error());
        return std::nullopt;
    }
    return OpenedSnapshot{std::move(opened->first), std::move(opened->second), *key};
}

int run_files(const Cli& cli, const commands::Files& command) {
    auto opened = open_snapshot_or_print(cli, command.profile, command.snapshot);
    if (!opened) return kExitError;
    const Profile& profile = opened->profile;
    auto listing = list_archive_entries(profile, CatalogListRequest{.snapshot = command.snapshot,
                                                                    .archive = command.archive,
                                                                    .parent_path = command.path,
                                                                    .encryption_key_id = opened->key,
                                                                    .force_refresh = command.refresh});
    if (print_failure(cli, listing)) return kExitError;

    // The empty path stands for the archive's root. It is shown as "/" in the message only; the
    // request above keeps the empty string.
    const std::string shown_path = command.path.empty() ? "/" : command.path;
    return show_listing(cli, write_catalog_listing_json(*listing), listing->entries.empty(),
                        tr("No entries under '{path}' in {snapshot}/{archive}.",
                           {{"path", shown_path}, {"snapshot", command.snapshot}, {"archive", command.archive}}),
                        [&] {
                            Table table({tr("Path"), tr("Type"), tr("Name")});
                            for (const auto& entry : listing->entries)
                                table.add_row({entry.path, entry.is_dir ? tr("dir") : tr("file"), entry.name});
                            return table;
                        });
}

}  // namespace korvane::cli
