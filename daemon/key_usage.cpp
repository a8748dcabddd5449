/*
 * Joins two sources that identify a key differently: an assignment names it by id, a snapshot by
 * fingerprint, and both are gathered per profile name. Profiles are handled one at a time and
 * become an entry even when their listing failed, so that their assignment still counts. A failure
 * at one profile is noted by name and the others go on. The merge runs once, after the last server
 * has answered, and needs neither store nor network.
 */
#include "daemon/key_usage.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/restore/snapshots.h"

namespace korvane::daemon {

// Counts matching snapshots over all profiles first, then writes the usage fields key by key,
// replacing what they held. If Home is assigned key 1 but has three snapshots that match only key
// 2, key 1 gets {Home, true, 0} and key 2 gets {Home, false, 3}, and both are in use.
std::vector<EncryptionKeyInfo> merge_key_usage(std::vector<EncryptionKeyInfo> keys,
                                               const std::vector<ProfileSnapshots>& profiles) {
    // Key id to profile name to the number of matching snapshots.
    std::map<int64_t, std::map<std::string, uint32_t>> counts;
    for (const ProfileSnapshots& profile : profiles) {
        if (!profile.encrypted_fingerprints) continue;
        for (const std::string& fingerprint : *profile.encrypted_fingerprints) {
            // Every matching key counts: two keys imported from one file share a fingerprint.
            for (const EncryptionKeyInfo& key : keys) {
                // A key without a fingerprint matches no snapshot, so only an assignment can make
                // it count as in use.
                if (key.fingerprint && fingerprints_match(fingerprint, *key.fingerprint)) {
                    ++counts[key.id][profile.name];
                }
            }
        }
    }
    for (EncryptionKeyInfo& key : keys) {
        // std::string's order is byte order.
        std::map<std::string, KeyProfileUsage> usage;
        for (const ProfileSnapshots& profile : profiles) {
            // A profile with no key assigned holds an empty optional, which compares unequal to
            // every id.
            if (profile.encryption_key_id == key.id) usage[profile.name] = {profile.name, true, 0};
        }
        for (const auto& [name, count] : counts[key.id]) {
            // try_emplace leaves an entry made by an assignment in place, so `assigned` stays true
            // and only the count is filled in: {Home, true, 0} with two matches becomes {Home,
            // true, 2}.
            auto [entry, added] = usage.try_emplace(name, KeyProfileUsage{name, false, count});
            if (!added) entry->second.encrypted_snapshots = count;
        }
        key.profile_usage.clear();
        key.profiles_using.clear();
        for (auto& [name, entry] : usage) {
            key.profiles_using.push_back(name);
            key.profile_usage.push_back(std::move(entry));
        }
        key.in_use = std::any_of(key.profile_usage.begin(), key.profile_usage.end(), [](const KeyProfileUsage& entry) {
            return entry.assigned || entry.encrypted_snapshots > 0;
        });
    }
    return keys;
}

namespace {

// The fingerprints of the profile's encrypted snapshots on its server.
Result<std::vector<std::string>> encrypted_snapshot_fingerprints(const Profile& profile) {
    auto snapshots = list_pbs_snapshots(profile);
    if (!snapshots) return fail(snapshots.error());
    std::vector<std::string> fingerprints;
    for (const SnapshotInfo& snapshot : *snapshots) {
        if (snapshot.encrypted && snapshot.fingerprint) fingerprints.push_back(*snapshot.fingerprint);
    }
    return fingerprints;
}

}  // namespace

Result<KeysWithUsage> list_encryption_keys_with_usage(DaemonService& service) {
    // Both lists are read in one with_db call, under one hold of the lock, so they show the same
    // moment of the store.
    auto stored =
        service.with_db([](Store& store) -> Result<std::pair<std::vector<EncryptionKeyInfo>, std::vector<Profile>>> {
            auto keys = store.list_encryption_keys();
            if (!keys) return fail(keys.error());
            auto profiles = store.list_profiles();
            if (!profiles) return fail(profiles.error());
            return std::pair(std::move(*keys), std::move(*profiles));
        });
    if (!stored) return fail(stored.error());
    auto& [keys, listed] = *stored;

    KeysWithUsage result;
    std::vector<ProfileSnapshots> profiles;
    for (const Profile& row : listed) {
        // Loaded again: what changed since the list was read wins.
        auto profile = get_profile_locked(service, row.id);
        if (!profile) {
            // A profile deleted since the list was read is simply left out. For other load errors
            // the name comes from the earlier row, as there is no loaded profile to ask.
            if (profile.error().kind() != ErrorKind::ProfileNotFound) result.unlisted_profiles.push_back(row.name);
            continue;
        }
        ProfileSnapshots entry{profile->name, profile->encryption_key_id, std::nullopt};
        // The listing needs the profile's token, which is looked up outside the lock.
        auto with_token = attach_api_token(*profile);
        // Without a token the server is not asked, and the token's error takes the same path as a
        // failed listing.
        auto fingerprints = with_token ? encrypted_snapshot_fingerprints(*with_token)
                                       : Result<std::vector<std::string>>(fail(with_token.error()));
        if (fingerprints) {
            entry.encrypted_fingerprints = std::move(*fingerprints);
        } else {
            result.unlisted_profiles.push_back(profile->name);
        }
        profiles.push_back(std::move(entry));
    }
    result.keys = merge_key_usage(std::move(keys), profiles);
    return result;
}

}  // namespace korvane::daemon
