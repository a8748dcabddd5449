/*
 * Keeps the application's settings in one JSON file and describes, record by record, how its keys
 * map to fields. load_app_settings gives back usable settings whatever the file holds, and it can
 * write as well: it moves a damaged file aside, and once per file it copies conditions and health
 * check from the first profile in the store, then saves. save_app_settings turns the whole record
 * into text before it replaces the file. The Fields tables at the end serve both directions and
 * supply the value of each absent key.
 */
#include "core/app_settings.h"

#include <cstdio>

#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/paths.h"
#include "core/support/files.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsTarget = "korvane_core::app_settings";

// The reader would also take a record written as an array; this file is one object or nothing.
bool starts_as_object(std::string_view text) {
    // Skips the four whitespace characters JSON allows. "  {}" passes; "[true]", an empty file and
    // one of blanks alone do not.
    const size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{';
}

// What the file held: settings, nothing (missing or unreadable), or bytes that are no settings.
struct SettingsFile {
    std::optional<AppSettings> settings;
    // Set only when bytes were read but gave no settings. A missing file leaves it false, so
    // nothing is moved aside for it.
    bool damaged = false;
};

SettingsFile read_settings_file() {
    auto content = read_whole_file(app_settings_path());
    if (!content) return {};
    // Both tests come before the parser, so text with broken UTF-8 or another outer shape counts
    // as damaged without being parsed.
    if (is_valid_utf8(*content) && starts_as_object(*content)) {
        if (auto settings = json::read_detailed<AppSettings>(*content)) return {std::move(*settings), false};
    }
    return {std::nullopt, true};
}

// A file that does not read is reset to the defaults, but its bytes are kept beside it first,
// so that one wrong value never costs every other setting. False when it could not be kept:
// then the file must not be overwritten either.
bool keep_damaged_file() {
    const fs::path path = app_settings_path();
    fs::path kept = path;
    kept += ".damaged";
    // A rename within one folder keeps the bytes as they are and frees the settings path for a new
    // file. An earlier ".damaged" file is replaced, so only the latest one is kept.
    if (::rename(path.c_str(), kept.c_str()) != 0) {
        log::warn(kSettingsTarget, "settings file does not read and cannot be kept; using the defaults",
                  {{"path", path.string()}, {"error", os_error_text(errno)}});
        return false;
    }
    log::warn(kSettingsTarget, "settings file does not read; kept it and reset the settings to the defaults",
              {{"path", path.string()}, {"kept", kept.string()}});
    return true;
}

// Whatever goes wrong here only means that nothing is copied.
void copy_defaults_from_first_profile(AppSettings& settings) {
    auto store = Store::open();
    if (!store) return;
    auto pairs = store->list_conditions_and_health();
    if (!pairs || pairs->empty()) return;
    // Both values come from the same first pair, so the conditions and the health check belong
    // together. The other profiles are not looked at.
    settings.conditions = pairs->front().first;
    settings.health_check = pairs->front().second;
}

}  // namespace

fs::path app_settings_path() { return config_dir() / "app-settings.json"; }

// Damaged settings that were kept aside continue as defaults through the copying step below, so
// they can pick up the first profile's values again.
AppSettings load_app_settings() {
    SettingsFile file = read_settings_file();
    // Returns before the save below, which would overwrite the only copy of the damaged bytes. The
    // next load finds the same file and tries again.
    if (file.damaged && !keep_damaged_file()) return AppSettings{};
    AppSettings settings = std::move(file.settings).value_or(AppSettings{});
    if (settings.migrated_from_profiles_v1) return settings;
    copy_defaults_from_first_profile(settings);
    // Set even when there was nothing to copy, so that a profile added later does not change
    // settings already in use. If the save fails, the flag is lost with it and the next load
    // repeats the step.
    settings.migrated_from_profiles_v1 = true;
    (void)save_app_settings(settings);
    return settings;
}

Result<void> save_app_settings(const AppSettings& settings) {
    // The folder must exist before replace_file can write into it.
    if (auto dirs = ensure_dirs(); !dirs) return fail(io_error(dirs.error()));
    std::string text;
    try {
        // The text is complete before the file is touched, so a value that cannot be written as
        // JSON comes back as an error and leaves the old file in place.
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
    // Must stand before the table, which copies its defaults from this record. Both are static:
    // built on the first call, then shared, so the returned reference stays valid.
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
    // The quoted keys are the file's format. After renaming one, existing files no longer match it
    // and the field falls back to its default.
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
    // The default is written out here instead of being read from a fresh record.
    static const auto f =
        Fields<OnboardingSettings>("OnboardingSettings").defaulted("completed", &OnboardingSettings::completed, false);
    return f;
}

const Fields<LogRetentionSettings>& Record<LogRetentionSettings>::fields() {
    // A file without "retain_days" gets 90, whatever a fresh record holds; keep the two equal when
    // changing either.
    static const auto f = Fields<LogRetentionSettings>("LogRetentionSettings")
                              .defaulted("retain_days", &LogRetentionSettings::retain_days, 90u);
    return f;
}

// A missing "conditions" is the whole record's default (no server check); an object inside
// follows the conditions' own per-key defaults.
const Fields<AppSettings>& Record<AppSettings>::fields() {
    using S = AppSettings;
    static const S d{};
    // Nested records bring their own tables, so defaults work at two levels: without "tray" the
    // whole default TraySettings is used, while {"tray":{"close_to_tray":true}} sets that one
    // field and leaves the other two to TraySettings' defaults.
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
