/*
 * Moves backup profiles out to YAML documents and back in. On the way out, a stored profile gets
 * its token status attached, its repository parsed and rewritten, and its key id turned into a
 * name before the YAML writer runs. On the way in, the parsed text is only shaped data until the
 * checks pass, the key name is looked up and a NewProfile is filled. An import that replaces a
 * profile first borrows that profile's stored token and then takes the same path. The field table
 * at the end drives both reading and writing, so a field added to the document needs an entry
 * there and a line in each conversion.
 */
#include "core/profile_yaml.h"

#include <utility>

#include "core/backup_hooks.h"
#include "core/db.h"
#include "core/encryption.h"
#include "core/pbs_repository.h"
#include "core/secrets.h"
#include "core/support/text.h"
#include "core/support/yaml.h"

namespace korvane {

namespace {

// Gives the refusals raised here one error kind, so a caller sees bad names, repositories, hooks
// and key names alike.
CoreError refusal(std::string text) { return CoreError::pbs_command(std::move(text)); }

// Turns the parser's own error into a refusal with readable text, which lets callers pass the
// failure on unchanged.
Result<PbsCredentials> parsed_repository(std::string_view repository) {
    auto credentials = parse_repository(repository);
    if (!credentials) return fail(refusal(fmt_repository_parse_error(credentials.error())));
    return std::move(*credentials);
}

// A secret made only of blanks counts as missing, because the text is trimmed before the test.
bool has_token_secret(const PbsCredentials& credentials) { return !trim(api_token_secret(credentials)).empty(); }

// The first two checks, which come before anything about the repository.
Result<void> validate_name_and_paths(const ProfileYaml& document) {
    if (trim(document.name).empty()) return fail(refusal("profile name is required"));
    if (document.paths.empty()) return fail(refusal("at least one backup path is required"));
    return {};
}

// The hook validator hands back a refusal text or nothing. Pre-backup is checked first, so when
// both configurations are wrong only its message is reported.
Result<void> validate_hooks(const ProfileYaml& document) {
    if (auto refused = validate_hook_config(document.pre_backup.enabled, "pre-backup", document.pre_backup.steps)) {
        return fail(refusal(std::move(*refused)));
    }
    if (auto refused = validate_hook_config(document.post_backup.enabled, "post-backup", document.post_backup.steps)) {
        return fail(refusal(std::move(*refused)));
    }
    return {};
}

// The export's repository text. The store keeps a token's name with the user
// ("backup@pbs!korvane"); written there it would make the text read back as another server,
// so the user stands without it.
std::string repository_text(const PbsCredentials& credentials, bool token_stored) {
    // Both views point into credentials, which outlives them here. Without a "!" in the user, find
    // returns npos and substr keeps the whole name.
    const std::string_view user = trim(credentials.user);
    // With a token stored, the token part stays empty but its separators remain. User
    // "backup@pbs!korvane", host "pbs1" and datastore "store" give "backup@pbs@pbs1!@store".
    const std::string_view token = token_stored ? std::string_view() : trim(credentials.token);
    return std::string(trim(user.substr(0, user.find('!')))) + "@" + std::string(trim(credentials.host)) + "!" +
           std::string(token) + "@" + std::string(trim(credentials.datastore));
}

}  // namespace

// Settles only the document's shape. Rules such as a non-blank name or a token in the repository
// wait for validate_profile_yaml.
Result<ProfileYaml> parse_profile_yaml(std::string_view text) { return yaml::read<ProfileYaml>(text); }

Result<std::string> export_profile_yaml(Store& store, const Profile& profile) {
    auto document = profile_to_yaml(store, profile);
    if (!document) return fail(std::move(document.error()));
    return yaml::to_yaml(*document);
}

Result<ProfileYaml> profile_to_yaml(Store& store, const Profile& profile) {
    // Works on a copy that carries the token status; api_token_configured decides below whether
    // the token part is written or left empty.
    const Profile shown = attach_token_status(profile);
    auto credentials = parsed_repository(shown.repository);
    if (!credentials) return fail(std::move(credentials.error()));

    ProfileYaml document;
    document.name = shown.name;
    document.enabled = shown.enabled;
    document.repository = repository_text(*credentials, shown.api_token_configured);
    document.namespace_ = shown.namespace_;
    document.backup_id = shown.backup_id;
    document.paths = shown.paths;
    document.excludes = shown.excludes;
    document.schedule = shown.schedule;
    document.conditions = shown.conditions;
    document.health_check = shown.health_check;
    // The id means something only in this store, so the document carries the name, which
    // resolve_encryption_key_name turns back into an id on import.
    if (shown.encryption_key_id) {
        // A key row that is gone only leaves the name out.
        if (auto key = store.get_encryption_key(*shown.encryption_key_id)) document.encryption_key_name = key->name;
    }
    document.server_fingerprint = shown.server_fingerprint;
    document.pre_backup = shown.pre_backup;
    document.post_backup = shown.post_backup;
    return document;
}

// Stops at the first failure, so the order of the calls decides which message the user sees. It
// needs no store, and new_profile_from_yaml can run it before any lookup.
Result<void> validate_profile_yaml(const ProfileYaml& document) {
    if (auto st = validate_name_and_paths(document); !st) return st;
    auto credentials = parsed_repository(document.repository);
    if (!credentials) return fail(std::move(credentials.error()));
    if (!has_token_secret(*credentials)) {
        return fail(refusal("repository must include an API token (user@host!token@datastore)"));
    }
    return validate_hooks(document);
}

Result<std::optional<int64_t>> resolve_encryption_key_name(Store& store, const std::optional<std::string>& name) {
    // A missing name and a blank one both succeed with an empty optional, so no key is looked up
    // and the key list is not read.
    if (!name || trim(*name).empty()) return std::optional<int64_t>();
    const std::string_view wanted = trim(*name);
    auto keys = store.list_encryption_keys();
    if (!keys) return fail(std::move(keys.error()));
    for (const EncryptionKeyInfo& key : *keys) {
        // The first match in list order wins if two names differ only in ASCII case. Only the
        // wanted name is trimmed, not the stored one.
        if (equals_ignore_ascii_case(key.name, wanted)) return std::optional<int64_t>(key.id);
    }
    return fail(refusal("encryption key not found: " + *name));
}

// Takes the document by value so that its strings and lists can be moved into the profile. The
// checks and the key lookup read the document, so they must stay ahead of the moves.
Result<NewProfile> new_profile_from_yaml(ProfileYaml document, Store& store) {
    if (auto st = validate_profile_yaml(document); !st) return fail(std::move(st.error()));
    // There are two layers here: a failed Result ends the import, while a successful one may still
    // hold an empty optional, which is copied into the profile as no key.
    auto key_id = resolve_encryption_key_name(store, document.encryption_key_name);
    if (!key_id) return fail(std::move(key_id.error()));

    NewProfile profile;
    profile.name = std::move(document.name);
    profile.enabled = document.enabled;
    profile.repository = std::move(document.repository);
    profile.namespace_ = std::move(document.namespace_);
    profile.backup_id = std::move(document.backup_id);
    profile.paths = std::move(document.paths);
    profile.excludes = std::move(document.excludes);
    profile.schedule = std::move(document.schedule);
    profile.conditions = std::move(document.conditions);
    profile.health_check = document.health_check;
    profile.encryption_key_id = *key_id;
    profile.server_fingerprint = std::move(document.server_fingerprint);
    profile.pre_backup = std::move(document.pre_backup);
    profile.post_backup = std::move(document.post_backup);
    return ensure_backup_id(std::move(profile));
}

// The name and path checks run here and again inside new_profile_from_yaml. The early run keeps
// their messages ahead of any repository or token error, which resolve_repository_token would
// otherwise raise first.
Result<NewProfile> new_profile_replacing_from_yaml(ProfileYaml document, Store& store, int64_t replaced_id) {
    // The stored token has to be filled in before the token check, which would refuse the
    // document otherwise.
    if (auto st = validate_name_and_paths(document); !st) return fail(std::move(st.error()));
    auto repository = resolve_repository_token(replaced_id, document.repository);
    if (!repository) return fail(std::move(repository.error()));
    document.repository = std::move(*repository);
    return new_profile_from_yaml(std::move(document), store);
}

Result<std::string> resolve_repository_token(int64_t profile_id, std::string_view repository) {
    auto credentials = parsed_repository(repository);
    if (!credentials) return fail(std::move(credentials.error()));
    // Returns the caller's text rather than a serialized form of the parsed credentials, so
    // spelling and spacing survive.
    if (has_token_secret(*credentials)) return std::string(repository);
    // Asked before the text is rebuilt, so that a profile with nothing stored gets a refusal that
    // names the cause.
    if (!has_api_token(profile_id)) {
        return fail(refusal("repository in YAML has no API token and none is stored for this profile"));
    }
    // A token part that names a token ("!korvane") keeps that name beside the stored secret;
    // in the token field the secret would take its place and the login would name no token.
    return repository_with_token(profile_id, serialize_credentials(without_token_secret(*credentials)));
}

}  // namespace korvane

namespace korvane::json {

// The table is built on the first call and shared afterwards. Each omitted_when applies to the
// field declared just before it, so the pairs must stay together. A hook configuration left out on
// export is read back as its default value. The backup id has to be present even though it may be
// blank.
const Fields<ProfileYaml>& Record<ProfileYaml>::fields() {
    using P = ProfileYaml;
    // A hook configuration that is off and has no steps says nothing worth writing.
    static const auto f =
        Fields<P>("ProfileYaml")
            .required("name", &P::name)
            .defaulted("enabled", &P::enabled, true)
            .required("repository", &P::repository)
            .optional("namespace", &P::namespace_, Omit::when_none)
            .required("backup_id", &P::backup_id)
            .required("paths", &P::paths)
            .defaulted("excludes", &P::excludes, {})
            .required("schedule", &P::schedule)
            .defaulted("conditions", &P::conditions, BackupConditions{})
            .defaulted("health_check", &P::health_check, HealthCheck{})
            .optional("encryption_key_name", &P::encryption_key_name, Omit::when_none)
            .optional("server_fingerprint", &P::server_fingerprint, Omit::when_none)
            .defaulted("pre_backup", &P::pre_backup, PreBackupConfig{})
            .omitted_when([](const P& p) { return !p.pre_backup.enabled && p.pre_backup.steps.empty(); })
            .defaulted("post_backup", &P::post_backup, PostBackupConfig{})
            .omitted_when([](const P& p) { return !p.post_backup.enabled && p.post_backup.steps.empty(); });
    return f;
}

}  // namespace korvane::json
