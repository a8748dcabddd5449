// Key methods: the encryption keys over the bus. Creation and import hold the db lock for the
// whole store operation, key commands of the client included, so every other store user of
// the daemon waits for them; the listing and the deletion's check count each key's snapshots
// on the servers without the lock (key_usage).
#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/call.h"
#include "daemon/state.h"

namespace korvane::daemon {

CallResult list_encryption_keys_method(DaemonService& service);
CallResult create_encryption_key_method(DaemonService& service, std::string_view input_json);
CallResult import_encryption_key_method(DaemonService& service, std::string_view input_json);
// Refused while a profile is assigned the key or snapshots that were counted need it, and
// while snapshots that could not be counted may need it.
CallResult delete_encryption_key_method(DaemonService& service, int64_t key_id);
CallResult mark_encryption_key_exported_method(DaemonService& service, int64_t key_id);
CallResult profiles_using_encryption_key_method(DaemonService& service, int64_t key_id);

}  // namespace korvane::daemon
