/*
 * Loads and saves the record of release checks, judges releases against it, and works out which
 * package format a system uses. The record travels as JSON under the keys listed in the field
 * tables at the end. Loading turns any failure into an empty record, while saving reports its
 * failures as UpdateError. The judging functions work on a state the caller has already loaded and
 * leave it unchanged; what they decide reaches the disk only if the caller saves it.
 */
#include "core/updates/update_state.h"

#include <chrono>

#include "core/paths.h"
#include "core/support/files.h"
#include "core/updates/semver.h"
#include "core/version.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr auto kUpdateCheckInterval = std::chrono::seconds(86400);

// A missing file sets ec too, and status() follows links, so a dangling link counts as absent, as
// does a path that can't be examined.
bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

}  // namespace

std::string UpdateError::message() const {
    // There is no default case, so compilers that check enum switches can point here when a Kind
    // is added.
    switch (kind_) {
        case Kind::Network: return "network error: " + detail_;
        case Kind::Api: return "release API error: " + detail_;
        case Kind::NoSuitablePackage: return "no suitable release package found for this system";
        case Kind::VersionParse: return "version parse error: " + detail_;
        case Kind::Download: return "download failed: " + detail_;
        case Kind::ChecksumMismatch: return "checksum mismatch (expected " + detail_ + ", got " + second_ + ")";
        case Kind::UnsupportedFormat: return "unsupported package format";
        case Kind::Install: return "installation failed: " + detail_;
        case Kind::Io: return "io error: " + detail_;
        case Kind::Serialization: return "serialization error: " + detail_;
    }
    return {};
}

fs::path update_state_path() { return config_dir() / "update-state.json"; }

Result<UpdateState> parse_update_state(std::string_view text) { return json::read<UpdateState>(text); }

std::string update_state_json(const UpdateState& state) { return json::to_pretty(state); }

// An empty record has no last_check_at, so a lost or damaged file makes a check due at once. It
// also forgets the dismissed release.
UpdateState load_update_state() {
    auto text = read_text_file(update_state_path());
    if (!text) return {};
    auto state = parse_update_state(*text);
    return state ? std::move(*state) : UpdateState{};
}

tl::expected<void, UpdateError> save_update_state(const UpdateState& state) {
    // Comes first because the configuration directory may not exist yet on a first save.
    if (auto made = ensure_dirs(); !made) return tl::unexpected(UpdateError::io(io_error(made.error()).message()));
    // A link at the state's place is replaced, not written through: root saving for --user
    // must not overwrite whatever file the user's link names.
    if (auto written = replace_file(update_state_path(), update_state_json(state), LinkAtPath::replace); !written) {
        return tl::unexpected(UpdateError::io(written.error().message()));
    }
    return {};
}

bool update_check_due(const UpdateState& state) {
    if (!state.last_check_at) return true;
    const auto elapsed = now() - *state.last_check_at;
    // The clock was set back since the check. Without this line a check recorded ten days ahead
    // would hold off the next one for eleven days.
    if (elapsed < std::chrono::nanoseconds::zero()) return true;
    return elapsed >= kUpdateCheckInterval;
}

bool is_newer_than_current(const UpdateAvailability& availability) {
    auto release = parse_semver(availability.version);
    auto current = parse_semver(kKorvaneVersion);
    // Text that does not parse, such as "2024.1", can't be ordered, so any difference counts as
    // newer.
    if (!release || !current) return availability.version != kKorvaneVersion;
    // Numbers compare as numbers: against 1.0.2, "1.0.10" is newer and "1.0.2-rc.1" is not.
    // "1.0.2+5" is newer as well, since build identifiers take part in the order.
    return *release > *current;
}

bool update_should_notify(const UpdateState& state, const UpdateAvailability& availability) {
    // Dismissal holds for one exact tag as published, so the next release is announced again.
    if (state.dismissed_tag && *state.dismissed_tag == availability.tag) return false;
    return is_newer_than_current(availability);
}

std::optional<PackageFormat> detect_package_format(const fs::path& root) {
    const fs::path etc = root / "etc";
    // The deb markers are tried first and settle the matter, even on a system that also has an rpm
    // marker.
    if (exists_following_links(etc / "debian_version") || exists_following_links(etc / "dpkg")) {
        return PackageFormat::deb;
    }
    for (const char* marker : {"redhat-release", "fedora-release", "SuSE-release"}) {
        if (exists_following_links(etc / marker)) return PackageFormat::rpm;
    }
    // The last resort, read only when no marker file was found; an unreadable file leaves the
    // format unknown.
    if (auto os_release = read_text_file(etc / "os-release"); os_release && os_release_is_rpm(*os_release)) {
        return PackageFormat::rpm;
    }
    return std::nullopt;
}

bool os_release_is_rpm(std::string_view os_release) {
    // The ids are matched anywhere in the text, case-sensitively and without quotes.
    for (std::string_view id : {"ID=fedora", "ID=rhel", "ID=suse"}) {
        if (os_release.find(id) != std::string_view::npos) return true;
    }
    return false;
}

// Flatpak is ruled out first because inside its sandbox etc/ belongs to the runtime, not to the
// host.
bool can_install_package(const fs::path& root) { return !is_flatpak() && detect_package_format(root).has_value(); }

}  // namespace korvane

namespace korvane::json {

// The file writes every key of a release, the absent optional ones as null.
const Fields<UpdateAvailability>& Record<UpdateAvailability>::fields() {
    using A = UpdateAvailability;
    // Built on the first call and kept, so the returned reference stays valid. The keys are the
    // format on disk: renaming one cuts off what earlier runs stored.
    static const auto f = Fields<A>("UpdateAvailability")
                              .required("version", &A::version)
                              .required("tag", &A::tag)
                              .required("download_url", &A::download_url)
                              .required("package_filename", &A::package_filename)
                              .optional("sha256", &A::sha256)
                              .required("release_url", &A::release_url)
                              .optional("notes", &A::notes);
    return f;
}

const Fields<UpdateState>& Record<UpdateState>::fields() {
    using S = UpdateState;
    // Absent members are left out rather than written as null, which is how the default state
    // becomes "{}".
    static const auto f = Fields<S>("UpdateState")
                              .optional("last_check_at", &S::last_check_at, Omit::when_none)
                              .optional("last_error", &S::last_error, Omit::when_none)
                              .optional("available", &S::available, Omit::when_none)
                              .optional("dismissed_tag", &S::dismissed_tag, Omit::when_none);
    return f;
}

}  // namespace korvane::json
