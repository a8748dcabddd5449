// The SQLite layer: one connection, a cache of prepared statements keyed by their SQL text,
// statements run with bound parameters only, and strict column reads (a column of the wrong
// storage class is an error, never a silent 0). Its errors read like the database's own
// texts ("database is locked", "Query returned no rows"); the store turns them into
// CoreError::Database.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/support/time.h"

struct sqlite3;
struct sqlite3_stmt;

// Inside a row reader returning SqlResult: stores the read value in `target`, or returns the
// read's error.
#define KORVANE_SQL_TRY(target, expression)                 \
    do {                                                    \
        auto value_ = (expression);                         \
        if (!value_) return tl::unexpected(value_.error()); \
        target = std::move(*value_);                        \
    } while (0)

namespace korvane::sqlite {

enum class ColumnType { Null, Integer, Real, Text, Blob };

class SqlError {
public:
    enum class Kind {
        Sqlite,          // the engine's own failure, with its code and message
        NoRows,          // a single-row read found nothing
        InvalidColumnType,
        OutOfRange,      // an integer that does not fit the requested type
        Conversion,      // a value of the right class that does not convert (a bad time text)
    };

    static SqlError from_engine(int code, std::string message);
    static SqlError no_rows();
    static SqlError invalid_column_type(int index, std::string name, ColumnType type);
    static SqlError out_of_range(int index, int64_t value);
    static SqlError conversion(int index, ColumnType type, std::string detail);

    Kind kind() const { return kind_; }
    int code() const { return code_; }  // the engine's result code for Kind::Sqlite, else 0
    bool is_no_rows() const { return kind_ == Kind::NoRows; }
    const std::string& display() const { return text_; }

private:
    SqlError(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
    Kind kind_;
    int code_;
    std::string text_;
};

template <typename T>
using SqlResult = tl::expected<T, SqlError>;

// A parameter value. Times bind as the store's RFC 3339 text; an empty optional binds NULL.
class Value {
public:
    using Storage = std::variant<std::monostate, int64_t, double, std::string>;

    Value() = default;
    Value(std::nullopt_t) {}
    Value(std::nullptr_t) {}
    Value(int64_t v) : storage_(v) {}
    Value(int v) : storage_(int64_t{v}) {}
    Value(uint32_t v) : storage_(int64_t{v}) {}
    Value(bool v) : storage_(int64_t{v ? 1 : 0}) {}
    Value(double v) : storage_(v) {}
    Value(std::string v) : storage_(std::move(v)) {}
    Value(std::string_view v) : storage_(std::string(v)) {}
    Value(const char* v) : storage_(std::string(v)) {}
    Value(Timestamp t);
    template <typename T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    const Storage& storage() const { return storage_; }

private:
    Storage storage_;
};

using Params = std::vector<Value>;

// One result row, read column by column.
class Row {
public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

    SqlResult<int64_t> get_i64(int index) const;
    SqlResult<uint64_t> get_u64(int index) const;
    SqlResult<uint32_t> get_u32(int index) const;
    SqlResult<bool> get_bool(int index) const;
    SqlResult<std::string> get_text(int index) const;
    SqlResult<Timestamp> get_time(int index) const;

    // NULL reads as an empty optional; any other class must be the right one.
    SqlResult<std::optional<int64_t>> get_optional_i64(int index) const;
    SqlResult<std::optional<std::string>> get_optional_text(int index) const;
    SqlResult<std::optional<Timestamp>> get_optional_time(int index) const;

    ColumnType type(int index) const;

private:
    sqlite3_stmt* statement_;
};

class Connection;

// A statement borrowed from the connection's cache; it goes back (reset) when destroyed.
class CachedStatement {
public:
    CachedStatement(Connection* owner, std::string sql, sqlite3_stmt* statement)
        : owner_(owner), sql_(std::move(sql)), statement_(statement) {}
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    sqlite3_stmt* get() const { return statement_; }

private:
    Connection* owner_;
    std::string sql_;
    sqlite3_stmt* statement_;
};

class Connection {
public:
    static constexpr size_t kStatementCacheCapacity = 16;
    static constexpr int kBusyTimeoutMs = 5000;

    // Read-write, created when missing, URI names allowed, no per-connection mutex (a
    // connection is used by one thread at a time), busy time-out of kBusyTimeoutMs.
    static SqlResult<std::unique_ptr<Connection>> open(const std::string& path);
    static SqlResult<std::unique_ptr<Connection>> open_in_memory();

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a text of several statements one after the other, without a transaction.
    SqlResult<void> execute_batch(const std::string& sql);
    // Runs one statement; returns the number of rows it changed.
    SqlResult<int> execute(const std::string& sql, const Params& params = {});

    // The first row mapped, or SqlError::no_rows() when there is none.
    template <typename T>
    SqlResult<T> query_row(const std::string& sql, const Params& params,
                           const std::function<SqlResult<T>(const Row&)>& map);
    // Every row mapped, in the query's order; the first row that fails ends the read.
    template <typename T>
    SqlResult<std::vector<T>> query_map(const std::string& sql, const Params& params,
                                        const std::function<SqlResult<T>(const Row&)>& map);

    int64_t last_insert_rowid() const;
    sqlite3* handle() const { return db_; }

    // Transactions for the few operations that need one; a Transaction that is destroyed
    // without commit rolls back.
    class Transaction {
    public:
        explicit Transaction(Connection* connection) : connection_(connection) {}
        Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
        ~Transaction();
        SqlResult<void> commit();

    private:
        Connection* connection_;
    };
    SqlResult<Transaction> transaction();

private:
    friend class CachedStatement;
    explicit Connection(sqlite3* db) : db_(db) {}

    SqlResult<CachedStatement> prepare_cached(const std::string& sql);
    SqlResult<void> bind(sqlite3_stmt* statement, const Params& params);
    // Steps once: true for a row, false when done.
    SqlResult<bool> step(sqlite3_stmt* statement);
    void give_back(std::string sql, sqlite3_stmt* statement);
    SqlError last_error(int code) const;

    sqlite3* db_;
    // Most recently used first.
    std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
};

template <typename T>
SqlResult<T> Connection::query_row(const std::string& sql, const Params& params,
                                   const std::function<SqlResult<T>(const Row&)>& map) {
    auto statement = prepare_cached(sql);
    if (!statement) return tl::unexpected(statement.error());
    if (auto bound = bind(statement->get(), params); !bound) return tl::unexpected(bound.error());
    auto has_row = step(statement->get());
    if (!has_row) return tl::unexpected(has_row.error());
    if (!*has_row) return tl::unexpected(SqlError::no_rows());
    return map(Row(statement->get()));
}

template <typename T>
SqlResult<std::vector<T>> Connection::query_map(const std::string& sql, const Params& params,
                                                const std::function<SqlResult<T>(const Row&)>& map) {
    auto statement = prepare_cached(sql);
    if (!statement) return tl::unexpected(statement.error());
    if (auto bound = bind(statement->get(), params); !bound) return tl::unexpected(bound.error());
    std::vector<T> rows;
    while (true) {
        auto has_row = step(statement->get());
        if (!has_row) return tl::unexpected(has_row.error());
        if (!*has_row) break;
        auto value = map(Row(statement->get()));
        if (!value) return tl::unexpected(value.error());
        rows.push_back(std::move(*value));
    }
    return rows;
}

}  // namespace korvane::sqlite
