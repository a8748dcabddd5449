/*
 * Reads files whole into memory and writes them in two ways. replace_file fills a temporary file
 * and renames it over the target as its last step, so a failure before that leaves the target as
 * it was. write_private_file opens the target itself and writes in place, so a failure there can
 * leave it empty or partly written. Descriptors are held in UniqueFd, and a failed system call
 * comes back as an io error built from errno.
 */
#include "core/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "core/support/fd.h"
#include "core/support/text.h"

namespace korvane {

namespace fs = std::filesystem;

Result<std::string> read_whole_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(io_error(errno));
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error(errno));
        // Zero bytes means end of file. A directory opens without error under O_RDONLY and fails
        // here, at the first read.
        if (n == 0) return content;
        content.append(buffer, static_cast<size_t>(n));
    }
}

Result<std::string> read_text_file(const fs::path& path) {
    auto content = read_whole_file(path);
    if (content && !is_valid_utf8(*content)) return fail(CoreError::io("stream did not contain valid UTF-8"));
    return content;
}

namespace {

Result<void> fail_errno() { return fail(io_error(errno)); }

// A new file beside `target`, created exclusively so that two writers never share one.
Result<std::pair<UniqueFd, fs::path>> create_temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For target /etc/app.conf, process 42 and counter 0 this gives /etc/.app.conf.42.0.tmp.
        // Staying in the target's directory keeps the later rename within one file system.
        const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                      std::to_string(::getpid()) + "." +
                                                      std::to_string(counter.fetch_add(1)) + ".tmp");
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) return std::pair{std::move(fd), temp};
        if (errno != EEXIST) return fail(io_error(errno));
    }
    return fail(io_error(EEXIST));
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view content, LinkAtPath link) {
    fs::path target = path;
    std::error_code ec;
    // If canonical fails, as for a dangling link, target stays the link's own path and the rename
    // replaces the link.
    if (link == LinkAtPath::follow && fs::is_symlink(path, ec)) {
        if (auto resolved = fs::canonical(path, ec); !ec) target = resolved;
    }
    auto created = create_temporary_beside(target);
    if (!created) return fail(std::move(created.error()));
    auto& [fd, temp] = *created;

    struct stat existing {};
    Result<void> written;
    if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
        // The mode is set after the owner because changing the owner can clear the set-user-ID and
        // set-group-ID bits.
        if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) written = fail_errno();
    }
    if (written) written = write_all(fd.get(), content);
    // Flushed before the rename, so that after a crash the name does not point at data that never
    // reached the disk.
    if (written && ::fsync(fd.get()) != 0) written = fail_errno();
    if (auto closed = fd.close(); !closed && written) written = closed;
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail_errno();
    if (!written) ::unlink(temp.c_str());
    return written;
}

Result<void> write_private_file(const fs::path& path, std::string_view content, bool exclusive) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return fail(io_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(io_error(EINVAL));
    // The mode given to open applies only to a file it creates; an existing one is narrowed here.
    if (::fchmod(fd.get(), 0600) != 0) return fail(io_error(errno));
    if (auto written = write_all(fd.get(), content); !written) return written;
    return fd.close();
}

}  // namespace korvane
