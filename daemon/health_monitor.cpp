/*
 * Turns the age of each enabled profile's last successful run into a health word and notifies when
 * that word is warning or critical and differs from the one kept on disk. The loop runs ticks; a
 * tick loads the state file once, passes the state by reference through check_profile for one
 * profile after another, and saves it after the last. Until that save, only memory knows what was
 * announced. The settings are asked for at every tick, so the loop keeps running while
 * notifications are off.
 */
#include "daemon/health_monitor.h"

#include <string>
#include <vector>

#include "core/app_settings.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/profile.h"
#include "core/support/files.h"
#include "core/support/log.h"
#include "daemon/notify.h"
#include "translations/translations.h"

namespace korvane::daemon {

namespace {

constexpr std::string_view kTarget = "korvane_daemon::health_monitor";

// The name a health state has in the log.
std::string_view health_log_name(HealthState health) {
    switch (health) {
        case HealthState::ok: return "Ok";
        case HealthState::warning: return "Warning";
        case HealthState::critical: return "Critical";
        case HealthState::unknown: return "Unknown";
    }
    return "Unknown";
}

bool health_notifications_on() {
    const NotificationSettings notifications = load_app_settings().notifications;
    return notifications.enabled && notifications.notify_on_health_warning;
}

// Looks at one enabled profile and records its word, notifying when it entered warning or
// critical. Only the store read holds the lock.
Result<void> check_profile(DaemonService& service, const Profile& profile, HealthNotifyState& state) {
    // Two layers come back: the outer result fails when the store does, the inner value is empty
    // when the profile has no successful run, and `finished` then stays empty.
    auto last_success = service.with_db([&](Store& store) { return store.last_successful_run(profile.id); });
    if (!last_success) return fail(last_success.error());
    std::optional<Timestamp> finished;
    if (*last_success) finished = (*last_success)->finished_at;
    const ProfileStatus status = profile_status(profile, std::nullopt, false, finished);
    const int64_t days = status.days_since_last_success.value_or(0);
    const std::string word(health_word(status.health));
    // A profile seen for the first time gets an empty word here, which equals no health word, so
    // one that is already overdue notifies at its first check. The reference writes straight into
    // the state that the tick saves.
    std::string& recorded = state.by_profile[std::to_string(profile.id)];

    if (status.health == HealthState::warning || status.health == HealthState::critical) {
        // Only the same word stays quiet. With "warning" recorded, a critical status notifies
        // again, and so does the way back from critical to warning.
        if (recorded == word) return {};
        const auto [summary, body] = health_notification_texts(profile.name, status.health, days);
        (void)send_simple_notification(summary, body);
        log::debug(kTarget, "health notification sent",
                   {{"profile_id", std::to_string(profile.id)},
                    {"health", std::string(health_log_name(status.health))},
                    {"days", std::to_string(days)}});
    }
    // The word is recorded whether or not the notification could be shown. Words for ok and
    // unknown land here too, so warning, ok, warning notifies twice.
    recorded = word;
    return {};
}

}  // namespace

std::filesystem::path health_notify_state_path() { return config_dir() / "health-notify-state.json"; }

HealthNotifyState load_health_notify_state() {
    auto text = read_text_file(health_notify_state_path());
    if (!text) return {};
    return json::read_or<HealthNotifyState>(*text, {});
}

Result<void> save_health_notify_state(const HealthNotifyState& state) {
    // The directories come first because the configuration directory may not exist yet when the
    // first state is written.
    if (auto made = ensure_dirs(); !made) return fail(io_error(made.error()));
    return replace_file(health_notify_state_path(), json::to_pretty(state));
}

std::pair<std::string, std::string> health_notification_texts(std::string_view name, HealthState health,
                                                              int64_t days) {
    const TrArgs args = {{"name", std::string(name)}, {"days", std::to_string(days)}};
    switch (health) {
        case HealthState::warning:
            return {tr("Backup warning: {name}", args), tr("No successful backup for {days} days.", args)};
        case HealthState::critical:
            return {tr("Backup overdue: {name}", args),
                    tr("No successful backup for {days} days (critical threshold reached).", args)};
        case HealthState::ok:
        case HealthState::unknown: break;
    }
    return {};
}

Result<void> health_monitor_tick(DaemonService& service) {
    // Leaving before the state is loaded keeps the recorded words: a profile recorded as critical
    // stays quiet if it is still critical when notifications are switched on again.
    if (!health_notifications_on()) return {};
    // The rows alone: the health needs no API token, so no secret-tool runs here.
    auto profiles = service.with_db([](Store& store) { return store.list_profiles(); });
    if (!profiles) return fail(profiles.error());
    HealthNotifyState state = load_health_notify_state();
    for (const Profile& profile : *profiles) {
        if (!profile.enabled) continue;
        // The profiles after the failing one are not looked at in this tick.
        if (auto checked = check_profile(service, profile, state); !checked) return checked;
    }
    return save_health_notify_state(state);
}

void health_monitor_loop(std::shared_ptr<DaemonService> service, TaskClock& clock) {
    // The grid counts from here, not from the end of a tick: after a first check of 70 minutes,
    // the tick due at 60 runs at once and the next is due at 120.
    Interval interval(clock, clock.steady_now(), kHealthMonitorPeriod);
    while (interval.tick()) {
        if (auto ticked = health_monitor_tick(*service); !ticked) {
            log::warn(kTarget, "health monitor tick failed", {{"err", ticked.error().display()}});
        }
    }
}

}  // namespace korvane::daemon

namespace korvane::json {

const Fields<daemon::HealthNotifyState>& Record<daemon::HealthNotifyState>::fields() {
    using S = daemon::HealthNotifyState;
    static const auto f = Fields<S>("HealthNotifyState").defaulted("by_profile", &S::by_profile, {});
    return f;
}

}  // namespace korvane::json
