// KeyUsage: the stored encryption keys together with what depends on each. The store knows
// which profile is assigned to which key; only the server knows which snapshots a key
// encrypted. list_encryption_keys_with_usage reads keys and profiles from the store, lists
// every profile's snapshots on its server (one after the other, without the db lock) and hands
// both to merge_key_usage, the pure part, which fills each key's usage fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/encryption.h"
#include "core/error.h"
#include "daemon/state.h"

namespace korvane::daemon {

// One loaded profile as the merge sees it.
struct ProfileSnapshots {
    std::string name;
    std::optional<int64_t> encryption_key_id;
    // The fingerprints of the profile's encrypted snapshots; none when they could not be listed.
    std::optional<std::vector<std::string>> encrypted_fingerprints;
};

// Fills profile_usage, profiles_using and in_use of every key, keys kept in their order: one
// entry per profile assigned the key or with a snapshot whose fingerprint matches it, by
// profile name byte by byte.
std::vector<EncryptionKeyInfo> merge_key_usage(std::vector<EncryptionKeyInfo> keys,
                                               const std::vector<ProfileSnapshots>& profiles);

struct KeysWithUsage {
    std::vector<EncryptionKeyInfo> keys;
    // The stored profiles whose snapshots could not be counted (listing failed, or the profile
    // failed to load for a reason other than being gone), in the store's order.
    std::vector<std::string> unlisted_profiles;
};

// The store's error when keys or profiles cannot be read; a profile that cannot be listed only
// adds no counts.
Result<KeysWithUsage> list_encryption_keys_with_usage(DaemonService& service);

}  // namespace korvane::daemon
