#include "cli/user_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/paths.h"
#include "core/support/fd.h"

namespace fs = std::filesystem;

namespace korvane::cli {

namespace {

std::optional<ChildIdentity> identity;

std::optional<ChildIdentity> lookup_identity(const std::string& user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    ChildIdentity id;
    id.uid = found->pw_uid;
    id.gid = found->pw_gid;
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(user.c_str(), found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        getgrouplist(user.c_str(), found->pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(count));
    id.groups = std::move(groups);
    return id;
}

// The user owns their home and may swap any entry for a symbolic link while we work, so the
// walk goes by directory descriptors opened without following links, never by path.
void give_at(int dirfd, const char* name, const ChildIdentity& to) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (st.st_uid != to.uid || st.st_gid != to.gid) (void)::fchownat(dirfd, name, to.uid, to.gid, AT_SYMLINK_NOFOLLOW);
}

void give_tree_at(int dirfd, dev_t device, const ChildIdentity& to) {
    UniqueFd listing(::dup(dirfd));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) return;
    listing.release();  // closedir closes it
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        give_at(dirfd, name.c_str(), to);
        UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        struct stat st {};
        // Another file system below us is a mounted snapshot: not ours to walk.
        if (::fstat(sub.get(), &st) == 0 && st.st_dev == device) give_tree_at(sub.get(), device, to);
    }
    ::closedir(dir);
}

// Opens each component below the home in turn, refusing links; gives on the way the
// directories that root made (still owned by root). None when the path is not a plain directory.
UniqueFd open_below_home(const fs::path& home, const fs::path& dir, const ChildIdentity& to) {
    const fs::path relative = dir.lexically_relative(home);
    if (relative.empty() || *relative.begin() == "..") return {};
    UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const fs::path& component : relative) {
        if (!fd) return {};
        struct stat st {};
        if (::fstatat(fd.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0) {
            give_at(fd.get(), component.c_str(), to);
        }
        fd = UniqueFd(::openat(fd.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
}

}  // namespace

tl::expected<void, std::string> switch_to_user(const std::string& user) {
    if (auto switched = use_home_of_user(user); !switched) return switched;
    if (geteuid() == 0) identity = lookup_identity(user);
    return {};
}

std::optional<ChildIdentity> switched_user_identity() { return identity; }

void hand_over_home_files() {
    if (!identity || identity->uid == 0) return;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return;
    for (const fs::path& dir : {config_dir(), data_dir()}) {
        UniqueFd fd = open_below_home(fs::path(home), dir, *identity);
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0) give_tree_at(fd.get(), st.st_dev, *identity);
    }
}

}  // namespace korvane::cli
