/*
 * Wraps SQLite so that failures come back as SqlError values rather than bare codes. A statement
 * passes through prepare_cached, bind and step, and Row reads the columns of the current row with
 * strict type checks. A CachedStatement is on loan: its destructor hands the statement back to the
 * connection's cache, so it must be gone before the Connection is. A Transaction rolls back when
 * destroyed unless commit was called. Connections are opened without SQLite's own mutex, so two
 * threads must not use one at the same time.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <limits>

namespace korvane::sqlite {

namespace {

const char* type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Null: return "Null";
        case ColumnType::Integer: return "Integer";
        case ColumnType::Real: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
    }
    return "Null";
}

}  // namespace

SqlError SqlError::from_engine(int code, std::string message) { return {Kind::Sqlite, code, std::move(message)}; }

SqlError SqlError::no_rows() { return {Kind::NoRows, 0, "Query returned no rows"}; }

SqlError SqlError::invalid_column_type(int index, std::string name, ColumnType type) {
    return {Kind::InvalidColumnType, 0,
            "Invalid column type " + std::string(type_name(type)) + " at index: " + std::to_string(index) +
                ", name: " + name};
}

SqlError SqlError::out_of_range(int index, int64_t value) {
    return {Kind::OutOfRange, 0,
            "Integer " + std::to_string(value) + " out of range at index " + std::to_string(index)};
}

SqlError SqlError::conversion(int index, ColumnType type, std::string detail) {
    return {Kind::Conversion, 0,
            "Conversion error from type " + std::string(type_name(type)) + " at index: " + std::to_string(index) +
                ", " + detail};
}

// Times are kept as text: bind sends this string, and Row::get_time parses it back.
Value::Value(Timestamp t) : storage_(format_store_time(t)) {}

// --- Row -------------------------------------------------------------------

ColumnType Row::type(int index) const {
    // The type has to be asked before the value is read, because a converting read in SQLite can
    // leave the reported type undefined. The getters below keep to that order.
    switch (sqlite3_column_type(statement_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

namespace {

SqlError wrong_type(sqlite3_stmt* statement, int index, ColumnType type) {
    // SQLite returns null here when it runs out of memory, and a std::string must not be built
    // from null.
    const char* name = sqlite3_column_name(statement, index);
    return SqlError::invalid_column_type(index, name ? name : "", type);
}

}  // namespace

SqlResult<int64_t> Row::get_i64(int index) const {
    ColumnType t = type(index);
    // SQLite would convert silently, turning the text abc into 0. Refusing other types brings such
    // a row to the caller's notice.
    if (t != ColumnType::Integer) return tl::unexpected(wrong_type(statement_, index, t));
    return static_cast<int64_t>(sqlite3_column_int64(statement_, index));
}

SqlResult<uint64_t> Row::get_u64(int index) const {
    auto value = get_i64(index);
    if (!value) return tl::unexpected(value.error());
    // Without this check -1 would turn into 18446744073709551615.
    if (*value < 0) return tl::unexpected(SqlError::out_of_range(index, *value));
    return static_cast<uint64_t>(*value);
}

SqlResult<uint32_t> Row::get_u32(int index) const {
    auto value = get_i64(index);
    if (!value) return tl::unexpected(value.error());
    // The comparison is done in 64 bits, before the cast. 4294967296 is refused here; the cast
    // alone would make it 0.
    if (*value < 0 || *value > std::numeric_limits<uint32_t>::max()) {
        return tl::unexpected(SqlError::out_of_range(index, *value));
    }
    return static_cast<uint32_t>(*value);
}

SqlResult<bool> Row::get_bool(int index) const {
    auto value = get_i64(index);
    if (!value) return tl::unexpected(value.error());
    return *value != 0;
}

SqlResult<std::string> Row::get_text(int index) const {
    ColumnType t = type(index);
    if (t != ColumnType::Text) return tl::unexpected(wrong_type(statement_, index, t));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    // The length is asked after the text, so it counts the UTF-8 form, and it keeps any NUL bytes
    // inside the value. The copy is needed because SQLite's buffer lasts only until the statement
    // moves on.
    int size = sqlite3_column_bytes(statement_, index);
    return std::string(text ? text : "", static_cast<size_t>(size));
}

SqlResult<Timestamp> Row::get_time(int index) const {
    ColumnType t = type(index);
    if (t != ColumnType::Text) return tl::unexpected(wrong_type(statement_, index, t));
    // Parsed where the engine keeps the text: a time column is read for every run row.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(statement_, index));
    auto parsed = parse_rfc3339(std::string_view(text ? text : "", size));
    if (!parsed) return tl::unexpected(SqlError::conversion(index, ColumnType::Text, parsed.error()));
    return *parsed;
}

SqlResult<std::optional<int64_t>> Row::get_optional_i64(int index) const {
    // NULL is handled first because get_i64 would reject it as a wrong type. Other mismatches are
    // still errors, and the text and time versions work alike.
    if (type(index) == ColumnType::Null) return std::optional<int64_t>{};
    return get_i64(index).map([](int64_t v) { return std::optional<int64_t>(v); });
}

SqlResult<std::optional<std::string>> Row::get_optional_text(int index) const {
    if (type(index) == ColumnType::Null) return std::optional<std::string>{};
    return get_text(index).map([](std::string v) { return std::optional<std::string>(std::move(v)); });
}

SqlResult<std::optional<Timestamp>> Row::get_optional_time(int index) const {
    if (type(index) == ColumnType::Null) return std::optional<Timestamp>{};
    return get_time(index).map([](Timestamp v) { return std::optional<Timestamp>(v); });
}

// --- CachedStatement -------------------------------------------------------

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), statement_(other.statement_) {
    // Without this both objects would give the same statement back, and the cache would hold it
    // twice.
    other.statement_ = nullptr;
}

CachedStatement::~CachedStatement() {
    if (statement_ != nullptr) owner_->give_back(std::move(sql_), statement_);
}

// --- Connection ------------------------------------------------------------

namespace {

SqlResult<std::unique_ptr<Connection>> open_with(const std::string& path, int flags,
                                                 std::unique_ptr<Connection> (*make)(sqlite3*)) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close. SQLite usually
        // supplies a handle even when opening fails, and it must be closed; it is null when memory
        // ran out, and closing null does nothing.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return tl::unexpected(SqlError::from_engine(rc, std::move(message)));
    }
    // Later errors carry the detailed code, such as 2067 for a broken unique constraint instead of
    // the plain 19. Code that compares with a primary code must look at the low 8 bits.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, Connection::kBusyTimeoutMs);
    return make(db);
}

}  // namespace

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
    // A path with a NUL byte would silently open a different file.
    if (path.find('\0') != std::string::npos) {
        return tl::unexpected(SqlError::from_engine(SQLITE_CANTOPEN, "file name contains a nul byte"));
    }
    // With the URI flag, a path that starts with file: is read as a URI, including its query
    // options.
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                     [](sqlite3* db) { return std::unique_ptr<Connection>(new Connection(db)); });
}

SqlResult<std::unique_ptr<Connection>> Connection::open_in_memory() {
    return open_with(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                     [](sqlite3* db) { return std::unique_ptr<Connection>(new Connection(db)); });
}

Connection::~Connection() {
    // Statements are finalized before the close; one left open would keep the database handle
    // alive after sqlite3_close_v2.
    for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
}

// The engine keeps just its latest message, so this must run before another call on the connection
// replaces it.
SqlError Connection::last_error(int code) const { return SqlError::from_engine(code, sqlite3_errmsg(db_)); }

SqlResult<void> Connection::execute_batch(const std::string& sql) {
    // Statements run in order up to the first failure. Those before it stay in effect unless a
    // transaction around them is rolled back.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return tl::unexpected(last_error(rc));
    return {};
}

SqlResult<int> Connection::execute(const std::string& sql, const Params& params) {
    auto statement = prepare_cached(sql);
    if (!statement) return tl::unexpected(statement.error());
    if (auto bound = bind(statement->get(), params); !bound) return tl::unexpected(bound.error());
    // Rows are discarded, but stepping goes on to the end so that the statement completes.
    while (true) {
        auto has_row = step(statement->get());
        if (!has_row) return tl::unexpected(has_row.error());
        if (!*has_row) break;
    }
    // SQLite updates this count for INSERT, UPDATE and DELETE; after another kind of statement it
    // still shows the earlier number.
    return sqlite3_changes(db_);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

SqlResult<CachedStatement> Connection::prepare_cached(const std::string& sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            sqlite3_stmt* statement = it->second;
            // The entry leaves the cache while in use. If the same SQL is needed again meanwhile,
            // a second statement is compiled instead of disturbing the first one's position and
            // bindings. The match is on the exact text, so different spacing makes a different
            // entry.
            cache_.erase(it);
            return CachedStatement(this, sql, statement);
        }
    }
    sqlite3_stmt* statement = nullptr;
    // Just the first statement in the text is compiled; the rest is not looked at. The persistent
    // flag tells SQLite that the statement will be kept for a long time.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        return tl::unexpected(last_error(rc));
    }
    return CachedStatement(this, sql, statement);
}

void Connection::give_back(std::string sql, sqlite3_stmt* statement) {
    // Reset ends the statement's hold on the database, even when the reader stopped before the
    // last row. Its return value repeats an error that step has already reported. Bindings survive
    // a reset, so they are cleared separately.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    cache_.emplace_front(std::move(sql), statement);
    // Entries come back at the front, so the one dropped from the back is the one returned longest
    // ago.
    while (cache_.size() > kStatementCacheCapacity) {
        sqlite3_finalize(cache_.back().second);
        cache_.pop_back();
    }
}

SqlResult<void> Connection::bind(sqlite3_stmt* statement, const Params& params) {
    int expected = sqlite3_bind_parameter_count(statement);
    // SQLite treats an unbound parameter as NULL, so a forgotten one would give wrong results
    // without an error. The expected count is the highest parameter index, so ?1 used twice needs
    // one value.
    if (expected != static_cast<int>(params.size())) {
        return tl::unexpected(SqlError::from_engine(
            SQLITE_RANGE, "Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
                              ", needed " + std::to_string(expected)));
    }
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, the vector from 0.
        int index = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return sqlite3_bind_null(statement, index);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    return sqlite3_bind_int64(statement, index, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(statement, index, v);
                } else {
                    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's parameters
                    // may be gone before the statement is stepped.
                    return sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            params[i].storage());
        if (rc != SQLITE_OK) return tl::unexpected(last_error(rc));
    }
    return {};
}

SqlResult<bool> Connection::step(sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // A database still locked after the busy timeout ends up here, as an error and not as the end
    // of the rows.
    return tl::unexpected(last_error(rc));
}

SqlResult<Connection::Transaction> Connection::transaction() {
    // Deferred means that no lock is taken until the first read or write, so a busy error can
    // appear at a later statement rather than here.
    if (auto begun = execute_batch("BEGIN DEFERRED"); !begun) return tl::unexpected(begun.error());
    return Transaction(this);
}

Connection::Transaction::~Transaction() {
    // A destructor has no way to report a failure, so the result is dropped. The pointer is null
    // once commit has been called.
    if (connection_ != nullptr) connection_->execute_batch("ROLLBACK");
}

SqlResult<void> Connection::Transaction::commit() {
    Connection* connection = connection_;
    // Cleared before the attempt, so the destructor does not roll back a second time whatever the
    // outcome. For the same reason commit may be called just once.
    connection_ = nullptr;
    auto committed = connection->execute_batch("COMMIT");
    // A COMMIT that fails because the database is busy leaves the transaction open, and the next
    // BEGIN would then be refused. The caller gets the COMMIT's error, saved before the rollback
    // runs.
    if (!committed) connection->execute_batch("ROLLBACK");
    return committed;
}

}  // namespace korvane::sqlite
