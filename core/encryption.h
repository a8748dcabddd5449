// Encryption: the PBS encryption key files of the data directory and the key arguments that
// every client command reading or writing encrypted backups carries. Key files are made and
// checked by driving the client's "key" commands; a key's password comes from the secret store
// and reaches the client only through its environment or its terminal, never an argument, a
// log event or an error text. The store binds key files to their rows (db_keys.cpp); this
// module never touches the database. Every operation runs its children to completion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/support/json.h"
#include "core/support/process.h"
#include "core/support/time.h"

namespace korvane {

// What a client command does with a key: writes an encrypted backup, reads encrypted data, or
// needs no key at all.
enum class KeyUse { backup, read, none };

// One profile's relation to a key, filled by the daemon's key listing.
struct KeyProfileUsage {
    std::string profile_name;
    bool assigned = false;
    uint32_t encrypted_snapshots = 0;
    bool operator==(const KeyProfileUsage&) const = default;
};

// One stored key. The store fills the first seven fields and password_configured; the
// daemon's listing fills the usage fields.
struct EncryptionKeyInfo {
    int64_t id = 0;
    std::string name;
    std::string key_file;  // as stored: "encryption-keys/<id>.json" for keys made here
    std::optional<std::string> password_hint;
    Timestamp created_at{};
    std::optional<Timestamp> last_exported_at;
    std::optional<std::string> fingerprint;  // normalised, never empty
    std::vector<std::string> profiles_using;
    std::vector<KeyProfileUsage> profile_usage;
    bool password_configured = false;
    bool in_use = false;
    bool operator==(const EncryptionKeyInfo&) const = default;
};

struct CreateEncryptionKeyInput {
    std::string name;
    std::string password;
    std::optional<std::string> password_hint;
};

struct ImportEncryptionKeyInput {
    std::string name;
    std::string source_path;
    std::string password;  // may be empty for a key without password protection
    std::optional<std::string> password_hint;
};

// A stored key path: absolute as it is, anything else under the data directory.
std::filesystem::path resolve_key_path(std::string_view stored);
// "encryption-keys/<id>.json", the stored path of key `key_id`, and its resolved form.
std::string stored_key_path(int64_t key_id);
std::filesystem::path key_file_path(int64_t key_id);

// The client: pbs_client_program when that is a regular file, else its file name looked up
// with find_program.
Result<std::filesystem::path> locate_pbs_client();

// The text as one POSIX shell word: always single-quoted, each ' written as '\''.
std::string shell_quote(std::string_view text);

// Runs the shell command line under `script`, so that the client gets a terminal, and feeds it
// the input lines. The command line runs under /bin/sh whatever the user's SHELL is, and an
// inherited PBS_ENCRYPTION_PASSWORD never reaches it. The terminal echoes what it is fed, so
// every output line equal to an input line is removed before the output is handed back.
Result<ProcessResult> run_in_pty(std::string_view command_line, const std::vector<std::string>& input_lines);
// Runs the client with PBS_ENCRYPTION_PASSWORD set and no terminal; both outputs captured.
Result<ProcessResult> run_pbs_with_password(const std::filesystem::path& program,
                                            const std::vector<std::string>& args, std::string_view password);

// Make the key file of key `key_id` (the client's "key create") and store its password.
// Neither removes a key file it made when it fails afterwards: that is the store's part.
Result<EncryptionKeyInfo> create_key_file(int64_t key_id, const CreateEncryptionKeyInput& input);
// Takes in an existing key file: its password proven on a private copy, then the file copied
// to the key's path (mode 0600) and the password stored.
Result<EncryptionKeyInfo> import_key_file(int64_t key_id, const ImportEncryptionKeyInput& input);
// The verdict on the output of "key change-passphrase" run with the password: a wrong password
// ("encryption password is incorrect"), proven ("New Password:" seen), or the text of its first
// "Error:" line ("could not verify encryption password" without one). The exit status is not
// consulted.
Result<void> classify_verification(const ProcessResult& output);
// Whether a key file's JSON asks for a password: an object whose "kdf" is present and not null.
bool key_json_needs_password(const json::Value& document);

// Before a new key takes id `key_id`, a key file or password mirror found under that id belongs
// to no row and may be the only copy of a key that old backups need: each is renamed aside with
// the suffix ".orphaned-<unix seconds>" and a warning logged.
void set_aside_orphaned_key_material(int64_t key_id);

// The normalised fingerprint of a key file, from the client's "key show".
Result<std::string> read_key_fingerprint(const std::filesystem::path& key_path, std::string_view password);
// The first "Fingerprint" line's value, normalised; none when no line has a hexadecimal one.
std::optional<std::string> parse_fingerprint_output(std::string_view text);
// The hexadecimal digits only, lower-cased: "AB:cd:01" gives "abcd01".
std::string normalize_key_fingerprint(std::string_view text);
// False when `a` is empty; else whether both normalise to the same text.
bool fingerprints_match(std::string_view a, std::string_view b);

// password_configured set from the secret store (a failing lookup counts as none).
EncryptionKeyInfo with_password_configured(EncryptionKeyInfo key);
// Copies the key file to `destination` (parents created, an existing file replaced, the key
// file's permission bits kept).
Result<void> export_key_file(const EncryptionKeyInfo& key, const std::filesystem::path& destination);
// Clears the password (its failure ignored), then removes the key file when there is one.
Result<void> delete_key_material(const EncryptionKeyInfo& key);

// Adds "--keyfile=<path>" (and "--crypt-mode=encrypt" for a backup) to the command and the key's
// password as PBS_ENCRYPTION_PASSWORD to its environment. Nothing without a key or for KeyUse::none.
// A key file that needs no password is used with an empty one when none is stored.
Result<void> apply_encryption_args(ProcessOptions& command, std::optional<int64_t> key_id, KeyUse use);

namespace detail {
// Test seam: the `script` program run_in_pty starts (found with find_program when none).
void set_script_program(std::optional<std::filesystem::path> program);
}  // namespace detail

}  // namespace korvane

namespace korvane::json {

template <>
struct Record<KeyProfileUsage> {
    static const Fields<KeyProfileUsage>& fields();
};
template <>
struct Record<EncryptionKeyInfo> {
    static const Fields<EncryptionKeyInfo>& fields();
};
template <>
struct Record<CreateEncryptionKeyInput> {
    static const Fields<CreateEncryptionKeyInput>& fields();
};
template <>
struct Record<ImportEncryptionKeyInput> {
    static const Fields<ImportEncryptionKeyInput>& fields();
};

}  // namespace korvane::json
