/*
 * Opens the SQLite database and brings its schema up to date before a caller gets a Store. Both
 * the file and the in-memory route end in from_connection, which wraps the connection and runs
 * init_schema: first the table batch, then one ensure_column call per entry of the migration
 * table. The rest works on an open store: reading and raising the id counters, so that one store
 * can take over from another, and turning writes off. SQLite failures leave here as database
 * errors, a failure to make the directories as an I/O error.
 */
#include "core/db.h"

#include "core/paths.h"

namespace korvane {

namespace {

constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    repository TEXT NOT NULL,
    namespace TEXT,
    backup_id TEXT NOT NULL,
    paths_json TEXT NOT NULL DEFAULT '[]',
    excludes_json TEXT NOT NULL DEFAULT '[]',
    schedule_json TEXT NOT NULL,
    conditions_json TEXT NOT NULL DEFAULT '{}',
    health_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    status TEXT NOT NULL,
    error_message TEXT,
    bytes_uploaded INTEGER NOT NULL DEFAULT 0,
    snapshot_id TEXT
);

CREATE INDEX IF NOT EXISTS idx_runs_profile_started ON runs(profile_id, started_at DESC);

CREATE TABLE IF NOT EXISTS system_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    display_name TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT,
    occurred_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_system_events_occurred ON system_events(occurred_at DESC);

CREATE TABLE IF NOT EXISTS scheduler_slots (
    profile_id INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    slot_key TEXT NOT NULL,
    fired_at TEXT NOT NULL,
    PRIMARY KEY (profile_id, slot_key)
);

CREATE TABLE IF NOT EXISTS encryption_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    key_file TEXT NOT NULL,
    password_hint TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS pending_retries (
    profile_id INTEGER PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE,
    retry_after TEXT NOT NULL,
    reason TEXT,
    created_at TEXT NOT NULL
);
)sql";

// `definition` must be something SQLite accepts in ADD COLUMN on a table with rows: NOT NULL needs
// a non-null default, and a REFERENCES column must default to NULL while foreign keys are on.
struct Migration {
    const char* table;
    const char* column;
    const char* definition;
};

// Columns added after the first release, in the order they were introduced.
constexpr Migration kMigrations[] = {
    {"profiles", "encryption_key_id", "INTEGER REFERENCES encryption_keys(id) ON DELETE SET NULL"},
    {"encryption_keys", "last_exported_at", "TEXT"},
    {"encryption_keys", "fingerprint", "TEXT"},
    {"profiles", "server_fingerprint", "TEXT"},
    {"profiles", "pre_backup_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"profiles", "post_backup_json", "TEXT NOT NULL DEFAULT '{}'"},
};

}  // namespace

// Only the text is carried over, so a caller that treats "no rows" specially has to test
// is_no_rows first, as ensure_column does.
CoreError database_error(const sqlite::SqlError& error) { return CoreError::database(error.display()); }

Result<void> ensure_column(sqlite::Connection& connection, std::string_view table, std::string_view column,
                           std::string_view definition) {
    const std::string check =
        "SELECT 1 FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1 LIMIT 1";
    // The row's content is irrelevant: success means the column exists, the no-rows error means it
    // doesn't.
    auto exists = connection.query_row<bool>(check, {std::string(column)},
                                             [](const sqlite::Row&) -> sqlite::SqlResult<bool> { return true; });
    if (exists) return {};
    // Other errors say nothing about the column, so they must not lead to the ALTER.
    if (!exists.error().is_no_rows()) return fail(database_error(exists.error()));
    // Identifiers can't be bound as parameters, hence the joined text, e.g. "ALTER TABLE profiles
    // ADD COLUMN server_fingerprint TEXT".
    const std::string alter =
        "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " + std::string(definition);
    if (auto altered = connection.execute_batch(alter); !altered) return fail(database_error(altered.error()));
    return {};
}

Result<void> Store::init_schema(sqlite::Connection& connection) {
    if (auto created = connection.execute_batch(kSchema); !created) return fail(database_error(created.error()));
    // The tables must exist before this loop alters them. A failure midway keeps the columns
    // already added; the next open finds those and carries on with the missing ones.
    for (const Migration& m : kMigrations) {
        if (auto added = ensure_column(connection, m.table, m.column, m.definition); !added) return added;
    }
    return {};
}

Result<Store> Store::from_connection(sqlite::SqlResult<std::unique_ptr<sqlite::Connection>> opened) {
    if (!opened) return fail(database_error(opened.error()));
    Store store(std::move(*opened));
    if (auto schema = init_schema(store.connection()); !schema) return fail(schema.error());
    return store;
}

Result<Store> Store::open() {
    if (auto made = ensure_dirs(); !made) return fail(io_error(made.error()));
    return open_at(data_dir() / "korvane.db");
}

Result<Store> Store::open_at(const std::filesystem::path& file) {
    return from_connection(sqlite::Connection::open(file.string()));
}

Result<Store> Store::open_in_memory() { return from_connection(sqlite::Connection::open_in_memory()); }

Result<std::vector<std::pair<std::string, int64_t>>> Store::id_sequences() {
    using Sequence = std::pair<std::string, int64_t>;
    auto read = [](const sqlite::Row& row) -> sqlite::SqlResult<Sequence> {
        Sequence sequence;
        KORVANE_SQL_TRY(sequence.first, row.get_text(0));
        KORVANE_SQL_TRY(sequence.second, row.get_i64(1));
        return sequence;
    };
    // SQLite adds a table's row here at its first insert, so a table never used is absent from the
    // result.
    auto rows = connection().query_map<Sequence>("SELECT name, seq FROM sqlite_sequence ORDER BY name", {}, read);
    if (!rows) return fail(database_error(rows.error()));
    return std::move(*rows);
}

Result<void> Store::raise_id_sequences(const std::vector<std::pair<std::string, int64_t>>& sequences) {
    for (const auto& [table, seq] : sequences) {
        // Only tables of this schema; sqlite_sequence takes any name.
        auto known = connection().query_row<int64_t>(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {table},
            [](const sqlite::Row& row) { return row.get_i64(0); });
        if (!known) return fail(database_error(known.error()));
        if (*known == 0) continue;
        // MAX keeps a counter from going back: with 3 here and 7 passed in, the next id is 8; with
        // 9 here it stays 9. Repeating the call after a partial failure is therefore harmless.
        auto raised =
            connection().execute("UPDATE sqlite_sequence SET seq = MAX(seq, ?2) WHERE name = ?1", {table, seq});
        if (!raised) return fail(database_error(raised.error()));
        // No row updated means the table has had no insert yet. sqlite_sequence has no unique
        // constraint, so inserting without this test would leave duplicate counters.
        if (*raised > 0) continue;
        auto added = connection().execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", {table, seq});
        if (!added) return fail(database_error(added.error()));
    }
    return {};
}

Result<void> Store::refuse_writes() {
    if (auto set = connection().execute_batch("PRAGMA query_only = ON"); !set) return fail(database_error(set.error()));
    return {};
}

}  // namespace korvane
