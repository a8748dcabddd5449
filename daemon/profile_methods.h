// Profile methods: listing, reading, creating, changing, cloning and deleting profiles, and
// copying the settings' default conditions and health thresholds into all of them. Each is a
// short sequence over the store with the db lock held for one store operation at a time; the
// secret store is asked only after the lock is released. Every profile answered has passed
// attach_token_status, so no reply carries an API token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/profile.h"
#include "daemon/call.h"
#include "daemon/state.h"

namespace korvane::daemon {

// The hook checks a profile must pass before it is stored: the pre-backup message first.
std::optional<std::string> validate_pre_backup_hooks(const PreBackupConfig& config);
std::optional<std::string> validate_post_backup_hooks(const PostBackupConfig& config);

CallResult list_profiles_method(DaemonService& service);
CallResult get_profile_method(DaemonService& service, int64_t profile_id);
CallResult create_profile_method(DaemonService& service, std::string_view profile_json);
CallResult update_profile_method(DaemonService& service, int64_t profile_id, std::string_view profile_json);
CallResult set_profile_enabled_method(DaemonService& service, int64_t profile_id, bool enabled);
CallResult clone_profile_method(DaemonService& service, int64_t profile_id, std::string_view name);
CallResult delete_profile_method(DaemonService& service, int64_t profile_id);
CallResult apply_global_defaults_method(DaemonService& service);

}  // namespace korvane::daemon
