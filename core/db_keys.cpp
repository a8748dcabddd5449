// The store's operations on the encryption_keys table. A row names a key file; the file and the
// key's password belong to the encryption module. Creation binds the three together inside one
// transaction, and whatever fails on the way takes back what this attempt made.

#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/encryption.h"
#include "core/secrets.h"
#include "core/support/text.h"

namespace korvane {

namespace {

using sqlite::Row;
using sqlite::SqlResult;

// read_key_row reads these columns by position, 0 to 6, so the order here and the indexes there
// must change together. The text stops after the table name because get_encryption_key appends a
// WHERE and list_encryption_keys an ORDER BY.
constexpr const char* kSelectKey =
    "SELECT id, name, key_file, password_hint, created_at, last_exported_at, fingerprint FROM encryption_keys";

// An error in any column but the export time fails the row as a whole. The export time alone is
// optional in content as well as in presence.
SqlResult<EncryptionKeyInfo> read_key_row(const Row& row) {
    EncryptionKeyInfo key;
    KORVANE_SQL_TRY(key.id, row.get_i64(0));
    KORVANE_SQL_TRY(key.name, row.get_text(1));
    KORVANE_SQL_TRY(key.key_file, row.get_text(2));
    KORVANE_SQL_TRY(key.password_hint, row.get_optional_text(3));
    KORVANE_SQL_TRY(key.created_at, row.get_time(4));
    // A hand-edited export time is only a remark: whatever does not read is no time at all.
    if (row.type(5) == sqlite::ColumnType::Text) {
        if (auto text = row.get_text(5)) {
            if (auto time = parse_rfc3339(*text)) key.last_exported_at = *time;
        }
    }
    std::optional<std::string> fingerprint;
    KORVANE_SQL_TRY(fingerprint, row.get_optional_text(6));
    // An empty text counts as no fingerprint. Kept as a value, it would make
    // ensure_key_fingerprint return at its first check and the real one would not be computed.
    if (fingerprint && !fingerprint->empty()) key.fingerprint = std::move(fingerprint);
    return key;
}

CoreError key_not_found(int64_t key_id) {
    return CoreError::pbs_command("encryption key not found: " + std::to_string(key_id));
}

// Both ways of deleting a key ask this first: delete_encryption_key refuses a key with a count
// above zero, purge_incomplete_keys skips it.
Result<int64_t> count_profiles_using(sqlite::Connection& connection, int64_t key_id) {
    auto count = connection.query_row<int64_t>("SELECT COUNT(*) FROM profiles WHERE encryption_key_id = ?1",
                                               {key_id}, [](const Row& row) { return row.get_i64(0); });
    if (!count) return fail(database_error(count.error()));
    return *count;
}

}  // namespace

// Fills a missing fingerprint while a key is being read and writes it to the row, so later reads
// stop at the first check. No stored password, no file, or a file that gives no fingerprint leaves
// the key as it was and still succeeds. A failed password lookup or a failed UPDATE is an error.
Result<void> Store::ensure_key_fingerprint(EncryptionKeyInfo& key) {
    if (key.fingerprint) return {};
    auto password = lookup_encryption_password(key.id);
    if (!password) return fail(password.error());
    // The lookup answers on two levels: the outer one says whether it worked, the inner one
    // whether there is a password.
    if (!*password) return {};
    const std::filesystem::path path = resolve_key_path(key.key_file);
    // With an error code, exists() returns false on failure instead of throwing, so a path that
    // cannot be examined is treated like a missing file.
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return {};
    auto fingerprint = read_key_fingerprint(path, **password);
    if (!fingerprint) return {};
    auto stored = connection().execute("UPDATE encryption_keys SET fingerprint = ?1 WHERE id = ?2",
                                       {*fingerprint, key.id});
    if (!stored) return fail(database_error(stored.error()));
    // Set after the UPDATE has succeeded, so the key in memory does not claim a fingerprint the
    // row lacks.
    key.fingerprint = std::move(*fingerprint);
    return {};
}

// This read can also write, through ensure_key_fingerprint. A missing id gets its own error; other
// failures are reported as database errors.
Result<EncryptionKeyInfo> Store::get_encryption_key(int64_t key_id) {
    auto row = connection().query_row<EncryptionKeyInfo>(std::string(kSelectKey) + " WHERE id = ?1", {key_id},
                                                         read_key_row);
    if (!row) {
        if (row.error().is_no_rows()) return fail(key_not_found(key_id));
        return fail(database_error(row.error()));
    }
    if (auto ensured = ensure_key_fingerprint(*row); !ensured) return fail(ensured.error());
    return with_password_configured(std::move(*row));
}

Result<std::vector<EncryptionKeyInfo>> Store::list_encryption_keys() {
    auto rows = connection().query_map<EncryptionKeyInfo>(std::string(kSelectKey) + " ORDER BY name COLLATE NOCASE",
                                                          {}, read_key_row);
    if (!rows) return fail(database_error(rows.error()));
    std::vector<EncryptionKeyInfo> keys;
    keys.reserve(rows->size());
    // The query has finished by now, so the UPDATE in ensure_key_fingerprint does not run inside
    // the row callback. One key that fails here fails the whole list.
    for (EncryptionKeyInfo& key : *rows) {
        if (auto ensured = ensure_key_fingerprint(key); !ensured) return fail(ensured.error());
        keys.push_back(with_password_configured(std::move(key)));
    }
    return keys;
}

// Supplies just the step that makes the file; import differs in that step alone. The lambda
// borrows the input, which is fine because add_encryption_key calls it before returning.
Result<EncryptionKeyInfo> Store::create_encryption_key(const CreateEncryptionKeyInput& input) {
    return add_encryption_key(input.name, input.password,
                              [&](int64_t key_id) { return create_key_file(key_id, input); });
}

Result<EncryptionKeyInfo> Store::import_encryption_key(const ImportEncryptionKeyInput& input) {
    return add_encryption_key(input.name, input.password,
                              [&](int64_t key_id) { return import_key_file(key_id, input); });
}

// The file is made under the row's id, so the row has to exist first. It is inserted with an empty
// key_file, the file is made, the row is completed, and then the transaction commits.
Result<EncryptionKeyInfo> Store::add_encryption_key(
    std::string_view name, std::string_view password,
    const std::function<Result<EncryptionKeyInfo>(int64_t key_id)>& make_key_file) {
    const std::string trimmed(trim(name));
    if (trimmed.empty()) return fail(CoreError::pbs_command("key name is required"));
    // Purging comes before the name check, since a leftover incomplete row with the same name
    // would otherwise count as taken.
    if (auto purged = purge_incomplete_keys(); !purged) return fail(purged.error());
    auto exists = encryption_key_name_exists(trimmed);
    if (!exists) return fail(exists.error());
    if (*exists) {
        return fail(CoreError::pbs_command("an encryption key named «" + trimmed +
                                           "» already exists — choose another name or delete the existing key"));
    }
    const std::string created_text = format_store_time(now());

    auto begun = connection().transaction();
    if (!begun) return fail(database_error(begun.error()));
    // Held in an optional so that the failure paths can end the transaction with reset() before
    // they delete files, not at the end of the scope.
    std::optional<sqlite::Connection::Transaction> transaction(std::move(*begun));
    // The empty key_file marks the row as incomplete; purge_incomplete_keys looks for exactly
    // that.
    auto inserted = connection().execute(
        "INSERT INTO encryption_keys (name, key_file, password_hint, created_at) VALUES (?1, '', NULL, ?2)",
        {trimmed, created_text});
    if (!inserted) return fail(database_error(inserted.error()));
    const int64_t key_id = connection().last_insert_rowid();

    // A rolled-back row gives its id to the next key, so files under this id may be an earlier
    // attempt's, or the last copy of a deleted row's key: they are kept aside, never reused.
    set_aside_orphaned_key_material(key_id);
    auto key = make_key_file(key_id);
    if (!key) {
        transaction.reset();
        // The failed step returned no key to clean up by, so one is built from the id and the path
        // that belongs to it.
        EncryptionKeyInfo made;
        made.id = key_id;
        made.key_file = stored_key_path(key_id);
        (void)delete_key_material(made);
        return fail(key.error());
    }
    // From here on a failure takes back the key file and the password that this attempt made.
    auto undo = [&](CoreError error) -> Result<EncryptionKeyInfo> {
        transaction.reset();
        (void)delete_key_material(*key);
        return fail(std::move(error));
    };

    // A fingerprint that cannot be read does not fail the creation. The row is completed without
    // it, and ensure_key_fingerprint tries again on a later read.
    auto fingerprint = read_key_fingerprint(resolve_key_path(key->key_file), password);
    SqlResult<int> updated = fingerprint
        ? connection().execute(
              "UPDATE encryption_keys SET key_file = ?1, password_hint = ?2, fingerprint = ?3 WHERE id = ?4",
              {key->key_file, key->password_hint, *fingerprint, key_id})
        : connection().execute("UPDATE encryption_keys SET key_file = ?1, password_hint = ?2 WHERE id = ?3",
                               {key->key_file, key->password_hint, key_id});
    if (!updated) return undo(database_error(updated.error()));
    if (fingerprint) key->fingerprint = std::move(*fingerprint);

    auto committed = transaction->commit();
    // The commit's outcome is already saved, so the transaction can go. If undo runs next, its own
    // reset() finds an empty optional and does nothing.
    transaction.reset();
    if (!committed) return undo(database_error(committed.error()));
    return with_password_configured(std::move(*key));
}

Result<void> Store::delete_encryption_key(int64_t key_id) {
    auto key = get_encryption_key(key_id);
    if (!key) return fail(key.error());
    auto users = count_profiles_using(connection(), key_id);
    if (!users) return fail(users.error());
    if (*users > 0) return fail(CoreError::pbs_command("encryption key is still assigned to one or more profiles"));
    // The key material goes before the row. If that fails, the row is still there and the deletion
    // can be tried again.
    if (auto removed = delete_key_material(*key); !removed) return removed;
    auto deleted = connection().execute("DELETE FROM encryption_keys WHERE id = ?1", {key_id});
    if (!deleted) return fail(database_error(deleted.error()));
    // The key was read at the top, so no deleted row here means it vanished in between.
    if (*deleted == 0) return fail(key_not_found(key_id));
    return {};
}

// NOCASE makes "Office" and "office" the same name. SQLite folds ASCII letters only, so "Ä" and
// "ä" stay different.
Result<bool> Store::encryption_key_name_exists(std::string_view name) {
    auto count = connection().query_row<int64_t>("SELECT COUNT(*) FROM encryption_keys WHERE name = ?1 COLLATE NOCASE",
                                                 {name}, [](const Row& row) { return row.get_i64(0); });
    if (!count) return fail(database_error(count.error()));
    return *count > 0;
}

Result<void> Store::mark_key_exported(int64_t key_id) {
    auto changed = connection().execute("UPDATE encryption_keys SET last_exported_at = ?1 WHERE id = ?2",
                                        {format_store_time(now()), key_id});
    if (!changed) return fail(database_error(changed.error()));
    if (*changed == 0) return fail(key_not_found(key_id));
    return {};
}

// Removes rows whose creation was not completed, along with what lies under their ids. A row that
// a profile still refers to is kept. The first database failure stops the purge; rows deleted
// before it are not restored here.
Result<void> Store::purge_incomplete_keys() {
    auto ids = connection().query_map<int64_t>(
        "SELECT id, key_file FROM encryption_keys WHERE key_file = '' OR key_file IS NULL", {},
        [](const Row& row) { return row.get_i64(0); });
    if (!ids) return fail(database_error(ids.error()));
    for (int64_t key_id : *ids) {
        auto users = count_profiles_using(connection(), key_id);
        if (!users) return fail(users.error());
        if (*users > 0) continue;
        EncryptionKeyInfo placeholder;
        placeholder.id = key_id;
        // The row itself has no path to offer, so the path is derived from the id, as in the
        // failure branch of add_encryption_key.
        placeholder.key_file = stored_key_path(key_id);
        (void)delete_key_material(placeholder);
        auto deleted = connection().execute("DELETE FROM encryption_keys WHERE id = ?1", {key_id});
        if (!deleted) return fail(database_error(deleted.error()));
    }
    return {};
}

}  // namespace korvane
