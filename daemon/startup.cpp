#include "daemon/startup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/app_settings.h"
#include "core/backup_job.h"
#include "core/backup_lock.h"
#include "core/running_backups.h"
#include "core/support/log.h"
#include "core/support/process.h"
#include "daemon/health_monitor.h"
#include "daemon/interval.h"
#include "daemon/log_retention_monitor.h"
#include "daemon/scheduler.h"
#include "daemon/service.h"
#include "daemon/update_monitor.h"
#include "translations/translations.h"

namespace korvane::daemon {

namespace {

constexpr std::string_view kTarget = "korvane_daemon";
constexpr std::string_view kServiceTarget = "korvane_daemon::service";

// "Error: <context>", a blank line, "Caused by:" and the cause indented by four spaces.
int report_failure(const std::string& context, const std::optional<std::string>& cause) {
    std::cerr << "Error: " << context << '\n';
    if (cause) std::cerr << "\nCaused by:\n    " << *cause << '\n';
    std::cerr << std::flush;
    return 1;
}

void reconcile_profile(DaemonService& service, int64_t profile_id) {
    service.with_db([&](Store& store) {
        // Only a profile with an open run is locked, so that the others get no lock file.
        auto latest = store.latest_run(profile_id);
        if (!latest || !*latest || (*latest)->finished_at) return;
        // A backup that another process still runs holds its lock; held here until the run is
        // closed, no backup of the profile can start meanwhile. A lock that cannot be tested
        // leaves the run as it is.
        auto lock = BackupLock::try_acquire(profile_id);
        if (!lock || !*lock) return;
        auto closed = close_interrupted_run(store, profile_id, tr("Interrupted (application restarted)"));
        if (!closed) {
            log::error(kServiceTarget, "failed to reconcile run",
                       {{"profile_id", std::to_string(profile_id)}, {"err", closed.error().display()}});
            return;
        }
        if (!*closed) return;
        log::info(kServiceTarget, "reconciled interrupted backup run",
                  {{"profile_id", std::to_string(profile_id)}, {"run_id", std::to_string(**closed)}});
    });
}

int daemon_main() {
    init_default_language();
    apply_language(load_app_settings().appearance.language);
    log::init("korvane=info");

    auto store = Store::open();
    if (!store) return report_failure("failed to open database", store.error().display());
    auto service = std::make_shared<DaemonService>(std::move(*store));

    reconcile_interrupted_runs(*service);

    // The scheduler and the monitors run on threads of their own for the life of the process.
    std::thread(scheduler_loop, service, std::ref(system_task_clock())).detach();
    std::thread(health_monitor_loop, service, std::ref(system_task_clock())).detach();
    std::thread(log_retention_loop, service, std::ref(system_task_clock())).detach();
    std::thread(update_monitor_loop, std::ref(system_task_clock())).detach();

    if (auto served = start_bus_service(service); !served) {
        if (!served.error().context) return report_failure(served.error().cause, std::nullopt);
        return report_failure("failed to start D-Bus service", served.error().cause);
    }
    log::info(kTarget, "Korvane daemon running", {{"name", kBusName}, {"path", kObjectPath}});
    serve_forever();
}

}  // namespace

void reconcile_interrupted_runs(DaemonService& service) {
    // Ids are enough: no API token is looked up for this.
    auto profiles = service.with_db([](Store& store) { return store.list_profile_names(); });
    if (!profiles) {
        log::error(kServiceTarget, "could not reconcile interrupted backup runs",
                   {{"err", profiles.error().display()}});
        return;
    }
    for (const ProfileName& profile : *profiles) {
        if (service.is_busy(profile.id) || is_backup_running(profile.id)) continue;
        reconcile_profile(service, profile.id);
    }
}

int daemon_process_main() {
    ignore_sigpipe();
    const int status = daemon_main();
    // The monitors' threads may still be at work: end without running the destructors of the
    // statics they use.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace korvane::daemon
