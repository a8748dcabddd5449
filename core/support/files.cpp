#include "core/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

namespace korvane {

namespace fs = std::filesystem;

std::optional<std::string> read_whole_file(const fs::path& path) {
    // A read error (a directory at the path, say) throws from the stream buffer.
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return content;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

Result<void> fail_errno() { return fail(io_error(errno)); }

Result<void> write_all(int fd, std::string_view content) {
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno();
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_errno();
    return {};
}

// A new file beside `target`, created exclusively so that two writers never share one.
Result<std::pair<int, fs::path>> create_temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                      std::to_string(::getpid()) + "." +
                                                      std::to_string(counter.fetch_add(1)) + ".tmp");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{fd, temp};
        if (errno != EEXIST) return fail(io_error(errno));
    }
    return fail(io_error(EEXIST));
}

}  // namespace

Result<void> replace_file(const fs::path& path, std::string_view content) {
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        if (auto resolved = fs::canonical(path, ec); !ec) target = resolved;
    }
    auto created = create_temporary_beside(target);
    if (!created) return fail(std::move(created.error()));
    const auto [fd, temp] = *created;

    struct stat existing {};
    Result<void> written;
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        (void)::fchown(fd, existing.st_uid, existing.st_gid);
        if (::fchmod(fd, existing.st_mode & 07777) != 0) written = fail_errno();
    }
    if (written) written = write_all(fd, content);
    if (::close(fd) != 0 && written) written = fail_errno();
    if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = fail_errno();
    if (!written) ::unlink(temp.c_str());
    return written;
}

}  // namespace korvane
