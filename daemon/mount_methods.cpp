/*
 * Carries mount requests from the bus to the daemon's mount table and records outcomes in the
 * activity log. Mounting goes from the request to the stored profile, then its token, then the
 * mount; an error on the way answers the call and leaves no event. Unmounting is given only an id,
 * so it finds the profile name and path in the table before it acts.
 */
#include "daemon/mount_methods.h"

#include "core/mount_manager.h"
#include "core/pbs_mount.h"
#include "daemon/requests.h"

namespace korvane::daemon {

namespace {

// Stands in for the profile name in an unmount event when the id matches no listed mount.
constexpr std::string_view kUnlistedMountName = "Snapshot mount";

}  // namespace

CallResult list_active_mounts_method(DaemonService& service) {
    return json_reply(list_mount_sessions(*service.mounts));
}

CallResult mount_snapshot_method(DaemonService& service, std::string_view request_json) {
    auto request = read_request<MountSnapshotRequest>(request_json);
    if (!request) return failed(request.error());
    auto stored = get_profile_locked(service, request->profile_id);
    if (!stored) return to_fdo_error(stored.error());
    // Copied now because the stored profile is moved from in the next step and the event still
    // needs its name.
    const std::string profile_name = stored->name;
    // The client logs in with the profile's token, looked up once the store is free again.
    auto profile = attach_api_token(std::move(*stored));
    if (!profile) return to_fdo_error(profile.error());

    auto mounted = mount_archive(*service.mounts, *profile, *request);
    if (!mounted) return to_fdo_error(mounted.error());
    // A mount that did not come up is a failure of the call, like every failure after the
    // first FUSE check; only that check answers with a reply.
    if (!mounted->ok && mounted->message == kMountNotReadyMessage) {
        return to_fdo_error(CoreError::pbs_command(std::string(kMountNotReadyMessage)));
    }
    // A reply can still say ok == false; it is then recorded as failed. The mount's path replaces
    // the message only when a mount is present.
    std::optional<std::string> message = mounted->message;
    if (const auto& mount = mounted->mount) {
        message = "Read-only mount at " + mount->mount_point + " (" + mount->archive_name + ", snapshot " +
                  mount->snapshot + ")";
    }
    record_system_event(service, "snapshot_mount", profile_name, mounted->ok ? RunStatus::success : RunStatus::failed,
                        message);
    return json_reply(*mounted);
}

CallResult unmount_snapshot_method(DaemonService& service, std::string_view mount_id) {
    std::string display_name(kUnlistedMountName);
    std::optional<std::string> mount_point;
    // The table is read before the unmount, since the session's name and path may be gone from it
    // afterwards.
    for (const ActiveMount& mount : list_mount_sessions(*service.mounts)) {
        if (mount.id == mount_id) {
            display_name = mount.profile_name;
            mount_point = mount.mount_point;
            break;
        }
    }
    const OkResult outcome = unmount_session(*service.mounts, mount_id);
    std::optional<std::string> message = outcome.message;
    if (outcome.ok) {
        // A success names the path if the id was listed and otherwise has no message; a failure
        // keeps the message from unmount_session.
        message = mount_point ? std::optional<std::string>("Disconnected mount at " + *mount_point) : std::nullopt;
    }
    record_system_event(service, "snapshot_unmount", display_name, outcome.ok ? RunStatus::success : RunStatus::failed,
                        message);
    return json_reply(outcome);
}

}  // namespace korvane::daemon
