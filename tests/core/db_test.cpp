/*
 * Exercises the SQLite-backed Store through its schema, its upgrade of an older file, its column
 * reads, cascading deletes, lock handling, error texts, id counters and refusal of writes. Small
 * helpers turn the engine's own schema tables into plain strings, so that a whole layout can be
 * compared as one list. Tests that change environment variables do so inside run_in_child and then
 * check its status in the parent, while the rest open a file in a temporary directory or an
 * in-memory store. OpenStoreTest supplies a file store holding one profile, which the tests built
 * on it address by the literal id 1.
 */
#include "core/db.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/profile.h"
#include "core/runs.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using sqlite::Row;
using sqlite::SqlResult;
using testing::run_in_child;
using testing::TempDir;

// Each column as "name type notnull default pk", the way the engine reports it.
std::vector<std::string> columns_of(Store& store, const std::string& table) {
    auto rows = store.connection().query_map<std::string>(
        "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid", {table},
        [](const Row& row) -> SqlResult<std::string> {
            // A column declared name TEXT NOT NULL comes out as "name TEXT 1 - 0". Calling value()
            // on a failed read throws, so a broken read ends the test instead of yielding a
            // partial line.
            std::string text = row.get_text(0).value() + " " + row.get_text(1).value() + " " +
                               std::to_string(row.get_i64(2).value());
            // A column without a default has NULL here and prints as "-". A default is reported as
            // SQL text, so its quotes stay: '{}' is expected with them. The last number is the
            // 1-based position in the primary key, or 0 for a column outside it.
            auto dflt = row.get_optional_text(3).value();
            text += " " + dflt.value_or("-") + " " + std::to_string(row.get_i64(4).value());
            return text;
        });
    return rows.value();
}

// Lists indexes before tables, since rows are sorted by type and then by name. The filter drops
// the engine's own objects, such as sqlite_sequence, which exists because of AUTOINCREMENT, and
// automatic indexes made for UNIQUE columns.
std::vector<std::string> schema_objects(Store& store) {
    return store.connection()
        .query_map<std::string>(
            "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master "
            "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name",
            {}, [](const Row& row) { return row.get_text(0); })
        .value();
}

// Joins the stored CREATE statements into one text for comparing two states of a schema. Automatic
// indexes have no SQL text, and get_text refuses NULL, hence the ifnull.
std::string schema_sql(Store& store) {
    auto rows = store.connection()
                    .query_map<std::string>("SELECT ifnull(sql, '') FROM sqlite_master ORDER BY name", {},
                                            [](const Row& row) { return row.get_text(0); })
                    .value();
    std::string all;
    for (const auto& r : rows) all += r + ";\n";
    return all;
}

TEST(StoreTest, OpenCreatesTheDatabaseWithTheWholeSchema) {
    TempDir home;
    int status = run_in_child([&] {
        setenv("HOME", home.path().c_str(), 1);
        // With both XDG variables gone, the paths have to come from HOME, which gives the
        // .local/share and .config locations checked below.
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        auto store = Store::open();
        ASSERT_TRUE(store) << store.error().display();
        EXPECT_TRUE(fs::is_regular_file(home / ".local/share/korvane/korvane.db"));
        // Opening the store also has to make the configuration directory, although the database
        // itself lies under the data directory.
        EXPECT_TRUE(fs::is_directory(home / ".config/korvane"));

        EXPECT_EQ(schema_objects(*store),
                  (std::vector<std::string>{
                      "index idx_runs_profile_started runs",
                      "index idx_system_events_occurred system_events",
                      "table encryption_keys encryption_keys",
                      "table pending_retries pending_retries",
                      "table profiles profiles",
                      "table runs runs",
                      "table scheduler_slots scheduler_slots",
                      "table system_events system_events",
                  }));
        // The last four columns are the ones an upgrade appends to an older table, so their place
        // here keeps new and upgraded databases in the same column order. The id shows 0 for
        // notnull because INTEGER PRIMARY KEY does not declare NOT NULL.
        EXPECT_EQ(columns_of(*store, "profiles"),
                  (std::vector<std::string>{
                      "id INTEGER 0 - 1",
                      "name TEXT 1 - 0",
                      "enabled INTEGER 1 1 0",
                      "repository TEXT 1 - 0",
                      "namespace TEXT 0 - 0",
                      "backup_id TEXT 1 - 0",
                      "paths_json TEXT 1 '[]' 0",
                      "excludes_json TEXT 1 '[]' 0",
                      "schedule_json TEXT 1 - 0",
                      "conditions_json TEXT 1 '{}' 0",
                      "health_json TEXT 1 '{}' 0",
                      "created_at TEXT 1 - 0",
                      "updated_at TEXT 1 - 0",
                      "encryption_key_id INTEGER 0 - 0",
                      "server_fingerprint TEXT 0 - 0",
                      "pre_backup_json TEXT 1 '{}' 0",
                      "post_backup_json TEXT 1 '{}' 0",
                  }));
        EXPECT_EQ(columns_of(*store, "runs"), (std::vector<std::string>{
                                                  "id INTEGER 0 - 1",
                                                  "profile_id INTEGER 1 - 0",
                                                  "started_at TEXT 1 - 0",
                                                  "finished_at TEXT 0 - 0",
                                                  "status TEXT 1 - 0",
                                                  "error_message TEXT 0 - 0",
                                                  "bytes_uploaded INTEGER 1 0 0",
                                                  "snapshot_id TEXT 0 - 0",
                                              }));
        EXPECT_EQ(columns_of(*store, "system_events"), (std::vector<std::string>{
                                                           "id INTEGER 0 - 1",
                                                           "kind TEXT 1 - 0",
                                                           "display_name TEXT 1 - 0",
                                                           "status TEXT 1 - 0",
                                                           "message TEXT 0 - 0",
                                                           "occurred_at TEXT 1 - 0",
                                                       }));
        // The key positions 1 and 2 show a compound primary key, so the same slot_key can be
        // recorded once per profile and a second insert of the pair is refused.
        EXPECT_EQ(columns_of(*store, "scheduler_slots"), (std::vector<std::string>{
                                                             "profile_id INTEGER 1 - 1",
                                                             "slot_key TEXT 1 - 2",
                                                             "fired_at TEXT 1 - 0",
                                                         }));
        EXPECT_EQ(columns_of(*store, "encryption_keys"), (std::vector<std::string>{
                                                             "id INTEGER 0 - 1",
                                                             "name TEXT 1 - 0",
                                                             "key_file TEXT 1 - 0",
                                                             "password_hint TEXT 0 - 0",
                                                             "created_at TEXT 1 - 0",
                                                             "last_exported_at TEXT 0 - 0",
                                                             "fingerprint TEXT 0 - 0",
                                                         }));
        // The profile id is itself the primary key, which limits each profile to one pending
        // retry.
        EXPECT_EQ(columns_of(*store, "pending_retries"), (std::vector<std::string>{
                                                             "profile_id INTEGER 0 - 1",
                                                             "retry_after TEXT 1 - 0",
                                                             "reason TEXT 0 - 0",
                                                             "created_at TEXT 1 - 0",
                                                         }));
        // SQLite keeps this setting per connection and normally starts with it off. Without it the
        // ON DELETE CASCADE clauses would have no effect, so opening the store must switch it on.
        auto fk = store->connection().query_row<int64_t>("PRAGMA foreign_keys", {},
                                                        [](const Row& row) { return row.get_i64(0); });
        EXPECT_EQ(fk.value(), 1);
    });
    EXPECT_EQ(status, 0);
}

// The shape of a database written before the six later columns existed.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
    repository TEXT NOT NULL, namespace TEXT, backup_id TEXT NOT NULL,
    paths_json TEXT NOT NULL DEFAULT '[]', excludes_json TEXT NOT NULL DEFAULT '[]',
    schedule_json TEXT NOT NULL, conditions_json TEXT NOT NULL DEFAULT '{}',
    health_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE encryption_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, key_file TEXT NOT NULL,
    password_hint TEXT, created_at TEXT NOT NULL);
CREATE TABLE runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    started_at TEXT NOT NULL, finished_at TEXT, status TEXT NOT NULL, error_message TEXT,
    bytes_uploaded INTEGER NOT NULL DEFAULT 0, snapshot_id TEXT);
INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at)
    VALUES ('Home', 'u@pbs!t@h:store', 'pc1', '{"type":"daily"}', '2024-01-01T00:00:00+00:00',
            '2024-01-01T00:00:00+00:00');
INSERT INTO encryption_keys (name, key_file, created_at) VALUES ('k', '/k.json', '2024-01-01T00:00:00+00:00');
INSERT INTO runs (profile_id, started_at, status) VALUES (1, '2024-01-02T00:00:00+00:00', 'success');
)sql";

// Builds an old file by hand, opens it through Store and checks columns, rows and a second
// opening. SQLite appends added columns at the end of a table, so the tail of each column list
// shows both that they are present and in which order they were added.
TEST(StoreTest, OpeningAnOldDatabaseAddsTheMissingColumnsInOrderAndKeepsRows) {
    TempDir dir;
    const fs::path file = dir / "korvane.db";
    {
        // The inner block ends the raw connection's life before Store opens the same file, so the
        // upgrade does not run beside another open handle.
        auto connection = sqlite::Connection::open(file.string());
        ASSERT_TRUE(connection);
        ASSERT_TRUE((*connection)->execute_batch(kOldSchema));
    }
    auto store = Store::open_at(file);
    ASSERT_TRUE(store) << store.error().display();
    auto profile_columns = columns_of(*store, "profiles");
    // The old profiles table has 13 columns and the upgrade adds 4, which makes 17. This check is
    // fatal because the iterator arithmetic below needs at least four elements.
    ASSERT_EQ(profile_columns.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(profile_columns.end() - 4, profile_columns.end()),
              (std::vector<std::string>{"encryption_key_id INTEGER 0 - 0", "server_fingerprint TEXT 0 - 0",
                                        "pre_backup_json TEXT 1 '{}' 0", "post_backup_json TEXT 1 '{}' 0"}));
    // Here 5 old columns grow by 2, so the last two entries are the added ones.
    auto key_columns = columns_of(*store, "encryption_keys");
    EXPECT_EQ(std::vector<std::string>(key_columns.end() - 2, key_columns.end()),
              (std::vector<std::string>{"last_exported_at TEXT 0 - 0", "fingerprint TEXT 0 - 0"}));

    // The row was inserted before this column existed. SQLite gives such rows the column's
    // default, and it demands a non-null default when a NOT NULL column is added.
    auto pre = store->connection().query_row<std::string>(
        "SELECT pre_backup_json FROM profiles WHERE name = ?1", {"Home"},
        [](const Row& row) { return row.get_text(0); });
    EXPECT_EQ(pre.value(), "{}");
    auto runs = store->connection().query_row<int64_t>("SELECT count(*) FROM runs", {},
                                                       [](const Row& row) { return row.get_i64(0); });
    EXPECT_EQ(runs.value(), 1);

    // Opening must be repeatable. Adding a column that already exists is an error in SQLite, so
    // the second opening has to notice that the work is done and leave the schema text exactly as
    // it was.
    const std::string before = schema_sql(*store);
    auto again = Store::open_at(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(schema_sql(*again), before);
}

// Gives each test a fresh database file with one profile in it. That row gets id 1 because the
// table is new, and the runs, slots and retries inserted by the tests refer to it by that number.
class OpenStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Store::open_at(dir_ / "korvane.db");
        ASSERT_TRUE(opened) << opened.error().display();
        // The store is held in an optional because it can be built only once open_at has
        // succeeded. It is moved out of the result, so opened must not be used for its store
        // afterwards.
        store_.emplace(std::move(*opened));
        ASSERT_TRUE(db().execute(
            "INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at) "
            "VALUES ('p', 'r', 'b', '{}', ?1, ?1)",
            {"2025-03-01T02:00:00+00:00"}));
    }
    // Valid only after SetUp has filled store_; dereferencing the empty optional before that would
    // be undefined.
    sqlite::Connection& db() { return store_->connection(); }

    // Declared before store_ on purpose: members are destroyed in reverse order, so the store goes
    // away while its directory is still in place.
    TempDir dir_;
    std::optional<Store> store_;
};

// Plants badly typed values with plain SQL and checks that each getter reports them with its own
// message instead of converting them silently.
TEST_F(OpenStoreTest, ColumnReadsAreStrict) {
    ASSERT_TRUE(db().execute("INSERT INTO runs (profile_id, started_at, status, bytes_uploaded) "
                             "VALUES (1, 'not a time', 'running', -5)"));
    // The word 'many' stays text even in an INTEGER column, because SQLite's column affinity
    // converts only text that looks like a number. The two rows get ids 1 and 2 in this order, and
    // the reads below depend on that.
    ASSERT_TRUE(db().execute("INSERT INTO runs (profile_id, started_at, status, bytes_uploaded) "
                             "VALUES (1, '2025-03-01 02:00:00Z', 'running', 'many')"));
    // The getters return different types, so this reduces any success to "ok" and passes a failure
    // on unchanged. That lets one helper serve times, signed and unsigned integers, and text.
    auto read = [&](const char* sql, auto getter) {
        return db().query_row<std::string>(sql, {}, [&](const Row& row) -> SqlResult<std::string> {
            auto value = getter(row);
            if (!value) return tl::unexpected(value.error());
            return std::string("ok");
        });
    };
    auto time_of_first = read("SELECT started_at FROM runs WHERE id = 1",
                              [](const Row& row) { return row.get_time(0); });
    ASSERT_FALSE(time_of_first);
    // rfind with start position 0 returns 0 only when the text begins with the prefix. What
    // follows the comma is left open, since it describes the particular parse failure.
    EXPECT_EQ(database_error(time_of_first.error()).display().rfind(
                  "database error: Conversion error from type Text at index: 0, ", 0),
              0u);

    // SQLite's own integer accessor would turn 'many' into 0. The getter has to look at the stored
    // type first and refuse.
    auto text_as_integer = read("SELECT bytes_uploaded FROM runs WHERE id = 2",
                                [](const Row& row) { return row.get_i64(0); });
    ASSERT_FALSE(text_as_integer);
    EXPECT_EQ(text_as_integer.error().display(), "Invalid column type Text at index: 0, name: bytes_uploaded");

    // Row 1 holds -5, a valid stored integer that has no unsigned form. A plain cast would wrap it
    // to a huge byte count.
    auto negative_bytes = read("SELECT bytes_uploaded FROM runs WHERE id = 1",
                               [](const Row& row) { return row.get_u64(0); });
    ASSERT_FALSE(negative_bytes);
    EXPECT_EQ(negative_bytes.error().display(), "Integer -5 out of range at index 0");

    // The insert left finished_at unset, so it is NULL. The plain text getter treats that as a
    // type error; nullable columns need the optional getter, as columns_of uses for defaults.
    auto null_required = read("SELECT finished_at FROM runs WHERE id = 1",
                              [](const Row& row) { return row.get_text(0); });
    ASSERT_FALSE(null_required);
    EXPECT_EQ(null_required.error().display(), "Invalid column type Null at index: 0, name: finished_at");

    // A hand-written "Z" offset or a blank between date and time still reads.
    auto by_hand = db().query_row<Timestamp>("SELECT started_at FROM runs WHERE id = 2", {},
                                             [](const Row& row) { return row.get_time(0); });
    ASSERT_TRUE(by_hand) << by_hand.error().display();
    EXPECT_EQ(format_store_time(*by_hand), "2025-03-01T02:00:00+00:00");

    // A query without a match is an error with its own test, is_no_rows(), so a caller can tell
    // "not there" from a real failure.
    auto none = db().query_row<int64_t>("SELECT id FROM runs WHERE id = 99", {},
                                        [](const Row& row) { return row.get_i64(0); });
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is_no_rows());
    EXPECT_EQ(none.error().display(), "Query returned no rows");
}

// Fills every table that hangs off profile 1, plus one event, then deletes the profile and counts
// what remains.
TEST_F(OpenStoreTest, DeletingAProfileTakesItsRunsSlotsAndRetryButNotEvents) {
    ASSERT_TRUE(db().execute("INSERT INTO runs (profile_id, started_at, status) VALUES (1, ?1, 'success')",
                             {"2025-03-01T02:00:00+00:00"}));
    // There is no column list, so the values follow the declared column order and a reordered
    // table would break this insert.
    ASSERT_TRUE(db().execute("INSERT INTO scheduler_slots VALUES (1, 'daily:2025-03-01', ?1)",
                             {"2025-03-01T02:00:00+00:00"}));
    ASSERT_TRUE(db().execute("INSERT INTO pending_retries VALUES (1, ?1, 'offline', ?1)",
                             {"2025-03-01T02:00:00+00:00"}));
    ASSERT_TRUE(db().execute("INSERT INTO system_events (kind, display_name, status, occurred_at) "
                             "VALUES ('restore_started', 'p', 'running', ?1)",
                             {"2025-03-01T02:00:00+00:00"}));
    // The count is 1 although four rows go, because SQLite leaves rows removed by a foreign key
    // action out of the change count.
    EXPECT_EQ(db().execute("DELETE FROM profiles WHERE id = ?1", {int64_t{1}}).value(), 1);
    // A table name cannot be a bound parameter, so it is pasted into the SQL. That is acceptable
    // here because the callers pass fixed literals.
    auto count = [&](const char* table) {
        return db()
            .query_row<int64_t>(std::string("SELECT count(*) FROM ") + table, {},
                                [](const Row& row) { return row.get_i64(0); })
            .value();
    };
    EXPECT_EQ(count("runs"), 0);
    EXPECT_EQ(count("scheduler_slots"), 0);
    EXPECT_EQ(count("pending_retries"), 0);
    // Events carry a display name instead of a profile id, so the record of what happened outlives
    // the profile.
    EXPECT_EQ(count("system_events"), 1);
}

TEST_F(OpenStoreTest, AWriteWaitsForALockedDatabaseThenFails) {
    auto other = sqlite::Connection::open((dir_ / "korvane.db").string());
    ASSERT_TRUE(other);
    // An exclusive transaction on a second connection shuts the store's connection out until it is
    // rolled back.
    ASSERT_TRUE((*other)->execute_batch("BEGIN EXCLUSIVE"));

    const auto start = std::chrono::steady_clock::now();
    auto written = db().execute("UPDATE profiles SET name = 'q'");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_EQ(database_error(written.error()).display(), "database error: database is locked");
    // The write must keep trying for at least 4.5 seconds before it gives up. There is no upper
    // bound, so a slow machine cannot fail this check, and the test itself takes that long to run.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));

    ASSERT_TRUE((*other)->execute_batch("ROLLBACK"));
    // The same statement now succeeds on the same connection, which shows that the timeout left it
    // usable.
    EXPECT_TRUE(db().execute("UPDATE profiles SET name = 'q'"));
}

TEST_F(OpenStoreTest, ParametersNeverBecomeSql) {
    // Pasted into a quoted literal, this text would close the string and drop a table. As a bound
    // value it has to come back character for character.
    const std::string hostile = "x'); DROP TABLE runs; --";
    ASSERT_TRUE(db().execute("UPDATE profiles SET name = ?1", {hostile}));
    auto name = db().query_row<std::string>("SELECT name FROM profiles", {},
                                            [](const Row& row) { return row.get_text(0); });
    EXPECT_EQ(name.value(), hostile);
    // Preparing this statement fails if the runs table is gone, so its success alone proves that
    // the table survived.
    EXPECT_TRUE(db().execute("SELECT count(*) FROM runs"));
}

TEST(StoreTest, OpenFailuresAreReportedByKind) {
    TempDir dir;
    // The content must not be empty, because SQLite takes an empty file for a new database. A
    // block of 'x' lacks the file header and is rejected.
    testing::write_file(dir / "not-a-db", std::string(4096, 'x'));
    auto garbage = Store::open_at(dir / "not-a-db");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().display(), "database error: file is not a database");

    int status = run_in_child([&] {
        // The data directory cannot be made: a file stands where its parent should be.
        testing::write_file(dir / "home-file", "");
        // The data path now leads through a regular file, so making a directory below it fails
        // with ENOTDIR, which is error 20 on Linux. The result has to be an Io error, not a
        // database one.
        setenv("XDG_DATA_HOME", (dir.path() / "home-file").c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        auto store = Store::open();
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind(), ErrorKind::Io);
        EXPECT_EQ(store.error().display(), "io error: Not a directory (os error 20)");
    });
    EXPECT_EQ(status, 0);
}

TEST(StoreTest, InMemoryStoreHasTheSchema) {
    auto store = Store::open_in_memory();
    ASSERT_TRUE(store);
    // Eight objects are the two indexes and six tables that the file-backed test lists by name.
    EXPECT_EQ(schema_objects(*store).size(), 8u);
}

// Carries AUTOINCREMENT counters from one store to its replacement, so that an id once used for a
// deleted key is not given to a new one.
TEST(StoreTest, AStoreTakingAnothersPlaceNeverHandsOutItsIdsAgain) {
    auto old = Store::open_in_memory().value();
    auto& db = old.connection();
    // Two keys are inserted and then deleted. SQLite keeps the counter for encryption_keys at 2
    // even though the table is empty, while system_events stands at 1.
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO system_events (kind, display_name, status, occurred_at) VALUES ('k', 'n', 'success', 'x');"
        "INSERT INTO encryption_keys (name, key_file, created_at) VALUES ('a', 'f', 'x'), ('b', 'f', 'x');"
        "DELETE FROM encryption_keys;"));
    auto fresh = Store::open_in_memory().value();
    // The new store is ahead for one table already: its counter is kept there.
    ASSERT_TRUE(fresh.connection().execute_batch(
        "INSERT INTO system_events (kind, display_name, status, occurred_at) VALUES "
        "('k', 'n', 'success', 'x'), ('k', 'n', 'success', 'x'), ('k', 'n', 'success', 'x');"));
    auto sequences = old.id_sequences().value();
    // A counter for a table the new store does not have must be passed over without failing the
    // whole call.
    sequences.emplace_back("no_such_table", 5);
    ASSERT_TRUE(fresh.raise_id_sequences(sequences));
    using Sequence = std::pair<std::string, int64_t>;
    // Each counter ends at the larger of the two values: encryption_keys goes from nothing to 2,
    // and system_events stays at 3 because the old store offers only 1.
    EXPECT_EQ(fresh.id_sequences().value(),
              (std::vector<Sequence>{{"encryption_keys", 2}, {"system_events", 3}}));
    ASSERT_TRUE(fresh.connection().execute(
        "INSERT INTO encryption_keys (name, key_file, created_at) VALUES ('c', 'f', 'x')"));
    // Without the raised counter this first key would get id 1, which the old store had already
    // given out.
    EXPECT_EQ(fresh.connection().last_insert_rowid(), 3);
}

// After refuse_writes the same store must still answer queries, while an insert comes back as an
// error value carrying SQLite's read-only message.
TEST(StoreTest, AStoreThatRefusesWritesStillReads) {
    auto store = Store::open_in_memory().value();
    ASSERT_TRUE(store.refuse_writes());
    EXPECT_TRUE(store.list_profiles().value().empty());
    auto written = store.insert_system_event("k", "n", RunStatus::success, std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "database error: attempt to write a readonly database");
}

}  // namespace
}  // namespace korvane
