// Store is the library's handle on korvane.db: one SQLite connection with foreign keys on and
// the schema brought up to date on every open. Each process owns its own Store; the daemon
// keeps its one Store behind a mutex. Every store operation is a method of Store, runs its
// statements with bound parameters, and writes no log messages.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace korvane {

// The SQLite layer's error as the library's.
CoreError database_error(const sqlite::SqlError& error);

class Store {
public:
    // ensure_dirs, then "korvane.db" in the data directory, then the schema.
    static Result<Store> open();
    // The same for a database file of the caller's choosing (tests, benchmarks).
    static Result<Store> open_at(const std::filesystem::path& file);
    // A private database in memory with the schema applied; it stands in for the file while
    // all local data is reset.
    static Result<Store> open_in_memory();

    // The schema batch, then the column migrations in order; stops at the first failure.
    static Result<void> init_schema(sqlite::Connection& connection);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    sqlite::Connection& connection() { return *connection_; }

private:
    explicit Store(std::unique_ptr<sqlite::Connection> connection) : connection_(std::move(connection)) {}
    static Result<Store> from_connection(sqlite::SqlResult<std::unique_ptr<sqlite::Connection>> opened);

    std::unique_ptr<sqlite::Connection> connection_;
};

// Adds `column` with `definition` to `table` unless it is there. Table, column and definition
// are fixed texts of the program, never outside input.
Result<void> ensure_column(sqlite::Connection& connection, std::string_view table, std::string_view column,
                           std::string_view definition);

}  // namespace korvane
