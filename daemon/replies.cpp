#include "daemon/replies.h"

namespace korvane::json {

const Fields<daemon::StartBackupResult>& Record<daemon::StartBackupResult>::fields() {
    using R = daemon::StartBackupResult;
    static const auto f = Fields<R>("StartBackupResult")
                              .required("run_id", &R::run_id)
                              .required("started", &R::started)
                              .required("skipped", &R::skipped)
                              .required("retryable", &R::retryable)
                              .optional("message", &R::message, Omit::when_none)
                              .required("already_running", &R::already_running);
    return f;
}

}  // namespace korvane::json
