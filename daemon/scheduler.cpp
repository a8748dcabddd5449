/*
 * Starts backups without anyone asking for them. scheduler_loop waits out the login delay, runs
 * the on-login pass once and then ticks on minute boundaries until its clock closes. A tick first
 * restarts due retries, then turns the schedule of each enabled desktop profile into a slot key
 * for the present minute; a key not yet stored sends the profile to trigger_scheduled_backup. The
 * stored keys are what one tick knows of earlier ones, so the text of a key decides how often a
 * schedule can fire.
 */
#include "daemon/scheduler.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/db.h"
#include "core/support/log.h"
#include "core/support/text.h"
#include "core/support/time.h"
#include "core/time_of_day.h"
#include "daemon/backup_run.h"
#include "daemon/cron.h"
#include "daemon/settings_methods.h"

namespace korvane::daemon {

namespace {

constexpr std::string_view kTarget = "korvane_daemon::scheduler";
constexpr std::string_view kServiceTarget = "korvane_daemon::service";

std::string_view type_name(ScheduleType type) {
    // There is no default case, so a compiler that warns about unhandled enum values can point
    // here when a schedule type is added. The return after the switch covers values outside the
    // enum.
    switch (type) {
        case ScheduleType::daily: return "Daily";
        case ScheduleType::hourly: return "Hourly";
        case ScheduleType::weekly: return "Weekly";
        case ScheduleType::custom: return "Custom";
        case ScheduleType::on_login: return "OnLogin";
    }
    return "Daily";
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

std::string local_date(const std::tm& local) {
    // tm counts years from 1900 and months from 0: tm_year 125, tm_mon 2 and day 9 give
    // 2025-03-09. The date goes into stored keys, so with another format a slot recorded earlier
    // the same day would look unfired.
    return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// 1 = Monday ... 7 = Sunday.
int iso_weekday(const std::tm& local) { return (local.tm_wday + 6) % 7 + 1; }

// Compares hour and minute alone, so it holds for a whole minute. A schedule without a time means
// noon; a time that does not parse matches no minute.
bool at_time_of_day(const Schedule& schedule, const std::tm& local) {
    const auto time = parse_time_of_day(schedule.time.value_or("12:00"));
    return time && static_cast<int>(time->hour) == local.tm_hour && static_cast<int>(time->minute) == local.tm_min;
}

bool cron_matches(const Schedule& schedule, std::tm local) {
    // A missing or unparsable expression counts as not due rather than as an error, so one such
    // profile does not stop the tick for the others.
    if (!schedule.cron_expr) return false;
    const auto expression = CronExpression::parse(trim(*schedule.cron_expr));
    if (!expression) return false;
    // The minute is what counts: a tick a little late, or one whose due retries took a moment,
    // still falls into its minute.
    local.tm_sec = 0;
    return expression->matches(local);
}

// The profile rows, without asking the secret store for anything.
Result<std::vector<Profile>> list_profile_rows(DaemonService& service) {
    return service.with_db([](Store& store) { return store.list_profiles(); });
}

void start_due_retries(const std::shared_ptr<DaemonService>& service) {
    // While paused every start would only record another skipped run; the retries wait.
    if (backups_paused()) return;
    // If this lookup fails, nothing is retried now and the next tick asks again. Retries use the
    // same start call as scheduled backups but record no slot.
    auto due = service->with_db([](Store& store) { return store.due_pending_retries(now()); });
    if (!due) return;
    for (int64_t profile_id : *due) {
        log::info(kServiceTarget, "retrying backup after scheduled preflight retry",
                  {{"profile_id", std::to_string(profile_id)}});
        (void)start_scheduled_backup(service, profile_id);
    }
}

void tick_profiles(const std::shared_ptr<DaemonService>& service) {
    // One reading of the clock serves all profiles, so a slow start cannot push the profiles after
    // it into another minute and past their time.
    const std::tm local = to_local_tm(now());
    auto profiles = list_profile_rows(*service);
    if (!profiles) {
        log::warn(kTarget, "scheduler: could not list profiles", {{"err", profiles.error().display()}});
        return;
    }
    for (const Profile& profile : *profiles) {
        if (profile.conditions.execution_context != ExecutionContext::desktop) continue;
        const auto slot = schedule_slot_key(profile, local);
        if (!slot) continue;
        auto fired = service->with_db([&](Store& store) { return store.scheduler_slot_exists(profile.id, *slot); });
        // A lookup that fails counts as not fired: a database error here leads to a start attempt,
        // not to a missed backup.
        if (fired && *fired) continue;
        trigger_scheduled_backup(service, profile.id, *slot, profile.schedule.type);
    }
}

}  // namespace

// Two ticks that yield the same key belong to the same occurrence. The key holds local time
// without the UTC offset, so an hour that repeats when the clocks go back gives the same keys
// again.
std::optional<std::string> schedule_slot_key(const Profile& profile, const std::tm& local) {
    if (!profile.enabled) return std::nullopt;
    const Schedule& schedule = profile.schedule;
    switch (schedule.type) {
        case ScheduleType::daily:
            if (!at_time_of_day(schedule, local)) return std::nullopt;
            return "daily-" + local_date(local);
        case ScheduleType::hourly:
            // No time of day is checked, so the key lasts the full hour and the first tick in it
            // fires. If ticking begins at 14:21, that tick starts a backup for
            // hourly-2025-03-09-14, and the later ticks up to 14:59 find the key once it is
            // recorded.
            return fmt::format("hourly-{}-{:02}", local_date(local), local.tm_hour);
        case ScheduleType::weekly: {
            // Monday when no weekday is set. On a Sunday tm_wday is 0 and iso_weekday gives (0 +
            // 6) % 7 + 1 = 7, which matches a schedule with weekday 7.
            const int weekday = schedule.weekday.value_or(1);
            if (weekday != iso_weekday(local) || !at_time_of_day(schedule, local)) return std::nullopt;
            return fmt::format("weekly-{}-{}", local_date(local), weekday);
        }
        case ScheduleType::custom:
            if (!cron_matches(schedule, local)) return std::nullopt;
            // The minute is part of the key because a cron expression can match several times in
            // one hour.
            return fmt::format("custom-{}-{:02}-{:02}", local_date(local), local.tm_hour, local.tm_min);
        case ScheduleType::on_login:
            return std::nullopt;
    }
    return std::nullopt;
}

// Holds no date, so each pass writes the same key again. run_on_login_pass does not look it up,
// and a recorded one does not hold back the next daemon start.
std::string on_login_slot_key(int64_t profile_id) { return "on-login-" + std::to_string(profile_id); }

Result<void> record_fired_slot(DaemonService& service, int64_t profile_id, const std::string& slot) {
    return service.with_db([&](Store& store) { return store.upsert_scheduler_slot(profile_id, slot); });
}

void trigger_scheduled_backup(const std::shared_ptr<DaemonService>& service, int64_t profile_id,
                              const std::string& slot, ScheduleType type) {
    const std::string id = std::to_string(profile_id);
    log::debug(kTarget, "scheduler: triggering backup",
               {{"profile_id", id}, {"slot", slot}, {"schedule_type", std::string(type_name(type))}});
    auto result = start_scheduled_backup(service, profile_id);
    if (!result) {
        // Goes on to record the slot as well, so a start that failed is not tried again at every
        // tick of the same occurrence.
        log::warn(kTarget, "scheduled backup could not start", {{"profile_id", id}, {"err", result.error().display()}});
    } else if (result->already_running) {
        // The occurrence stays open: a later tick while its key lasts may still start it.
        log::debug(kTarget, "scheduled backup skipped: already running", {{"profile_id", id}});
        return;
    } else {
        log::info(kTarget, "scheduled backup handled",
                  {{"profile_id", id},
                   {"run_id", std::to_string(result->run_id)},
                   {"started", std::string(flag(result->started))},
                   {"skipped", std::string(flag(result->skipped))},
                   {"retryable", std::string(flag(result->retryable))},
                   {"schedule_type", std::string(type_name(type))},
                   {"slot", slot}});
    }
    // A retryable skip is recorded too: its pending retry takes over, instead of a new
    // preflight and skipped run at every tick while an hourly key lasts.
    (void)record_fired_slot(*service, profile_id, slot);
}

void run_on_login_pass(const std::shared_ptr<DaemonService>& service) {
    auto profiles = list_profile_rows(*service);
    if (!profiles) {
        log::warn(kTarget, "scheduler: could not list profiles for on-login backups",
                  {{"err", profiles.error().display()}});
        return;
    }
    for (const Profile& profile : *profiles) {
        if (!profile.enabled || profile.schedule.type != ScheduleType::on_login ||
            profile.conditions.execution_context != ExecutionContext::desktop) {
            continue;
        }
        trigger_scheduled_backup(service, profile.id, on_login_slot_key(profile.id), ScheduleType::on_login);
    }
}

void run_scheduler_tick(const std::shared_ptr<DaemonService>& service) {
    start_due_retries(service);
    // Read after the retries, so slow retries may move it into a later minute.
    tick_profiles(service);
}

void scheduler_loop(std::shared_ptr<DaemonService> service, TaskClock& clock) {
    // A task that throws would end the whole daemon; a failed pass or tick ends only itself.
    auto guarded = [](const char* what, auto&& body) {
        try {
            body();
        } catch (const std::exception& error) {
            log::warn(kTarget, what, {{"err", error.what()}});
        }
    };
    // False means the clock closed during the wait; the task then ends before it has started
    // anything.
    if (!clock.sleep_for(kOnLoginDelay)) return;
    guarded("scheduler: on-login pass failed", [&] { run_on_login_pass(service); });
    log::info(kTarget, "backup scheduler started", {{"interval_secs", std::to_string(kSchedulerPeriod.count())}});

    // Local time is read once to find the first full minute, and from there the steady clock sets
    // the pace. At second 37 the first tick is 60 - 37 = 23 seconds away; at second 0 it is due at
    // once.
    const SteadyTime steady = clock.steady_now();
    const int second = to_local_tm(now()).tm_sec;
    const auto to_next_minute = second == 0 ? std::chrono::seconds(0) : std::chrono::seconds(60 - second);
    Interval interval(clock, steady + to_next_minute, kSchedulerPeriod);
    while (interval.tick()) {
        guarded("scheduler: tick failed", [&] { run_scheduler_tick(service); });
    }
}

}  // namespace korvane::daemon
