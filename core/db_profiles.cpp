// The store's operations on the profiles table. An API token secret never rests in the
// repository column: writes move it into the secret store, and a read moves out one that an
// older version left there. Reads hand out the row as it is; attach_api_token adds the token.

#include <string>
#include <vector>

#include "core/db.h"
#include "core/pbs_repository.h"
#include "core/profile.h"
#include "core/secrets.h"
#include "core/support/json.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {

namespace {

using sqlite::Row;
using sqlite::SqlResult;

constexpr std::string_view kStoreTarget = "korvane_core::db";

// read_profile_row takes these seventeen columns by index, 0 to 16. A column inserted in the
// middle shifts every index after it, there and in no other reader, since the other queries in
// this file have their own lists.
constexpr const char* kSelectProfile =
    "SELECT id, name, enabled, repository, namespace, backup_id, paths_json, excludes_json, schedule_json, "
    "conditions_json, health_json, encryption_key_id, server_fingerprint, pre_backup_json, post_backup_json, "
    "created_at, updated_at FROM profiles";

// What a stored schedule that cannot be read stands for.
Schedule fallback_schedule() {
    Schedule schedule;
    // A profile whose schedule_json is NULL or broken therefore loads as daily at 12:00 and does
    // not fail the read.
    schedule.type = ScheduleType::daily;
    schedule.time = "12:00";
    return schedule;
}

// A JSON column that does not read falls back to its default; NULL counts as unreadable. The
// fallback is logged: a hook that silently stops running must at least leave a trace.
template <typename T>
SqlResult<T> json_column(const Row& row, int index, std::string_view column, int64_t profile_id, T fallback) {
    // Two kinds of trouble are kept apart. A column that cannot be fetched as text is an SQL error
    // and goes up to the caller; a NULL or a text that does not parse ends in the fallback.
    auto text = row.get_optional_text(index);
    if (!text) return tl::unexpected(text.error());
    // This reason stands unless there was a text to parse; then the parser's error replaces it.
    std::string reason = "the column is NULL";
    if (*text) {
        // For example, a paths_json of "[" is present but does not parse, so the parser's reason
        // is logged and the profile gets the fallback, an empty list.
        auto read = json::read_detailed<T>(**text);
        if (read) return std::move(*read);
        reason = json::json_error_text(read.error());
    }
    log::warn(kStoreTarget, "profile column does not read; using its default",
              {{"profile_id", std::to_string(profile_id)}, {"column", std::string(column)}, {"reason", reason}});
    return fallback;
}

// The id is read first because each json_column call needs it for its log entry. Plain columns are
// strict and fail the row, while JSON columns give way to their defaults, so one damaged setting
// does not hide the profile.
SqlResult<Profile> read_profile_row(const Row& row) {
    Profile p;
    KORVANE_SQL_TRY(p.id, row.get_i64(0));
    KORVANE_SQL_TRY(p.name, row.get_text(1));
    KORVANE_SQL_TRY(p.enabled, row.get_bool(2));
    KORVANE_SQL_TRY(p.repository, row.get_text(3));
    KORVANE_SQL_TRY(p.namespace_, row.get_optional_text(4));
    KORVANE_SQL_TRY(p.backup_id, row.get_text(5));
    KORVANE_SQL_TRY(p.paths, json_column<std::vector<std::string>>(row, 6, "paths_json", p.id, {}));
    KORVANE_SQL_TRY(p.excludes, json_column<std::vector<std::string>>(row, 7, "excludes_json", p.id, {}));
    KORVANE_SQL_TRY(p.schedule, json_column<Schedule>(row, 8, "schedule_json", p.id, fallback_schedule()));
    KORVANE_SQL_TRY(p.conditions, json_column<BackupConditions>(row, 9, "conditions_json", p.id, BackupConditions{}));
    KORVANE_SQL_TRY(p.health_check, json_column<HealthCheck>(row, 10, "health_json", p.id, HealthCheck{}));
    KORVANE_SQL_TRY(p.encryption_key_id, row.get_optional_i64(11));
    KORVANE_SQL_TRY(p.server_fingerprint, row.get_optional_text(12));
    KORVANE_SQL_TRY(p.pre_backup, json_column<PreBackupConfig>(row, 13, "pre_backup_json", p.id, PreBackupConfig{}));
    KORVANE_SQL_TRY(p.post_backup, json_column<PostBackupConfig>(row, 14, "post_backup_json", p.id, PostBackupConfig{}));
    KORVANE_SQL_TRY(p.created_at, row.get_time(15));
    KORVANE_SQL_TRY(p.updated_at, row.get_time(16));
    return p;
}

// Turns the parser's error into a message for the user. Writes go through this and are refused;
// move_token_out_of_row calls parse_repository directly, because a read should not fail on the
// same text.
tl::expected<PbsCredentials, CoreError> parse_or_refuse(std::string_view repository) {
    auto parsed = parse_repository(repository);
    if (!parsed) return fail(CoreError::pbs_command(fmt_repository_parse_error(parsed.error())));
    return *parsed;
}

// The repository text the row keeps, and the credentials whose secret goes to the secret store.
struct SplitRepository {
    std::string stored;
    // Set just when the repository text carried a token secret. create_profile and replace_profile
    // test it to decide whether the secret store is involved at all.
    std::optional<PbsCredentials> with_secret;
};

// Touches neither the database nor the secret store, so a repository that does not parse is
// refused before anything is written.
Result<SplitRepository> split_repository_token(const std::string& repository) {
    auto credentials = parse_or_refuse(repository);
    if (!credentials) return fail(credentials.error());
    // Without a secret the text is kept exactly as given. With one it is rebuilt from the parsed
    // parts, so its spelling can differ from the input.
    if (api_token_secret(*credentials).empty()) return SplitRepository{repository, std::nullopt};
    // Braced initialisers are evaluated from left to right, so the stripped text is built before
    // the credentials are moved away.
    return SplitRepository{serialize_credentials(without_token_secret(*credentials)), std::move(*credentials)};
}

// The fourteen writable columns as ?1 to ?14, in the order of the INSERT and the UPDATE.
sqlite::Params profile_columns(const NewProfile& p, const std::string& stored_repository) {
    // The third value is the separate stored_repository and not p.repository, which may still
    // contain the secret. Callers append what follows: the INSERT adds two times as ?15 and ?16,
    // the UPDATE adds one time as ?15 and the id as ?16.
    return {
        p.name,
        p.enabled,
        stored_repository,
        p.namespace_,
        p.backup_id,
        json::to_compact(p.paths),
        json::to_compact(p.excludes),
        serialize_schedule_compact(p.schedule),
        serialize_backup_conditions_compact(p.conditions),
        serialize_health_check_compact(p.health_check),
        p.encryption_key_id,
        p.server_fingerprint,
        serialize_pre_backup_compact(p.pre_backup),
        serialize_post_backup_compact(p.post_backup),
    };
}

}  // namespace

// Called on each full profile read. A row whose repository does not parse or holds no token secret
// passes through unchanged, so old or odd text does not block reading.
Result<Profile> Store::move_token_out_of_row(Profile profile) {
    if (auto parsed = parse_repository(profile.repository); parsed && !api_token_secret(*parsed).empty()) {
        // The secret is moved first and the column rewritten second. If either step fails, the
        // column still has its old text and the next read starts the move again. In the opposite
        // order, a failure in between could lose the token.
        auto migrated = migrate_repository_token(profile.id, profile.repository);
        if (!migrated) return fail(migrated.error());
        if (auto written = set_profile_repository(profile.id, *migrated); !written) return fail(written.error());
        // Brings the profile in hand in line with the row just written, so the caller does not see
        // the old text with the token.
        profile.repository = std::move(*migrated);
    }
    return profile;
}

// A read that may write: a token found in the row is moved out before the profile is returned, and
// a failure of that move fails the read.
Result<Profile> Store::get_profile(int64_t profile_id) {
    auto row = connection().query_row<Profile>(std::string(kSelectProfile) + " WHERE id = ?1", {profile_id},
                                               read_profile_row);
    if (!row) {
        if (row.error().is_no_rows()) return fail(CoreError::profile_not_found(profile_id));
        return fail(database_error(row.error()));
    }
    return move_token_out_of_row(std::move(*row));
}

Result<std::vector<Profile>> Store::list_profiles() {
    auto rows = connection().query_map<Profile>(std::string(kSelectProfile) + " ORDER BY name", {},
                                                read_profile_row);
    if (!rows) return fail(database_error(rows.error()));
    std::vector<Profile> profiles;
    profiles.reserve(rows->size());
    // The rows are already collected, so the updates made by the token move do not run inside the
    // row callback. The first profile that fails ends the whole listing.
    for (Profile& row : *rows) {
        auto profile = move_token_out_of_row(std::move(row));
        if (!profile) return fail(profile.error());
        profiles.push_back(std::move(*profile));
    }
    return profiles;
}

// Takes the repository text separately because the profile may still hold the secret. The caller
// is expected to have split it and to store the secret afterwards under the id returned here.
Result<int64_t> Store::insert_profile_row(const NewProfile& profile, const std::string& stored_repository) {
    // The time is taken once and bound twice, so a new row has exactly equal created_at and
    // updated_at.
    const std::string now_text = format_store_time(now());
    sqlite::Params params = profile_columns(profile, stored_repository);
    params.emplace_back(now_text);
    params.emplace_back(now_text);
    auto inserted = connection().execute(
        "INSERT INTO profiles (name, enabled, repository, namespace, backup_id, paths_json, excludes_json, "
        "schedule_json, conditions_json, health_json, encryption_key_id, server_fingerprint, pre_backup_json, "
        "post_backup_json, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        params);
    if (!inserted) return fail(database_error(inserted.error()));
    return connection().last_insert_rowid();
}

Result<void> Store::update_profile_row(int64_t profile_id, const NewProfile& profile,
                                       const std::string& stored_repository) {
    sqlite::Params params = profile_columns(profile, stored_repository);
    params.emplace_back(format_store_time(now()));
    // The order of these two additions matters: the time is ?15 and the id is ?16. created_at is
    // not in the statement and keeps its value.
    params.emplace_back(profile_id);
    auto changed = connection().execute(
        "UPDATE profiles SET name = ?1, enabled = ?2, repository = ?3, namespace = ?4, backup_id = ?5, "
        "paths_json = ?6, excludes_json = ?7, schedule_json = ?8, conditions_json = ?9, health_json = ?10, "
        "encryption_key_id = ?11, server_fingerprint = ?12, pre_backup_json = ?13, post_backup_json = ?14, "
        "updated_at = ?15 WHERE id = ?16",
        params);
    if (!changed) return fail(database_error(changed.error()));
    // SQLite counts matched rows even when the new values equal the old ones, so zero means the id
    // does not exist and not that nothing changed.
    if (*changed == 0) return fail(CoreError::profile_not_found(profile_id));
    return {};
}

// Deletes the row alone. remove_profile clears the token afterwards, and create_profile uses this
// to take back a row whose secret could not be stored.
Result<void> Store::delete_profile_row(int64_t profile_id) {
    auto changed = connection().execute("DELETE FROM profiles WHERE id = ?1", {profile_id});
    if (!changed) return fail(database_error(changed.error()));
    if (*changed == 0) return fail(CoreError::profile_not_found(profile_id));
    return {};
}

// The store's own methods run the same stepwise functions that outside callers use, with an access
// that goes straight to this store.
Result<Profile> Store::insert_profile(const NewProfile& profile) { return create_profile(direct_access(), profile); }

Result<Profile> Store::update_profile(int64_t profile_id, const NewProfile& profile) {
    return replace_profile(direct_access(), profile_id, profile);
}

// Changes the flag without rewriting the other columns, then reads the profile back, so the answer
// shows what the row now holds.
Result<Profile> Store::set_profile_enabled(int64_t profile_id, bool enabled) {
    auto changed = connection().execute("UPDATE profiles SET enabled = ?1, updated_at = ?2 WHERE id = ?3",
                                        {enabled, now(), profile_id});
    if (!changed) return fail(database_error(changed.error()));
    if (*changed == 0) return fail(CoreError::profile_not_found(profile_id));
    return get_profile(profile_id);
}

Result<void> Store::delete_profile(int64_t profile_id) { return remove_profile(direct_access(), profile_id); }

// For "Home" the candidates are "Home (copy)", "Home (copy 2)", "Home (copy 3)" and so on up to
// "Home (copy 999)"; the first free one is taken.
Result<std::string> Store::free_copy_name(const std::string& source_name) {
    auto is_free = [&](const std::string& candidate) {
        auto found = find_profile_id_by_name(candidate);
        // A failed lookup takes the candidate as it is.
        return !found || !found->has_value();
    };
    std::string candidate = source_name + " (copy)";
    if (is_free(candidate)) return candidate;
    // Counting starts at 2 because the name without a number stands for the first copy.
    for (int n = 2; n <= 999; ++n) {
        candidate = source_name + " (copy " + std::to_string(n) + ")";
        if (is_free(candidate)) return candidate;
    }
    // With all numbers taken, the current Unix time in seconds serves as the number.
    return source_name + " (copy " + std::to_string(unix_seconds(now())) + ")";
}

// Prepares a copy without inserting it; copy_profile saves it through create_profile. A given name
// must be free, whereas without one a free name is searched for.
Result<NewProfile> Store::profile_copy(int64_t source_id, const std::optional<std::string>& new_name) {
    auto source = get_profile(source_id);
    if (!source) return fail(source.error());
    NewProfile copy = new_profile_from_profile(*source);

    if (new_name) {
        // The trimmed name is both checked and kept, so " Home " cannot pass as different from
        // "Home".
        std::string name(trim(*new_name));
        if (name.empty()) return fail(CoreError::pbs_command("Profile name cannot be empty"));
        auto taken = find_profile_id_by_name(name);
        // A failed lookup is an error here, unlike in free_copy_name, because the caller asked for
        // this exact name.
        if (!taken) return fail(taken.error());
        if (taken->has_value()) {
            return fail(CoreError::pbs_command("A profile named \"" + name + "\" already exists"));
        }
        copy.name = std::move(name);
    } else {
        auto name = free_copy_name(source->name);
        if (!name) return fail(name.error());
        copy.name = std::move(*name);
    }
    return copy;
}

Result<Profile> Store::duplicate_profile(int64_t source_id, const std::optional<std::string>& new_name) {
    return copy_profile(direct_access(), source_id, new_name);
}

// Runs the body at once on this store, which is what through() relies on. The lambda holds a bare
// pointer to the store and must not outlive it.
StoreAccess Store::direct_access() {
    return [this](const std::function<void(Store&)>& body) { body(*this); };
}

// Reads two columns only, so it parses no JSON and moves no token; a damaged setting or a failing
// secret store does not affect it.
Result<std::vector<ProfileName>> Store::list_profile_names() {
    auto rows = connection().query_map<ProfileName>(
        "SELECT id, name FROM profiles ORDER BY name", {}, [](const Row& row) -> SqlResult<ProfileName> {
            ProfileName entry;
            KORVANE_SQL_TRY(entry.id, row.get_i64(0));
            KORVANE_SQL_TRY(entry.name, row.get_text(1));
            return entry;
        });
    if (!rows) return fail(database_error(rows.error()));
    return std::move(*rows);
}

// The input is trimmed and compared without regard to ASCII case, so " home " finds "Home". No
// match is an empty optional and not an error, which lets callers tell a free name from a failed
// query.
Result<std::optional<int64_t>> Store::find_profile_id_by_name(std::string_view name) {
    auto id = connection().query_row<int64_t>("SELECT id FROM profiles WHERE name = ?1 COLLATE NOCASE LIMIT 1",
                                              {trim(name)}, [](const Row& row) { return row.get_i64(0); });
    if (id) return std::optional<int64_t>(*id);
    if (id.error().is_no_rows()) return std::optional<int64_t>{};
    return fail(database_error(id.error()));
}

// Leaves updated_at alone, so moving a token out of the column does not look like an edit of the
// profile.
Result<void> Store::set_profile_repository(int64_t profile_id, const std::string& repository) {
    auto changed =
        connection().execute("UPDATE profiles SET repository = ?1 WHERE id = ?2", {repository, profile_id});
    if (!changed) return fail(database_error(changed.error()));
    if (*changed == 0) return fail(CoreError::profile_not_found(profile_id));
    return {};
}

// Reads just the two settings, with the same fallbacks as a full read. The id is selected for the
// log entries and the order; it is not part of the result.
Result<std::vector<std::pair<BackupConditions, HealthCheck>>> Store::list_conditions_and_health() {
    using Entry = std::pair<BackupConditions, HealthCheck>;
    auto rows = connection().query_map<Entry>(
        "SELECT id, conditions_json, health_json FROM profiles ORDER BY id", {},
        [](const Row& row) -> SqlResult<Entry> {
            auto id = row.get_i64(0);
            if (!id) return tl::unexpected(id.error());
            auto conditions = json_column<BackupConditions>(row, 1, "conditions_json", *id, BackupConditions{});
            if (!conditions) return tl::unexpected(conditions.error());
            auto health = json_column<HealthCheck>(row, 2, "health_json", *id, HealthCheck{});
            if (!health) return tl::unexpected(health.error());
            return Entry{std::move(*conditions), std::move(*health)};
        });
    if (!rows) return fail(database_error(rows.error()));
    return std::move(*rows);
}

// There is no WHERE, so each profile loses its own conditions and health settings to the given
// ones. The result is the number of rows changed, which is zero for an empty table and no error.
Result<uint32_t> Store::apply_defaults_to_all_profiles(const BackupConditions& conditions,
                                                       const HealthCheck& health) {
    auto changed = connection().execute(
        "UPDATE profiles SET conditions_json = ?1, health_json = ?2, updated_at = ?3",
        {serialize_backup_conditions_compact(conditions), serialize_health_check_compact(health),
         format_store_time(now())});
    if (!changed) return fail(database_error(changed.error()));
    return static_cast<uint32_t>(*changed);
}

// Gives names where count_profiles_using gives a number. An unused or unknown key yields an empty
// list.
Result<std::vector<std::string>> Store::profile_names_using_key(int64_t key_id) {
    auto rows = connection().query_map<std::string>(
        "SELECT name FROM profiles WHERE encryption_key_id = ?1 ORDER BY name", {key_id},
        [](const Row& row) { return row.get_text(0); });
    if (!rows) return fail(database_error(rows.error()));
    return std::move(*rows);
}

// ---- writes in steps: the rows through the caller's access, the secrets between its calls -----

namespace {

// Runs `body` through `access` and hands back what it answered.
template <typename T, typename F>
Result<T> through(const StoreAccess& access, F&& body) {
    // The access returns nothing, so the answer travels out through this captured optional. Any
    // StoreAccess must therefore run the body before it returns; otherwise the optional is still
    // empty when it is dereferenced below.
    std::optional<Result<T>> answer;
    access([&](Store& store) { answer.emplace(body(store)); });
    return std::move(*answer);
}

}  // namespace

// The row comes first because the secret is stored under its id. The secret store is called
// between two access calls and not inside one, so the store is not held while it works.
Result<Profile> create_profile(const StoreAccess& access, const NewProfile& profile) {
    auto split = split_repository_token(profile.repository);
    if (!split) return fail(split.error());
    auto id = through<int64_t>(access, [&](Store& store) { return store.insert_profile_row(profile, split->stored); });
    if (!id) return fail(id.error());
    if (split->with_secret) {
        if (auto kept = store_api_token(*id, *split->with_secret); !kept) {
            // A reported failure must leave no profile behind, or a retry would make a second one.
            (void)through<void>(access, [&](Store& store) { return store.delete_profile_row(*id); });
            return fail(kept.error());
        }
    }
    // Reads the row back, so the caller gets the id, the times and the repository text without its
    // secret.
    return through<Profile>(access, [&](Store& store) { return store.get_profile(*id); });
}

// The row is updated before the secret is stored, so an unknown id fails without leaving a token
// under it. A repository text without a secret does not touch the token already stored for this
// profile.
Result<Profile> replace_profile(const StoreAccess& access, int64_t profile_id, const NewProfile& profile) {
    auto split = split_repository_token(profile.repository);
    if (!split) return fail(split.error());
    auto updated = through<void>(
        access, [&](Store& store) { return store.update_profile_row(profile_id, profile, split->stored); });
    if (!updated) return fail(updated.error());
    if (split->with_secret) {
        if (auto kept = store_api_token(profile_id, *split->with_secret); !kept) return fail(kept.error());
    }
    return through<Profile>(access, [&](Store& store) { return store.get_profile(profile_id); });
}

// The secret lookup sits between two access calls: one prepares the copy, the others, inside
// create_profile, save it.
Result<Profile> copy_profile(const StoreAccess& access, int64_t source_id, const std::optional<std::string>& new_name) {
    auto copy = through<NewProfile>(access, [&](Store& store) { return store.profile_copy(source_id, new_name); });
    if (!copy) return fail(copy.error());
    // The source's stored token goes with the copy.
    if (auto parsed = parse_repository(copy->repository); parsed && api_token_secret(*parsed).empty()) {
        // A source without a token in the secret store is copied as it is.
        if (auto token = get_api_token(source_id)) {
            parsed->token = *token;
            // The token is put back into the text because create_profile looks for it there. It
            // splits the text again, stores the secret under the new id, and writes the stripped
            // form to the new row.
            copy->repository = serialize_credentials(*parsed);
        }
    }
    return create_profile(access, *copy);
}

// The token is cleared only after the row is gone, so a failed deletion leaves the profile with
// its token. Once the row is deleted, the outcome of the clearing does not change the answer.
Result<void> remove_profile(const StoreAccess& access, int64_t profile_id) {
    auto deleted = through<void>(access, [&](Store& store) { return store.delete_profile_row(profile_id); });
    if (!deleted) return fail(deleted.error());
    (void)clear_api_token(profile_id);
    return {};
}

}  // namespace korvane
