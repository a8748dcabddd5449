#include "daemon/environment_methods.h"

#include <string>

#include "core/paths.h"
#include "core/pbs.h"
#include "core/support/process.h"
#include "core/version.h"

namespace korvane::daemon {

namespace {

// Inside Flatpak the command-line program may live on the host only; asked there by its bare
// name, so the host's PATH finds it.
bool host_cli_answers() {
    ProcessOptions options;
    options.argv = {"flatpak-spawn", "--host", "korvane-cli", "--version"};
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    auto ran = run_process(options);
    return ran && ran->exit_code == 0;
}

}  // namespace

CallResult version_method() { return std::string(kKorvaneVersion); }

CallResult pbs_client_available_method() { return probe_pbs_client(); }

CallResult host_cli_available_method() {
    if (cli_available()) return true;
    return is_flatpak() && host_cli_answers();
}

}  // namespace korvane::daemon
