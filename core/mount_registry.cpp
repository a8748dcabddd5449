/*
 * Keeps the list of active snapshot mounts on disk and brings it in line with what is really
 * mounted. Changes go through change_registry, which locks, loads the JSON list, lets a callback
 * edit it and writes it back. load_mount_registry and save_mount_registry take no lock themselves,
 * so a load-change-save built from them directly could overwrite another process's entry.
 * Reconciliation uses the same path and also scans the mounts folder for mounted directories.
 */
#include "core/mount_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "core/paths.h"
#include "core/pbs_mount.h"
#include "core/support/fd.h"
#include "core/support/files.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "korvane_core::mount_registry";
constexpr std::string_view kPathIdPrefix = "path:";

fs::path mounts_dir() { return data_dir() / "mounts"; }

// Holds the registry's lock for one load-change-save. When the lock file cannot be made, the
// change goes ahead unlocked: the registry is advisory, and a mount must not fail over it.
class RegistryLock {
public:
    // flock belongs to the open file, not to the process, so O_CLOEXEC matters: a descriptor
    // inherited by a mount client would keep the registry locked for as long as that client runs.
    // A failure to create the folder shows up as a failed open.
    RegistryLock() {
        std::error_code error;
        fs::create_directories(mounts_dir(), error);
        fd_ = UniqueFd(::open((mounts_dir() / "registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                              0600));
        if (!fd_) return;
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

private:
    UniqueFd fd_;  // closing it releases the lock
};

// The callback must not call register_mount or anything else that comes back here: a nested
// RegistryLock opens the file anew, and its flock would wait forever for the outer one. A failed
// save is not reported to the caller.
template <typename F>
void change_registry(F&& change) {
    RegistryLock lock;
    std::vector<ActiveMount> mounts = load_mount_registry();
    change(mounts);
    (void)save_mount_registry(mounts);
}

// When a FUSE client has died, its mount point stays mounted but stat fails with ENOTCONN, so a
// plain directory test would miss it and the scan would never find the mount.
bool is_directory_or_dead_mount(const fs::directory_entry& entry) {
    std::error_code error;
    if (entry.is_directory(error)) return true;
    struct stat info {};
    return ::stat(entry.path().c_str(), &info) != 0 && errno == ENOTCONN;
}

std::vector<fs::path> subdirectories(const fs::path& dir, bool dead_mounts_too) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return found;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code ignored;
        if (dead_mounts_too ? is_directory_or_dead_mount(*it) : it->is_directory(ignored)) {
            found.push_back(it->path());
        }
    }
    return found;
}

// Mounted directories exactly three levels below the mounts folder.
std::vector<fs::path> mounted_candidates() {
    std::vector<fs::path> found;
    for (const fs::path& profile : subdirectories(mounts_dir(), false)) {
        for (const fs::path& snapshot : subdirectories(profile, false)) {
            for (const fs::path& archive : subdirectories(snapshot, true)) {
                if (is_mountpoint(archive)) found.push_back(archive);
            }
        }
    }
    return found;
}

// Rebuilds an entry from the path alone. For <data dir>/mounts/3/host_web_T1/root it gives profile
// 3, snapshot host/web/T1, archive root.pxar and label /root. A profile folder that is not a
// number, or a name that is not UTF-8, yields nothing.
std::optional<ActiveMount> adopted_entry(const fs::path& mount_point) {
    if (!is_snapshot_mount_point(mount_point)) return std::nullopt;
    const std::string archive = mount_point.filename().string();
    const std::string snapshot = mount_point.parent_path().filename().string();
    const std::string profile = mount_point.parent_path().parent_path().filename().string();
    if (!is_valid_utf8(archive) || !is_valid_utf8(snapshot) || !is_valid_utf8(profile)) return std::nullopt;
    std::optional<int64_t> profile_id = parse_i64(profile);
    if (!profile_id) return std::nullopt;

    ActiveMount mount;
    mount.id = std::string(kPathIdPrefix) + mount_point.string();
    mount.profile_id = *profile_id;
    mount.profile_name = "Profil " + std::to_string(*profile_id);
    mount.snapshot = snapshot;
    for (char& c : mount.snapshot) {
        if (c == '_') c = '/';
    }
    mount.archive_name = archive.ends_with(".pxar") ? archive : archive + ".pxar";
    mount.source_label = "/" + archive;
    mount.mount_point = mount_point.string();
    // The path does not tell when the mount began, so the time of adoption takes its place.
    mount.started_at = now();
    return mount;
}

}  // namespace

fs::path mount_registry_path() { return mounts_dir() / "registry.json"; }

// A file that does not parse counts as an empty list, and change_registry then writes over it;
// mounts still in place can come back as adopted entries at the next reconciliation.
std::vector<ActiveMount> load_mount_registry() {
    const fs::path path = mount_registry_path();
    std::error_code error;
    if (!fs::exists(path, error)) return {};
    auto text = read_whole_file(path);
    if (!text) return {};
    auto file = json::read<MountRegistryFile>(*text);
    if (!file) {
        log::warn(kTarget, "could not parse mount registry", {{"err", file.error().message()}});
        return {};
    }
    std::vector<ActiveMount> mounts;
    for (ActiveMount& mount : file->mounts) {
        // Releasing an entry kills what runs on its mount point: only our own directories.
        if (!is_snapshot_mount_point(mount.mount_point)) {
            log::warn(kTarget, "ignored mount registry entry outside the mounts folder",
                      {{"mount_id", mount.id}, {"mount_point", mount.mount_point}});
            continue;
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

Result<void> save_mount_registry(const std::vector<ActiveMount>& mounts) {
    const fs::path path = mount_registry_path();
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return fail(io_error(error));
    return replace_file(path, json::to_pretty(MountRegistryFile{mounts}), LinkAtPath::replace);
}

void register_mount(const ActiveMount& mount) {
    change_registry([&](std::vector<ActiveMount>& mounts) {
        // Comparing mount points as well removes an adopted entry: path:<dir> and
        // 3|host/web/T1|root.pxar differ as ids but can name one directory, which would otherwise
        // be listed twice.
        std::erase_if(mounts, [&](const ActiveMount& m) { return m.id == mount.id || m.mount_point == mount.mount_point; });
        mounts.push_back(mount);
    });
}

void unregister_mount(std::string_view mount_id) {
    change_registry([&](std::vector<ActiveMount>& mounts) {
        std::erase_if(mounts, [&](const ActiveMount& m) { return m.id == mount_id; });
    });
}

void unregister_mount_point(std::string_view mount_point) {
    change_registry([&](std::vector<ActiveMount>& mounts) {
        std::erase_if(mounts, [&](const ActiveMount& m) { return m.mount_point == mount_point; });
    });
}

std::optional<std::string> registered_mount_point(std::string_view mount_id) {
    for (const ActiveMount& mount : load_mount_registry()) {
        if (mount.id == mount_id) return mount.mount_point;
    }
    if (mount_id.starts_with(kPathIdPrefix)) return std::string(mount_id.substr(kPathIdPrefix.size()));
    return std::nullopt;
}

std::vector<ActiveMount> reconcile_mount_registry() {
    // The mount checks and the folder scan run with the lock held, so a register_mount in another
    // process waits and is not undone by an older list.
    std::vector<ActiveMount> reconciled;
    change_registry([&](std::vector<ActiveMount>& mounts) {
        // Keyed by mount point: a later entry replaces an earlier one, and the map's order is
        // the file's new order.
        std::map<std::string, ActiveMount> kept;
        // Recorded entries go in before the scan, so that a known mount keeps its id, profile name
        // and start time instead of those made up for an adopted one.
        for (ActiveMount& mount : mounts) {
            if (is_mountpoint(mount.mount_point)) kept.insert_or_assign(mount.mount_point, std::move(mount));
        }
        for (const fs::path& mount_point : mounted_candidates()) {
            if (kept.contains(mount_point.string())) continue;
            if (auto adopted = adopted_entry(mount_point)) kept.emplace(adopted->mount_point, std::move(*adopted));
        }
        mounts.clear();
        for (auto& [mount_point, mount] : kept) mounts.push_back(std::move(mount));
        // Copied before the save, so the caller gets the reconciled list even when writing fails.
        reconciled = mounts;
    });
    return reconciled;
}

void reconcile_and_save_mounts() { (void)reconcile_mount_registry(); }

}  // namespace korvane

namespace korvane::json {

// These names are the keys in registry.json, shared by both programs and by files already on disk;
// renaming one breaks reading them.
const Fields<ActiveMount>& Record<ActiveMount>::fields() {
    using R = ActiveMount;
    static const auto f = Fields<R>("ActiveMount")
                              .required("id", &R::id)
                              .required("profile_id", &R::profile_id)
                              .required("profile_name", &R::profile_name)
                              .required("snapshot", &R::snapshot)
                              .required("archive_name", &R::archive_name)
                              .required("source_label", &R::source_label)
                              .required("mount_point", &R::mount_point)
                              .required("started_at", &R::started_at);
    return f;
}

const Fields<MountRegistryFile>& Record<MountRegistryFile>::fields() {
    using R = MountRegistryFile;
    static const auto f = Fields<R>("MountRegistryFile").required("mounts", &R::mounts);
    return f;
}

}  // namespace korvane::json
