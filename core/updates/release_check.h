// ReleaseCheck: asks the project's releases API (a GitLab releases endpoint) which releases
// exist, takes the first one of the user's update channel in the reply, decides whether it is
// newer than this program, finds the package this system would install (a Flatpak bundle
// inside Flatpak, else a deb or rpm for x86-64) with its SHA-256 digest when the release
// publishes one, and records the result in the update state. It downloads no package.
//
// run_release_check blocks its calling thread for at most two HTTP exchanges over libcurl and
// holds nothing process-wide but the state file, so either program may run it from any thread.
// A caller's deadline bounds the whole check: past it the answer is "timed out" and the state
// file stays exactly as it was.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_settings.h"
#include "core/support/json.h"
#include "core/updates/update_state.h"

namespace korvane {

// The reply's records; only these keys are read.
struct GitLabAssetLink {
    std::string name;
    std::string url;
    std::optional<std::string> direct_asset_url;
};
struct GitLabAssets {
    std::vector<GitLabAssetLink> links;
};
struct GitLabRelease {
    std::string tag_name;
    std::optional<std::string> description;
    GitLabAssets assets;
};

struct PackageAsset {
    std::string download_url;
    std::string package_filename;
    std::optional<std::string> sha256;

    bool operator==(const PackageAsset&) const = default;
};

namespace update_outcome {
struct UpToDate {};
struct UpdateAvailable {
    UpdateAvailability availability;
};
struct Error {
    std::string message;  // the UpdateError's message, also recorded as last_error
};
}  // namespace update_outcome
using UpdateCheckOutcome =
    std::variant<update_outcome::UpToDate, update_outcome::UpdateAvailable, update_outcome::Error>;

// Nothing when the deadline passed before the check ended; then nothing was saved.
using ReleaseCheckResult = std::optional<UpdateCheckOutcome>;

// The built-in addresses, on the release server named at build time.
std::string builtin_releases_api_url();
std::string project_page_url();

// One release check with the channel's releases; every failure is the Error outcome. Each
// transfer is bounded by 120 s and by what is left until `deadline`. `system_root` is where
// the package format is detected ("/" in use).
ReleaseCheckResult run_release_check(UpdateChannel channel,
                                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                     const std::filesystem::path& system_root = "/");

// The steps of the check, each on its own.
bool tag_matches_channel(bool beta, std::string_view tag);
tl::expected<std::string, UpdateError> parse_release_version(std::string_view tag);
std::optional<PackageAsset> select_package_asset(const GitLabRelease& release, PackageFormat format,
                                                 std::string_view version);
int asset_match_score(std::string_view name, std::string_view expected);
UpdateAvailability flatpak_availability(const GitLabRelease& release, std::string_view version);
std::optional<std::string> sha256_from_notes(const std::optional<std::string>& description);
std::optional<std::string> parse_checksum_file(std::string_view text);
// The reply of the releases API; the error is the reader's.
Result<std::vector<GitLabRelease>> parse_releases(std::string_view body);

}  // namespace korvane

namespace korvane::json {

template <>
struct Record<GitLabAssetLink> {
    static const Fields<GitLabAssetLink>& fields();
};
template <>
struct Record<GitLabAssets> {
    static const Fields<GitLabAssets>& fields();
};
template <>
struct Record<GitLabRelease> {
    static const Fields<GitLabRelease>& fields();
};

}  // namespace korvane::json
