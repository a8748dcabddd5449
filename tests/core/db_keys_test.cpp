// The store's key rows with the stand-in client making real key files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/encryption.h"
#include "core/paths.h"
#include "core/profile.h"
#include "core/secrets.h"
#include "core/support/text.h"
#include "tests/helpers/key_world.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::KeyWorld;
using testing::read_file;
using testing::run_in_child;
using testing::write_file;

// Runs a body in a child process with a key world and an open store of its own. The tests count on
// the store being new: they name key 1 directly, by row and by file. The world is declared before
// the store, so it is also destroyed after it.
void in_store(const std::function<void(KeyWorld&, Store&)>& body) {
    const int status = run_in_child([&] {
        KeyWorld world;
        auto store = Store::open();
        ASSERT_TRUE(store) << store.error().display();
        body(world, *store);
    });
    EXPECT_EQ(status, 0);
}

// Reads the tables directly and not through the store's key methods, so a row that those would
// hide or repair is still seen. The statement must yield one row with an integer in its first
// column.
int64_t count(Store& store, const std::string& sql) {
    return store.connection()
        .query_row<int64_t>(sql, {}, [](const sqlite::Row& row) { return row.get_i64(0); })
        .value();
}

// The log has one line per call, so the number of newlines is the number of client runs. Tests
// compare two readings to show that nothing was run in between.
size_t client_calls(const KeyWorld& world) {
    const std::string log = world.client_log_text();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

constexpr const char* kRepository = R"({"user":"backup@pbs","host":"pbs.lan","token":"","datastore":"store1"})";

// Gives the key a user. The key id goes into the profile name, so profiles for different keys do
// not share one.
int64_t add_profile_using(Store& store, int64_t key_id) {
    NewProfile p;
    p.name = "Docs " + std::to_string(key_id);
    p.repository = kRepository;
    p.backup_id = "docs";
    p.schedule.type = ScheduleType::daily;
    p.encryption_key_id = key_id;
    auto inserted = store.insert_profile(p);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value; 0 is returned after a failure.
    EXPECT_TRUE(inserted) << inserted.error().display();
    return inserted ? inserted->id : 0;
}

// Nothing of a key id left: no row, no key file, no password, no verification copy.
void expect_nothing_of(KeyWorld& world, Store& store, int64_t key_id) {
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM encryption_keys WHERE id = " + std::to_string(key_id)), 0);
    EXPECT_FALSE(fs::exists(key_file_path(key_id)));
    EXPECT_FALSE(fs::exists(encryption_password_file_path(key_id)));
    // A missing password is an empty optional inside a successful result, not an error.
    EXPECT_EQ(lookup_encryption_password(key_id).value(), std::nullopt);
    // The whole folder must be empty, so a temporary copy is caught whatever its name.
    EXPECT_TRUE(fs::is_empty(world.tmpdir()));
}

TEST(StoreKeysTest, CreateBindsRowFileAndPassword) {
    in_store([](KeyWorld& world, Store& store) {
        auto made = store.create_encryption_key({"  Main ", "main password", "hint"});
        ASSERT_TRUE(made) << made.error().display();
        // Blanks around the name are cut off before it is stored.
        EXPECT_EQ(made->name, "Main");
        // The path is relative and built from the row id, so the row has to exist before its key
        // file can be named.
        EXPECT_EQ(made->key_file, "encryption-keys/1.json");
        ASSERT_TRUE(made->fingerprint);
        EXPECT_EQ(made->fingerprint->size(), 32u);
        EXPECT_TRUE(made->password_configured);

        // Read again through the store, to show that the values were saved and not merely
        // returned.
        auto got = store.get_encryption_key(made->id);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got->fingerprint, made->fingerprint);
        EXPECT_EQ(got->password_hint, "hint");
        EXPECT_TRUE(got->password_configured);
        EXPECT_FALSE(got->last_exported_at);

        // The source is the file of the key just made, with its password. Two rows may therefore
        // hold the same key under different names.
        ASSERT_TRUE(store.import_encryption_key({"archive", key_file_path(1).string(), "main password", std::nullopt}));
        ASSERT_TRUE(store.create_encryption_key({"Beta", "beta password", std::nullopt}));
        auto keys = store.list_encryption_keys();
        ASSERT_TRUE(keys);
        std::vector<std::string> names;
        for (const auto& key : *keys) names.push_back(key.name);
        // Sorted by name without regard to case. The keys were added as Main, archive, Beta, and
        // plain byte order would give Beta, Main, archive, so neither can pass for the expected
        // order.
        EXPECT_EQ(names, (std::vector<std::string>{"archive", "Beta", "Main"}));

        ASSERT_TRUE(store.mark_key_exported(1));
        EXPECT_TRUE(store.get_encryption_key(1)->last_exported_at);
        // display() puts the kind of error in front, while message() on the next line gives the
        // bare text.
        EXPECT_EQ(store.mark_key_exported(42).error().display(), "pbs command failed: encryption key not found: 42");
        EXPECT_EQ(store.get_encryption_key(42).error().message(), "encryption key not found: 42");
        EXPECT_THAT(world.outside_texts(), Not(HasSubstr("main password")));
    });
}

TEST(StoreKeysTest, NamesCollideWithoutRegardToCaseOrBlanks) {
    in_store([](KeyWorld&, Store& store) {
        ASSERT_TRUE(store.create_encryption_key({"MyKey", "long enough", std::nullopt}));
        // Other case, other case with blanks and a tab around it, and the very same name.
        for (const std::string name : {"mykey", "  MYKEY\t", "MyKey"}) {
            auto again = store.create_encryption_key({name, "long enough", std::nullopt});
            ASSERT_FALSE(again) << name;
            // The message shows the name as it was typed, only trimmed: "  MYKEY\t" is reported as
            // «MYKEY», not as the stored «MyKey».
            EXPECT_EQ(again.error().message(),
                      "an encryption key named «" + std::string(trim(name)) +
                          "» already exists — choose another name or delete the existing key");
            // File and password are both right here, so the name is all the import can object to.
            auto imported = store.import_encryption_key({name, key_file_path(1).string(), "long enough", {}});
            ASSERT_FALSE(imported);
            EXPECT_THAT(imported.error().message(), HasSubstr("already exists"));
        }
        // A name of blanks is empty after trimming and counts as missing.
        EXPECT_EQ(store.create_encryption_key({" ", "long enough", {}}).error().message(), "key name is required");
        EXPECT_EQ(store.encryption_key_name_exists("MYKEY").value(), true);
        // None of the refused attempts may leave a row behind.
        EXPECT_EQ(count(store, "SELECT COUNT(*) FROM encryption_keys"), 1);
    });
}

TEST(StoreKeysTest, AFailedCreationOrImportLeavesNothing) {
    in_store([](KeyWorld& world, Store& store) {
        // Seven characters, one below the limit of eight.
        auto short_password = store.create_encryption_key({"k", "seven77", std::nullopt});
        ASSERT_FALSE(short_password);
        EXPECT_EQ(short_password.error().message(), "encryption password must be at least 8 characters");
        // 1 is the id the failed attempt would have used, and each later failure in this test is
        // checked against it too.
        expect_nothing_of(world, store, 1);

        // Makes the client itself fail; its own words must reach the caller behind the store's
        // prefix.
        setenv("KORVANE_STANDIN_KEY_FAIL", "no space left on device", 1);
        auto refused = store.create_encryption_key({"k", "long enough", std::nullopt});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "could not create encryption key: Error: no space left on device");
        expect_nothing_of(world, store, 1);
        // Taken away so that this failure cannot reach the imports below.
        unsetenv("KORVANE_STANDIN_KEY_FAIL");

        const fs::path source = world.make_key("protected", "right password");
        auto wrong = store.import_encryption_key({"k", source.string(), "wrong password", std::nullopt});
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message(), "encryption password is incorrect");
        expect_nothing_of(world, store, 1);

        // The id of a rolled-back row comes again; what an earlier attempt left under it is kept.
        fs::create_directories(key_file_path(1).parent_path());
        // Plants a key file and a password under id 1 without a row, as if an earlier attempt had
        // left them. Overwriting them could make old backups unreadable.
        write_file(key_file_path(1), "a key old backups need");
        write_file(encryption_password_file_path(1), "its password");
        auto made = store.import_encryption_key({"k", source.string(), "right password", std::nullopt});
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(made->id, 1);
        // The import puts an exact copy of the source in place, not the file that was there
        // before.
        EXPECT_EQ(read_file(key_file_path(1)), read_file(source));
        std::vector<std::string> aside;
        // The key folder is read before the password folder and each should yield one file, which
        // fixes the order of the two texts compared below.
        for (const fs::path& dir : {key_file_path(1).parent_path(), encryption_password_file_path(1).parent_path()}) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (entry.path().string().find(".orphaned-") != std::string::npos) {
                    aside.push_back(read_file(entry.path()));
                }
            }
        }
        EXPECT_EQ(aside, (std::vector<std::string>{"a key old backups need", "its password"}));
        EXPECT_THAT(world.outside_texts(), Not(HasSubstr("right password")));
    });
}

TEST(StoreKeysTest, AFailureAtTheUpdateTakesBackTheKeyFileAndPassword) {
    in_store([](KeyWorld& world, Store& store) {
        // The trigger refuses updates but lets inserts through. The row is therefore created, and
        // the failure comes only when it is to be completed, with key file and password already
        // written and in need of removal.
        ASSERT_TRUE(store.connection().execute_batch(
            "CREATE TRIGGER refuse_key_update BEFORE UPDATE ON encryption_keys "
            "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;"));
        auto made = store.create_encryption_key({"k", "long enough", std::nullopt});
        ASSERT_FALSE(made);
        // The database's own text gets through, so the failure is the forced one and not an
        // earlier one.
        EXPECT_EQ(made.error().display(), "database error: forced failure");
        expect_nothing_of(world, store, 1);

        const fs::path source = world.make_key("plain", "");
        auto imported = store.import_encryption_key({"k", source.string(), "", std::nullopt});
        ASSERT_FALSE(imported);
        expect_nothing_of(world, store, 1);
        // Taking back an import removes the store's copy; the user's source file must stay.
        EXPECT_TRUE(fs::exists(source));
    });
}

TEST(StoreKeysTest, PlaceholdersArePurgedUnlessAProfileNamesThem) {
    in_store([](KeyWorld&, Store& store) {
        // Written directly, since the store's own methods do not leave unfinished rows. The two
        // rows differ in id and name, and what decides their fate is the profile added next, which
        // names key 6.
        ASSERT_TRUE(store.connection().execute_batch(
            "INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES "
            "(5, 'left', '', '2026-01-01T00:00:00+00:00'), (6, 'named', '', '2026-01-01T00:00:00+00:00');"));
        add_profile_using(store, 6);
        fs::create_directories(key_file_path(5).parent_path());
        write_file(key_file_path(5), "half made");
        // Creating an unrelated key is what sets off the purge.
        ASSERT_TRUE(store.create_encryption_key({"new", "long enough", std::nullopt}));
        EXPECT_EQ(count(store, "SELECT COUNT(*) FROM encryption_keys WHERE id = 5"), 0);
        // The half-made file goes along with its row, so a later key that gets id 5 does not meet
        // it.
        EXPECT_FALSE(fs::exists(key_file_path(5)));
        // Removing this row would leave the profile pointing at a key that does not exist.
        EXPECT_EQ(count(store, "SELECT COUNT(*) FROM encryption_keys WHERE id = 6"), 1);
    });
}

TEST(StoreKeysTest, AMissingFingerprintIsFilledOnce) {
    in_store([](KeyWorld& world, Store& store) {
        // Builds a key that is complete on disk but has no fingerprint in its row: the file is
        // copied into place under id 3 and the row is inserted by hand.
        const fs::path made = world.make_key("k", "key password");
        fs::create_directories(key_file_path(3).parent_path());
        fs::copy_file(made, key_file_path(3));
        ASSERT_TRUE(store.connection().execute_batch(
            "INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES "
            "(3, 'k', 'encryption-keys/3.json', '2026-01-01T00:00:00+00:00');"));
        // Without a password nothing is tried.
        EXPECT_FALSE(store.get_encryption_key(3)->fingerprint);
        // Still zero, so making the key through the world is not counted either, and the calls
        // counted further down come from the store.
        EXPECT_EQ(client_calls(world), 0u);

        ASSERT_TRUE(store_encryption_password(3, "key password"));
        auto first = store.get_encryption_key(3);
        ASSERT_TRUE(first && first->fingerprint);
        const size_t calls = client_calls(world);
        // At least one, as the number of client runs needed for a fingerprint is not part of the
        // rule.
        EXPECT_GE(calls, 1u);
        EXPECT_EQ(store.get_encryption_key(3)->fingerprint, first->fingerprint);
        EXPECT_EQ(store.list_encryption_keys()->at(0).fingerprint, first->fingerprint);
        // Neither the second read nor the list ran the client again: the first read saved the
        // fingerprint in the row.
        EXPECT_EQ(client_calls(world), calls);
    });
}

TEST(StoreKeysTest, TimesThatDoNotRead) {
    in_store([](KeyWorld&, Store& store) {
        // Row 1 has text that is no date as its export time, row 2 a bare number.
        ASSERT_TRUE(store.connection().execute_batch(
            "INSERT INTO encryption_keys (id, name, key_file, created_at, last_exported_at, fingerprint) VALUES "
            "(1, 'a', '/nowhere/1.json', '2026-01-01T00:00:00+00:00', 'last tuesday', ''),"
            "(2, 'b', '/nowhere/2.json', '2026-01-01T00:00:00+00:00', 17, NULL);"));
        for (int64_t id : {1, 2}) {
            auto key = store.get_encryption_key(id);
            ASSERT_TRUE(key) << key.error().display();
            // An export time that cannot be read counts as never exported, so one bad optional
            // value does not make the key unusable.
            EXPECT_FALSE(key->last_exported_at);
            EXPECT_FALSE(key->fingerprint);
        }
        // The creation time is required, so here the same kind of damage is an error.
        ASSERT_TRUE(store.connection().execute_batch("UPDATE encryption_keys SET created_at = 'soon' WHERE id = 2;"));
        EXPECT_EQ(store.get_encryption_key(2).error().kind(), ErrorKind::Database);
        // Row 1 is still readable, yet the list fails as a whole and does not silently leave out
        // key 2.
        EXPECT_FALSE(store.list_encryption_keys());
    });
}

TEST(StoreKeysTest, DeleteIsRefusedWhileAProfileUsesTheKey) {
    in_store([](KeyWorld&, Store& store) {
        ASSERT_TRUE(store.create_encryption_key({"used", "long enough", std::nullopt}));
        const int64_t profile = add_profile_using(store, 1);
        auto refused = store.delete_encryption_key(1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "encryption key is still assigned to one or more profiles");
        // File and password are still there, which shows that the use by a profile is checked
        // before anything is removed.
        EXPECT_TRUE(fs::exists(key_file_path(1)));
        EXPECT_EQ(lookup_encryption_password(1).value(), "long enough");

        // Once the last profile using the key is gone, the same call succeeds and takes the file
        // and the password with it.
        ASSERT_TRUE(store.delete_profile(profile));
        ASSERT_TRUE(store.delete_encryption_key(1));
        EXPECT_FALSE(fs::exists(key_file_path(1)));
        EXPECT_EQ(lookup_encryption_password(1).value(), std::nullopt);
        // Deleting a second time is reported as not found and does not pass as a success.
        EXPECT_EQ(store.delete_encryption_key(1).error().message(), "encryption key not found: 1");
    });
}

}  // namespace
}  // namespace korvane
