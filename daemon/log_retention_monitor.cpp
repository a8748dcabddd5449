/*
 * Deletes activity-log entries older than a cutoff worked out from the settings. A prune goes
 * through settings, validation, cutoff and store in that order; a refused value or 0 leaves early
 * with a default HistoryDeleted and never reaches the store. The loop adds only the timing and the
 * logging of failures.
 */
#include "daemon/log_retention_monitor.h"

#include <string_view>

#include "core/support/log.h"

namespace korvane::daemon {

namespace {

constexpr std::string_view kTarget = "korvane_daemon::log_retention_monitor";
// Messages from the prune itself go under this target, those about a failed prune under the
// monitor's own.
constexpr std::string_view kServiceTarget = "korvane_daemon::service";
constexpr auto kDay = std::chrono::seconds(86400);

void prune_or_warn(DaemonService& service, std::string_view failure) {
    if (auto pruned = prune_activity_log(service); !pruned) log::warn(kTarget, failure, {{"err", pruned.error().display()}});
}

}  // namespace

std::optional<std::string> validate_log_retention_days(const LogRetentionSettings& settings) {
    const uint32_t days = settings.retain_days;
    if (days != 0 && days < kMinLogRetentionDays) {
        return "Log retention must be at least " + std::to_string(kMinLogRetentionDays) +
               " days, or 0 to keep all entries.";
    }
    if (days > kMaxLogRetentionDays) {
        return "Log retention cannot exceed " + std::to_string(kMaxLogRetentionDays) + " days.";
    }
    return std::nullopt;
}

std::optional<Timestamp> log_retention_cutoff(const LogRetentionSettings& settings) {
    if (settings.retain_days == 0) return std::nullopt;
    // With 30 days the cutoff lies 2592000 seconds back. The range check must come first: it
    // bounds the product at 3650 * 86400 = 315360000 seconds.
    return now() - settings.retain_days * kDay;
}

Result<HistoryDeleted> prune_activity_log(DaemonService& service) {
    const LogRetentionSettings settings = load_app_settings().log_retention;
    if (auto refused = validate_log_retention_days(settings)) {
        // The value is neither clamped nor replaced, so nothing is pruned until the settings hold
        // a valid one, and each prune until then warns again.
        log::warn(kServiceTarget, "invalid log retention settings, skipping prune", {{"message", *refused}});
        return HistoryDeleted{};
    }
    const std::optional<Timestamp> cutoff = log_retention_cutoff(settings);
    if (!cutoff) return HistoryDeleted{};
    auto deleted = service.with_db([&](Store& store) { return store.delete_history_before(*cutoff); });
    if (!deleted) return deleted;
    if (deleted->runs != 0 || deleted->system_events != 0) {
        log::info(kServiceTarget, "pruned old activity log entries",
                  {{"runs", std::to_string(deleted->runs)},
                   {"system_events", std::to_string(deleted->system_events)},
                   {"retain_days", std::to_string(settings.retain_days)}});
    }
    return deleted;
}

void log_retention_loop(std::shared_ptr<DaemonService> service, TaskClock& clock) {
    prune_or_warn(*service, "initial activity log prune failed");
    // Made after the initial prune, so the daily grid starts when that one has ended, however long
    // it took.
    Interval interval(clock, clock.steady_now(), kLogRetentionPeriod);
    while (interval.tick()) prune_or_warn(*service, "activity log prune failed");
}

}  // namespace korvane::daemon
