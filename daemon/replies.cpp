/*
 * Ties the members of the two start replies to their JSON keys; a member added to a record needs
 * an entry here to be written.
 */
#include "daemon/replies.h"

namespace korvane::json {

const Fields<daemon::StartBackupResult>& Record<daemon::StartBackupResult>::fields() {
    using R = daemon::StartBackupResult;
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    static const auto f = Fields<R>("StartBackupResult")
                              .required("run_id", &R::run_id)
                              .required("started", &R::started)
                              .required("skipped", &R::skipped)
                              .required("retryable", &R::retryable)
                              .optional("message", &R::message, Omit::when_none)
                              .required("already_running", &R::already_running);
    return f;
}

const Fields<daemon::RestoreStartResult>& Record<daemon::RestoreStartResult>::fields() {
    using R = daemon::RestoreStartResult;
    // An empty conflicts list is left out, and a missing key reads as an empty list, so both forms
    // mean the same.
    static const auto f = Fields<R>("RestoreStartResult")
                              .required("started", &R::started)
                              .required("ok", &R::ok)
                              .optional("message", &R::message, Omit::when_none)
                              .defaulted("conflicts", &R::conflicts, {}, Omit::when_empty);
    return f;
}

}  // namespace korvane::json
