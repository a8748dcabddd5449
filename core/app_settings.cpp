#include "core/app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/paths.h"
#include "core/support/text.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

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

// The reader would also take a record written as an array; this file is one object or nothing.
bool starts_as_object(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{';
}

std::optional<AppSettings> read_settings_file() {
    auto content = read_whole_file(app_settings_path());
    if (!content || !is_valid_utf8(*content) || !starts_as_object(*content)) return std::nullopt;
    auto settings = json::read_detailed<AppSettings>(*content);
    if (!settings) return std::nullopt;
    return std::move(*settings);
}

// Whatever goes wrong here only means that nothing is copied.
void copy_defaults_from_first_profile(AppSettings& settings) {
    auto store = Store::open();
    if (!store) return;
    auto pairs = store->list_conditions_and_health();
    if (!pairs || pairs->empty()) return;
    settings.conditions = pairs->front().first;
    settings.health_check = pairs->front().second;
}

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

// Readers see the old or the new content, never a part. The replacement keeps the owner and
// mode of the file it replaces (root saving for --user must not take the file from its user),
// and a symbolic link keeps pointing where it did.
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

}  // namespace

fs::path app_settings_path() { return config_dir() / "app-settings.json"; }

AppSettings load_app_settings() {
    AppSettings settings = read_settings_file().value_or(AppSettings{});
    if (settings.migrated_from_profiles_v1) return settings;
    copy_defaults_from_first_profile(settings);
    settings.migrated_from_profiles_v1 = true;
    (void)save_app_settings(settings);
    return settings;
}

Result<void> save_app_settings(const AppSettings& settings) {
    if (auto dirs = ensure_dirs(); !dirs) return fail(io_error(dirs.error()));
    std::string text;
    try {
        text = json::to_pretty(settings);
    } catch (const std::exception& e) {
        return fail(CoreError::json(e.what()));
    }
    return replace_file(app_settings_path(), text);
}

}  // namespace korvane

namespace korvane::json {

// Every key may be absent and takes the default of a fresh record.
const Fields<NotificationSettings>& Record<NotificationSettings>::fields() {
    using N = NotificationSettings;
    static const N d{};
    static const auto f = Fields<N>("NotificationSettings")
                              .defaulted("enabled", &N::enabled, d.enabled)
                              .defaulted("notify_on_success", &N::notify_on_success, d.notify_on_success)
                              .defaulted("notify_on_failure", &N::notify_on_failure, d.notify_on_failure)
                              .defaulted("notify_on_skipped", &N::notify_on_skipped, d.notify_on_skipped)
                              .defaulted("notify_on_restore", &N::notify_on_restore, d.notify_on_restore)
                              .defaulted("notify_on_health_warning", &N::notify_on_health_warning,
                                         d.notify_on_health_warning)
                              .defaulted("notify_on_update", &N::notify_on_update, d.notify_on_update)
                              .defaulted("notify_on_backup_progress", &N::notify_on_backup_progress,
                                         d.notify_on_backup_progress);
    return f;
}

const Fields<TraySettings>& Record<TraySettings>::fields() {
    using T = TraySettings;
    static const T d{};
    static const auto f = Fields<T>("TraySettings")
                              .defaulted("show_tray_icon", &T::show_tray_icon, d.show_tray_icon)
                              .defaulted("pause_all_backups", &T::pause_all_backups, d.pause_all_backups)
                              .defaulted("close_to_tray", &T::close_to_tray, d.close_to_tray);
    return f;
}

const Fields<AppearanceSettings>& Record<AppearanceSettings>::fields() {
    using A = AppearanceSettings;
    static const A d{};
    static const auto f = Fields<A>("AppearanceSettings")
                              .defaulted("language", &A::language, d.language)
                              .defaulted("color_scheme", &A::color_scheme, d.color_scheme)
                              .defaulted("advanced_mode", &A::advanced_mode, d.advanced_mode);
    return f;
}

const Fields<UpdateSettings>& Record<UpdateSettings>::fields() {
    using U = UpdateSettings;
    static const U d{};
    static const auto f = Fields<U>("UpdateSettings")
                              .defaulted("check_automatically", &U::check_automatically, d.check_automatically)
                              .defaulted("channel", &U::channel, d.channel)
                              .defaulted("notify_when_available", &U::notify_when_available, d.notify_when_available);
    return f;
}

const Fields<OnboardingSettings>& Record<OnboardingSettings>::fields() {
    static const auto f =
        Fields<OnboardingSettings>("OnboardingSettings").defaulted("completed", &OnboardingSettings::completed, false);
    return f;
}

const Fields<LogRetentionSettings>& Record<LogRetentionSettings>::fields() {
    static const auto f = Fields<LogRetentionSettings>("LogRetentionSettings")
                              .defaulted("retain_days", &LogRetentionSettings::retain_days, 90u);
    return f;
}

// A missing "conditions" is the whole record's default (no server check); an object inside
// follows the conditions' own per-key defaults.
const Fields<AppSettings>& Record<AppSettings>::fields() {
    using S = AppSettings;
    static const S d{};
    static const auto f = Fields<S>("AppSettings")
                              .defaulted("start_at_login", &S::start_at_login, d.start_at_login)
                              .defaulted("conditions", &S::conditions, d.conditions)
                              .defaulted("health_check", &S::health_check, d.health_check)
                              .defaulted("notifications", &S::notifications, d.notifications)
                              .defaulted("tray", &S::tray, d.tray)
                              .defaulted("appearance", &S::appearance, d.appearance)
                              .defaulted("updates", &S::updates, d.updates)
                              .defaulted("onboarding", &S::onboarding, d.onboarding)
                              .defaulted("log_retention", &S::log_retention, d.log_retention)
                              .defaulted("migrated_from_profiles_v1", &S::migrated_from_profiles_v1,
                                         d.migrated_from_profiles_v1);
    return f;
}

}  // namespace korvane::json
