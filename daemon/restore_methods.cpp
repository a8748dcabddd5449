/*
 * Lists snapshots and catalog directories, and starts restores. Each request first loads the
 * profile with its token. A restore is checked for conflicts within the call and then runs on a
 * detached thread, so the caller learns only that it began. How it ended goes through
 * report_restore, which writes the closing event and passes the result on for a notification.
 */
#include "daemon/restore_methods.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/restore/catalog.h"
#include "core/restore/snapshots.h"
#include "core/support/text.h"
#include "daemon/notify.h"
#include "daemon/replies.h"
#include "daemon/requests.h"
#include "translations/translations.h"

namespace korvane::daemon {

namespace {

// The stored profile with its API token, for the client's login; the secret store is asked
// once the store's lock is free again.
Result<Profile> profile_for_client(DaemonService& service, int64_t profile_id) {
    auto stored = get_profile_locked(service, profile_id);
    if (!stored) return fail(stored.error());
    return attach_api_token(std::move(*stored));
}

// The test is for presence, not value: a requested 4 wins over the profile's 2, no request gives
// 2, and with neither the result is empty.
std::optional<int64_t> effective_key(const Profile& profile, std::optional<int64_t> requested) {
    return requested ? requested : profile.encryption_key_id;
}

// The result is a view into the argument, whose text must outlive it. "/etc/ssh/" gives "etc/ssh",
// and "///" gives an empty view.
std::string_view trim_slashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

CallResult list_snapshots_method(DaemonService& service, int64_t profile_id) {
    auto profile = profile_for_client(service, profile_id);
    if (!profile) return to_fdo_error(profile.error());
    auto snapshots = list_pbs_snapshots(*profile);
    if (!snapshots) return to_fdo_error(snapshots.error());
    return json_reply(*snapshots);
}

CallResult list_catalog_method(DaemonService& service, std::string_view request_json) {
    auto request = read_request<ListCatalogRequest>(request_json);
    if (!request) return failed(request.error());
    auto profile = profile_for_client(service, request->profile_id);
    if (!profile) return to_fdo_error(profile.error());
    auto dump = dump_catalog(*profile, request->snapshot, request->archive_name,
                             effective_key(*profile, request->encryption_key_id), request->force_refresh);
    if (!dump) return to_fdo_error(dump.error());

    // Blanks go before slashes, so " /etc/ " becomes "etc"; the other way round the outer blanks
    // would shield the slashes. An empty path and "/" both mean the root.
    const std::string parent(trim_slashes(trim(request->parent_path)));
    std::vector<std::string> archives = catalog_archive_names(*dump);
    if (archives.empty()) {
        // A failure here is dropped, since the directory entries come from the dump and can be
        // answered without this list.
        if (auto listed = list_snapshot_archives(*profile, request->snapshot)) archives = std::move(*listed);
    }
    const std::string archive(trim(request->archive_name));
    CatalogListing listing;
    listing.parent_path = parent;
    listing.entries = catalog_list_dir(*dump, archive, parent);
    listing.suggested_archive = most_common_archive(*dump);
    // The fallbacks are the first known archive, then the requested one. This must be settled
    // before the next line moves archives away.
    if (!listing.suggested_archive) listing.suggested_archive = archives.empty() ? archive : archives.front();
    listing.archives = std::move(archives);
    // Only a root listing over an entirely empty dump is an error. An empty result for "etc", or
    // for an archive name that a filled dump lacks, is answered as an empty list.
    if (listing.entries.empty() && parent.empty() && dump->empty()) {
        return to_fdo_error(CoreError::pbs_command(
            "backup catalog is empty or could not be read \u2014 try \u201cReload file list\u201d or restore via CLI"));
    }
    return json_reply(listing);
}

CallResult restore_archive_method(DaemonService& service, std::string_view request_json) {
    auto request = read_request<RestoreArchiveRequest>(request_json);
    if (!request) return failed(request.error());
    auto profile = profile_for_client(service, request->profile_id);
    if (!profile) return to_fdo_error(profile.error());

    // The check needs the catalog, so a dump that fails also stops the restore before any event is
    // written or thread started.
    if (!request->overwrite) {
        auto dump = dump_catalog(*profile, request->snapshot, request->archive_name,
                                 effective_key(*profile, request->encryption_key_id), false);
        if (!dump) return to_fdo_error(dump.error());
        std::vector<std::string> conflicts = restore_conflicts(*dump, *request);
        if (!conflicts.empty()) {
            return json_reply(RestoreStartResult{false, false, tr("Restore blocked to avoid overwriting existing files."),
                                                 std::move(conflicts)});
        }
    }

    // An empty pattern list counts as one item; three patterns count as three, however many files
    // they match.
    const size_t items = request->patterns.empty() ? 1 : request->patterns.size();
    record_system_event(service, "restore_started", profile->name, RunStatus::success,
                        "Restore to " + request->target_dir + " started (" + std::to_string(items) +
                            " item(s), snapshot " + request->snapshot + ", archive " + request->archive_name + ")");

    // The job's shared pointer keeps the service alive until the restore ends, which requires that
    // a shared_ptr already owns the service. Profile and request are copied because the locals are
    // gone once this call returns.
    auto shared = service.shared_from_this();
    auto job = [shared, profile = *profile, request = *request] {
        restore_job(shared, profile, request, profile.name, request.target_dir);
    };
    // std::thread throws std::system_error when no thread can be started; the restore has not
    // begun then, and the caller gets an error reply.
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error& error) {
        // The started event is written: the log must say how it ended.
        report_restore(service, profile->name, request->target_dir, fail(CoreError::io(error.what())));
        return to_fdo_error(CoreError::io(error.what()));
    }
    return json_reply(RestoreStartResult{true, true, tr("Restore started in the background."), {}});
}

// The body of the detached thread. restore_archive runs to its end before report_restore is
// entered, and its errors come back as a Result, so success and failure take the same path.
void restore_job(const std::shared_ptr<DaemonService>& service, const Profile& profile,
                 const RestoreArchiveRequest& request, const std::string& profile_name, const std::string& target) {
    report_restore(*service, profile_name, target, restore_archive(profile, request));
}

// Also called directly when the thread could not be started. An error and a run that ended without
// ok both count as failed; they differ only in where the message comes from.
void report_restore(DaemonService& service, const std::string& profile_name, const std::string& target,
                    const Result<RestoreRunResult>& outcome) {
    bool success = false;
    std::string message;
    if (!outcome) {
        message = outcome.error().display();
    } else if (outcome->ok) {
        success = true;
        message = "Files restored to " + target;
    } else {
        // Gives the event a text even when the failed run left none.
        message = outcome->message.value_or("Restore failed");
    }
    record_system_event(service, "restore_finished", profile_name, success ? RunStatus::success : RunStatus::failed,
                        message);
    // On success the notification gets the target but no message; on failure it gets the same text
    // as the event.
    notify_restore_result(profile_name, success, target, success ? std::nullopt : std::optional<std::string>(message));
}

}  // namespace korvane::daemon
