/*
 * Lays down which JSON keys each request has, which of them the caller must send and what stands
 * in for the others. read_request depends on these tables, so a new member of a record also needs
 * its entry here before a caller can set it.
 */
#include "daemon/requests.h"

namespace korvane::json {

using daemon::CredentialVerifyInput;
using daemon::ListCatalogRequest;
using daemon::MountSnapshotRequest;
using daemon::RestoreArchiveRequest;

const Fields<CredentialVerifyInput>& Record<CredentialVerifyInput>::fields() {
    using R = CredentialVerifyInput;
    // The number given to positional_needed equals the count of required fields, which stand
    // first: one here, then three, five and three in the tables below. Keep them in step when
    // adding a field.
    static const auto f = Fields<R>("CredentialVerifyInput")
                              .positional_needed(1)
                              .required("repository", &R::repository)
                              .optional("namespace", &R::namespace_, Omit::when_none)
                              .optional("server_fingerprint", &R::server_fingerprint, Omit::when_none);
    return f;
}

const Fields<ListCatalogRequest>& Record<ListCatalogRequest>::fields() {
    using R = ListCatalogRequest;
    // A request with only the three required keys gets an empty parent_path, and so lists the
    // archive's root, without a forced refresh and with the profile's own key.
    static const auto f = Fields<R>("ListCatalogRequest")
                              .positional_needed(3)
                              .required("profile_id", &R::profile_id)
                              .required("snapshot", &R::snapshot)
                              .required("archive_name", &R::archive_name)
                              .defaulted("parent_path", &R::parent_path, "")
                              .defaulted("force_refresh", &R::force_refresh, false)
                              .optional("encryption_key_id", &R::encryption_key_id, Omit::when_none);
    return f;
}

const Fields<RestoreArchiveRequest>& Record<RestoreArchiveRequest>::fields() {
    using R = RestoreArchiveRequest;
    // overwrite has no default, so the caller must decide: false makes restore_archive_method look
    // for conflicts first, true skips that check.
    static const auto f = Fields<R>("RestoreArchiveRequest")
                              .positional_needed(5)
                              .required("profile_id", &R::profile_id)
                              .required("snapshot", &R::snapshot)
                              .required("archive_name", &R::archive_name)
                              .required("target_dir", &R::target_dir)
                              .required("overwrite", &R::overwrite)
                              .defaulted("patterns", &R::patterns, {})
                              .optional("encryption_key_id", &R::encryption_key_id, Omit::when_none)
                              .defaulted("preserve_metadata", &R::preserve_metadata, false);
    return f;
}

const Fields<MountSnapshotRequest>& Record<MountSnapshotRequest>::fields() {
    using R = MountSnapshotRequest;
    // A missing source_label becomes an empty text, but a missing encryption_key_id stays without
    // a value, so "not given" cannot be mistaken for an id.
    static const auto f = Fields<R>("MountSnapshotRequest")
                              .positional_needed(3)
                              .required("profile_id", &R::profile_id)
                              .required("snapshot", &R::snapshot)
                              .required("archive_name", &R::archive_name)
                              .defaulted("source_label", &R::source_label, "")
                              .optional("encryption_key_id", &R::encryption_key_id, Omit::when_none);
    return f;
}

}  // namespace korvane::json
