// ProfileYaml: a profile as a YAML document, the form the command line's `profile` commands
// export and import. It holds NewProfile's fields, with the encryption key named by its name
// and the repository in its readable user@host!token@datastore form, never with an API token
// secret. Reading goes through the YAML reader with this record's declaration; export builds
// the document from a stored profile; import checks a document and turns it into a NewProfile.
// Nothing here logs or writes the database; only filling in a stored token may rewrite that
// token's mirror file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/profile.h"

namespace korvane {

class Store;

struct ProfileYaml {
    std::string name;
    bool enabled = true;
    std::string repository;
    std::optional<std::string> namespace_;
    std::string backup_id;  // blank means the host name
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    Schedule schedule;
    BackupConditions conditions;
    HealthCheck health_check;
    std::optional<std::string> encryption_key_name;  // none: no encryption
    std::optional<std::string> server_fingerprint;
    PreBackupConfig pre_backup;
    PostBackupConfig post_backup;

    bool operator==(const ProfileYaml&) const = default;
};

// CoreError::Yaml with the reader's text (missing, duplicate and unknown words as the JSON
// reader has them, and the position).
Result<ProfileYaml> parse_profile_yaml(std::string_view text);
// profile_to_yaml written as YAML.
Result<std::string> export_profile_yaml(Store& store, const Profile& profile);
// The document of a stored profile: no secret, the key by name (left out when its row cannot
// be read). Fails with the repository parser's text when the repository cannot be parsed.
Result<ProfileYaml> profile_to_yaml(Store& store, const Profile& profile);

// validate_profile_yaml, the key name resolved, the backup id defaulted to the host name.
Result<NewProfile> new_profile_from_yaml(ProfileYaml document, Store& store);
// The same for a document that replaces the profile `replaced_id`: a repository without a token
// secret gets that profile's stored one (resolve_repository_token), so the document need not
// carry it. The checks keep their order; the token takes the repository's place among them.
Result<NewProfile> new_profile_replacing_from_yaml(ProfileYaml document, Store& store, int64_t replaced_id);
// The first failing check as CoreError::PbsCommand: name, paths, repository, token, hooks.
Result<void> validate_profile_yaml(const ProfileYaml& document);
// The id of the key whose name equals the trimmed name in ASCII case; none for no name.
Result<std::optional<int64_t>> resolve_encryption_key_name(Store& store, const std::optional<std::string>& name);
// A repository text with a token secret comes back unchanged; one without gets the profile's
// stored token (a token name it names moves into the user, where the store keeps it).
Result<std::string> resolve_repository_token(int64_t profile_id, std::string_view repository);

}  // namespace korvane

namespace korvane::json {

template <>
struct Record<ProfileYaml> {
    static const Fields<ProfileYaml>& fields();
};

}  // namespace korvane::json
