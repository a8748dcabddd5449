/*
 * Turns typed or pasted Proxmox Backup Server details into credentials, and credentials into the
 * auth-ids and repository strings used to log in. The token field stays free text: split_token
 * takes it apart on each call, token_name_candidates picks a name from the result, and auth_id
 * joins that name to the user. The candidate lists and build_pbs_auth's checks rest on those
 * three, so a change in how a token is split reaches all of them. The functions share no state and
 * return owned strings.
 */
#include "core/pbs_repository.h"


#include <fmt/format.h>

#include "core/support/text.h"

namespace korvane {

namespace {

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Plain range checks, so the result does not depend on the locale and bytes outside ASCII are
// refused.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits: how PBS shows a token secret.
bool looks_like_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Each place is the previous one plus a dash and a group: 8, 8+1+4=13, 18 and 23. The last
        // 12 digits fill 24 to 35, which is why the size must be 36 before any indexing.
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

std::optional<uint16_t> parse_port(std::string_view text) {
    auto value = parse_u32(text);
    // The limit is checked before the cast, which would otherwise wrap: 65537 would become port 1.
    if (!value || *value > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

std::string joined(std::string_view a, char separator, std::string_view b) {
    std::string out(a);
    out += separator;
    out += b;
    return out;
}

// The name has already passed the length check of token_name_candidates, so joined to
// user_with_realm it gives an auth-id within kMaxAuthIdLength.
std::optional<std::string> token_name_candidate(const PbsCredentials& credentials) {
    const auto names = token_name_candidates(credentials);
    if (names.empty()) return std::nullopt;
    return names.front();
}

bool is_auth_id_char(char c) {
    return is_ascii_alnum(c) || c == '!' || c == '-' || c == '.' || c == '@' || c == '_';
}

}  // namespace

std::string fmt_repository_parse_error(RepositoryParseError error) {
    switch (error) {
        case RepositoryParseError::Empty: return "repository string is empty";
        case RepositoryParseError::MissingDatastore: return "missing datastore after '@'";
        case RepositoryParseError::MissingHostname: return "missing PBS hostname";
    }
    // Reached only for a value that no case handles. With no default branch, a compiler can warn
    // about an enumerator left out.
    return {};
}

// Reads either the JSON of serialize_credentials or the text form user@host!token@datastore, where
// the user may be absent. For "backup@pbs@nas!ci=abc@store" the result is user "backup@pbs", host
// "nas", token "ci=abc" and datastore "store".
tl::expected<PbsCredentials, RepositoryParseError> parse_repository(std::string_view text) {
    using Error = tl::unexpected<RepositoryParseError>;
    const std::string_view t = trim(text);
    if (t.empty()) return Error(RepositoryParseError::Empty);

    // A leading brace settles the form: text that fails as JSON is not tried as the text form.
    // User and token may be empty here; build_pbs_auth asks for them later.
    if (t.front() == '{') {
        auto read = json::read_detailed<PbsCredentialsJson>(t);
        if (!read) return Error(RepositoryParseError::Empty);
        if (read->host.empty()) return Error(RepositoryParseError::MissingHostname);
        if (read->datastore.empty()) return Error(RepositoryParseError::MissingDatastore);
        return PbsCredentials{std::move(read->user), std::move(read->host), std::move(read->token),
                              std::move(read->datastore)};
    }

    // The last "@" is the one before the datastore, since the user's realm and the host bring
    // earlier ones.
    const size_t last_at = t.rfind('@');
    if (last_at == std::string_view::npos || last_at + 1 == t.size()) return Error(RepositoryParseError::MissingDatastore);
    const std::string_view datastore = t.substr(last_at + 1);
    const std::string_view before = t.substr(0, last_at);

    const size_t bang = before.find('!');
    if (bang == std::string_view::npos || bang + 1 == before.size()) return Error(RepositoryParseError::MissingDatastore);
    const std::string_view host_part = before.substr(0, bang);
    const std::string_view token = before.substr(bang + 1);

    std::string_view user;
    std::string_view host = host_part;
    // Searched from the right because the user may hold an "@" of its own: "backup@pbs@nas" splits
    // into "backup@pbs" and "nas". Without an "@" the whole part is the host and the user stays
    // empty.
    if (const size_t at = host_part.rfind('@'); at != std::string_view::npos) {
        user = host_part.substr(0, at);
        host = host_part.substr(at + 1);
    }
    if (host.empty()) return Error(RepositoryParseError::MissingHostname);
    return PbsCredentials{std::string(user), std::string(host), std::string(token), std::string(datastore)};
}

// The token is written in full, secret included. parse_repository recognises the result by its
// opening brace and accepts it when host and datastore are filled.
std::string serialize_credentials(const PbsCredentials& credentials) {
    return json::to_compact(
        PbsCredentialsJson{credentials.user, credentials.host, credentials.token, credentials.datastore});
}

// ---------------------------------------------------------------------------------------------
// Servers

std::string normalize_pbs_host(std::string_view text) {
    std::string_view t = trim(text);
    if (starts_with(t, "https://")) {
        t.remove_prefix(8);
    } else if (starts_with(t, "http://")) {
        t.remove_prefix(7);
    }
    t = t.substr(0, t.find('/'));
    return std::string(trim(t));
}

// Splits off a port and falls back to kDefaultPbsPort when there is none to read. "nas:8008" gives
// "nas" and 8008.
std::pair<std::string, uint16_t> split_host_port(std::string_view text) {
    if (starts_with(text, "[")) {
        // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8008" gives
        // "[::1]" and 8008. The host keeps its brackets, so a port can be appended to it again.
        const size_t close = text.find("]:", 1);
        if (close == std::string_view::npos) return {std::string(text), kDefaultPbsPort};
        std::string host = fmt::format("[{}]", text.substr(1, close - 1));
        return {std::move(host), parse_port(text.substr(close + 2)).value_or(kDefaultPbsPort)};
    }
    if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // A tail that is no port leaves the text whole as the host.
        if (auto port = parse_port(text.substr(colon + 1))) return {std::string(text.substr(0, colon)), *port};
    }
    return {std::string(text), kDefaultPbsPort};
}

std::pair<std::string, uint16_t> pbs_host_and_port(const PbsCredentials& credentials) {
    return split_host_port(credentials.host);
}

std::string pbs_host_port(const PbsCredentials& credentials) {
    const auto [host, port] = split_host_port(normalize_pbs_host(credentials.host));
    return fmt::format("{}:{}", host, port);
}

std::string pbs_host_name(const PbsCredentials& credentials) {
    const std::string_view host = credentials.host;
    return std::string(host.substr(0, host.find(':')));
}

// Gives, for example, "backup@pbs!ci@nas:8008:store", a form that parse_pasted_repository_line can
// read back. The host is used as stored, without normalize_pbs_host.
std::string pbs_repository_string(const PbsCredentials& credentials, std::string_view auth_id) {
    const auto [host, port] = split_host_port(credentials.host);
    return fmt::format("{}@{}:{}:{}", auth_id, host, port, credentials.datastore);
}

// ---------------------------------------------------------------------------------------------
// Users and tokens

std::string normalize_pbs_user(std::string_view text) {
    const std::string_view t = trim(text);
    // A blank user stays empty instead of becoming a bare realm, so a later check for an empty
    // user still works.
    if (t.empty() || contains(t, '@')) return std::string(t);
    return fmt::format("{}@{}", t, kDefaultPbsRealm);
}

// Drops a token name carried in the user field: "backup@pbs!ci" gives "backup@pbs". Callers can
// then add "!" and a name without doubling it.
std::string user_with_realm(const PbsCredentials& credentials) {
    const std::string_view user = trim(credentials.user);
    return normalize_pbs_user(trim(user.substr(0, user.find('!'))));
}

bool is_valid_token_name(std::string_view text) {
    if (text.empty() || text.size() > kMaxTokenNameLength) return false;
    for (char c : text) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

// Surrounding blanks are ignored, but a caller that keeps the text must trim it itself. A dot is
// refused here though a token name may have one, and "=" is refused too, so "name=secret" never
// passes as a bare secret.
bool is_valid_token_secret(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty() || t.size() > kMaxTokenSecretLength) return false;
    for (char c : t) {
        if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

// Reads the form name@realm!secret: "628-Demo@pbs!abc" gives name "628-Demo" and secret "abc", and
// the realm is dropped. "backup@pbs!ci=abc" is not taken, because "ci=abc" is no valid secret;
// split_token handles it further on.
std::optional<TokenPaste> parse_token_paste(std::string_view text) {
    const std::string_view t = trim(text);
    const size_t bang = t.rfind('!');
    if (bang == std::string_view::npos) return std::nullopt;
    const std::string_view secret = trim(t.substr(bang + 1));
    if (!is_valid_token_secret(secret)) return std::nullopt;
    const std::string_view id = trim(t.substr(0, bang));
    const size_t at = id.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view name = id.substr(0, at);
    if (!is_valid_token_name(name)) return std::nullopt;
    return TokenPaste{std::string(name), std::string(secret)};
}

// Takes a line apart from the right. In "backup@pbs!ci@nas:8008:store" the last colon frees
// "store", the next one port 8008, the last "@" the host, and the first "!" parts user
// "backup@pbs" from token name "ci".
std::optional<PastedRepositoryLine> parse_pasted_repository_line(std::string_view text) {
    const std::string line = normalize_pbs_host(text);
    const std::string_view s = line;
    if (!contains(s, '!')) return std::nullopt;

    const size_t last_colon = s.rfind(':');
    if (last_colon == std::string_view::npos) return std::nullopt;
    const std::string_view datastore = s.substr(last_colon + 1);
    // An "@" or "!" after the last colon means that this colon does not stand before a datastore,
    // so the text is some other form.
    if (datastore.empty() || contains(datastore, '@') || contains(datastore, '!')) return std::nullopt;
    const std::string_view rest = s.substr(0, last_colon);

    std::string_view id;
    std::string host;
    const size_t port_colon = rest.rfind(':');
    // Only a readable port makes this colon a separator. Otherwise the host is everything after
    // the last "@", and it is kept without a port.
    if (port_colon != std::string_view::npos && parse_port(rest.substr(port_colon + 1))) {
        const std::string_view address = rest.substr(0, port_colon);
        const size_t at = address.rfind('@');
        if (at == std::string_view::npos) return std::nullopt;
        id = address.substr(0, at);
        host = fmt::format("{}:{}", address.substr(at + 1), rest.substr(port_colon + 1));
    } else {
        const size_t at = rest.rfind('@');
        if (at == std::string_view::npos) return std::nullopt;
        id = rest.substr(0, at);
        host = std::string(rest.substr(at + 1));
    }

    const size_t bang = id.find('!');
    if (bang == std::string_view::npos) return std::nullopt;
    const std::string_view user = id.substr(0, bang);
    const std::string_view token_name = id.substr(bang + 1);
    if (user.empty() || token_name.empty() || host.empty()) return std::nullopt;
    return PastedRepositoryLine{std::string(user), std::move(host), std::string(token_name), std::string(datastore)};
}

// Takes the name between the last "!" and the next ":", "=" or "@": "backup@pbs!ci=abc" gives
// "ci".
std::optional<std::string> token_name_after_bang(std::string_view text) {
    const size_t bang = text.rfind('!');
    if (bang == std::string_view::npos) return std::nullopt;
    std::string_view after = text.substr(bang + 1);
    after = trim(after.substr(0, after.find_first_of(":=@")));
    if (!is_valid_token_name(after)) return std::nullopt;
    return std::string(after);
}

// Tries the most specific form first, and the order matters: the looser tests further down would
// also accept parts of the earlier forms. Either half of the result may be empty.
TokenParts split_token(const PbsCredentials& credentials) {
    const std::string_view t = trim(credentials.token);
    if (t.empty()) return {};
    if (auto paste = parse_token_paste(t)) return {std::move(paste->name), std::move(paste->secret)};
    if (auto line = parse_pasted_repository_line(t)) return {std::move(line->token_name), {}};
    // Handles "ci=abc" directly, and "backup@pbs!ci=abc" by way of token_name_after_bang, since
    // "backup@pbs!ci" as a whole is no valid name.
    if (const size_t eq = t.rfind('='); eq != std::string_view::npos) {
        const std::string_view name = trim(t.substr(0, eq));
        const std::string_view secret = trim(t.substr(eq + 1));
        if (is_valid_token_secret(secret)) {
            if (is_valid_token_name(name)) return {std::string(name), std::string(secret)};
            if (auto after_bang = token_name_after_bang(t)) return {std::move(*after_bang), std::string(secret)};
        }
    }
    // A bare word counts as the secret, even if it is a token name; token_name_candidates allows
    // for that.
    if (is_valid_token_secret(t)) return {{}, std::string(t)};
    if (auto after_bang = token_name_after_bang(t)) return {std::move(*after_bang), {}};
    // Unrecognised text is handed on as the secret without having passed is_valid_token_secret, so
    // callers that need a valid one test it again.
    return {{}, std::string(t)};
}

// Brings a token to "name=secret" where both halves can be read: "628-Demo@pbs!abc" becomes
// "628-Demo=abc", and "ci=abc" comes back unchanged. A repository line leaves only its token name,
// and other text is merely trimmed.
std::string normalize_token(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return {};
    if (auto paste = parse_token_paste(t)) return fmt::format("{}={}", paste->name, paste->secret);
    if (auto line = parse_pasted_repository_line(t)) return std::move(line->token_name);
    if (const size_t eq = t.rfind('='); eq != std::string_view::npos) {
        const std::string_view name = trim(t.substr(0, eq));
        const std::string_view secret = trim(t.substr(eq + 1));
        if (is_valid_token_secret(secret)) {
            if (is_valid_token_name(name)) return fmt::format("{}={}", name, secret);
            if (const size_t bang = name.rfind('!'); bang != std::string_view::npos) {
                const std::string_view tail = name.substr(bang + 1);
                if (is_valid_token_name(tail)) return fmt::format("{}={}", tail, secret);
            }
        }
    }
    return std::string(t);
}

// Moves a token name typed into the user field over to the token: user "backup@pbs!ci" with token
// "abc" becomes "backup@pbs" and "ci=abc".
std::pair<std::string, std::string> normalize_user_and_token(std::string_view user, std::string_view token) {
    const std::string_view u = trim(user);
    std::string t = normalize_token(token);
    const size_t bang = u.find('!');
    if (bang == std::string_view::npos) return {std::string(u), std::move(t)};
    const std::string_view left = trim(u.substr(0, bang));
    const std::string_view right = trim(u.substr(bang + 1));
    if (right.empty()) return {std::string(u), std::move(t)};

    if (parse_token_paste(t)) return {std::string(left), std::move(t)};
    if (is_valid_token_secret(t)) return {std::string(left), fmt::format("{}={}", right, t)};
    // With no token given, the name alone is kept in the token field, so that it is not lost with
    // the part cut from the user.
    if (t.empty() && is_valid_token_name(right)) return {std::string(left), std::string(right)};
    // A token that already has its own name, such as "ops=abc", wins over the name in the user
    // field.
    return {std::string(left), std::move(t)};
}

// Empty when the token field holds only a name, as a pasted repository line does; build_pbs_auth
// relies on this to ask for the secret.
std::string api_token_secret(const PbsCredentials& credentials) {
    if (auto paste = parse_token_paste(credentials.token)) return std::move(paste->secret);
    return split_token(credentials).secret;
}

// Collects possible names from the surest source to the weakest and returns the first that fits,
// so the list has one entry or none.
std::vector<std::string> token_name_candidates(const PbsCredentials& credentials) {
    const std::string ur = user_with_realm(credentials);
    const TokenParts parts = split_token(credentials);

    std::vector<std::optional<std::string>> sources;
    if (auto paste = parse_token_paste(credentials.token)) sources.emplace_back(std::move(paste->name));
    if (is_valid_token_name(parts.name)) sources.emplace_back(parts.name);
    sources.push_back(token_name_after_bang(credentials.token));
    // A bare word lands in the secret half, so it may really be the name. Text shaped like a UUID
    // is taken for a true secret and not used as one.
    if (is_valid_token_secret(parts.secret) && !looks_like_uuid(parts.secret)) sources.emplace_back(parts.secret);

    for (auto& name : sources) {
        // The 1 is for the "!" between them: "backup@pbs" and "ci" need 10+1+2=13 characters.
        if (name && ur.size() + 1 + name->size() <= kMaxAuthIdLength) return {std::move(*name)};
    }
    return {};
}

std::optional<std::string> auth_id(const PbsCredentials& credentials) {
    const std::string_view user = trim(credentials.user);
    // A user that already has a "!" is taken as the complete auth-id, with no check here;
    // build_pbs_auth checks its length and characters.
    if (contains(user, '!')) return std::string(user);
    auto name = token_name_candidate(credentials);
    if (!name) return std::nullopt;
    return joined(user_with_realm(credentials), '!', *name);
}

std::vector<LoginCandidate> auth_id_candidates(const PbsCredentials& credentials) {
    std::vector<LoginCandidate> out;
    if (auto id = auth_id(credentials)) out.emplace_back("auth-id", std::move(*id));
    if (auto name = token_name_candidate(credentials)) {
        std::string id = joined(user_with_realm(credentials), '!', *name);
        // The two differ only when the user field brings its own token name: user "backup@pbs!ci"
        // with token "ops=abc" gives "backup@pbs!ci", then "backup@pbs!ops". Otherwise they are
        // equal and one is kept.
        if (out.empty() || out.front().second != id) out.emplace_back("auth-id", std::move(id));
    }
    return out;
}

// Follows the same order as auth_id_candidates, with the full repository string in place of the
// auth-id. The labels tell the two sources apart.
std::vector<LoginCandidate> repository_candidates(const PbsCredentials& credentials) {
    std::vector<LoginCandidate> out;
    if (auto id = auth_id(credentials)) out.emplace_back("bash-repository", pbs_repository_string(credentials, *id));
    if (auto name = token_name_candidate(credentials)) {
        std::string repo = pbs_repository_string(credentials, joined(user_with_realm(credentials), '!', *name));
        if (out.empty() || out.front().second != repo) out.emplace_back("repository", std::move(repo));
    }
    return out;
}

// Returns the text of the first problem found, or nothing when the credentials pass; a value here
// means failure.
std::optional<std::string> build_pbs_auth(const PbsCredentials& credentials, const std::optional<std::string>& ns) {
    if (credentials.datastore.size() < kMinDatastoreLength) {
        return "datastore name must be at least 3 characters (PBS requirement)";
    }
    if (credentials.user.empty()) return "PBS username is required (e.g. backup@pbs)";
    if (api_token_secret(credentials).empty()) return "API token secret is required (UUID from PBS)";
    if (!auth_id(credentials)) {
        return "could not build PBS authentication from profile: use the API token PBS shows once "
               "(e.g. 628-Demo@pbs!uuid) or tokenname=uuid";
    }
    for (const auto& [mode, id] : auth_id_candidates(credentials)) {
        bool well_formed = !id.empty() && id.size() <= kMaxAuthIdLength;
        // One bad character is enough, as the flag cannot turn true again. The allowed set has no
        // colon, which pbs_repository_string uses as its separator.
        for (char c : id) well_formed = well_formed && is_auth_id_char(c);
        if (!well_formed) {
            return fmt::format(
                "invalid PBS credentials: auth-id is too long or malformed (max {} characters). Shorten the PBS "
                "username or token name.",
                kMaxAuthIdLength);
        }
    }
    // An absent or empty namespace passes, and front and back are read only once it is known to
    // have text. "team/a" passes, "/team" does not.
    if (ns && !ns->empty() && (ns->front() == '/' || ns->back() == '/')) {
        return "namespace must not start or end with '/' (or leave the field empty)";
    }
    return std::nullopt;
}

// Empties the token field but first saves the token name in the user: "backup@pbs" with "ci=abc"
// becomes "backup@pbs!ci" with no token. auth_id then still gives the same id from the copy.
PbsCredentials without_token_secret(const PbsCredentials& credentials) {
    PbsCredentials stripped = credentials;
    if (trim(credentials.user).find('!') == std::string_view::npos) {
        if (auto names = token_name_candidates(credentials); !names.empty()) {
            stripped.user = user_with_realm(credentials) + "!" + names.front();
        }
    }
    stripped.token.clear();
    return stripped;
}

}  // namespace korvane
