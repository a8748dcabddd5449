// Store is the library's handle on korvane.db: one SQLite connection with foreign keys on and
// the schema brought up to date on every open. Each process owns its own Store; the daemon
// keeps its one Store behind a mutex. Every store operation is a method of Store and runs its
// statements with bound parameters; the one log message is the warning of a profile column
// that does not read and falls back to its default.
#pragma once

#include <filesystem>
#include <functional>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"

namespace korvane {

struct Profile;
struct NewProfile;
struct BackupConditions;
struct HealthCheck;
struct RunRecord;
struct PbsCredentials;
struct ActivityEntry;
struct ProfileStatus;
struct EncryptionKeyInfo;
struct CreateEncryptionKeyInput;
struct ImportEncryptionKeyInput;
enum class RunStatus;

// What one prune of the activity log removed.
struct HistoryDeleted {
    uint64_t runs = 0;
    uint64_t system_events = 0;

    bool operator==(const HistoryDeleted&) const = default;
};

struct ProfileName {
    int64_t id = 0;
    std::string name;

    bool operator==(const ProfileName&) const = default;
};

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

    // The AUTOINCREMENT counters: each table's highest id ever handed out.
    Result<std::vector<std::pair<std::string, int64_t>>> id_sequences();
    // Raises this store's counters to at least `sequences` for the tables it has, so that a
    // store taking another's place never hands out an id the other already gave.
    Result<void> raise_id_sequences(const std::vector<std::pair<std::string, int64_t>>& sequences);
    // From now on every write of this connection fails as on a read-only database.
    Result<void> refuse_writes();

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;

    sqlite::Connection& connection() { return *connection_; }

    // Profiles (db_profiles.cpp). A profile read here is the row: its repository text has no
    // API token secret (the column never holds one) and api_token_configured is false; callers
    // that need either use attach_api_token or attach_token_status once the store is free.
    Result<Profile> get_profile(int64_t profile_id);
    Result<std::vector<Profile>> list_profiles();
    // Ids and names only, by name, for callers that need no more.
    Result<std::vector<ProfileName>> list_profile_names();
    // These writes do their secret-store steps themselves, as create_profile and its kin (after
    // the class) do for a caller that runs the store under a lock.
    Result<Profile> insert_profile(const NewProfile& profile);
    Result<Profile> update_profile(int64_t profile_id, const NewProfile& profile);
    Result<Profile> set_profile_enabled(int64_t profile_id, bool enabled);
    Result<void> delete_profile(int64_t profile_id);
    Result<Profile> duplicate_profile(int64_t source_id, const std::optional<std::string>& new_name);
    // The row steps of those writes: nothing here touches the secret store. `stored_repository`
    // is the repository text without its token secret.
    Result<int64_t> insert_profile_row(const NewProfile& profile, const std::string& stored_repository);
    Result<void> update_profile_row(int64_t profile_id, const NewProfile& profile, const std::string& stored_repository);
    Result<void> delete_profile_row(int64_t profile_id);
    // The new profile a copy of `source_id` would be: its name checked or chosen, token not added.
    Result<NewProfile> profile_copy(int64_t source_id, const std::optional<std::string>& new_name);
    Result<std::optional<int64_t>> find_profile_id_by_name(std::string_view name);
    Result<void> set_profile_repository(int64_t profile_id, const std::string& repository);
    Result<std::vector<std::pair<BackupConditions, HealthCheck>>> list_conditions_and_health();
    // Writes `conditions` and `health` into every profile with one statement, updated now;
    // the number of profiles changed.
    Result<uint32_t> apply_defaults_to_all_profiles(const BackupConditions& conditions, const HealthCheck& health);
    Result<std::vector<std::string>> profile_names_using_key(int64_t key_id);

    // Runs, system events and the activity log (db_runs.cpp). A run that is not there is the
    // database error "Query returned no rows".
    Result<RunRecord> start_run(int64_t profile_id, RunStatus status);
    Result<RunRecord> finish_run(int64_t run_id, RunStatus status, const std::optional<std::string>& error_message,
                                 uint64_t bytes_uploaded, const std::optional<std::string>& snapshot_id);
    Result<RunRecord> get_run(int64_t run_id);
    Result<std::optional<RunRecord>> latest_run(int64_t profile_id);
    Result<std::optional<RunRecord>> last_successful_run(int64_t profile_id);
    Result<std::vector<RunRecord>> list_runs(int64_t profile_id, uint32_t limit);
    Result<void> clear_pending_retry(int64_t profile_id);
    // Stores or replaces the profile's pending retry, written now.
    Result<void> upsert_pending_retry(int64_t profile_id, Timestamp retry_after, std::string_view reason);
    Result<void> insert_system_event(std::string_view kind, std::string_view display_name, RunStatus status,
                                     const std::optional<std::string>& message);
    Result<void> record_pbs_install_result();
    Result<std::vector<ActivityEntry>> recent_activity(uint32_t limit);
    // Deletes the runs that started and the system events that occurred before `cutoff`, whatever
    // their status. Two statements without a transaction: when the second fails, the runs stay
    // deleted.
    Result<HistoryDeleted> delete_history_before(Timestamp cutoff);
    // The profile's status from its latest and its last successful run, with the caller's
    // in-progress verdict.
    Result<ProfileStatus> read_profile_status(const Profile& profile, bool backup_in_progress);

    // Encryption key rows (db_keys.cpp). A key row, its key file and its stored password are
    // made together: a creation or import that fails leaves none of them behind.
    Result<EncryptionKeyInfo> get_encryption_key(int64_t key_id);
    Result<std::vector<EncryptionKeyInfo>> list_encryption_keys();
    Result<EncryptionKeyInfo> create_encryption_key(const CreateEncryptionKeyInput& input);
    Result<EncryptionKeyInfo> import_encryption_key(const ImportEncryptionKeyInput& input);
    // Refused while a profile uses the key; removes the password and the key file first.
    Result<void> delete_encryption_key(int64_t key_id);
    Result<bool> encryption_key_name_exists(std::string_view name);
    Result<void> mark_key_exported(int64_t key_id);
    // Removes the placeholder rows an interrupted creation left, unless a profile names them.
    Result<void> purge_incomplete_keys();
    // Reads and stores a missing fingerprint once, when a password and the key file are there.
    Result<void> ensure_key_fingerprint(EncryptionKeyInfo& key);

    // The scheduler's bookkeeping (db_scheduler.cpp): which occurrence of a profile's schedule
    // has fired (recorded now), and the profiles whose pending retry is due at `at`, the
    // oldest first.
    Result<bool> scheduler_slot_exists(int64_t profile_id, std::string_view slot_key);
    Result<void> upsert_scheduler_slot(int64_t profile_id, std::string_view slot_key);
    Result<std::vector<int64_t>> due_pending_retries(Timestamp at);

private:
    // The steps create_encryption_key and import_encryption_key share around their key-file step.
    Result<EncryptionKeyInfo> add_encryption_key(
        std::string_view name, std::string_view password,
        const std::function<Result<EncryptionKeyInfo>(int64_t key_id)>& make_key_file);
    // Moves a token still kept in the repository column into the secret store.
    Result<Profile> move_token_out_of_row(Profile profile);
    Result<std::string> free_copy_name(const std::string& source_name);
    // This store, reached without any lock.
    std::function<void(const std::function<void(Store&)>&)> direct_access();

    explicit Store(std::unique_ptr<sqlite::Connection> connection) : connection_(std::move(connection)) {}
    static Result<Store> from_connection(sqlite::SqlResult<std::unique_ptr<sqlite::Connection>> opened);

    std::unique_ptr<sqlite::Connection> connection_;
};

// How a profile write reaches the store: access(body) runs body on the store under whatever lock
// the caller keeps around it (the daemon's `db` mutex). The secret-store steps of a write run
// between such calls, never inside one, so no `secret-tool` (which may wait on a keyring prompt)
// ever runs under that lock.
using StoreAccess = std::function<void(const std::function<void(Store&)>&)>;

// Store::insert_profile and its kin, in steps through `access`: the row, then the secret (a failed
// secret store removes the new row again), then the row read back.
Result<Profile> create_profile(const StoreAccess& access, const NewProfile& profile);
Result<Profile> replace_profile(const StoreAccess& access, int64_t profile_id, const NewProfile& profile);
Result<Profile> copy_profile(const StoreAccess& access, int64_t source_id, const std::optional<std::string>& new_name);
Result<void> remove_profile(const StoreAccess& access, int64_t profile_id);

// Adds `column` with `definition` to `table` unless it is there. Table, column and definition
// are fixed texts of the program, never outside input.
Result<void> ensure_column(sqlite::Connection& connection, std::string_view table, std::string_view column,
                           std::string_view definition);

}  // namespace korvane
