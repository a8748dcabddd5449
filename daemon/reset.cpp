#include "daemon/reset.h"

#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/mount_manager.h"
#include "core/paths.h"
#include "core/restore/catalog.h"
#include "core/running_backups.h"
#include "core/support/log.h"
#include "core/support/process.h"

namespace korvane::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvane_daemon::service";
constexpr const char* kAutostartEntry = "qz.brumewick.korvane.desktop";
constexpr const char* kDaemonUnit = "korvane-daemon.service";
constexpr const char* kDesktopUnit = "korvane-gui.service";

void disable_user_unit(const char* unit) {
    ProcessOptions options;
    options.argv = {"systemctl", "--user", "disable", unit};
    (void)run_process(options);
}

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? fs::path(home) : fs::path(".");
}

// Removes `dir` with everything in it when it exists. Calls served meanwhile (a mount listing
// saves the registry) may add or remove entries while the tree goes: the removal is tried
// again a few times before such a race counts as a failure.
Result<void> remove_tree(const fs::path& dir) {
    constexpr int kAttempts = 5;
    std::error_code error;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const fs::file_status status = fs::symlink_status(dir, error);
        if (error) {
            if (status.type() == fs::file_type::not_found) return {};
            return fail(io_error(error));
        }
        fs::remove_all(dir, error);
        if (!error) return {};
        if (error != std::errc::directory_not_empty && error != std::errc::no_such_file_or_directory) break;
    }
    return fail(io_error(error));
}

// The counters of `from` carried into `to`. A failure costs only the guarantee, so it is logged.
void carry_id_sequences(Store& from, Store& to) {
    auto sequences = from.id_sequences();
    auto raised = sequences ? to.raise_id_sequences(*sequences) : Result<void>(fail(sequences.error()));
    if (!raised)
        log::warn(kTarget, "failed to carry the id counters over to the new database",
                  {{"err", raised.error().display()}});
}

void stop_backups(DaemonService& service) {
    const std::set<int64_t> busy = service.busy_profiles.with([](const std::set<int64_t>& ids) { return ids; });
    for (int64_t profile_id : busy) (void)cancel_running_backup(profile_id);
    service.busy_profiles.with([](std::set<int64_t>& ids) { ids.clear(); });
    service.progress_messages.with([](std::map<int64_t, std::string>& texts) { texts.clear(); });
}

// Puts an empty store in memory in place of the file's, which closes korvane.db.
Result<void> let_go_of_database(DaemonService& service) {
    return service.with_db_slot([&](std::unique_ptr<Store>& held) -> Result<void> {
        auto memory = Store::open_in_memory();
        if (!memory) return fail(memory.error());
        carry_id_sequences(*held, *memory);
        held = std::make_unique<Store>(std::move(*memory));
        return {};
    });
}

// A new korvane.db in place of the store in memory; when it cannot be opened, the store in
// memory stays but takes no writes, so that nothing is accepted that a restart would drop.
Result<void> open_new_database(DaemonService& service) {
    return service.with_db_slot([&](std::unique_ptr<Store>& held) -> Result<void> {
        auto file = Store::open();
        if (!file) {
            if (auto refused = held->refuse_writes(); !refused) {
                log::error(kTarget, "failed to make the database in memory read-only",
                           {{"err", refused.error().display()}});
            }
            return fail(file.error());
        }
        carry_id_sequences(*held, *file);
        held = std::make_unique<Store>(std::move(*file));
        return {};
    });
}

}  // namespace

fs::path daemon_unit_file_path() { return config_dir() / "systemd" / "user" / kDaemonUnit; }

fs::path autostart_entry_path() { return config_dir() / "autostart" / kAutostartEntry; }

void remove_desktop_integration() {
    disable_user_unit(kDaemonUnit);
    disable_user_unit(kDesktopUnit);
    const fs::path units = xdg_config_home() / "systemd" / "user";
    const std::vector<fs::path> candidates = {
        xdg_config_home() / "autostart" / kAutostartEntry,
        units / kDaemonUnit,
        units / kDesktopUnit,
        autostart_entry_path(),
        daemon_unit_file_path(),
        home_dir() / ".local/share/dbus-1/services" / "qz.brumewick.korvane.daemon.service",
    };
    for (const fs::path& path : candidates) {
        std::error_code ignored;
        if (fs::is_regular_file(path, ignored)) fs::remove(path, ignored);
    }
}

Result<void> reset_local_state() {
    clear_catalog_cache();
    remove_desktop_integration();
    if (auto removed = remove_tree(data_dir()); !removed) return removed;
    if (auto removed = remove_tree(config_dir()); !removed) return removed;
    if (auto made = ensure_dirs(); !made) return fail(io_error(made.error()));
    return {};
}

CallResult reset_all_data_method(DaemonService& service) {
    stop_backups(service);
    if (auto unmounted = unmount_all_sessions(*service.mounts); !unmounted) return to_fdo_error(unmounted.error());
    if (auto released = let_go_of_database(service); !released) return to_fdo_error(released.error());
    // Every backup started so far belongs to the store just let go of.
    service.overtake_backups();

    // The new database is opened whatever became of the files, so that the daemon never
    // goes on writing into memory; the first error is the answer.
    const Result<void> removed = reset_local_state();
    const Result<void> reopened = open_new_database(service);
    // Backups started while the reset ran saw the store in memory.
    service.overtake_backups();
    if (!removed) return to_fdo_error(removed.error());
    if (!reopened) return to_fdo_error(reopened.error());
    log::info(kTarget, "all local Korvane data was reset");
    return Reply{};
}

}  // namespace korvane::daemon
