#include "cli/restore_wizard.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/mount_ops.h"
#include "cli/output.h"
#include "cli/prompts.h"
#include "core/mount_manager.h"
#include "translations/translations.h"

namespace korvane::cli {

int run_unmount_wizard(const Cli& cli) {
    if (auto refusal = check_guided_mode(cli)) {
        print_error(cli, *refusal);
        return kExitError;
    }
    auto table = mount_table_handle();
    const std::vector<ActiveMount> mounts = list_mount_sessions(*table);
    if (mounts.empty()) {
        print_line(out_stream(), tr("No active FUSE mounts under ~/.local/share/korvane/mounts/."));
        print_line(out_stream(), tr("GUI mounts are managed by the daemon (see the app for an overview)."));
        return kExitSuccess;
    }
    // Without the store the names recorded with the mounts stand.
    auto store = try_open_db();
    std::vector<std::string> items = {
        tr("Disconnect all {count} mounts", {{"count", std::to_string(mounts.size())}})};
    for (const ActiveMount& mount : mounts) {
        std::string name = mount.profile_name;
        if (store) {
            if (auto profile = store->get_profile(mount.profile_id)) name = profile->name;
        }
        items.push_back(name + " — " + mount.archive_name + " @ " + mount.mount_point);
    }
    out_stream().flush();
    auto chosen = prompt_select(tr("Disconnect mount"), items, 0);
    if (!chosen) return kExitSuccess;
    if (*chosen == 0) return unmount_run(cli, std::nullopt, true);
    return unmount_run(cli, mounts[*chosen - 1].id, false);
}

}  // namespace korvane::cli
