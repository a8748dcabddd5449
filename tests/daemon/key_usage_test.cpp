// The merge of keys, profiles and their snapshot listings into each key's usage, without a bus
// or a server: one table of situations, each key's usage written out in full.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/key_usage.h"

namespace korvane::daemon {
namespace {

// Fills in only what the merge reads from a key. Usage, profile names and the in-use flag stay at
// their defaults, so whatever they hold afterwards comes from the merge.
EncryptionKeyInfo key(int64_t id, std::optional<std::string> fingerprint) {
    EncryptionKeyInfo k;
    k.id = id;
    k.name = "key" + std::to_string(id);
    k.fingerprint = std::move(fingerprint);
    return k;
}

using Fingerprints = std::optional<std::vector<std::string>>;
// A profile whose snapshots could not be listed. This differs from an empty list, which says that
// the listing worked and found nothing.
const Fingerprints kUnlisted = std::nullopt;

struct Expected {
    std::vector<KeyProfileUsage> usage;
    bool in_use;
};

TEST(MergeKeyUsageTest, AssignmentsAndMatchingSnapshotsPerKeyAndProfile) {
    const std::string f1 = "aa:bb:cc:01";
    const std::string f2 = "aa:bb:cc:02";
    struct Case {
        const char* what;
        std::vector<EncryptionKeyInfo> keys;
        std::vector<ProfileSnapshots> profiles;
        std::vector<Expected> expected;  // one per key, in key order
    };
    // A profile row is name, assigned key id and snapshot fingerprints; a usage entry is name,
    // assigned and snapshot count. In the second case "AABBCC02", " aa-bb-cc-02 " and
    // "aa:bb:cc:02" differ only in case, blanks and separators, so all three match key 2 and the
    // count is 3. In the last case the two Twin profiles bring 1 and 2 snapshots; their entry
    // counts 3 and is assigned because one of them is.
    const std::vector<Case> cases = {
        {"no profiles", {key(1, f1), key(2, std::nullopt)}, {}, {{{}, false}, {{}, false}}},
        {"assigned with three snapshots, written in another form",
         {key(1, f1), key(2, f2)},
         {{"Laptop", 2, Fingerprints({"AABBCC02", " aa-bb-cc-02 ", "aa:bb:cc:02"})}},
         {{{}, false}, {{{"Laptop", true, 3}}, true}}},
        {"assigned to one key, snapshots made with the other",
         {key(1, f1), key(2, f2)},
         {{"Laptop", 1, Fingerprints({f2, f2})}},
         {{{{"Laptop", true, 0}}, true}, {{{"Laptop", false, 2}}, true}}},
        {"two keys of one fingerprint both count",
         {key(1, f1), key(2, f1)},
         {{"Docs", std::nullopt, Fingerprints({f1})}},
         {{{{"Docs", false, 1}}, true}, {{{"Docs", false, 1}}, true}}},
        {"an unlisted profile keeps its assignment",
         {key(1, f1)},
         {{"Far", 1, kUnlisted}, {"Near", std::nullopt, Fingerprints({f1})}},
         {{{{"Far", true, 0}, {"Near", false, 1}}, true}}},
        {"byte order of names",
         {key(1, f1)},
         {{"beta", 1, Fingerprints({})}, {"Alpha", 1, Fingerprints({})}},
         {{{{"Alpha", true, 0}, {"beta", true, 0}}, true}}},
        {"no fingerprint on either side matches nothing",
         {key(1, std::nullopt), key(2, f2)},
         {{"Docs", std::nullopt, Fingerprints({"", f1})}},
         {{{}, false}, {{}, false}}},
        {"two profiles of one name: one entry, the count of both",
         {key(1, f1)},
         {{"Twin", 1, Fingerprints({f1})}, {"Twin", std::nullopt, Fingerprints({f1, f1})}},
         {{{{"Twin", true, 3}}, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<EncryptionKeyInfo> merged = merge_key_usage(c.keys, c.profiles);
        ASSERT_EQ(merged.size(), c.expected.size());
        for (size_t i = 0; i < merged.size(); ++i) {
            // The merge keeps the order of the keys it was given, which lets the expectations be
            // matched by position.
            EXPECT_EQ(merged[i].id, c.keys[i].id);
            EXPECT_EQ(merged[i].profile_usage, c.expected[i].usage) << "key " << merged[i].id;
            // The plain list of names must agree with the usage entries, in the same order, so it
            // is derived from them and not written out again in the table.
            std::vector<std::string> names;
            for (const KeyProfileUsage& entry : c.expected[i].usage) names.push_back(entry.profile_name);
            EXPECT_EQ(merged[i].profiles_using, names);
            EXPECT_EQ(merged[i].in_use, c.expected[i].in_use);
        }
    }
}

}  // namespace
}  // namespace korvane::daemon
