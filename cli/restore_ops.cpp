/*
 * Carries out a restore of one archive and turns its outcome into printed text or JSON plus an
 * exit status. The command entry looks up the profile and key through the snapshot, fills a
 * request and passes it to restore_run, which does the restore and the reporting.
 */
#include "cli/restore_ops.h"

#include "cli/app.h"
#include "cli/output.h"
#include "cli/snapshot_ops.h"
#include "core/support/text.h"
#include "translations/translations.h"

namespace korvane::cli {

// The request takes the profile id and the key from the opened snapshot, since the command's
// profile argument is only what the user typed. If opening fails, nothing is restored.
int run_restore_run_command(const Cli& cli, const commands::RestoreRun& command) {
    auto opened = open_snapshot_or_print(cli, command.profile, command.snapshot);
    if (!opened) return kExitError;
    return restore_run(cli, opened->profile,
                       RestoreArchiveRequest{.profile_id = opened->profile.id,
                                             .snapshot = command.snapshot,
                                             .archive_name = command.archive,
                                             .target_dir = command.target,
                                             .overwrite = command.overwrite,
                                             .patterns = command.patterns,
                                             .encryption_key_id = opened->key,
                                             .preserve_metadata = command.preserve_metadata});
}

int restore_run(const Cli& cli, const Profile& profile, const RestoreArchiveRequest& request) {
    auto result = restore_archive(profile, request);
    if (print_failure(cli, result)) return kExitError;
    // A result that came back with `ok` false is not a library error: it gives kExitRefused, in
    // JSON mode too, where the document is still printed. A failed call ended above with
    // kExitError.
    const int status = result->ok ? kExitSuccess : kExitRefused;
    if (cli.json) {
        print_json(write_restore_result_json(*result));
        return status;
    }
    if (result->ok) {
        print_line(out_stream(), tr("Restore completed: {target}", {{"target", request.target_dir}}));
    } else if (result->message) {
        // The message has lines of its own (the first conflicts); each is one line for a person.
        for_each_line(*result->message, [](std::string_view line) {
            print_line(err_stream(), line);
            return true;
        });
        for (const auto& conflict : result->conflicts) print_line(err_stream(), "  " + tr("Conflict") + ": " + conflict);
    }
    return status;
}

}  // namespace korvane::cli
