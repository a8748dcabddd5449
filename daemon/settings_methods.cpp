/*
 * The plain functions do the file work and return library errors; the ones ending in _method wrap
 * the answer as a bus reply and turn a failed save into a D-Bus error.
 */
#include "daemon/settings_methods.h"

#include "core/app_settings.h"

namespace korvane::daemon {

bool backups_paused() { return load_app_settings().tray.pause_all_backups; }

Result<bool> toggle_backups_paused() {
    AppSettings settings = load_app_settings();
    // Flips the value just loaded: false in the file is saved and returned as true, and a second
    // call brings false back.
    settings.tray.pause_all_backups = !settings.tray.pause_all_backups;
    if (auto saved = save_app_settings(settings); !saved) return fail(saved.error());
    return settings.tray.pause_all_backups;
}

Result<void> mark_onboarding_completed() {
    AppSettings settings = load_app_settings();
    // Set without asking for the old value, so a repeated call leaves it true.
    settings.onboarding.completed = true;
    return save_app_settings(settings);
}

CallResult toggle_pause_all_backups_method() {
    auto paused = toggle_backups_paused();
    if (!paused) return to_fdo_error(paused.error());
    return *paused;
}

CallResult pause_all_backups_method() { return backups_paused(); }

CallResult complete_onboarding_method() {
    if (auto marked = mark_onboarding_completed(); !marked) return to_fdo_error(marked.error());
    return Reply{};
}

CallResult is_onboarding_completed_method() { return load_app_settings().onboarding.completed; }

}  // namespace korvane::daemon
