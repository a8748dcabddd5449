// Requests: the records that the daemon's methods read from a JSON argument, and the one
// reading operation they share. A reader is pure: the argument text in, the record or the
// reader's own error text out ("missing field `name` at line 1 column 2"), which the method
// answers as it is. NewProfile, the key inputs and RestoreArchiveRequest are the library's
// records; the three declared here exist only as requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/encryption.h"
#include "core/mount_manager.h"
#include "core/profile.h"
#include "core/restore/restore.h"
#include "core/support/json.h"

namespace korvane::daemon {

// Connection data for a trial login; names no stored profile.
struct CredentialVerifyInput {
    std::string repository;
    std::optional<std::string> namespace_;
    std::optional<std::string> server_fingerprint;

    bool operator==(const CredentialVerifyInput&) const = default;
};

// One directory of one archive of a snapshot; an empty parent path is the archive's root.
struct ListCatalogRequest {
    int64_t profile_id = 0;
    std::string snapshot;
    std::string archive_name;
    std::string parent_path;
    bool force_refresh = false;
    std::optional<int64_t> encryption_key_id;  // in place of the profile's key

    bool operator==(const ListCatalogRequest&) const = default;
};

// The library's record: the command line fills the same one from its options.
using korvane::RestoreArchiveRequest;

using MountSnapshotRequest = korvane::MountSnapshotRequest;

// Reads the argument of a method as T: NewProfile, CredentialVerifyInput, ListCatalogRequest,
// RestoreArchiveRequest, MountSnapshotRequest, CreateEncryptionKeyInput or
// ImportEncryptionKeyInput. The error is the reader's text alone.
template <typename T>
tl::expected<T, std::string> read_request(std::string_view text) {
    auto read = json::read_detailed<T>(text);
    if (!read) return tl::unexpected(json::json_error_text(read.error()));
    return std::move(*read);
}

}  // namespace korvane::daemon

namespace korvane::json {

template <>
struct Record<daemon::CredentialVerifyInput> {
    static const Fields<daemon::CredentialVerifyInput>& fields();
};
template <>
struct Record<daemon::ListCatalogRequest> {
    static const Fields<daemon::ListCatalogRequest>& fields();
};
template <>
struct Record<daemon::RestoreArchiveRequest> {
    static const Fields<daemon::RestoreArchiveRequest>& fields();
};
template <>
struct Record<daemon::MountSnapshotRequest> {
    static const Fields<daemon::MountSnapshotRequest>& fields();
};

}  // namespace korvane::json
