// Encryption: the PBS encryption key files of the data directory and the key arguments that
// every client command reading or writing encrypted backups carries. The key's password comes
// from the secret store and reaches the client only through its environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/support/process.h"

namespace korvane {

// What a client command does with a key: writes an encrypted backup, reads encrypted data, or
// needs no key at all.
enum class KeyUse { backup, read, none };

// A stored key path: absolute as it is, anything else under the data directory.
std::filesystem::path resolve_key_path(std::string_view stored);
// The file of key `key_id`: "encryption-keys/<id>.json" under the data directory.
std::filesystem::path key_file_path(int64_t key_id);

// Adds "--keyfile=<path>" (and "--crypt-mode=encrypt" for a backup) to the command and the key's
// password as PBS_ENCRYPTION_PASSWORD to its environment. Nothing without a key or for KeyUse::none.
Result<void> apply_encryption_args(ProcessOptions& command, std::optional<int64_t> key_id, KeyUse use);

}  // namespace korvane
