// Secrets: where a profile's API token secret and an encryption key's password live. Each is
// kept in the desktop's secret service through the `secret-tool` program (found on PATH) and
// always also in a private mirror file under the configuration directory, so a secret stays
// readable where the secret service is missing, locked or refuses. Reads try the service first
// and the mirror second; a failing service is never an error, only the mirror files' I/O is.
// A secret reaches secret-tool on its standard input only, never an argument, log or error text.
// The profile store calls migrate_repository_token and repository_with_token for every
// profile it reads; key management calls the encryption-password trio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/pbs_repository.h"

namespace korvane {

inline constexpr std::string_view kAppId = "qz.brumewick.korvane";

// <config dir>/tokens/<id>.secret and <config dir>/encryption-passwords/<id>.secret.
std::filesystem::path api_token_file_path(int64_t profile_id);
std::filesystem::path encryption_password_file_path(int64_t key_id);

// The stored token, trimmed; none when neither place holds a non-blank value. Fails only when
// the mirror file is present but unreadable or not UTF-8.
Result<std::optional<std::string>> lookup_api_token(int64_t profile_id);
bool has_api_token(int64_t profile_id);
std::optional<std::string> get_api_token(int64_t profile_id);

// Stores api_token_secret(credentials) and returns the credentials' JSON form with an empty
// token, ready for the database. Fails with "API token secret is required" when there is no
// secret, or with the mirror file's error.
Result<std::string> store_api_token(int64_t profile_id, const PbsCredentials& credentials);
Result<void> clear_api_token(int64_t profile_id);
// Writes the mirror file (mode 0600) after creating the directories.
Result<void> write_api_token_file(int64_t profile_id, std::string_view secret);

// A stored repository that still carries a token secret gives the secret to the store and
// comes back without it; any other text comes back unchanged.
Result<std::string> migrate_repository_token(int64_t profile_id, std::string_view stored);
// The repository's JSON form with the token filled in from the store; recreates a missing
// mirror file on the way.
Result<std::string> repository_with_token(int64_t profile_id, std::string_view stored);

// The password exactly as stored, edge spaces kept; none when it is empty or not stored.
Result<std::optional<std::string>> lookup_encryption_password(int64_t key_id);
// The password is stored as given, even when empty.
Result<void> store_encryption_password(int64_t key_id, std::string_view password);
Result<void> clear_encryption_password(int64_t key_id);

}  // namespace korvane
