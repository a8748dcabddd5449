/*
 * Reports newer releases in two ways that share run_release_check, the channel from the settings
 * and one time limit. show_update_notice works from the saved update state, runs a check only when
 * one is due, and keeps silent about any failure. run_check_update always checks, takes its answer
 * from the check's result and reports errors through its exit status. Both get their text from
 * update_available_lines and print it with print_lines.
 */
#include "cli/update_notice.h"

#include <chrono>
#include <cstdlib>

#include "cli/output.h"
#include "core/app_settings.h"
#include "core/paths.h"
#include "core/updates/release_check.h"
#include "core/version.h"
#include "translations/translations.h"

namespace korvane::cli {

namespace {

constexpr auto kReleaseCheckBound = std::chrono::seconds(8);

// Counted from the moment of the call, so take it right before the check. The steady clock keeps
// the limit right when the system time is changed.
std::chrono::steady_clock::time_point check_deadline() { return std::chrono::steady_clock::now() + kReleaseCheckBound; }

void print_lines(std::ostream& stream, const std::array<std::string, 2>& lines) {
    // The state file may be another user's (--user): its texts are shown escaped.
    for (const auto& line : lines) print_line(stream, line);
}

}  // namespace

void show_update_notice(const Cli& cli) {
    // Tested before anything is loaded, so a silenced notice costs no file access and no check.
    // The variable counts as soon as it is set, even to an empty value.
    if (cli.no_update_notice || cli.json || std::getenv("KORVANE_NO_UPDATE_NOTICE") != nullptr) return;
    const AppSettings settings = load_app_settings();
    UpdateState state = load_update_state();
    if (settings.updates.check_automatically && update_check_due(state)) {
        (void)run_release_check(settings.updates.channel, check_deadline());
        // The check's own result is dropped; the notice goes by the state as it reads afterwards,
        // so a failed check can still leave an earlier find to report.
        state = load_update_state();
    }
    // A recorded release may have been installed since: with 1.1.0 in the state and 1.1.0 running,
    // nothing is printed.
    if (!state.available || !is_newer_than_current(*state.available) ||
        !update_should_notify(state, *state.available)) {
        return;
    }
    print_lines(err_stream(), update_available_lines(*state.available));
    // Flushed now so that the notice comes out before the sub-command's own output.
    err_stream().flush();
}

int run_check_update(const Cli& cli) {
    const AppSettings settings = load_app_settings();
    const ReleaseCheckResult result = run_release_check(settings.updates.channel, check_deadline());
    // An empty result means that the time ran out; a check that ended with an error is a value and
    // is handled next.
    if (!result) {
        print_update_check_failure(cli, tr("Update check timed out."));
        return 2;
    }
    if (const auto* error = std::get_if<update_outcome::Error>(&*result)) {
        print_update_check_failure(cli, error->message);
        return 2;
    }
    const std::string installed(kKorvaneVersion);
    if (std::holds_alternative<update_outcome::UpToDate>(*result)) {
        if (cli.json) {
            print_json(json::dump_compact(map_value({{"installed_version", installed}, {"up_to_date", true}})));
        } else {
            print_line(out_stream(), tr("You are running the latest version ({version}).", {{"version", installed}}));
        }
        return 0;
    }
    // Error and UpToDate have returned above, so this is the alternative left; std::get would
    // throw on any other.
    const UpdateAvailability& available = std::get<update_outcome::UpdateAvailable>(*result).availability;
    if (cli.json) {
        print_json(json::dump_compact(map_value({{"available_version", available.version},
                                                 {"installed_version", installed},
                                                 {"release_url", available.release_url},
                                                 {"tag", available.tag},
                                                 {"up_to_date", false}})));
    } else {
        print_lines(out_stream(), update_available_lines(available));
    }
    return 0;
}

std::array<std::string, 2> update_available_lines(const UpdateAvailability& availability,
                                                  const std::filesystem::path& system_root) {
    std::string first = tr("korvane-cli") + ": " +
                        tr("Version {version} is available (installed: {installed}).",
                           {{"version", availability.version}, {"installed", std::string(kKorvaneVersion)}});
    const TrArgs url = {{"url", availability.release_url}};
    std::string second;
    // Flatpak is asked first and wins over the package format; system_root matters only for the
    // second test.
    if (is_flatpak()) {
        second = tr("Open the release page to download the Flatpak bundle: {url}", url);
    } else if (can_install_package(system_root)) {
        second = tr("Install via Korvane (About) or download: {url}", url);
    } else {
        second = tr("See the release page: {url}", url);
    }
    return {std::move(first), std::move(second)};
}

void print_update_check_failure(const Cli& cli, std::string_view detail) {
    if (cli.json) {
        print_json(json::dump_compact(map_value({{"error", std::string(detail)}})));
        return;
    }
    print_line(err_stream(), tr("Update check failed: {detail}", {{"detail", std::string(detail)}}));
}

}  // namespace korvane::cli
