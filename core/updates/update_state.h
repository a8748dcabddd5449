// UpdateState: the per-user record of the last release check (when it started, why it failed,
// the newer release it found, the release the user dismissed), kept in update-state.json in
// the configuration directory. Both programs read and rewrite that file, and it is their only
// channel: every use loads it afresh. Beside the record live the rules the release check, the
// update notice and the daemon share: when a check is due, whether a release is newer than
// this program, whether it is announced, and which package format this system installs.
// Nothing here keeps state between calls, so any thread may call it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/support/json.h"
#include "core/support/time.h"

namespace korvane {

// A newer release as the release check found it.
struct UpdateAvailability {
    std::string version;       // the tag without white space and leading "v"/"V"
    std::string tag;           // the tag as published
    std::string download_url;  // empty for a Flatpak release without a usable asset
    std::string package_filename;
    std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
    std::string release_url;
    std::optional<std::string> notes;  // the description, when it holds more than white space

    bool operator==(const UpdateAvailability&) const = default;
};

struct UpdateState {
    std::optional<Timestamp> last_check_at;  // when the last check started
    std::optional<std::string> last_error;   // that check's failure
    std::optional<UpdateAvailability> available;
    std::optional<std::string> dismissed_tag;

    bool operator==(const UpdateState&) const = default;
};

// The failures of the update code; message() is the plain English text users see.
class UpdateError {
public:
    enum class Kind {
        Network,
        Api,
        NoSuitablePackage,
        VersionParse,
        Download,
        ChecksumMismatch,
        UnsupportedFormat,
        Install,
        Io,
        Serialization,
    };

    static UpdateError network(std::string detail) { return {Kind::Network, std::move(detail)}; }
    static UpdateError api(std::string detail) { return {Kind::Api, std::move(detail)}; }
    static UpdateError no_suitable_package() { return {Kind::NoSuitablePackage, {}}; }
    static UpdateError version_parse(std::string detail) { return {Kind::VersionParse, std::move(detail)}; }
    static UpdateError download(std::string detail) { return {Kind::Download, std::move(detail)}; }
    static UpdateError checksum_mismatch(std::string expected, std::string got) {
        return {Kind::ChecksumMismatch, std::move(expected), std::move(got)};
    }
    static UpdateError unsupported_format() { return {Kind::UnsupportedFormat, {}}; }
    static UpdateError install(std::string detail) { return {Kind::Install, std::move(detail)}; }
    static UpdateError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static UpdateError serialization(std::string detail) { return {Kind::Serialization, std::move(detail)}; }

    Kind kind() const { return kind_; }
    // "network error: ...", "no suitable release package found for this system", ...
    std::string message() const;

    bool operator==(const UpdateError&) const = default;

private:
    UpdateError(Kind kind, std::string detail, std::string second = {})
        : kind_(kind), detail_(std::move(detail)), second_(std::move(second)) {}

    Kind kind_;
    std::string detail_;
    std::string second_;  // the digest found, for ChecksumMismatch
};

enum class PackageFormat { deb, rpm };

// config_dir() / "update-state.json"
std::filesystem::path update_state_path();

// The recorded state; a missing, unreadable or malformed file is the default state, silently.
UpdateState load_update_state();
// Rewrites the whole file (through a temporary file and a rename, never through a symbolic
// link at its place): pretty JSON, "{}" for the default state.
tl::expected<void, UpdateError> save_update_state(const UpdateState& state);
// The file's text for `state`.
std::string update_state_json(const UpdateState& state);
// Decodes the file's text; the error is the reader's.
Result<UpdateState> parse_update_state(std::string_view text);

// No check recorded, one recorded in the future, or one 86 400 seconds ago or more.
bool update_check_due(const UpdateState& state);
// The release's version above this program's by semantic-version order; a version that is no
// semantic version counts as newer whenever its text differs from this program's.
bool is_newer_than_current(const UpdateAvailability& availability);
// Newer, and not the release the user dismissed.
bool update_should_notify(const UpdateState& state, const UpdateAvailability& availability);

// The package format of the system whose root directory is `root` ("/" in use), by its marker
// files in etc/ and then etc/os-release.
std::optional<PackageFormat> detect_package_format(const std::filesystem::path& root = "/");
bool os_release_is_rpm(std::string_view os_release);
// Outside Flatpak, and the system has a package format.
bool can_install_package(const std::filesystem::path& root = "/");

}  // namespace korvane

namespace korvane::json {

template <>
struct Record<UpdateAvailability> {
    static const Fields<UpdateAvailability>& fields();
};
template <>
struct Record<UpdateState> {
    static const Fields<UpdateState>& fields();
};

}  // namespace korvane::json
