/*
 * A check is one chain: fetch the release list, parse it, walk it in reply order to the first
 * release that suits the channel and has a package, compare that one with the running program, and
 * save the outcome. The HTTP client is created with the deadline and handed down the walk, so the
 * list request and the optional digest request share one limit. The loaded update state is changed
 * in memory and saved only by the closing step, which lets a timeout return at several points with
 * nothing recorded. Choosing assets and extracting digests work on the parsed release alone.
 */
#include "core/updates/release_check.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/paths.h"
#include "core/support/text.h"
#include "core/updates/semver.h"
#include "core/updates/update_http_client.h"
#include "core/version.h"

#ifndef KORVANE_RELEASE_SERVER
#error "KORVANE_RELEASE_SERVER names the release server's host; the build sets it"
#endif

namespace korvane {

namespace {

// The project's path is one URL segment here, so its slash has to stay encoded as "%2F"; the web
// page path below keeps the plain slash.
constexpr std::string_view kReleasesApiPath = "/api/v4/projects/korvane%2Fapp/releases";
constexpr std::string_view kProjectPath = "/korvane/app";

bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Lines end at "\n"; a "\r" before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
    // line feed adds no empty line, while an empty line in the middle is kept.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// An empty direct address counts as a missing one, so the result falls back to `url` in both
// cases.
std::string link_address(const GitLabAssetLink& link) {
    return link.direct_asset_url && !link.direct_asset_url->empty() ? *link.direct_asset_url : link.url;
}

std::string release_page(std::string_view tag) { return project_page_url() + "/-/releases/" + std::string(tag); }

// Notes of nothing but white space count as none; other notes are returned untrimmed, as
// published.
std::optional<std::string> notes_of(const GitLabRelease& release) {
    if (release.description && !trim(*release.description).empty()) return release.description;
    return std::nullopt;
}

// The environment variable replaces only the API address; release pages are still built from the
// built-in project page. A value that is not valid UTF-8 is ignored.
std::string api_url() {
    if (const char* value = std::getenv("KORVANE_RELEASES_API_URL"); value != nullptr && is_valid_utf8(value)) {
        return value;
    }
    return builtin_releases_api_url();
}

// The companion "<package>.sha256" file's digest; every failure is simply no digest.
std::optional<std::string> companion_digest(UpdateHttpClient& client, const GitLabRelease& release,
                                            const PackageAsset& asset, bool& deadline_passed) {
    // The name must match exactly, including case: for "korvane_1.4.0_amd64.deb" the link looked
    // for is "korvane_1.4.0_amd64.deb.sha256".
    const std::string wanted = asset.package_filename + ".sha256";
    auto link = std::find_if(release.assets.links.begin(), release.assets.links.end(),
                             [&](const GitLabAssetLink& l) { return l.name == wanted; });
    if (link == release.assets.links.end()) return std::nullopt;
    auto reply = client.get(link_address(*link));
    if (!reply) {
        // A timeout is the one failure passed on, through the flag, because it has to abandon the
        // whole check; other failures only leave the package without a digest.
        deadline_passed = reply.error().deadline_passed;
        return std::nullopt;
    }
    return parse_checksum_file(utf8_lossy(reply->body));
}

// The flag can be set while `found` is filled, when time runs out during the digest request, so
// the caller must test it before using the release.
struct Walked {
    std::optional<UpdateAvailability> found;  // none: no release of the channel with a package
    bool deadline_passed = false;
};

tl::expected<Walked, UpdateError> walk_releases(UpdateHttpClient& client, const std::vector<GitLabRelease>& releases,
                                                UpdateChannel channel, const std::filesystem::path& system_root) {
    const bool inside_flatpak = is_flatpak();
    for (const GitLabRelease& release : releases) {
        // The channel test comes before the version is parsed, so an unparsable tag of the other
        // channel cannot fail the check.
        if (!tag_matches_channel(channel == UpdateChannel::beta, release.tag_name)) continue;
        auto version = parse_release_version(release.tag_name);
        // A tag of the right channel that is no version ends the walk with an error; it is not
        // skipped in favour of the next release.
        if (!version) return tl::unexpected(std::move(version.error()));
        if (inside_flatpak) return Walked{flatpak_availability(release, *version)};
        // The format is detected only once a release of the channel has turned up, so a system
        // without a supported package format gets no error when no release matches.
        const auto format = detect_package_format(system_root);
        if (!format) return tl::unexpected(UpdateError::no_suitable_package());
        auto asset = select_package_asset(release, *format, *version);
        // This happens only for a release without links; the walk then goes on to the next one in
        // the reply.
        if (!asset) continue;

        Walked walked;
        // The reference points into `walked`, so filling it fills the value returned below. The
        // digest request also writes its timeout flag there, and is not made when the notes
        // already hold a digest.
        UpdateAvailability& found = walked.found.emplace();
        found.version = *version;
        found.tag = release.tag_name;
        found.download_url = asset->download_url;
        found.package_filename = asset->package_filename;
        // The notes' digest, else the companion file's.
        found.sha256 =
            asset->sha256 ? asset->sha256 : companion_digest(client, release, *asset, walked.deadline_passed);
        found.release_url = release_page(release.tag_name);
        found.notes = notes_of(release);
        return walked;
    }
    return Walked{};
}

}  // namespace

std::string builtin_releases_api_url() { return "https://" KORVANE_RELEASE_SERVER + std::string(kReleasesApiPath); }
std::string project_page_url() { return "https://" KORVANE_RELEASE_SERVER + std::string(kProjectPath); }

ReleaseCheckResult run_release_check(UpdateChannel channel,
                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                     const std::filesystem::path& system_root) {
    // The earlier state is the starting point, so a field this check does not set is saved again
    // with its old value.
    UpdateState state = load_update_state();
    state.last_check_at = now();
    state.last_error.reset();

    // It captures the state by reference and saves it as it stands at the call, so each path must
    // make its changes to the state before calling it.
    auto finish = [&](UpdateCheckOutcome outcome) -> ReleaseCheckResult {
        // A check that ends past its deadline counts as abandoned: nothing is recorded.
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
        (void)save_update_state(state);  // a failed save leaves the outcome as it is
        return outcome;
    };
    // `state.available` is left alone here, so an update found by an earlier check stays recorded
    // beside the new error.
    auto failed = [&](const UpdateError& error) {
        state.last_error = error.message();
        return finish(update_outcome::Error{error.message()});
    };

    const std::string address = api_url();
    auto client = UpdateHttpClient::create(address, deadline);
    if (!client) return failed(client.error());

    auto reply = client->get(address);
    if (!reply) {
        // Timeouts leave before `failed`, which would otherwise set them down as a network or API
        // error.
        if (reply.error().deadline_passed) return std::nullopt;
        const HttpFailure& f = reply.error();
        // Once a response head has arrived the server was reached, so the failure is reported as
        // the API's; before that it is the network's.
        return failed(f.head_arrived ? UpdateError::api(f.description) : UpdateError::network(f.description));
    }
    auto releases = parse_releases(reply->body);
    if (!releases) return failed(UpdateError::api("error decoding response body"));

    auto walked = walk_releases(*client, *releases, channel, system_root);
    if (!walked) return failed(walked.error());
    // This has to precede the use of `found`, which may lack its digest only because time ran out.
    if (walked->deadline_passed) return std::nullopt;
    if (walked->found && is_newer_than_current(*walked->found)) {
        // The copy into the state must come first, since the next line moves the release out of
        // `walked`.
        state.available = *walked->found;
        return finish(update_outcome::UpdateAvailable{std::move(*walked->found)});
    }
    // Both an empty walk and a release that is not newer end here, and an update recorded earlier
    // is cleared so that it is no longer offered.
    state.available.reset();
    return finish(update_outcome::UpToDate{});
}

// The two channels exclude each other: "v1.4.0-RC1" contains "rc" once lowered and matches only
// beta, while "v1.4.0" has no mark and matches only the other channel. The beta channel therefore
// passes over unmarked releases.
bool tag_matches_channel(bool beta, std::string_view tag) {
    static constexpr std::array<std::string_view, 4> kMarks = {"beta", "alpha", "rc", "preview"};
    const std::string lower = ascii_lower(tag);
    const bool marked = std::any_of(kMarks.begin(), kMarks.end(),
                                    [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
    return marked == beta;
}

// Returns the stripped text, not the parsed parts: " v1.4.0 " gives "1.4.0", which then goes into
// the expected package names. Parsing serves only to reject a bad tag.
tl::expected<std::string, UpdateError> parse_release_version(std::string_view tag) {
    std::string_view version = trim(tag);
    while (starts_with(version, "v")) version.remove_prefix(1);
    while (starts_with(version, "V")) version.remove_prefix(1);
    if (auto parsed = parse_semver(version); !parsed) return tl::unexpected(UpdateError::version_parse(parsed.error()));
    return std::string(version);
}

// With "korvane_1.4.0_amd64.deb" expected, that exact name scores 100, "Korvane_1.4.0_amd64.deb"
// 95, "korvane-nightly.deb" 50 and "korvane-1.4.0-1.x86_64.rpm" 0, because the ending must be the
// one of the expected name.
int asset_match_score(std::string_view name, std::string_view expected) {
    if (name == expected) return 100;
    if (equals_ignore_ascii_case(name, expected)) return 95;
    const std::string lower = ascii_lower(name);
    if (lower.find("korvane") != std::string::npos) {
        for (std::string_view ending : {".deb", ".rpm"}) {
            if (ends_with(lower, ending) && ends_with(expected, ending)) return 50;
        }
    }
    return 0;
}

std::optional<PackageAsset> select_package_asset(const GitLabRelease& release, PackageFormat format,
                                                 std::string_view version) {
    const auto& links = release.assets.links;
    if (links.empty()) return std::nullopt;
    // For version 1.4.0 these are "korvane_1.4.0_amd64.deb" and "korvane-1.4.0-1.x86_64.rpm".
    const std::string expected = format == PackageFormat::deb ? "korvane_" + std::string(version) + "_amd64.deb"
                                                              : "korvane-" + std::string(version) + "-1.x86_64.rpm";
    std::vector<const GitLabAssetLink*> ordered;
    for (const auto& link : links) ordered.push_back(&link);
    // The stable sort keeps links of equal score in the release's own order, so the earlier one
    // wins. The pointers refer to the release's links, which stay unchanged meanwhile.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const GitLabAssetLink* a, const GitLabAssetLink* b) {
        return asset_match_score(a->name, expected) > asset_match_score(b->name, expected);
    });
    // With no name scoring at all the release's first link is taken all the same.
    const GitLabAssetLink* chosen = ordered.front();
    return PackageAsset{link_address(*chosen), chosen->name, sha256_from_notes(release.description)};
}

UpdateAvailability flatpak_availability(const GitLabRelease& release, std::string_view version) {
    const std::string expected = "korvane-" + std::string(version) + ".flatpak";
    const auto& links = release.assets.links;
    // There is no ranking here, unlike for deb and rpm: the first link that has the expected name
    // or just ends in ".flatpak" is taken. Only if none does is a name containing "korvane"
    // accepted.
    auto found = std::find_if(links.begin(), links.end(), [&](const GitLabAssetLink& l) {
        return equals_ignore_ascii_case(l.name, expected) || ends_with(ascii_lower(l.name), ".flatpak");
    });
    if (found == links.end()) {
        found = std::find_if(links.begin(), links.end(), [](const GitLabAssetLink& l) {
            return ascii_lower(l.name).find("korvane") != std::string::npos;
        });
    }
    UpdateAvailability a;
    a.version = std::string(version);
    a.tag = release.tag_name;
    // A release without a usable link is still reported, with an empty address and the expected
    // file name, so the new version can be announced.
    a.download_url = found == links.end() ? "" : link_address(*found);
    a.package_filename = found == links.end() ? expected : found->name;
    a.sha256 = sha256_from_notes(release.description);
    a.release_url = release_page(release.tag_name);
    a.notes = notes_of(release);
    return a;
}

std::optional<std::string> sha256_from_notes(const std::optional<std::string>& description) {
    if (!description) return std::nullopt;
    for (std::string_view line : lines_of(*description)) {
        if (ascii_lower(line).find("sha256") == std::string::npos) continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view part = line.substr(colon + 1);
        // Only the text between the first and second colon counts, so "SHA256: <digest> : deb"
        // still yields the digest. A part that is not exactly 64 hex digits sends the search on to
        // the next line.
        part = part.substr(0, part.find(':'));
        part = trim(part);
        if (is_hex_digest(part)) return ascii_lower(part);
    }
    return std::nullopt;
}

std::optional<std::string> parse_checksum_file(std::string_view text) {
    for (std::string_view line : lines_of(text)) {
        // A line such as "<digest>  korvane.deb" gives its first 64 characters; the file name
        // after them is not compared with anything.
        const std::string_view rest = trim_start(line);
        if (rest.size() < 64) continue;
        const std::string_view word = rest.substr(0, 64);
        const std::string_view after = rest.substr(64);
        // The word ends at white space or with the line.
        const bool whole_word = after.empty() || trim_start(after).size() != after.size();
        if (whole_word && is_hex_digest(word)) return ascii_lower(word);
    }
    return std::nullopt;
}

Result<std::vector<GitLabRelease>> parse_releases(std::string_view body) {
    return json::read<std::vector<GitLabRelease>>(body);
}

}  // namespace korvane

namespace korvane::json {

// The table is a function-local static, built on the first call with thread-safe initialization,
// so the returned reference stays valid for later readers.
const Fields<GitLabAssetLink>& Record<GitLabAssetLink>::fields() {
    using L = GitLabAssetLink;
    static const auto f = Fields<L>("GitLabAssetLink")
                              .required("name", &L::name)
                              .required("url", &L::url)
                              .optional("direct_asset_url", &L::direct_asset_url);
    return f;
}

const Fields<GitLabAssets>& Record<GitLabAssets>::fields() {
    // A release without "links" reads as one with an empty list, which the walk passes over for
    // deb and rpm instead of failing the reply.
    static const auto f = Fields<GitLabAssets>("GitLabAssets").defaulted("links", &GitLabAssets::links, {});
    return f;
}

const Fields<GitLabRelease>& Record<GitLabRelease>::fields() {
    using R = GitLabRelease;
    static const auto f = Fields<R>("GitLabRelease")
                              .required("tag_name", &R::tag_name)
                              .optional("description", &R::description)
                              .defaulted("assets", &R::assets, GitLabAssets{});
    return f;
}

}  // namespace korvane::json
