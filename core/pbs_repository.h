// PbsRepository: a profile's Proxmox Backup Server repository, from the one text field in which
// it is stored to every string a call of proxmox-backup-client needs. parse_repository reads
// the stored JSON form or the typed user@host!token@datastore form; the normalize_* functions
// canonicalise what users type or paste into the user and token fields; the rest derives the
// token secret, the auth-id, the client's repository string and the server's host and port.
// Everything here is pure text processing: no input, output, secret store or network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/support/json.h"

namespace korvane {

inline constexpr uint16_t kDefaultPbsPort = 8007;
inline constexpr std::string_view kDefaultPbsRealm = "pbs";
inline constexpr size_t kMaxTokenNameLength = 32;
inline constexpr size_t kMaxTokenSecretLength = 64;
inline constexpr size_t kMaxAuthIdLength = 64;
inline constexpr size_t kMinDatastoreLength = 3;

struct PbsCredentials {
    std::string user;  // user with realm, possibly followed by "!" and a token name
    std::string host;  // name or address, optionally ":port"; "[v6]:port" for IPv6
    std::string token;  // the API token in any accepted form, or empty
    std::string datastore;

    bool operator==(const PbsCredentials&) const = default;
};

// The stored form: {"user":..,"host":..,"token":..,"datastore":..}, compact.
struct PbsCredentialsJson {
    std::string user;
    std::string host;
    std::string token;
    std::string datastore;
};

enum class RepositoryParseError { Empty, MissingDatastore, MissingHostname };

// "repository string is empty", "missing datastore after '@'", "missing PBS hostname".
std::string fmt_repository_parse_error(RepositoryParseError error);

// A text starting with "{" (after trimming) is read as PbsCredentialsJson; any other text as
// user@host!token@datastore, where only the last "@", the first "!" before it and the last
// "@" before that "!" separate the pieces.
tl::expected<PbsCredentials, RepositoryParseError> parse_repository(std::string_view text);

// The compact PbsCredentialsJson text, token included.
std::string serialize_credentials(const PbsCredentials& credentials);

// Servers

// Trimmed, a leading "https://" or "http://" removed, cut at the first "/".
std::string normalize_pbs_host(std::string_view text);
// "host:port" or "[v6]:port"; the port is 8007 when none (or no valid one) is given.
std::pair<std::string, uint16_t> split_host_port(std::string_view text);
// split_host_port of the host field as stored.
std::pair<std::string, uint16_t> pbs_host_and_port(const PbsCredentials& credentials);
// The normalised host with its port, always written: the address of reachability probes.
std::string pbs_host_port(const PbsCredentials& credentials);
// The stored host field up to its first colon: the name of the DNS check.
std::string pbs_host_name(const PbsCredentials& credentials);
// "auth-id@host:port:datastore", the port always written.
std::string pbs_repository_string(const PbsCredentials& credentials, std::string_view auth_id);

// Users and tokens

// "backup" becomes "backup@pbs"; a user with a realm stays as it is.
std::string normalize_pbs_user(std::string_view text);
// The user without a token name after "!", with its realm.
std::string user_with_realm(const PbsCredentials& credentials);

bool is_valid_token_name(std::string_view text);
bool is_valid_token_secret(std::string_view text);

struct TokenPaste {
    std::string name;
    std::string secret;
};
// NAME@REALM!SECRET, as PBS shows a new token.
std::optional<TokenPaste> parse_token_paste(std::string_view text);

struct PastedRepositoryLine {
    std::string user;
    std::string host;
    std::string token_name;
    std::string datastore;
};
// user@realm!tokenname@host:port:datastore, a client repository line pasted whole.
std::optional<PastedRepositoryLine> parse_pasted_repository_line(std::string_view text);

// The valid token name after the last "!", up to ":", "=" or "@".
std::optional<std::string> token_name_after_bang(std::string_view text);

struct TokenParts {
    std::string name;  // either may be empty
    std::string secret;
};
TokenParts split_token(const PbsCredentials& credentials);
std::string normalize_token(std::string_view text);
// A user typed as user@realm!tokenname moves its token name into the token.
std::pair<std::string, std::string> normalize_user_and_token(std::string_view user, std::string_view token);

// The secret the token field carries; empty when there is none.
std::string api_token_secret(const PbsCredentials& credentials);
// The credentials with their secret taken out. A token name that only the token field
// carried moves into the user ("user@realm!name"), so that the credentials still name their
// token once the secret lives in the secret store.
PbsCredentials without_token_secret(const PbsCredentials& credentials);

// At most one name. A bare word in the token field counts as a name only when it does not
// look like a PBS secret (a UUID): an auth-id travels in argument vectors, logs and files.
std::vector<std::string> token_name_candidates(const PbsCredentials& credentials);
std::optional<std::string> auth_id(const PbsCredentials& credentials);

// (mode, value) pairs for the credential check; one or two entries.
using LoginCandidate = std::pair<std::string, std::string>;
std::vector<LoginCandidate> auth_id_candidates(const PbsCredentials& credentials);
std::vector<LoginCandidate> repository_candidates(const PbsCredentials& credentials);

// The check before any PBS call: the message of the first failing rule, none when the
// credentials may be used.
std::optional<std::string> build_pbs_auth(const PbsCredentials& credentials,
                                          const std::optional<std::string>& ns);

}  // namespace korvane

template <>
struct korvane::json::Record<korvane::PbsCredentialsJson> {
    static const Fields<PbsCredentialsJson>& fields() {
        static const auto f = Fields<PbsCredentialsJson>("PbsCredentialsJson")
                                  .required("user", &PbsCredentialsJson::user)
                                  .required("host", &PbsCredentialsJson::host)
                                  .required("token", &PbsCredentialsJson::token)
                                  .required("datastore", &PbsCredentialsJson::datastore);
        return f;
    }
};
