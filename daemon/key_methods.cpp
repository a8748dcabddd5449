/*
 * Answers bus calls about encryption keys by running store or key-usage operations and turning
 * their outcome into a reply or a bus error. Creation and import share add_key, which is handed
 * the store's member function to call; methods with nothing to return end in done. Deletion is the
 * one with checks of its own: it works out the keys' usage first and goes to the store only when
 * neither check objects.
 */
#include "daemon/key_methods.h"

#include <algorithm>

#include "core/encryption.h"
#include "daemon/key_usage.h"
#include "daemon/requests.h"

namespace korvane::daemon {

namespace {

// Input selects the request type to parse and with it the signature `add` must have. An unreadable
// request is answered by failed before the store is locked, while a store error goes through
// to_fdo_error.
template <typename Input>
CallResult add_key(DaemonService& service, std::string_view input_json,
                   Result<EncryptionKeyInfo> (Store::*add)(const Input&)) {
    auto input = read_request<Input>(input_json);
    if (!input) return failed(input.error());
    auto key = service.with_db([&](Store& store) { return (store.*add)(*input); });
    if (!key) return to_fdo_error(key.error());
    return json_reply(*key);
}

CallResult done(const Result<void>& outcome) {
    if (!outcome) return to_fdo_error(outcome.error());
    return Reply{};
}

}  // namespace

CallResult list_encryption_keys_method(DaemonService& service) {
    auto listed = list_encryption_keys_with_usage(service);
    if (!listed) return to_fdo_error(listed.error());
    // Only the keys are sent. The names of profiles that could not be listed are left out of this
    // reply and matter to deletion alone.
    return json_reply(listed->keys);
}

CallResult create_encryption_key_method(DaemonService& service, std::string_view input_json) {
    return add_key<CreateEncryptionKeyInput>(service, input_json, &Store::create_encryption_key);
}

CallResult import_encryption_key_method(DaemonService& service, std::string_view input_json) {
    return add_key<ImportEncryptionKeyInput>(service, input_json, &Store::import_encryption_key);
}

CallResult delete_encryption_key_method(DaemonService& service, int64_t key_id) {
    auto listed = list_encryption_keys_with_usage(service);
    if (!listed) return to_fdo_error(listed.error());
    const auto& keys = listed->keys;
    auto key = std::find_if(keys.begin(), keys.end(), [&](const EncryptionKeyInfo& k) { return k.id == key_id; });
    // An id that is not in the list passes this check and the next, and the store's own outcome
    // becomes the answer.
    if (key != keys.end() && key->in_use) {
        return to_fdo_error(
            CoreError::pbs_command("encryption key is still used by encrypted backups or assigned to a profile"));
    }
    // Snapshots that could not be counted may be this key's: deleting it would lose their only
    // way back. A key without a fingerprint can match no snapshot.
    if (key != keys.end() && key->fingerprint && !listed->unlisted_profiles.empty()) {
        // The names are quoted and joined for the message: Home and Work give «Home», «Work».
        std::string names;
        for (const std::string& name : listed->unlisted_profiles) {
            if (!names.empty()) names += ", ";
            names += "«" + name + "»";
        }
        return to_fdo_error(
            CoreError::pbs_command("encryption key may still be needed by encrypted backups: the snapshots of " +
                                   names + " could not be listed"));
    }
    return done(service.with_db([&](Store& store) { return store.delete_encryption_key(key_id); }));
}

CallResult mark_encryption_key_exported_method(DaemonService& service, int64_t key_id) {
    return done(service.with_db([&](Store& store) { return store.mark_key_exported(key_id); }));
}

CallResult profiles_using_encryption_key_method(DaemonService& service, int64_t key_id) {
    auto names = service.with_db([&](Store& store) { return store.profile_names_using_key(key_id); });
    if (!names) return to_fdo_error(names.error());
    return json_reply(*names);
}

}  // namespace korvane::daemon
