/*
 * Runs the periodic release check and decides what comes of it. Each tick reads the settings and
 * the recorded state from disk, so a changed switch or a check made elsewhere counts from the next
 * tick on. The outcome goes from update_monitor_tick to handle_update_check_result, which logs it
 * or passes a new release to announce.
 */
#include "daemon/update_monitor.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "core/app_settings.h"
#include "core/support/log.h"
#include "core/updates/update_state.h"
#include "core/version.h"
#include "daemon/notify.h"
#include "translations/translations.h"

namespace korvane::daemon {

namespace {

constexpr std::string_view kTarget = "korvane_daemon::update_monitor";

// The log line is written whatever the settings say; only the notification depends on them.
void announce(const UpdateAvailability& availability, bool notify_when_available) {
    log::info(kTarget, "application update available", {{"version", availability.version}});
    if (!notify_when_available) return;
    // Read again: a dismissal may have come while the check ran.
    if (!update_should_notify(load_update_state(), availability)) return;
    (void)send_simple_notification(tr("Update available"),
                                   tr("Version {version} is available.", {{"version", availability.version}}));
}

}  // namespace

void handle_update_check_result(const UpdateCheckOutcome& outcome, bool notify_when_available) {
    std::visit(
        [&](const auto& result) {
            using T = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<T, update_outcome::UpToDate>) {
                log::info(kTarget, "no application update available", {{"version", std::string(kKorvaneVersion)}});
            } else if constexpr (std::is_same_v<T, update_outcome::Error>) {
                log::warn(kTarget, "update check returned error", {{"msg", result.message}});
            } else {
                announce(result.availability, notify_when_available);
            }
        },
        outcome);
}

void update_monitor_tick() {
    // One copy serves the whole tick, so a setting changed while the check runs counts from the
    // next tick.
    const UpdateSettings settings = load_app_settings().updates;
    if (!settings.check_automatically) return;
    if (!update_check_due(load_update_state())) return;
    // Without a deadline a check always ends with an outcome.
    const ReleaseCheckResult outcome = run_release_check(settings.channel);
    if (outcome) handle_update_check_result(*outcome, settings.notify_when_available);
}

void update_monitor_loop(TaskClock& clock) {
    // False means that the clock closed during the wait; the loop then ends without a check.
    if (!clock.sleep_for(kUpdateMonitorStartDelay)) return;
    Interval interval(clock, clock.steady_now(), kUpdateMonitorPeriod);
    // The body runs before the interval is asked, and the interval's first tick is due at once, so
    // a second pass follows directly. A check recorded by the first pass makes update_check_due
    // end it early.
    do {
        update_monitor_tick();
    } while (interval.tick());
}

}  // namespace korvane::daemon
