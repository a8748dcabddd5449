/*
 * Runs the mount commands on top of the mount library: the handlers take the shared table from
 * mount_table_handle, let the library list, mount or unmount, and turn the outcome into text or
 * JSON and an exit status. In mount_run a call that fails outright gives kExitError, while an
 * answer whose ok is false gives kExitRefused. run_mount_run_command only opens the snapshot and
 * fills a request; mount_run does the mounting, so a caller that already holds a profile can start
 * there.
 */
#include "cli/mount_ops.h"

#include <mutex>
#include <utility>
#include <vector>

#include "cli/app.h"
#include "cli/output.h"
#include "cli/snapshot_ops.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

// The profile's current name when the store knows it, else the name recorded with the mount.
std::string profile_cell(std::optional<Store>& store, const ActiveMount& mount) {
    if (store) {
        if (auto profile = store->get_profile(mount.profile_id)) return profile->name;
    }
    return mount.profile_name;
}

}  // namespace

std::shared_ptr<MountProcessTable> mount_table_handle() {
    static std::mutex lock;
    // Never destroyed: at the program's end its clients simply go on serving their mounts.
    static auto* table = new std::shared_ptr<MountProcessTable>();
    // The lock covers the check, the creation and the copy of the handle, so two threads asking at
    // once can't both run init_mount_process_table.
    std::lock_guard guard(lock);
    if (!*table) *table = init_mount_process_table();
    return *table;
}

int run_mounts(const Cli& cli) {
    const std::vector<ActiveMount> mounts = list_mount_sessions(*mount_table_handle());
    // Without a store the names recorded with the mounts are shown.
    std::optional<Store> store;
    if (auto opened = try_open_db()) store = std::move(*opened);
    // The JSON document is made from the mounts as recorded, so the store's current profile names
    // appear in the table alone. The lambda borrows store and mounts by reference, which holds
    // because show_listing calls it before returning.
    return show_listing(cli, json::to_compact(mounts), mounts.empty(),
                        tr("No active mounts (including from earlier CLI runs)."), [&] {
                            Table table({tr("ID"), tr("Profile"), tr("Snapshot"), tr("Archive"), tr("Mount"),
                                         tr("Started")});
                            for (const ActiveMount& mount : mounts) {
                                table.add_row({mount.id, profile_cell(store, mount), mount.snapshot,
                                               mount.archive_name, mount.mount_point, time_cell(mount.started_at)});
                            }
                            return table;
                        });
}

int run_mount_run_command(const Cli& cli, const commands::MountRun& command) {
    auto opened = open_snapshot_or_print(cli, command.profile, command.snapshot);
    if (!opened) return kExitError;
    // A missing label becomes the archive name, and the key that came with the opened snapshot
    // goes in as the override. detach_from_terminal keeps its default of false.
    return mount_run(cli, opened->profile, MountRunRequest{command.snapshot, command.archive,
                                                           command.label.value_or(command.archive), opened->key});
}

int mount_run(const Cli& cli, const Profile& profile, const MountRunRequest& request) {
    MountSnapshotRequest mount;
    mount.profile_id = profile.id;
    mount.snapshot = request.snapshot;
    mount.archive_name = request.archive;
    mount.source_label = request.label;
    // Presence decides, not the value: override 7 over profile key 3 gives 7, no override gives 3,
    // and with neither the mount is requested without a key id.
    mount.encryption_key_id = request.key_override ? request.key_override : profile.encryption_key_id;
    mount.detach_from_terminal = request.detach_from_terminal;
    auto result = mount_archive(*mount_table_handle(), profile, mount);
    if (!result) {
        print_error(cli, result.error());
        return kExitError;
    }
    if (cli.json) {
        print_json(write_mount_result_json(*result));
    } else if (result->ok && result->mount) {
        print_line(out_stream(), tr("Mounted at: {path}", {{"path", result->mount->mount_point}}));
        print_line(out_stream(), tr("Mount ID: {id}", {{"id", result->mount->id}}));
    } else {
        print_line(err_stream(), result->message.value_or(""));
    }
    return result->ok ? kExitSuccess : kExitRefused;
}

// `all` takes precedence: a mount id given along with it is ignored.
int unmount_run(const Cli& cli, const std::optional<std::string>& mount_id, bool all) {
    if (all) {
        // The reference outlives the temporary handle because the static one in mount_table_handle
        // keeps the table alive.
        MountProcessTable& table = *mount_table_handle();
        std::vector<std::string> failures;
        for (const ActiveMount& mount : list_mount_sessions(table)) {
            const OkResult outcome = unmount_session(table, mount.id);
            // A failed unmount doesn't end the loop, so the remaining mounts are still tried. The
            // failures are joined into one error afterwards, as print_error writes one whole JSON
            // object per call: "a" and "b" become "a; b".
            if (!outcome.ok) failures.push_back(outcome.message.value_or(mount.mount_point + ": unbekannter Fehler"));
        }
        if (!failures.empty()) {
            std::string joined;
            for (const std::string& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
            print_error(cli, CoreError::pbs_command("Nicht alle Mounts konnten getrennt werden: " + joined));
            return kExitRefused;
        }
        // Also reached when there was no mount to disconnect, which counts as success.
        if (cli.json) {
            print_json(write_ok_result_json(OkResult{true, "all mounts disconnected"}));
        } else {
            print_line(out_stream(), tr("All mounts were disconnected."));
        }
        return kExitSuccess;
    }
    if (!mount_id) {
        print_error(cli, tr("Provide a mount id (from `mounts`) or use --all."));
        return kExitError;
    }
    const OkResult outcome = unmount_session(*mount_table_handle(), *mount_id);
    if (cli.json) {
        print_json(write_ok_result_json(outcome));
    } else if (outcome.ok) {
        print_line(out_stream(), tr("Mount disconnected: {id}", {{"id", *mount_id}}));
    } else if (outcome.message) {
        print_line(err_stream(), *outcome.message);
    }
    return outcome.ok ? kExitSuccess : kExitRefused;
}

}  // namespace korvane::cli
