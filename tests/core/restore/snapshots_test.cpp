/*
 * Checks how the client's snapshot and file listings are read, how archives and keys are chosen
 * from them, and how client commands are built and fail. The early tests pass JSON text straight
 * to the parsers and compare the entries that come out. The PbsCommandTest cases run the library
 * against a scripted client: a body sets an answer, calls the library, then reads the recorded
 * arguments and environment. The recorded calls add up over a body, so a final count covers all
 * that it did.
 */
#include "core/restore/snapshots.h"

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/encryption.h"
#include "core/restore/catalog.h"
#include "core/restore/restore.h"
#include "tests/helpers/fake_pbs_client.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using testing::FakeOutcome;
using testing::FakePbsClient;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The token secret of the fake profile. Tests expect it in the client's environment and expect it
// masked in error texts.
constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";
constexpr const char* kRepositoryArg = "--repository=backup@pbs!korvane@pbs.lan:8007:store1";

// Takes the parsed value without checking it, so it suits only literals known to be valid JSON.
json::Value parse(const std::string& text) { return *json::read<json::Value>(text); }

// A list that fails to parse also returns no paths, but the expectation has failed the test by
// then, so an error cannot pass for an empty list.
std::vector<std::string> paths_of(const std::string& list) {
    auto snapshots = parse_snapshot_list(list, "laptop");
    EXPECT_TRUE(snapshots) << snapshots.error().display();
    std::vector<std::string> paths;
    if (snapshots) {
        for (const SnapshotInfo& s : *snapshots) paths.push_back(s.path);
    }
    return paths;
}

// An item needs a backup time, or it is dropped and the expectation fails; callers therefore put
// "backup-time":0 in each item.
SnapshotInfo entry_of(const std::string& item) {
    std::optional<SnapshotInfo> entry = parse_snapshot_entry(parse(item), "laptop");
    EXPECT_TRUE(entry) << item;
    return entry.value_or(SnapshotInfo{});
}

TEST(SnapshotList, ShapesThatHoldNoSnapshotsGiveAnEmptyListAndOnlyNonJsonIsAnError) {
    // Blank text, and valid JSON of any other shape than a list or an object with a "data" list,
    // means no snapshots. Only text that is not JSON at all is reported as an error.
    for (const char* text : {"", "  \n", "[]", R"({"data": []})", "{}", R"("text")", R"({"data": {}})", "5"}) {
        EXPECT_THAT(paths_of(text), IsEmpty()) << text;
    }
    auto bad = parse_snapshot_list("not json", "laptop");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::PbsCommand);
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith("invalid snapshot list JSON: "));
}

// A path is type/id/time. A missing or non-text type becomes "host", and a missing or non-text id
// becomes the "laptop" passed in. Whole numbers are seconds since 1970 in UTC, so -1 gives
// 1969-12-31T23:59:59Z, while a text time is used as it stands. A text under "snapshot" overrides
// the parts. Without a usable time the item is dropped: 1.5 is not whole, and 9223372036854775808
// is one more than a signed 64-bit number can hold.
TEST(SnapshotList, PathsAreBuiltFromTypeIdAndTimeOrTakenWhole) {
    struct Case {
        const char* item;
        const char* path;  // nullptr: the item is dropped
    } cases[] = {
        {R"({"backup-id":"pc","backup-time":1741342500})", "host/pc/2025-03-07T10:15:00Z"},
        {R"({"backup-time":1741342500})", "host/laptop/2025-03-07T10:15:00Z"},
        {R"({"backup_type":"vm","backup_id":"100","backup_time":0})", "vm/100/1970-01-01T00:00:00Z"},
        {R"({"backup-type":7,"backup-id":8,"backup-time":-1})", "host/laptop/1969-12-31T23:59:59Z"},
        {R"({"backup-id":"pc","backup-time":"yesterday"})", "host/pc/yesterday"},
        {R"({"snapshot":"vm/100/2025-01-01T00:00:00Z","backup-id":"pc","backup-time":5})", "vm/100/2025-01-01T00:00:00Z"},
        {R"({"snapshot":5,"backup-time":0})", "host/laptop/1970-01-01T00:00:00Z"},
        {R"({"backup-id":"pc","backup-time":1.5})", nullptr},
        {R"({"backup-id":"pc"})", nullptr},
        {R"({"backup-time":null})", nullptr},
        {R"({"backup-time":9223372036854775808})", nullptr},
        {R"({"backup-time":9223372036854775807})", nullptr},  // past the calendar
        {R"("host/pc/2025-01-01T00:00:00Z")", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<SnapshotInfo> entry = parse_snapshot_entry(parse(c.item), "laptop");
        if (c.path) {
            ASSERT_TRUE(entry) << c.item;
            EXPECT_EQ(entry->path, c.path) << c.item;
        } else {
            EXPECT_FALSE(entry) << c.item;
        }
    }
}

TEST(SnapshotList, FirstOfEqualPathsSurvivesAndTheNewestComesFirst) {
    auto list = parse_snapshot_list(R"({"data":[
        {"backup-id":"a","backup-time":"2025-01-01T00:00:00Z","size":1},
        {"backup-id":"a","backup-time":"2025-01-02T00:00:00Z"},
        {"backup-id":"a","backup-time":"2025-01-01T00:00:00Z","size":2},
        {"backup-time":1.5}]})",
                                    "laptop");
    ASSERT_TRUE(list);
    // Four items leave two: one repeats an earlier path, and the one with a fractional time is
    // dropped without spoiling the rest.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].path, "host/a/2025-01-02T00:00:00Z");
    EXPECT_EQ((*list)[1].path, "host/a/2025-01-01T00:00:00Z");
    // The size tells which of the two equal paths was kept: 1 is from the first, 2 would be from
    // the later one.
    EXPECT_EQ((*list)[1].size_bytes, 1u);
}

// A negative number is read as 0, but a negative number in quotes is no number at all. Quoted text
// may start with "+", though it needs digits after it and allows no blanks. The largest 64-bit
// value still fits, and one more gives nothing instead of wrapping round to 0.
TEST(SnapshotList, NumbersAreReadLeniently) {
    struct Case {
        const char* value;
        std::optional<uint64_t> expected;
    } cases[] = {
        {"123", 123}, {"\"123\"", 123}, {"\"+7\"", 7}, {"-5", 0}, {"1.5", std::nullopt}, {"\"12a\"", std::nullopt},
        {"\"\"", std::nullopt}, {"\"+\"", std::nullopt}, {"\"-1\"", std::nullopt}, {"\" 1\"", std::nullopt},
        {"\"18446744073709551615\"", UINT64_MAX}, {"\"18446744073709551616\"", std::nullopt}, {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        const json::Value value = parse(c.value);
        EXPECT_EQ(json_u64(&value), c.expected) << c.value;
    }
    // A null pointer is accepted and gives nothing, so a field that was not found can be passed in
    // directly.
    EXPECT_EQ(json_u64(nullptr), std::nullopt);
    // A size that cannot be read becomes 0 and does not cost the snapshot its place in the list.
    EXPECT_EQ(entry_of(R"({"backup-time":0,"size":"12a"})").size_bytes, 0u);
    EXPECT_EQ(entry_of(R"({"backup-time":0,"size":1.5})").size_bytes, 0u);
}

TEST(SnapshotList, FileListsGiveTheArchiveNames) {
    // In an array, entries that are not text are skipped and so is the index blob. Other names
    // pass as they are, even one without an extension or an empty one.
    EXPECT_THAT(entry_of(R"({"backup-time":0,"files":["root.pxar","index.json.blob","drive-scsi0",7,""]})").archives,
                ElementsAre("root.pxar", "drive-scsi0", ""));
    // A single text is split at white space, and runs of blanks or tabs yield no empty names. The
    // index, the catalog and the name ending in ".didx" are left out, while notes.json stays.
    EXPECT_THAT(entry_of(R"({"backup-time":0,"files":"root.pxar index.json catalog.pcat1\tnotes.json  etc.pxar.didx"})")
                    .archives,
                ElementsAre("root.pxar", "notes.json"));
    // Objects with a "filename" give nothing here, although parse_snapshot_files reads that very
    // shape.
    EXPECT_THAT(entry_of(R"({"backup-time":0,"files":[{"filename":"root.pxar"}]})").archives, IsEmpty());
    EXPECT_THAT(entry_of(R"({"backup-time":0,"files":{"a":"b.pxar"}})").archives, IsEmpty());
    EXPECT_THAT(entry_of(R"({"backup-time":0,"files":["a.pxar","a.pxar"]})").archives, ElementsAre("a.pxar", "a.pxar"));
}

// Any crypt mode other than "none" marks the snapshot as encrypted, "sign-only" included. If both
// spellings are present, the one with the hyphen decides. A blank or non-text fingerprint counts
// as missing, and a usable one is trimmed, so " aa:bb " becomes "aa:bb". The name of a key file in
// the file list is enough by itself.
TEST(SnapshotList, EncryptionIsToldByFingerprintKeyFileNameOrCryptMode) {
    struct Case {
        const char* item;
        bool encrypted;
        std::optional<std::string> fingerprint;
    } cases[] = {
        {R"({"crypt-mode":"sign-only"})", true, std::nullopt},
        {R"({"crypt_mode":"encrypt"})", true, std::nullopt},
        {R"({"crypt-mode":"none"})", false, std::nullopt},
        {R"({"crypt-mode":"none","crypt_mode":"encrypt"})", false, std::nullopt},
        {R"({"fingerprint":"   "})", false, std::nullopt},
        {R"({"fingerprint":{"text":" aa:bb "}})", true, "aa:bb"},
        {R"({"fingerprint":{"text":5}})", false, std::nullopt},
        {R"({"files":"encryption-key.json"})", true, std::nullopt},
        {R"({})", false, std::nullopt},
    };
    for (const Case& c : cases) {
        json::Value item = parse(c.item);
        // The rows leave the time out to stay short, but an item without one would be dropped
        // before its encryption could be checked.
        item["backup-time"] = 0;
        std::optional<SnapshotInfo> entry = parse_snapshot_entry(item, "laptop");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->encrypted, c.encrypted) << c.item;
        EXPECT_EQ(entry->fingerprint, c.fingerprint) << c.item;
    }
    // The item itself is empty, so the file name ending in "encrypted.key" has to decide alone.
    EXPECT_TRUE(is_snapshot_encrypted(json::Value::object(), {"root.pxar", "rsa-encrypted.key"}, false));
}

TEST(SnapshotList, JsonFormLeavesOutAMissingFingerprint) {
    // A missing fingerprint is left out of the JSON and not written as null. The texts are
    // compared whole, so the order of the fields is fixed as well.
    SnapshotInfo info{"host/a/t", 5, {"root.pxar"}, std::nullopt, false};
    EXPECT_EQ(json::to_compact(info), R"({"path":"host/a/t","size_bytes":5,"archives":["root.pxar"],"encrypted":false})");
    info.fingerprint = "aa:bb";
    info.encrypted = true;
    EXPECT_EQ(json::to_compact(info),
              R"({"path":"host/a/t","size_bytes":5,"archives":["root.pxar"],"fingerprint":"aa:bb","encrypted":true})");
}

TEST(SnapshotKeys, TheKeyOfAnEncryptedSnapshotIsTheOneWhoseFingerprintMatches) {
    std::vector<EncryptionKeyInfo> keys(3);
    // This key gets no fingerprint, so that the encrypted snapshot without one can show that two
    // missing fingerprints do not count as a match.
    keys[0].id = 1;
    keys[1].id = 2;
    keys[1].fingerprint = "aabbcc";
    keys[2].id = 3;
    keys[2].fingerprint = "ddeeff";
    SnapshotInfo plain;
    SnapshotInfo encrypted;
    encrypted.encrypted = true;
    // Written with colons and capitals, while the stored key has "ddeeff". The comparison has to
    // ignore both differences.
    encrypted.fingerprint = "DD:EE:FF";
    SnapshotInfo unknown = encrypted;
    unknown.fingerprint = "11:22";
    SnapshotInfo no_fingerprint;
    no_fingerprint.encrypted = true;

    // The first argument is the key to use when the snapshot is not encrypted, and it is passed
    // through as given.
    EXPECT_EQ(find_key_by_fingerprint(9, plain, keys), 9);
    EXPECT_EQ(find_key_by_fingerprint(std::nullopt, plain, keys), std::nullopt);
    EXPECT_EQ(find_key_by_fingerprint(9, encrypted, keys), 3);
    // For an encrypted snapshot the key passed in is no fallback: with no matching fingerprint the
    // answer is none, not 9, because a wrong key could not decrypt the data.
    EXPECT_EQ(find_key_by_fingerprint(9, unknown, keys), std::nullopt);
    EXPECT_EQ(find_key_by_fingerprint(9, no_fingerprint, keys), std::nullopt);
    EXPECT_EQ(find_key_by_fingerprint(9, encrypted, {}), std::nullopt);
}

TEST(SnapshotArchives, FileListsAreReadLeniently) {
    // Names may stand under "filename", "name" or "file", and the result is sorted without
    // repeats. An entry with a number as "filename" is skipped even though its "name" would do.
    // Plain text entries and names ending in ".didx" are left out as well.
    EXPECT_THAT(parse_snapshot_files(R"([{"filename":"root.pxar.didx"},{"filename":"b.pxar"},{"name":"a.pxar"},
        {"file":"b.pxar"},{"filename":5,"name":"c.pxar"},{"size":1},"d.pxar"])"),
                ElementsAre("a.pxar", "b.pxar"));
    EXPECT_THAT(parse_snapshot_files(R"({"data":[{"filename":"x.pxar"}]})"), ElementsAre("x.pxar"));
    // Text that is not JSON gives an empty list here, not an error as parse_snapshot_list does.
    for (const char* text : {"", "not json", R"(["root.pxar"])", R"({"data":{}})", "{}"}) {
        EXPECT_THAT(parse_snapshot_files(text), IsEmpty()) << text;
    }
}

TEST(SnapshotArchives, AnEntryIsFoundByItsPathOrATailOfIt) {
    // Both entries carry the same time, so a name made up of the time alone fits either of them.
    const std::vector<SnapshotInfo> snapshots = {{"host/laptop/2025-03-07T10:15:00Z", 0, {}, {}, false},
                                                 {"host/pc/2025-03-07T10:15:00Z", 0, {}, {}, false}};
    for (const char* name : {"host/laptop/2025-03-07T10:15:00Z", "host/laptop/2025-03-07T10:15:00Z/",
                             "laptop/2025-03-07T10:15:00Z", " /laptop/2025-03-07T10:15:00Z/ "}) {
        auto entry = find_snapshot_entry(snapshots, name);
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(entry->path, snapshots[0].path);
    }
    EXPECT_EQ(find_snapshot_entry(snapshots, "2025-03-07T10:15:00Z")->path, snapshots[0].path) << "the first that ends so";
    // A tail must begin right after a slash. "aptop/..." ends the first path letter for letter but
    // starts in the middle of a component.
    EXPECT_FALSE(find_snapshot_entry(snapshots, "aptop/2025-03-07T10:15:00Z"));
    EXPECT_FALSE(find_snapshot_entry({}, "x"));
}

TEST(SnapshotArchives, ExpectedArchivesJoinTheProfilesPathsTheListingAndTheStagingDirectory) {
    Profile profile = FakePbsClient::profile();
    profile.paths = {"/data", "  ", "/home/anna"};
    SnapshotInfo entry{"host/laptop/t", 0, {"root.pxar", "data.pxar", "notes.json"}, {}, false};
    // Blank paths are skipped, "/data" and the listed data.pxar count once, and notes.json is left
    // out because it is not a .pxar archive.
    EXPECT_THAT(expected_profile_archives(profile, entry), ElementsAre("anna.pxar", "data.pxar", "root.pxar"));

    // An enabled pre-backup step adds staging.pxar, which neither the paths nor the listing
    // mention.
    profile.pre_backup.enabled = true;
    profile.pre_backup.steps = {HookStep{"dump", "true", std::nullopt}};
    EXPECT_THAT(expected_profile_archives(profile, entry),
                ElementsAre("anna.pxar", "data.pxar", "root.pxar", "staging.pxar"));
}

// ---- command lines and failures through a scripted client ---------------------------------

class PbsCommandTest : public ::testing::Test {
protected:
    void in_client(const std::function<void(FakePbsClient&)>& body) {
        EXPECT_EQ(testing::run_with_fake_client(dir_.path(), body), 0);
    }
    TempDir dir_;
};

TEST_F(PbsCommandTest, SnapshotListingsCarryTheRepositoryAndNamespaceButNoKey) {
    in_client([](FakePbsClient& client) {
        // The key is stored and the profile refers to it, so its absence from the commands shows
        // that listings do not use it, not that there was none to use.
        FakePbsClient::store_key(3, "key-password");
        client.answer(FakeOutcome{R"([{"backup-id":"laptop","backup-time":0,"files":["root.pxar"]}])", "", 0, {}, {}});
        Profile profile = FakePbsClient::profile();
        profile.encryption_key_id = 3;
        // No namespace and an empty one must give the same command. " team " is not blank and is
        // passed on with its spaces.
        for (std::optional<std::string> ns : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>(" team ")}) {
            profile.namespace_ = ns;
            auto listed = list_pbs_snapshots(profile);
            ASSERT_TRUE(listed) << listed.error().display();
            ASSERT_EQ(listed->size(), 1u);
            EXPECT_EQ((*listed)[0].path, "host/laptop/1970-01-01T00:00:00Z");
        }
        // The profile keeps the last namespace of the loop, which is why this fourth call carries
        // " team " too.
        ASSERT_TRUE(list_snapshot_archives(profile, "host/laptop/t"));

        const auto calls = client.calls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_THAT(calls[0].argv, ElementsAre("snapshot", "list", "host/laptop", kRepositoryArg, "--output-format=json"));
        EXPECT_EQ(calls[1].argv, calls[0].argv) << "a blank namespace is none";
        EXPECT_THAT(calls[2].argv,
                    ElementsAre("snapshot", "list", "host/laptop", kRepositoryArg, "--output-format=json", "--ns= team "));
        EXPECT_THAT(calls[3].argv, ElementsAre("snapshot", "files", "host/laptop/t", kRepositoryArg,
                                               "--output-format=json", "--ns= team "));
        for (const auto& call : calls) {
            // The secret goes to the client through its environment and does not appear in the
            // argument lists checked above.
            EXPECT_EQ(call.env.at("PBS_PASSWORD"), kSecret);
            EXPECT_EQ(call.env.at("PBS_REPOSITORY"), "backup@pbs!korvane@pbs.lan:8007:store1");
            EXPECT_FALSE(call.env.contains("PBS_ENCRYPTION_PASSWORD"));
            EXPECT_FALSE(call.env.contains("PBS_LOG"));
        }
    });
}

TEST_F(PbsCommandTest, KeyArgumentsFollowTheOverrideElseTheProfilesKey) {
    in_client([](FakePbsClient& client) {
        FakePbsClient::store_key(3, "key-password");
        Profile profile = FakePbsClient::profile();
        profile.namespace_ = "team";
        profile.encryption_key_id = 3;
        // No override is given, so key 3 from the profile is used. The extra variable must reach
        // this one call and not the next.
        ASSERT_TRUE(run_pbs_command(profile, {"catalog", "dump", "snap"}, {}, {{"PBS_LOG", "off"}}, std::nullopt,
                                    KeyUse::read, kCatalogDumpTimeout));
        profile.encryption_key_id = 99;  // an override wins: key 99 would fail
        ASSERT_TRUE(run_pbs_command(profile, {"catalog", "dump", "snap"}, {"--x"}, {}, 3, KeyUse::read, kCatalogDumpTimeout));

        // With no override left to hide it, key 99 is looked up. It has no stored password, so the
        // call fails before a client starts.
        auto missing = run_pbs_command(profile, {"catalog", "dump", "snap"}, {}, {}, std::nullopt, KeyUse::read,
                                       kCatalogDumpTimeout);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().display(), "pbs command failed: encryption password not stored for this key");

        const auto calls = client.calls();
        ASSERT_EQ(calls.size(), 2u) << "no client starts without the key's password";
        const std::string keyfile = "--keyfile=" + key_file_path(3).string();
        EXPECT_THAT(calls[0].argv, ElementsAre("catalog", "dump", "snap", kRepositoryArg, "--ns=team", keyfile));
        EXPECT_EQ(calls[0].env.at("PBS_LOG"), "off");
        EXPECT_EQ(calls[0].env.at("PBS_ENCRYPTION_PASSWORD"), "key-password");
        // Extra arguments go after the repository and before the namespace and key file.
        EXPECT_THAT(calls[1].argv, ElementsAre("catalog", "dump", "snap", kRepositoryArg, "--x", "--ns=team", keyfile));
        EXPECT_FALSE(calls[1].env.contains("PBS_LOG"));
    });
}

TEST_F(PbsCommandTest, ValuesThatTheClientWouldTakeForOptionsStartNoClient) {
    in_client([](FakePbsClient& client) {
        const Profile profile = FakePbsClient::profile();
        // Passed on as it is, such a value would be read by the client as a second --repository
        // option and not as a snapshot name or folder. The three calls below cover the snapshot of
        // a file list, the snapshot of a dump and the target of a restore.
        const std::string refused = "pbs command failed: invalid argument (begins with '-'): --repository=evil@host:x";
        EXPECT_EQ(list_snapshot_archives(profile, "--repository=evil@host:x").error().display(), refused);
        EXPECT_EQ(dump_catalog(profile, "--repository=evil@host:x", "", std::nullopt, true).error().display(), refused);
        auto restore = run_pbs_restore(profile, "host/laptop/t", "root.pxar", "--repository=evil@host:x", {}, false,
                                       false, std::nullopt);
        EXPECT_EQ(restore.error().display(), refused);
        EXPECT_TRUE(client.calls().empty());
    });
}

TEST_F(PbsCommandTest, FailuresBecomeErrorTextsWithTheSecretHidden) {
    in_client([](FakePbsClient& client) {
        const Profile profile = FakePbsClient::profile();
        auto run = [&] {
            auto result = run_pbs_command(profile, {"snapshot", "list"}, {}, {}, std::nullopt, KeyUse::none,
                                          kSnapshotListTimeout);
            EXPECT_FALSE(result);
            return result ? std::string("success") : result.error().display();
        };
        // Blank error output gives no text to show, so the exit code is named instead; standard
        // output is not used as a substitute.
        client.answer(FakeOutcome{"ignored", " \n", 3, {}, {}});
        EXPECT_EQ(run(), "pbs command failed: exit code 3");
        // A client ended by a signal has no exit code of its own and is reported as -1.
        client.answer(FakeOutcome{"", "", 0, SIGKILL, {}});
        EXPECT_EQ(run(), "pbs command failed: exit code -1");
        // The text is trimmed and the secret replaced by "***", so a client that echoes its token
        // does not put it into messages.
        client.answer(FakeOutcome{"", std::string("  Error: token ") + kSecret + " refused\n", 1, {}, {}});
        EXPECT_EQ(run(), "pbs command failed: Error: token *** refused");

        Profile no_token = profile;
        no_token.repository = R"({"user":"backup@pbs","host":"pbs.lan","token":"","datastore":"store1"})";
        Profile empty = profile;
        empty.repository = " ";
        for (const auto& [p, text] : {std::pair{no_token, "pbs command failed: missing API token"},
                                      std::pair{empty, "pbs command failed: repository string is empty"}}) {
            auto result = list_pbs_snapshots(p);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), text);
        }
        // Just the three runs above. The profiles with an empty token and a blank repository are
        // refused before a client starts.
        EXPECT_EQ(client.calls().size(), 3u);
    });
}

TEST_F(PbsCommandTest, ATimeOutReturnsWithoutWaitingForTheClient) {
    in_client([](FakePbsClient& client) {
        // Replaces the real limits of both commands, yet each message names its own nominal one: 5
        // minutes for listings and 10 for the dump. It stays in force until it is cleared at the
        // end.
        detail::set_pbs_deadline_override(std::chrono::milliseconds(200));
        client.answer(FakeOutcome{"[]", "", 0, {}, 600});
        auto listed = list_pbs_snapshots(FakePbsClient::profile());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), "pbs command failed: pbs command timed out after 5 minutes");
        auto dumped = run_pbs_command(FakePbsClient::profile(), {"catalog", "dump", "s"}, {}, {}, std::nullopt,
                                      KeyUse::none, kCatalogDumpTimeout);
        ASSERT_FALSE(dumped);
        EXPECT_EQ(dumped.error().message(), "pbs command timed out after 10 minutes");
        detail::set_pbs_deadline_override(std::nullopt);
    });
}

TEST_F(PbsCommandTest, ArchivesComeFromTheListingElseTheFileListElseThePaths) {
    in_client([](FakePbsClient& client) {
        Profile profile = FakePbsClient::profile();
        profile.paths = {"/home/anna", " /etc ", "/home/anna"};
        const std::string listed = R"([{"backup-id":"laptop","backup-time":0,"files":["x.pxar"]}])";
        const std::string files = R"([{"filename":"b.pxar"},{"filename":"a.pxar"}])";
        auto resolve = [&](const std::string& listing, const std::string& file_list, const char* snapshot) {
            client.answer(1, FakeOutcome{listing, "", 0, {}, {}});
            client.answer(2, FakeOutcome{file_list, "", 0, {}, {}});
            // Starts the numbering again, so the next listing gets answer 1 and a file list, if
            // asked for, answer 2. The calls recorded so far are kept.
            client.restart_runs();
            auto archives = resolve_snapshot_archives(profile, snapshot);
            EXPECT_TRUE(archives) << archives.error().display();
            return archives.value_or(std::vector<std::string>{"error"});
        };
        // The name is a tail of the listed path and still finds its entry. Its x.pxar is joined
        // with the names from the profile's paths, where the repeated folder counts once.
        EXPECT_THAT(resolve(listed, files, "laptop/1970-01-01T00:00:00Z"),
                    ElementsAre("anna.pxar", "etc.pxar", "x.pxar"));
        EXPECT_THAT(resolve("[]", files, "host/laptop/t"), ElementsAre("a.pxar", "b.pxar"));
        // With both lists empty the names come straight from the paths, in their order and with
        // the repeat kept, unlike the joined list above.
        EXPECT_THAT(resolve("[]", "[]", "host/laptop/t"), ElementsAre("anna.pxar", "etc.pxar", "anna.pxar"));
        // With no paths left and no files in the listing, the file list is asked. Its broken JSON
        // counts as empty, so the result is an empty list and not an error.
        profile.paths.clear();
        EXPECT_THAT(resolve(R"([{"backup-id":"laptop","backup-time":0}])", "not json", "host/laptop/1970-01-01T00:00:00Z"),
                    IsEmpty());
        // One call for the first case, where the listing was enough, and two for each of the other
        // three: 1 + 2 + 2 + 2.
        EXPECT_EQ(client.calls().size(), 7u) << "the file list is asked only when the listing names nothing";
    });
}

TEST(ProcessOutput, ErrorTextsAndJoinedStreams) {
    ProcessResult output;
    output.exit_code = 2;
    // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, the three bytes EF BF BD,
    // and the text stays valid for display.
    output.stderr_text = "  bad\xff thing \n";
    EXPECT_EQ(process_error_text(output), "bad\xEF\xBF\xBD thing");

    // A line break is put in only where the first stream does not end with one. A stream with
    // nothing but white space is dropped, so it leaves no empty line behind.
    EXPECT_EQ(join_process_output("a\nb", "c\n"), "a\nb\nc\n");
    EXPECT_EQ(join_process_output("a\n", ""), "a\n");
    EXPECT_EQ(join_process_output(" \n", "c"), "c");
    EXPECT_EQ(join_process_output("", " \t"), "");
}

}  // namespace
}  // namespace korvane
