// AppSettings: the per-user settings file "app-settings.json" in the configuration directory.
// There is no cache: every consumer loads the file when it needs a value, and every change is
// a load, a change and a save; the last writer wins. Loading never fails: an absent or damaged
// file gives the defaults. The first load that finds the file without its migrated flag takes
// the default conditions and health thresholds over from the profile with the lowest id, sets
// the flag and saves, so that happens once per file.
//
// A save replaces the file through a temporary file and a rename, so that a concurrent reader
// sees either the old or the new content and never resets the settings over a half-written one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "core/language.h"
#include "core/profile.h"
#include "core/support/json.h"

namespace korvane {

enum class ColorScheme { system = 0, light = 1, dark = 2 };

enum class UpdateChannel { stable = 0, beta = 1 };

struct NotificationSettings {
    bool enabled = true;  // master switch
    bool notify_on_success = false;
    bool notify_on_failure = true;
    bool notify_on_skipped = true;
    bool notify_on_restore = true;
    bool notify_on_health_warning = true;
    bool notify_on_update = true;
    bool notify_on_backup_progress = true;

    bool operator==(const NotificationSettings&) const = default;
};

struct TraySettings {
    bool show_tray_icon = true;
    bool pause_all_backups = false;  // neither requested nor scheduled backups start
    bool close_to_tray = true;

    bool operator==(const TraySettings&) const = default;
};

struct AppearanceSettings {
    Language language = Language::system;
    ColorScheme color_scheme = ColorScheme::system;
    bool advanced_mode = false;

    bool operator==(const AppearanceSettings&) const = default;
};

struct UpdateSettings {
    bool check_automatically = true;
    UpdateChannel channel = UpdateChannel::stable;
    bool notify_when_available = true;

    bool operator==(const UpdateSettings&) const = default;
};

struct OnboardingSettings {
    bool completed = false;

    bool operator==(const OnboardingSettings&) const = default;
};

// Days that run records and system events stay in the database; 0 keeps them for ever. The
// log-retention task decides which values it accepts.
struct LogRetentionSettings {
    uint32_t retain_days = 90;

    bool operator==(const LogRetentionSettings&) const = default;
};

struct AppSettings {
    bool start_at_login = false;
    BackupConditions conditions;  // the whole-record default: no server check
    HealthCheck health_check;
    NotificationSettings notifications;
    TraySettings tray;
    AppearanceSettings appearance;
    UpdateSettings updates;
    OnboardingSettings onboarding;
    LogRetentionSettings log_retention;
    bool migrated_from_profiles_v1 = false;

    bool operator==(const AppSettings&) const = default;
};

std::filesystem::path app_settings_path();
// The file's current content, the defaults when it is absent or damaged; runs the one-time
// migration from the first profile (opening its own store) when the flag is not set. A damaged
// file is first moved aside to "app-settings.json.damaged" (a warning names both); when that
// fails the defaults are used without touching the file.
AppSettings load_app_settings();
// Creates the directories and writes the file pretty-printed. Io or Json errors.
Result<void> save_app_settings(const AppSettings& settings);

}  // namespace korvane

namespace korvane::json {

template <>
struct Enum<Language> {
    static constexpr std::array words = {
        Word<Language>{Language::system, "system"},   Word<Language>{Language::german, "german"},
        Word<Language>{Language::english, "english"}, Word<Language>{Language::french, "french"},
        Word<Language>{Language::italian, "italian"},
    };
};
template <>
struct Enum<ColorScheme> {
    static constexpr std::array words = {
        Word<ColorScheme>{ColorScheme::system, "system"},
        Word<ColorScheme>{ColorScheme::light, "light"},
        Word<ColorScheme>{ColorScheme::dark, "dark"},
    };
};
template <>
struct Enum<UpdateChannel> {
    static constexpr std::array words = {
        Word<UpdateChannel>{UpdateChannel::stable, "stable"},
        Word<UpdateChannel>{UpdateChannel::beta, "beta"},
    };
};

template <>
struct Record<NotificationSettings> {
    static const Fields<NotificationSettings>& fields();
};
template <>
struct Record<TraySettings> {
    static const Fields<TraySettings>& fields();
};
template <>
struct Record<AppearanceSettings> {
    static const Fields<AppearanceSettings>& fields();
};
template <>
struct Record<UpdateSettings> {
    static const Fields<UpdateSettings>& fields();
};
template <>
struct Record<OnboardingSettings> {
    static const Fields<OnboardingSettings>& fields();
};
template <>
struct Record<LogRetentionSettings> {
    static const Fields<LogRetentionSettings>& fields();
};
template <>
struct Record<AppSettings> {
    static const Fields<AppSettings>& fields();
};

}  // namespace korvane::json
