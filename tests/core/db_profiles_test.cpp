/*
 * Exercises how profiles are written, read, copied, updated and deleted through a real store on
 * disk, and where the API token goes on the way. A test body receives an open store inside a child
 * process, writes through the store's methods or with raw SQL, and then compares three views: the
 * profile handed back, the raw column text, and the token looked up under the profile's id. Raw
 * SQL is how rows get in that the insert method would not write, such as tokens left in the
 * repository column or damaged JSON. Ids like 1 are predictable because a test starts with an
 * empty database.
 */
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/pbs_repository.h"
#include "core/profile.h"
#include "core/secrets.h"
#include "core/support/log.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::run_in_child;
using testing::TempDir;

constexpr const char* kSecret = "0a1b2c3d-0000-4000-8000-000000000001";
// The typed form carries the secret in the middle of the repository text. Keeping the secret as
// its own constant lets a test search any stored text for it.
const std::string kTypedWithToken = std::string("backup@pbs@pbs.lan!korvane:") + kSecret + "@store1";
// The JSON form with an empty token, so nothing has to be moved to the secret store and the text
// can be checked unchanged.
constexpr const char* kTypedWithoutToken = R"({"user":"backup@pbs","host":"pbs.lan","token":"","datastore":"store1"})";

// Parses first, so two repositories can be compared by secret even when one is the typed form and
// the other JSON.
std::string secret_of(const std::string& repository) { return api_token_secret(parse_repository(repository).value()); }

// Sets values that differ from the defaults in most fields, so a field lost between insert and
// read shows up when whole profiles are compared. The encryption key and the post-backup settings
// are left unset; a test that needs a key adds it.
NewProfile sample(std::string name, std::string repository) {
    NewProfile p;
    p.name = std::move(name);
    p.enabled = true;
    p.repository = std::move(repository);
    p.backup_id = "pc1";
    p.paths = {"/home/ann/Documents", "/etc"};
    p.excludes = {"*.tmp"};
    p.schedule.type = ScheduleType::weekly;
    p.schedule.time = "09:30";
    p.schedule.weekday = 3;
    p.conditions.require_server_reachable = true;
    // The second number is the critical_after_days of the JSON column; the first differs from its
    // default of 2.
    p.health_check = HealthCheck{1, 3};
    p.pre_backup.enabled = true;
    p.pre_backup.steps = {HookStep{"dump", "pg_dump > x", std::nullopt}};
    return p;
}

// Reads the text as it lies in the table, past any conversion the store does on reading. The
// column name is joined into the SQL because a parameter can bind a value but not an identifier,
// so pass literal names only.
std::string column(Store& store, int64_t id, const std::string& name) {
    return store.connection()
        .query_row<std::string>("SELECT " + name + " FROM profiles WHERE id = ?1", {id},
                                [](const sqlite::Row& row) { return row.get_text(0); })
        .value();
}

// Each test body runs in a child with a private home, the secret-tool stand-in and a fixed clock.
class StoreProfilesTest : public ::testing::Test {
protected:
    // The home is switched before the store opens, and the clock is fixed before any row is
    // written. ASSERT_TRUE returns from the inner lambda only, so a failed open skips the body;
    // the parent process judges the result by the child's exit status alone.
    void in_sandbox(const std::function<void(Store&)>& body) {
        int status = run_in_child([&] {
            testing::enter_sandbox_home(root_.path());
            ScopedFixedClock clock(from_unix_seconds(1'740'000'000));
            auto store = Store::open();
            ASSERT_TRUE(store) << store.error().display();
            body(*store);
        });
        EXPECT_EQ(status, 0);
    }
    TempDir root_;
};

TEST_F(StoreProfilesTest, TheTokenLivesInTheSecretStoreNeverInTheRow) {
    in_sandbox([](Store& store) {
        auto inserted = store.insert_profile(sample("Home", kTypedWithToken));
        ASSERT_TRUE(inserted) << inserted.error().display();
        const int64_t id = inserted->id;

        // Builds the expected row text by parsing the typed form, clearing the token and
        // serializing again, so the row must hold the JSON form with an empty token, not the typed
        // text with a piece cut out.
        PbsCredentials credentials = parse_repository(kTypedWithToken).value();
        PbsCredentials without = credentials;
        without.token.clear();
        EXPECT_EQ(column(store, id, "repository"), serialize_credentials(without));
        EXPECT_EQ(column(store, id, "repository").find(kSecret), std::string::npos);
        EXPECT_EQ(lookup_api_token(id).value(), std::optional<std::string>(api_token_secret(credentials)));

        // The store hands out the row; attaching puts the token back, in the JSON form.
        EXPECT_EQ(inserted->repository, serialize_credentials(without));
        // The flag is still false on the profile that insert returns, although a token has just
        // been stored under its id.
        EXPECT_FALSE(inserted->api_token_configured);
        auto attached = attach_api_token(*inserted);
        ASSERT_TRUE(attached) << attached.error().display();
        // Parsing and serializing again must give the same text, which shows that the attached
        // repository is already in its final JSON form.
        EXPECT_EQ(attached->repository, serialize_credentials(parse_repository(attached->repository).value()));
        EXPECT_EQ(secret_of(attached->repository), secret_of(kTypedWithToken));
        EXPECT_NE(attached->repository.find(kSecret), std::string::npos);
        EXPECT_EQ(format_store_time(inserted->created_at), "2025-02-19T21:20:00+00:00");

        // Every other field comes back as written.
        NewProfile back = new_profile_from_profile(*attached);
        NewProfile expected = sample("Home", attached->repository);
        EXPECT_EQ(back, expected);
    });
}

// The column is compared with the typed text itself, while the returned profile is compared with
// the parsed and serialized form. The row therefore stays untouched when there is no token to take
// out, whatever the serializer would make of it.
TEST_F(StoreProfilesTest, ARepositoryWithoutTokenIsStoredByteForByte) {
    in_sandbox([](Store& store) {
        auto inserted = store.insert_profile(sample("Home", kTypedWithoutToken));
        ASSERT_TRUE(inserted) << inserted.error().display();
        EXPECT_EQ(column(store, inserted->id, "repository"), kTypedWithoutToken);
        EXPECT_EQ(inserted->repository, serialize_credentials(parse_repository(kTypedWithoutToken).value()));

        // An empty repository is refused with an error of the PbsCommand kind, and the count of
        // one below shows that no row was left by the attempt.
        auto refused = store.insert_profile(sample("Bad", ""));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::PbsCommand);
        EXPECT_EQ(store.list_profiles().value().size(), 1u);
    });
}

TEST_F(StoreProfilesTest, ALegacyRowLosesItsTokenOnTheFirstRead) {
    in_sandbox([](Store& store) {
        // Written with raw SQL because insert_profile would take the token out. The first row of a
        // fresh table gets id 1, which the reads below rely on.
        ASSERT_TRUE(store.connection().execute(
            "INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at) "
            "VALUES ('Old', ?1, 'pc', '{\"type\":\"daily\"}', ?2, ?2)",
            {kTypedWithToken, "2024-01-01T00:00:00+00:00"}));
        auto profile = store.get_profile(1);
        ASSERT_TRUE(profile) << profile.error().display();
        // A plain read has a side effect here: the token moves from the row to the secret store
        // under the profile's id, and the returned profile no longer contains it either.
        EXPECT_EQ(column(store, 1, "repository").find(kSecret), std::string::npos);
        EXPECT_EQ(lookup_api_token(1).value(), std::optional<std::string>(secret_of(kTypedWithToken)));
        EXPECT_EQ(profile->repository.find(kSecret), std::string::npos);
        EXPECT_NE(attach_api_token(*profile).value().repository.find(kSecret), std::string::npos);
        // Moving the token does not count as an edit, so the old update time must survive.
        EXPECT_EQ(column(store, 1, "updated_at"), "2024-01-01T00:00:00+00:00");
    });
}

TEST_F(StoreProfilesTest, UnreadableColumnsFallBackOneByOne) {
    in_sandbox([](Store& store) {
        // Mixes three sorts of column: text that cannot be used (paths, conditions, pre-backup),
        // objects with fields left out (schedule, health), and a list that reads normally
        // (excludes).
        ASSERT_TRUE(store.connection().execute(
            "INSERT INTO profiles (name, repository, backup_id, paths_json, excludes_json, schedule_json, "
            "conditions_json, health_json, pre_backup_json, post_backup_json, created_at, updated_at) "
            "VALUES ('Odd', ?1, 'pc', 'not json', '[\"*.o\"]', '{}', '{\"execution_context\":\"Desktop\"}', "
            "'{\"critical_after_days\":9}', '[1,2]', '{\"when\":\"always\"}', ?2, ?2)",
            {kTypedWithoutToken, "2024-01-01T00:00:00+00:00"}));
        std::FILE* events = std::tmpfile();
        log::install(log::Filter::parse("warn"), events, false);
        auto profile = store.get_profile(1);
        // The log must let go of the file before it is rewound and closed below, or a later event
        // could be written to a closed file.
        log::uninstall();
        ASSERT_TRUE(profile) << profile.error().display();
        std::rewind(events);
        std::string logged;
        // The character is kept in an int so that EOF stays distinct from a byte of value 255.
        for (int c; (c = std::fgetc(events)) != EOF;) logged.push_back(static_cast<char>(c));
        std::fclose(events);
        for (const char* column : {"paths_json", "conditions_json", "pre_backup_json"}) {
            EXPECT_NE(logged.find("profile column does not read; using its default profile_id=1 column=" +
                                  std::string(column) + " reason="),
                      std::string::npos)
                << column << " in " << logged;
        }
        // The text 'not json' starts with the n of null and goes wrong at its second character,
        // hence column 2.
        EXPECT_NE(logged.find("reason=\"expected ident at line 1 column 2\""), std::string::npos) << logged;
        EXPECT_EQ(logged.find("column=excludes_json"), std::string::npos) << "a column that reads is not logged";
        EXPECT_TRUE(profile->paths.empty());
        EXPECT_EQ(profile->excludes, std::vector<std::string>{"*.o"});
        EXPECT_EQ(profile->schedule.type, ScheduleType::daily);
        EXPECT_EQ(profile->schedule.time, std::optional<std::string>("12:00"));
        EXPECT_EQ(profile->conditions, BackupConditions{});  // server reachability not required
        // The 9 comes from the column and the 2 is the default for the field left out: a partial
        // object is filled up, not thrown away whole.
        EXPECT_EQ(profile->health_check, (HealthCheck{2, 9}));
        EXPECT_EQ(profile->pre_backup, PreBackupConfig{});
        EXPECT_EQ(profile->post_backup.when, PostBackupWhen::always);

        // Times have no default to fall back on. One bad created_at fails the single read and also
        // the whole list.
        ASSERT_TRUE(store.connection().execute("UPDATE profiles SET created_at = 'yesterday'"));
        auto broken = store.get_profile(1);
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().kind(), ErrorKind::Database);
        EXPECT_FALSE(store.list_profiles());

        auto missing = store.get_profile(77);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().display(), "profile not found: 77");
    });
}

TEST_F(StoreProfilesTest, DuplicatesFindAFreeNameAndKeepTheirOwnToken) {
    in_sandbox([](Store& store) {
        const int64_t source = store.insert_profile(sample("Home", kTypedWithToken)).value().id;
        // Occupies the second candidate name in capitals, so the search for a free name has to
        // ignore letter case to notice it.
        ASSERT_TRUE(store.insert_profile(sample("HOME (COPY 2)", kTypedWithoutToken)));

        auto first = store.duplicate_profile(source, std::nullopt);
        ASSERT_TRUE(first) << first.error().display();
        EXPECT_EQ(first->name, "Home (copy)");
        auto second = store.duplicate_profile(source, std::nullopt);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->name, "Home (copy 3)");  // "(copy 2)" is taken in other letter case
        // The copy has the source's secret stored under its own id, so it does not depend on the
        // source profile's entry.
        EXPECT_EQ(lookup_api_token(second->id).value(), std::optional<std::string>(secret_of(kTypedWithToken)));

        auto named = store.duplicate_profile(source, std::string("  Work  "));
        ASSERT_TRUE(named);
        EXPECT_EQ(named->name, "Work");

        // A given name that is blank after trimming is an error; it is not treated like
        // std::nullopt, which asks for a generated name.
        auto blank = store.duplicate_profile(source, std::string("   "));
        ASSERT_FALSE(blank);
        EXPECT_EQ(blank.error().display(), "pbs command failed: Profile name cannot be empty");
        // Clashes with "Work" despite the case, and the message quotes the name as requested, not
        // as stored.
        auto taken = store.duplicate_profile(source, std::string("work"));
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().display(), "pbs command failed: A profile named \"work\" already exists");

        EXPECT_EQ(store.find_profile_id_by_name("  home  ").value(), std::optional<int64_t>(source));
        EXPECT_EQ(store.find_profile_id_by_name("").value(), std::nullopt);

        std::vector<std::string> names;
        const auto profiles = store.list_profiles().value();
        for (const auto& p : profiles) names.push_back(p.name);
        // The order is by byte value, case included: O sorts before o, so "HOME (COPY 2)" leads.
        // After the shared "Home (copy", the space of "(copy 3)" sorts before the closing bracket
        // of "(copy)".
        EXPECT_EQ(names, (std::vector<std::string>{"HOME (COPY 2)", "Home", "Home (copy 3)", "Home (copy)", "Work"}));
    });
}

TEST_F(StoreProfilesTest, MissingProfilesAreReportedAndStoreNoSecret) {
    in_sandbox([](Store& store) {
        // The update carries a token on purpose. If it were stored before the profile was known to
        // exist, the lookup below would find a secret that belongs to no profile.
        auto updated = store.update_profile(5, sample("Ghost", kTypedWithToken));
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), CoreError::profile_not_found(5));
        EXPECT_EQ(lookup_api_token(5).value(), std::nullopt);

        const int64_t id = store.insert_profile(sample("Home", kTypedWithToken)).value().id;
        EXPECT_FALSE(store.set_profile_enabled(id, false).value().enabled);
        EXPECT_EQ(store.set_profile_enabled(9, true).error(), CoreError::profile_not_found(9));

        ASSERT_TRUE(store.delete_profile(id));
        // Deleting removes the token as well as the row: the lookup finds nothing and the token's
        // file is gone. A second delete of the same id reports a missing profile.
        EXPECT_EQ(lookup_api_token(id).value(), std::nullopt);
        EXPECT_FALSE(fs::exists(api_token_file_path(id)));
        EXPECT_EQ(store.delete_profile(id).error(), CoreError::profile_not_found(id));
    });
}

TEST_F(StoreProfilesTest, AFailedTokenStoreLeavesNoProfileBehind) {
    in_sandbox([](Store& store) {
        // The mirror directory cannot be made: a file stands in its place.
        testing::write_file(api_token_file_path(1).parent_path(), "");
        auto inserted = store.insert_profile(sample("Home", kTypedWithToken));
        ASSERT_FALSE(inserted);
        EXPECT_EQ(inserted.error().kind(), ErrorKind::Io);
        // A profile without its token would be unusable, so a failed token write must leave no
        // row, and the caller gets the Io error.
        EXPECT_TRUE(store.list_profiles().value().empty());
    });
}

TEST_F(StoreProfilesTest, ConditionsAndHealthAndKeyUsersAreReadNarrowly) {
    in_sandbox([](Store& store) {
        NewProfile a = sample("b-profile", kTypedWithoutToken);
        a.encryption_key_id = std::nullopt;
        ASSERT_TRUE(store.insert_profile(a));
        // The first key in the empty table gets id 1, the number the next profile refers to.
        ASSERT_TRUE(store.connection().execute(
            "INSERT INTO encryption_keys (name, key_file, created_at) VALUES ('k', '/k', ?1)", {now()}));
        NewProfile b = sample("a-profile", kTypedWithoutToken);
        b.encryption_key_id = 1;
        b.conditions.require_ac_power = true;
        ASSERT_TRUE(store.insert_profile(b));

        auto entries = store.list_conditions_and_health().value();
        ASSERT_EQ(entries.size(), 2u);
        // Entries follow insertion, not names: "b-profile" went in first and has no AC rule, so it
        // is entry 0, while "a-profile" is entry 1.
        EXPECT_FALSE(entries[0].first.require_ac_power);
        EXPECT_TRUE(entries[1].first.require_ac_power);
        EXPECT_EQ(entries[1].second, (HealthCheck{1, 3}));
        EXPECT_EQ(store.profile_names_using_key(1).value(), std::vector<std::string>{"a-profile"});
    });
}

TEST_F(StoreProfilesTest, DefaultsReachEveryProfileAndNothingElse) {
    in_sandbox([](Store& store) {
        BackupConditions conditions;
        conditions.require_vpn = true;
        conditions.require_network = {"home"};
        conditions.bandwidth_limit_kib_s = 512;
        const HealthCheck health{7, 9};
        // With no profiles this is a success that reports 0 changed rows, not an error.
        EXPECT_EQ(store.apply_defaults_to_all_profiles(conditions, health).value(), 0u);

        std::vector<Profile> before;
        for (const char* name : {"a", "b", "c"}) {
            before.push_back(store.insert_profile(sample(name, kTypedWithoutToken)).value());
        }
        // Ten minutes after the sandbox clock, so a changed updated_at can be told from the one
        // set at insert.
        ScopedFixedClock later(from_unix_seconds(1'740'000'600));
        EXPECT_EQ(store.apply_defaults_to_all_profiles(conditions, health).value(), 3u);

        for (const Profile& old : before) {
            Profile now_stored = store.get_profile(old.id).value();
            EXPECT_EQ(now_stored.conditions, conditions);
            EXPECT_EQ(now_stored.health_check, health);
            EXPECT_EQ(now_stored.updated_at, from_unix_seconds(1'740'000'600));
            // Everything else as it was.
            now_stored.conditions = old.conditions;
            now_stored.health_check = old.health_check;
            now_stored.updated_at = old.updated_at;
            EXPECT_EQ(now_stored, old);
        }
    });
}

}  // namespace
}  // namespace korvane
