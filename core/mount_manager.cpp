/*
 * Mounts snapshot archives through a long-running client process and keeps track of them in two
 * places: the table of this process, which owns the clients, and the mount registry, which also
 * covers mounts the table does not hold. Mounting reserves the id in the table, starts the client,
 * waits for the mount point, then replaces the reservation with the live client and registers the
 * mount. Listing drops stale table entries and merges both sources. Unmounting tries the table
 * first, then the registered path, then the path worked out from the id.
 */
#include "core/mount_manager.h"

#include <csignal>
#include <chrono>
#include <thread>
#include <utility>

#include "core/backup_job.h"
#include "core/encryption.h"
#include "core/paths.h"
#include "core/pbs.h"
#include "core/pbs_mount.h"
#include "core/pbs_repository.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "korvane_core::mount_manager";
constexpr auto kReadyPause = std::chrono::milliseconds(200);

CoreError mount_point_in_use(const fs::path& mount_point) {
    return CoreError::pbs_command("mount point " + mount_point.string() + " is already in use");
}

// Makes one directory name out of a text with slashes: "host/a/t" becomes "host_a_t".
std::string slashes_to_underscores(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '/') c = '_';
    }
    return out;
}

// Gives the reservation of a mount id back unless the mount took its place.
class Reservation {
public:
    // Expects the placeholder entry for the id to be in the table already; it does not add one.
    Reservation(MountProcessTable& table, std::string id) : table_(table), id_(std::move(id)) {}
    ~Reservation() {
        if (!held_) return;
        table_.with([&](MountProcessTable::Entries& entries) {
            // The entry is looked up again because the table may have changed since it was
            // reserved. An entry that is ready belongs to a live mount and must stay.
            auto it = entries.find(id_);
            if (it != entries.end() && !it->second.ready()) entries.erase(it);
        });
    }
    // insert_or_assign is needed because the id is still taken by the placeholder, which a plain
    // insert would leave in place. Clearing held_ then turns the destructor into a no-op.
    void fulfil(MountProcess process) {
        table_.with([&](MountProcessTable::Entries& entries) { entries.insert_or_assign(id_, std::move(process)); });
        held_ = false;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    MountProcessTable& table_;
    std::string id_;
    bool held_ = true;
};

// Builds the client's command line without starting it. An unreadable repository or a missing
// login is an error, while the result of writing the client settings is dropped, so a failure
// there does not stop the mount.
Result<ProcessOptions> mount_command(const Profile& profile, const MountSnapshotRequest& request,
                                     const fs::path& mount_point) {
    auto credentials = parse_repository(profile.repository);
    if (!credentials) return fail(CoreError::pbs_command(fmt_repository_parse_error(credentials.error())));
    auto login = auth_id(*credentials);
    if (!login) return fail(CoreError::pbs_command("missing API token"));
    const std::string repository = pbs_repository_string(*credentials, *login);
    const std::string secret = api_token_secret(*credentials);
    (void)write_pbs_client_settings(profile);

    ProcessOptions command;
    command.argv = {pbs_client_program().string(), "mount", request.snapshot, request.archive_name,
                    mount_point.string(), "--repository=" + repository};
    // An empty namespace is treated like none, so the option is not passed with an empty value.
    if (profile.namespace_ && !profile.namespace_->empty()) command.argv.push_back("--ns=" + *profile.namespace_);
    apply_pbs_env(command, *credentials, repository, secret, profile.server_fingerprint);
    // A key named in the request wins over the profile's own.
    const std::optional<int64_t> key = request.encryption_key_id ? request.encryption_key_id : profile.encryption_key_id;
    if (auto keyed = apply_encryption_args(command, key, KeyUse::read); !keyed) return fail(keyed.error());
    command.argv.push_back("--verbose=true");
    // The client serves the mount after we are gone: its standard error goes nowhere, since an
    // unread pipe stalls a chatty client once full and a pipe we drain breaks when we end.
    command.stdin_mode = StdinMode::Null;
    command.stdout_mode = OutputMode::Null;
    command.stderr_mode = OutputMode::Null;
    // It must outlive the thread and the program that start it. Unless detached it stays in
    // our process group: a Ctrl-C during the readiness wait ends it with us instead of leaving
    // a client nobody knows of.
    command.die_with_parent = false;
    command.new_session = request.detach_from_terminal;
    return command;
}

// Waits only if the signal could be sent. The wait collects the killed process, so no zombie is
// left and the client is gone before its mount point is released.
void stop_client(Child& client) {
    if (client.signal(SIGKILL)) client.wait();
}

}  // namespace

// Calls release() while the object still exists, then frees it. Ending the client is left to
// stop_client, which the unmount path and the failed readiness wait call themselves.
void ReleaseClient::operator()(Child* child) const {
    child->release();
    delete child;
}

// The table starts empty even when mounts of an earlier run are still up; those are known through
// the registry, which is reconciled first.
std::shared_ptr<MountProcessTable> init_mount_process_table() {
    reconcile_and_save_mounts();
    return std::make_shared<MountProcessTable>();
}

// For example, profile 7, "host/a/t" and "root.pxar" give "7|host/a/t|root.pxar".
// mount_point_from_id takes this apart again, so the two must change together.
std::string format_mount_id(int64_t profile_id, std::string_view snapshot, std::string_view archive_name) {
    return std::to_string(profile_id) + "|" + std::string(snapshot) + "|" + std::string(archive_name);
}

// Drops a ".pxar" ending and flattens slashes: profile 7, "host/a/t" and "root.pxar" give
// mounts/7/host_a_t/root under the data directory. The path is only computed, not created.
fs::path mount_point_path(int64_t profile_id, std::string_view snapshot, std::string_view archive_name) {
    if (archive_name.size() >= 5 && archive_name.ends_with(".pxar")) archive_name.remove_suffix(5);
    return data_dir() / "mounts" / std::to_string(profile_id) / slashes_to_underscores(snapshot) /
           slashes_to_underscores(archive_name);
}

// Splits at the first two bars, so further bars stay in the archive name. Gives nothing when a bar
// is missing or the first part is no number.
std::optional<fs::path> mount_point_from_id(std::string_view mount_id) {
    const size_t first = mount_id.find('|');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = mount_id.find('|', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::optional<int64_t> profile_id = parse_i64(mount_id.substr(0, first));
    if (!profile_id) return std::nullopt;
    return mount_point_path(*profile_id, mount_id.substr(first + 1, second - first - 1), mount_id.substr(second + 1));
}

// Looks before it pauses, so a mount that is already up costs no delay. With 5 polls it gives up
// after about one second; with 0 it returns false without looking.
bool wait_for_mount(const fs::path& path, int polls) {
    for (int poll = 0; poll < polls; ++poll) {
        if (is_mountpoint(path)) return true;
        std::this_thread::sleep_for(kReadyPause);
    }
    return false;
}

Result<MountResult> mount_archive(MountProcessTable& table, const Profile& profile,
                                  const MountSnapshotRequest& request) {
    // Reported as a result with ok = false and a message, not as an error. Nothing has been
    // reserved or created yet, so there is nothing to undo.
    if (!fuse_available()) {
        return MountResult{false, std::string(kFuseMissingMessage), {}};
    }
    const std::string id = format_mount_id(request.profile_id, request.snapshot, request.archive_name);
    const fs::path mount_point = mount_point_path(request.profile_id, request.snapshot, request.archive_name);
    // A name such as ".." would put the mount point, and so the release ladder, elsewhere.
    if (!is_snapshot_mount_point(mount_point)) return fail(not_a_snapshot_mount_point(mount_point));
    if (auto refused = refuse_option_like_arguments({request.snapshot, request.archive_name}); !refused) {
        return fail(refused.error());
    }

    std::optional<MountResult> existing;
    bool under_way = false;
    // Looking up and reserving happen in one step on the table, so two calls for the same id
    // cannot both find it free. The null client marks the entry as a placeholder. A mount that is
    // already ready is handed back as a success, which makes a repeated request harmless.
    table.with([&](MountProcessTable::Entries& entries) {
        auto it = entries.find(id);
        if (it == entries.end()) {
            ActiveMount reserved;
            reserved.id = id;
            reserved.profile_id = request.profile_id;
            entries.emplace(id, MountProcess{nullptr, std::move(reserved)});
        } else if (it->second.ready()) {
            existing = MountResult{true, std::nullopt, it->second.mount};
        } else {
            under_way = true;
        }
    });
    if (existing) return *existing;
    if (under_way) return fail(mount_point_in_use(mount_point));
    // Created after the two returns above because those calls reserved nothing; its destructor
    // would otherwise erase the placeholder of the mount under way. From here on, a return before
    // fulfil gives the id back.
    Reservation reservation(table, id);

    if (!fuse_available()) {
        return fail(
            CoreError::pbs_command("FUSE is not available on this system (install fuse3 and ensure /dev/fuse exists)."));
    }
    if (auto dirs = ensure_dirs(); !dirs) return fail(io_error(dirs.error()));
    std::error_code error;
    fs::create_directories(mount_point, error);
    if (error) return fail(io_error(error));
    // Catches a mount the table does not know under this id. Different ids can also lead to one
    // directory, as snapshots "a/b" and "a_b" do.
    if (is_mountpoint(mount_point)) return fail(mount_point_in_use(mount_point));

    auto command = mount_command(profile, request, mount_point);
    if (!command) return fail(command.error());
    auto spawned = spawn_process(*command);
    if (!spawned) return fail(CoreError::io(spawned.error().message));
    MountClient client(spawned->release());

    if (!wait_for_mount(mount_point, kMountReadyPolls)) {
        // The client is killed before the mount point is released, so it cannot finish mounting
        // afterwards. The id stays reserved until this cleanup is done, because the reservation
        // ends when the function returns.
        stop_client(*client);
        (void)release_mount_point(mount_point);
        return MountResult{false, std::string(kMountNotReadyMessage), {}};
    }

    ActiveMount mount;
    mount.id = id;
    mount.profile_id = request.profile_id;
    mount.profile_name = profile.name;
    mount.snapshot = request.snapshot;
    mount.archive_name = request.archive_name;
    // An empty label falls back to the archive name.
    mount.source_label = request.source_label.empty() ? request.archive_name : request.source_label;
    mount.mount_point = mount_point.string();
    mount.started_at = now();
    // The client moves into the table, while the mount data is copied because the registry, the
    // log and the result still need it.
    reservation.fulfil(MountProcess{std::move(client), mount});
    register_mount(mount);
    log::info(kTarget, "snapshot archive mounted via FUSE",
              {{"mount_id", id}, {"mount_point", mount.mount_point}, {"profile", profile.name},
               {"archive", request.archive_name}});
    return MountResult{true, std::nullopt, std::move(mount)};
}

// The result is ordered by id as text, since it passes through a std::map: "10|..." comes before
// "2|...". Calling this also changes state, because stale sessions are cleared on the way.
std::vector<ActiveMount> list_mount_sessions(MountProcessTable& table) {
    std::map<std::string, ActiveMount> listed;
    table.with([&](MountProcessTable::Entries& entries) {
        for (auto it = entries.begin(); it != entries.end();) {
            MountProcess& process = it->second;
            const fs::path mount_point = process.mount.mount_point;
            // A placeholder has no client, so ready() must be tested before the client is asked.
            const bool ended = process.ready() && process.client->has_ended();
            // Kept are placeholders and mounts whose client runs and whose mount point is live. An
            // entry whose client has ended goes, whatever is mounted there now.
            if (!process.ready() || (!ended && is_mountpoint(mount_point))) {
                ++it;
                continue;
            }
            // Once our client has ended, a live mount at its mount point is a later mount of
            // another process: only a dead or vanished one is ours to clear.
            if (!ended || is_dead_mount(mount_point) || !is_mountpoint(mount_point)) {
                (void)release_mount_point(mount_point);
            }
            log::warn(kTarget, "removed stale mount session", {{"mount_id", it->first}});
            // erase returns the next entry, so the loop does not advance by itself here. The log
            // call above must come first, as it reads the id from the entry.
            it = entries.erase(it);
        }
    });
    table.with([&](MountProcessTable::Entries& entries) {
        for (const auto& [id, process] : entries) {
            if (process.ready()) listed.emplace(id, process.mount);
        }
    });
    for (ActiveMount& mount : reconcile_mount_registry()) {
        // The id is copied first because moving the mount would take it along. try_emplace keeps
        // an entry that is already listed, so the table's data wins over the registry's.
        std::string id = mount.id;
        listed.try_emplace(std::move(id), std::move(mount));
    }
    std::vector<ActiveMount> mounts;
    for (auto& [id, mount] : listed) mounts.push_back(std::move(mount));
    return mounts;
}

// An unknown id that cannot be turned into a path counts as success once its registry entry is
// dropped, so unmounting twice does no harm.
OkResult unmount_session(MountProcessTable& table, std::string_view mount_id) {
    std::optional<fs::path> mount_point;
    // The path is read before the registry entry is removed below. The recorded path is preferred
    // to the computed one.
    if (auto registered = registered_mount_point(mount_id)) {
        mount_point = *registered;
    } else {
        mount_point = mount_point_from_id(mount_id);
    }

    std::optional<OkResult> outcome = table.with([&](MountProcessTable::Entries& entries) -> std::optional<OkResult> {
        auto it = entries.find(std::string(mount_id));
        // A reservation belongs to a mount under way, which goes on.
        if (it == entries.end() || !it->second.ready()) return std::nullopt;
        // Moved out before the erase, so the client can still be stopped and the path read after
        // the entry has gone.
        MountProcess process = std::move(it->second);
        entries.erase(it);
        stop_client(*process.client);
        const fs::path own = process.mount.mount_point;
        auto released = release_mount_point(own);
        // The registry entry is removed even if the release failed; the failure reaches the caller
        // through the outcome.
        unregister_mount(mount_id);
        unregister_mount_point(own.string());
        return log_unmount_outcome(mount_id, own, released);
    });
    if (outcome) return *outcome;

    if (!mount_point) {
        unregister_mount(mount_id);
        return OkResult{true, std::nullopt};
    }
    auto released = release_mount_point(*mount_point);
    unregister_mount(mount_id);
    unregister_mount_point(mount_point->string());
    return log_unmount_outcome(mount_id, *mount_point, released);
}

// A successful release is not taken as proof: if the path is still a mount point, the outcome is a
// failure that names it. The success line is logged only after both checks.
OkResult log_unmount_outcome(std::string_view mount_id, const fs::path& mount_point, const Result<void>& released) {
    if (!released) return OkResult{false, released.error().display()};
    if (is_mountpoint(mount_point)) {
        const std::string path = mount_point.string();
        return OkResult{false, "Mount ist noch aktiv unter " + path + " (ggf. `fusermount -uz " + path + "` manuell)."};
    }
    log::info(kTarget, "snapshot mount disconnected", {{"mount_id", std::string(mount_id)}, {"mount_point", mount_point.string()}});
    return OkResult{true, std::nullopt};
}

// Goes on after a failure, so one stuck mount does not keep the others connected. The failures are
// joined with "; " into one error at the end.
Result<void> unmount_all_sessions(MountProcessTable& table) {
    std::vector<std::string> failures;
    for (const ActiveMount& mount : list_mount_sessions(table)) {
        OkResult outcome = unmount_session(table, mount.id);
        if (outcome.ok) continue;
        failures.push_back(outcome.message ? *outcome.message : mount.id + ": unbekannter Fehler");
    }
    // Drops ready entries that are still in the table. Placeholders stay, so a mount being set up
    // keeps its id reserved.
    table.with([](MountProcessTable::Entries& entries) {
        std::erase_if(entries, [](const auto& entry) { return entry.second.ready(); });
    });
    if (failures.empty()) return {};
    std::string joined;
    for (const std::string& failure : failures) {
        if (!joined.empty()) joined += "; ";
        joined += failure;
    }
    return fail(CoreError::pbs_command("Nicht alle Mounts konnten getrennt werden: " + joined));
}

}  // namespace korvane

namespace korvane::json {

// The description is built on the first call and shared afterwards. message and mount are left out
// of the JSON when they hold no value.
const Fields<MountResult>& Record<MountResult>::fields() {
    using R = MountResult;
    static const auto f = Fields<R>("MountResult")
                              .required("ok", &R::ok)
                              .optional("message", &R::message, Omit::when_none)
                              .optional("mount", &R::mount, Omit::when_none);
    return f;
}

// A plain success is written as {"ok":true}, because message is left out when it holds no value.
const Fields<OkResult>& Record<OkResult>::fields() {
    using R = OkResult;
    static const auto f = Fields<R>("OkResult")
                              .required("ok", &R::ok)
                              .optional("message", &R::message, Omit::when_none);
    return f;
}

}  // namespace korvane::json
