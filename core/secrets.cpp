/*
 * Stores, finds and removes two kinds of secret, keeping each in the secret service and in a
 * private mirror file. A SecretSlot describes one secret, and the helpers work on any slot, so
 * tokens and encryption passwords share the same path through the code. Reads ask the service and
 * fall back to the file; stores write to both, and just the file's failure is reported. The
 * repository functions build on this to move a token secret out of the stored repository text and
 * back into it.
 */
#include "core/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/support/fd.h"
#include "core/support/files.h"
#include "core/support/log.h"
#include "core/support/process.h"
#include "core/support/text.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvane_core::secrets";

// One secret: its secret-service attribute, label and mirror file.
struct SecretSlot {
    std::string_view attribute;  // "xdg:profile" or "xdg:encryption_key"
    std::string_view label_kind;  // " profile " or " encryption key "
    std::string_view directory;  // below the configuration directory
    int64_t id;
    // Tokens are trimmed on reading. A key password is used exactly as it was stored: a
    // trimmed one would be another password, and the key could never be opened.
    bool trimmed;

    std::string id_text() const { return std::to_string(id); }
    fs::path mirror() const { return config_dir() / directory / (id_text() + ".secret"); }
    // These name and value pairs identify the item in the secret service. Lookup, store and clear
    // must pass the same ones, and changing them would leave secrets stored earlier out of reach.
    std::vector<std::string> attributes() const {
        return {"xdg:service", std::string(kAppId), std::string(attribute), id_text()};
    }
};

SecretSlot token_slot(int64_t profile_id) { return {"xdg:profile", " profile ", "tokens", profile_id, true}; }

SecretSlot password_slot(int64_t key_id) {
    return {"xdg:encryption_key", " encryption key ", "encryption-passwords", key_id, false};
}

// For token 7, lookup gives secret-tool, lookup, xdg:service, the application id, xdg:profile, 7.
// Store puts the label option and its text before the attributes; the secret itself is not among
// the arguments.
std::vector<std::string> secret_tool_argv(std::string_view command, const SecretSlot& slot) {
    std::vector<std::string> argv{"secret-tool", std::string(command)};
    if (command == "store") {
        argv.push_back("--label");
        argv.push_back(std::string(kAppId) + std::string(slot.label_kind) + slot.id_text());
    }
    for (auto& a : slot.attributes()) argv.push_back(std::move(a));
    return argv;
}

std::optional<std::string> service_lookup(const SecretSlot& slot) {
    ProcessOptions options;
    options.argv = secret_tool_argv("lookup", slot);
    options.stdin_mode = StdinMode::Null;
    options.stdout_mode = OutputMode::Capture;
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    // A tool that cannot be started and one that exits with a failure look the same here, and both
    // send lookup on to the mirror file.
    if (!result || !result->success()) return std::nullopt;
    const std::string text = utf8_lossy(result->stdout_text);
    const std::string_view value = slot.trimmed ? trim(text) : std::string_view(text);
    // Empty means none even for an untrimmed slot, so an empty password that was stored reads back
    // as not stored.
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

bool service_store(const SecretSlot& slot, std::string_view secret) {
    ProcessOptions options;
    options.argv = secret_tool_argv("store", slot);
    options.stdin_mode = StdinMode::Pipe;
    // The bytes go in as given, with no newline added, because a password is later used exactly as
    // stored.
    options.stdin_data = std::string(secret);
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Null;
    auto result = run_process(options);
    return result && result->success();
}

// The tool's outcome is dropped, so clear reports just the result of removing the mirror file.
void service_clear(const SecretSlot& slot) {
    ProcessOptions options;
    options.argv = secret_tool_argv("clear", slot);
    options.stdin_mode = StdinMode::Inherit;
    // Our standard output may be a log stream or a JSON document; the tool's chatter goes nowhere.
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Inherit;
    (void)run_process(options);
}

// Only a regular file counts; a directory or anything else at the path is no mirror.
bool mirror_present(const fs::path& path) {
    // With an error code the query does not throw; a path that cannot be examined counts as having
    // no mirror.
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

Result<std::optional<std::string>> read_mirror(const SecretSlot& slot) {
    const fs::path path = slot.mirror();
    // A missing file is a normal answer, none. Once the file is there, failing to read it is an
    // error, so the caller can tell a lost secret from an unreadable one.
    if (!mirror_present(path)) return std::nullopt;
    auto content = read_text_file(path);
    if (!content) return fail(content.error());
    const std::string_view value = slot.trimmed ? trim(*content) : std::string_view(*content);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// A mirror directory made wider by hand or by an older version goes back to owner-only, as
// long as it is ours: a directory of someone else's (or a link) is left as it is.
void narrow_own_directory(const fs::path& directory) {
    // The check and the mode change go through one descriptor, so they act on the same directory
    // even if the path is replaced in between.
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    // The mask can only take bits away: 0755 becomes 0700 and 0550 becomes 0500. A failed change
    // is ignored.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
}

Result<void> write_mirror(const SecretSlot& slot, std::string_view secret) {
    // mkdir creates a single level, so the configuration directory must exist before the slot's
    // directory is made.
    if (auto made = ensure_dirs(); !made) return fail(io_error(made.error()));
    const fs::path directory = config_dir() / slot.directory;
    // EEXIST is the usual result after the first secret of a kind has been stored.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error(errno));
    narrow_own_directory(directory);
    return write_private_file(slot.mirror(), secret);
}

Result<void> remove_mirror(const SecretSlot& slot) {
    const fs::path path = slot.mirror();
    if (!mirror_present(path)) return {};
    // If the file vanished after the check, the goal is already reached, so ENOENT counts as
    // success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(io_error(errno));
    return {};
}

Result<std::optional<std::string>> lookup(const SecretSlot& slot) {
    // When the two places differ, the service's value wins and the file is not read.
    if (auto value = service_lookup(slot)) return value;
    return read_mirror(slot);
}

Result<void> clear(const SecretSlot& slot) {
    // Both places have to be emptied, since lookup would find the secret in whichever one still
    // held it.
    service_clear(slot);
    return remove_mirror(slot);
}

Result<PbsCredentials> parse_stored(std::string_view stored) {
    auto parsed = parse_repository(stored);
    if (!parsed) return fail(CoreError::pbs_command(fmt_repository_parse_error(parsed.error())));
    return std::move(*parsed);
}

}  // namespace

fs::path api_token_file_path(int64_t profile_id) { return token_slot(profile_id).mirror(); }

fs::path encryption_password_file_path(int64_t key_id) { return password_slot(key_id).mirror(); }

Result<std::optional<std::string>> lookup_api_token(int64_t profile_id) { return lookup(token_slot(profile_id)); }

bool has_api_token(int64_t profile_id) { return get_api_token(profile_id).has_value(); }

// An unreadable mirror reads as no token here and in has_api_token. A caller that must tell the
// two apart uses lookup_api_token.
std::optional<std::string> get_api_token(int64_t profile_id) {
    auto token = lookup_api_token(profile_id);
    if (!token || !*token || trim(**token).empty()) return std::nullopt;
    return std::move(**token);
}

Result<std::string> store_api_token(int64_t profile_id, const PbsCredentials& credentials) {
    const std::string secret = api_token_secret(credentials);
    if (secret.empty()) return fail(CoreError::pbs_command("API token secret is required"));
    const SecretSlot slot = token_slot(profile_id);
    const bool in_service = service_store(slot, secret);
    // The mirror is written whether or not the service took the secret. On failure the function
    // returns before producing the stripped JSON, so the caller does not get a text without the
    // secret while the mirror lacks it.
    if (auto written = write_mirror(slot, secret); !written) return fail(std::move(written.error()));
    if (!in_service) {
        log::warn(kTarget, "using file fallback for API token (install libsecret for keyring storage)",
                  {{"profile_id", slot.id_text()}});
    }
    return serialize_credentials(without_token_secret(credentials));
}

Result<void> clear_api_token(int64_t profile_id) { return clear(token_slot(profile_id)); }

Result<void> write_api_token_file(int64_t profile_id, std::string_view secret) {
    return write_mirror(token_slot(profile_id), secret);
}

Result<std::string> migrate_repository_token(int64_t profile_id, std::string_view stored) {
    auto credentials = parse_stored(stored);
    if (!credentials) return fail(std::move(credentials.error()));
    // A text without a secret is returned as it came, which makes the call harmless to repeat on
    // its own result.
    if (api_token_secret(*credentials).empty()) return std::string(stored);
    log::warn(kTarget, "migrating API token from database to credential store", {{"profile_id", std::to_string(profile_id)}});
    return store_api_token(profile_id, *credentials);
}

Result<std::string> repository_with_token(int64_t profile_id, std::string_view stored) {
    auto credentials = parse_stored(stored);
    if (!credentials) return fail(std::move(credentials.error()));
    // A secret already in the text is used as it is, and the store is not asked. If the store has
    // none either, the repository goes out without a token, and that is no error.
    if (api_token_secret(*credentials).empty()) {
        auto token = lookup_api_token(profile_id);
        if (!token) return fail(std::move(token.error()));
        if (*token) credentials->token = std::move(**token);
    }
    // Read again because the token may just have been filled in. An existing mirror is left alone,
    // even when its content differs.
    const std::string secret = api_token_secret(*credentials);
    if (!secret.empty() && !mirror_present(api_token_file_path(profile_id))) {
        // The mirror is a convenience copy; the repository text is still good without it.
        (void)write_api_token_file(profile_id, secret);
    }
    return serialize_credentials(*credentials);
}

Result<std::optional<std::string>> lookup_encryption_password(int64_t key_id) { return lookup(password_slot(key_id)); }

Result<void> store_encryption_password(int64_t key_id, std::string_view password) {
    const SecretSlot slot = password_slot(key_id);
    const bool in_service = service_store(slot, password);
    // As with tokens, a mirror that cannot be written fails the call even if the service accepted
    // the password.
    if (auto written = write_mirror(slot, password); !written) return fail(std::move(written.error()));
    if (!in_service) log::warn(kTarget, "using file fallback for encryption password", {{"key_id", slot.id_text()}});
    return {};
}

Result<void> clear_encryption_password(int64_t key_id) { return clear(password_slot(key_id)); }

}  // namespace korvane
