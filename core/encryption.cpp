#include "core/encryption.h"

#include <string>

#include "core/paths.h"
#include "core/secrets.h"

namespace korvane {

std::filesystem::path resolve_key_path(std::string_view stored) {
    if (!stored.empty() && stored.front() == '/') return std::filesystem::path(stored);
    return data_dir() / stored;
}

std::filesystem::path key_file_path(int64_t key_id) {
    return resolve_key_path("encryption-keys/" + std::to_string(key_id) + ".json");
}

Result<void> apply_encryption_args(ProcessOptions& command, std::optional<int64_t> key_id, KeyUse use) {
    if (!key_id || use == KeyUse::none) return {};
    auto password = lookup_encryption_password(*key_id);
    if (!password) return fail(password.error());
    if (!*password) return fail(CoreError::pbs_command("encryption password not stored for this key"));

    // The path follows from the id, never from a stored key_file text.
    const std::filesystem::path key_path = key_file_path(*key_id);
    std::error_code error;
    if (!std::filesystem::is_regular_file(key_path, error)) {
        return fail(CoreError::pbs_command("encryption key file missing: " + key_path.string()));
    }
    command.argv.push_back("--keyfile=" + key_path.string());
    command.env.emplace_back("PBS_ENCRYPTION_PASSWORD", std::move(**password));
    if (use == KeyUse::backup) command.argv.push_back("--crypt-mode=encrypt");
    return {};
}

}  // namespace korvane
