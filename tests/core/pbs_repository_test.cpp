/*
 * Checks how a stored or pasted server login is read, cleaned and turned into the strings used to
 * log in. The tests follow the data: a repository text becomes PbsCredentials, its host and user
 * fields are normalised, its token field is split into name and secret, and from these come the
 * auth-id and repository candidates. The last test runs the whole rule chain, where the first
 * broken rule decides the message. Tables drive nearly all of it, and a row's input is printed
 * when its check fails.
 */
#include "core/pbs_repository.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Serves as the typical secret: at 36 characters it is within the 64 allowed for a secret but over
// the 32 allowed for a token name.
const std::string kUuid = "3f1c9a2e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

// The token comes second here, ahead of the host, because most rows vary user and token and leave
// the server at its defaults. Mixing up the two orders would still compile, as the four fields are
// strings.
PbsCredentials creds(std::string user, std::string token, std::string host = "server",
                     std::string datastore = "store") {
    // The braces fill the fields in their declared order: user, host, token, datastore.
    return {std::move(user), std::move(host), std::move(token), std::move(datastore)};
}

// Brackets around each value make leading and trailing blanks visible in a failure message, which
// matters because several rows differ in nothing else.
std::string show(const PbsCredentials& c) {
    return "user=[" + c.user + "] host=[" + c.host + "] token=[" + c.token + "] datastore=[" + c.datastore + "]";
}

TEST(ParseRepositoryTest, ReadsBothFormsAndReportsTheThreeErrors) {
    using E = RepositoryParseError;
    // Rows that parse leave the error at its default, and the loop does not read it for them. Rows
    // that fail give nullopt and name the error.
    struct Case {
        std::string text;
        std::optional<PbsCredentials> parsed;
        E error = E::Empty;
    };
    // In the JSON form a missing key, a null, a repeated key or text behind the object counts as
    // Empty, while unknown keys are ignored. An empty host is reported before an empty datastore.
    // In the text form "u@pbs@host!a@b!c@store" first loses "store" at the last "@", then splits
    // at the first "!" into "u@pbs@host" and "a@b!c", and the last "@" of the left part gives host
    // "host" and user "u@pbs". A missing "!" or an empty token is reported as MissingDatastore.
    const Case cases[] = {
        {"", std::nullopt, E::Empty},
        {" \t\n\u3000", std::nullopt, E::Empty},
        // The JSON form: every reader failure is Empty.
        {"{", std::nullopt, E::Empty},
        {"{}", std::nullopt, E::Empty},
        {R"({"user":"u","host":"h","token":"t"})", std::nullopt, E::Empty},
        {R"({"user":"u","host":"h","token":null,"datastore":"d"})", std::nullopt, E::Empty},
        {R"({"user":"u","user":"v","host":"h","token":"t","datastore":"d"})", std::nullopt, E::Empty},
        {R"({"user":"u","host":"h","token":"t","datastore":"d"} x)", std::nullopt, E::Empty},
        {R"({"user":"u","host":"","token":"t","datastore":"d"})", std::nullopt, E::MissingHostname},
        {R"({"user":"u","host":"","token":"t","datastore":""})", std::nullopt, E::MissingHostname},
        {R"({"user":"u","host":"h","token":"t","datastore":""})", std::nullopt, E::MissingDatastore},
        {R"(  {"datastore":"d","extra":[1,{}],"token":"","host":"h","user":"u"}  )", creds("u", "", "h", "d")},
        {R"({"user":" u ","host":" h ","token":" t ","datastore":" d "})", creds(" u ", " t ", " h ", " d ")},
        // The text form: the last "@", the first "!" before it, the last "@" before that.
        {"backup@pbs@server!NAME=SECRET@store", creds("backup@pbs", "NAME=SECRET")},
        {"server!NAME=SECRET@store", creds("", "NAME=SECRET")},
        {"u@pbs@host!a@b!c@store", creds("u@pbs", "a@b!c", "host")},
        {"  u@h!t@d\n", creds("u", "t", "h", "d")},
        {"u @ h ! t @ d", creds("u ", " t ", " h ", " d")},
        {"backup@pbs@server@store", std::nullopt, E::MissingDatastore},
        {"backup@pbs@server!tok@", std::nullopt, E::MissingDatastore},
        {"backup@pbs@server!@store", std::nullopt, E::MissingDatastore},
        {"no-at-sign!tok", std::nullopt, E::MissingDatastore},
        {"backup@pbs@!tok@store", std::nullopt, E::MissingHostname},
        {"!tok@store", std::nullopt, E::MissingHostname},
    };
    for (const auto& c : cases) {
        auto result = parse_repository(c.text);
        if (c.parsed) {
            // ASSERT leaves the test at the first wrong row, because the next line dereferences
            // the result, which is not allowed when it holds an error.
            ASSERT_TRUE(result.has_value()) << c.text;
            EXPECT_EQ(*result, *c.parsed) << c.text << " gave " << show(*result);
        } else {
            // The streamed text is evaluated only when the assertion fails, that is when a value
            // is present, so show(*result) never reads an empty result.
            ASSERT_FALSE(result.has_value()) << c.text << " gave " << show(*result);
            EXPECT_EQ(result.error(), c.error) << c.text;
        }
    }
}

TEST(ParseRepositoryTest, ErrorTexts) {
    EXPECT_EQ(fmt_repository_parse_error(RepositoryParseError::Empty), "repository string is empty");
    EXPECT_EQ(fmt_repository_parse_error(RepositoryParseError::MissingDatastore), "missing datastore after '@'");
    EXPECT_EQ(fmt_repository_parse_error(RepositoryParseError::MissingHostname), "missing PBS hostname");
}

// The field order is part of the expected text, so reordering the output fails here even though a
// JSON reader would accept it. An empty token is still written.
TEST(SerializeCredentialsTest, WritesTheCompactFormInFieldOrder) {
    const PbsCredentials plain = creds("backup@pbs", "", "pbs.example:8007", "store");
    EXPECT_EQ(serialize_credentials(plain),
              R"({"user":"backup@pbs","host":"pbs.example:8007","token":"","datastore":"store"})");

    const PbsCredentials awkward{"a\"b\\c", "line\nbreak\x01", "tab\there/é", "ds"};
    const std::string json = serialize_credentials(awkward);
    EXPECT_EQ(json, R"({"user":"a\"b\\c","host":"line\nbreak\u0001","token":"tab\there/é","datastore":"ds"})");
    // Reading the text back must restore the same bytes, which ties the writer to the JSON branch
    // of parse_repository.
    auto back = parse_repository(json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, awkward);
}

// Without brackets the last colon splits the text, provided a number from 0 to 65535 follows, with
// at most one plus sign. Otherwise the whole text stays the host and the port is 8007:
// "name:65536" is returned unchanged. With brackets the host ends at "]", so an unreadable port is
// dropped instead of staying in the host. An IPv6 address without brackets is split as well,
// "fe80::1" into "fe80:" and 1.
TEST(HostTest, SplitHostPort) {
    struct Case {
        std::string text;
        std::string host;
        uint16_t port;
    };
    const Case cases[] = {
        {"[fe80::1]:8007", "[fe80::1]", 8007},
        {"[fe80::1]:8443", "[fe80::1]", 8443},
        {"[fe80::1]", "[fe80::1]", 8007},
        {"[fe80::1]:", "[fe80::1]", 8007},
        {"[fe80::1]:abc", "[fe80::1]", 8007},
        {"name:+1234", "name", 1234},
        {"name:0", "name", 0},
        {"name:65535", "name", 65535},
        {"name:65536", "name:65536", 8007},
        {"name:70000", "name:70000", 8007},
        {"name:abc", "name:abc", 8007},
        {"name:++1", "name:++1", 8007},
        {"name:", "name:", 8007},
        {"name", "name", 8007},
        {"a:b:99", "a:b", 99},
        {"fe80::1", "fe80:", 1},
        {" name:80", " name", 80},
    };
    for (const auto& c : cases) {
        const auto [host, port] = split_host_port(c.text);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(HostTest, NormalizePbsHost) {
    const std::pair<std::string, std::string> cases[] = {
        {"  https://server:8443/path  ", "server:8443"},
        {"http://a/b/c", "a"},
        {"https:// x /y", "x"},
        {"HTTPS://x", "HTTPS:"},
        {"ftp://x", "ftp:"},
        {"server", "server"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_pbs_host(text), expected) << text;
}

// The three strings read the same field differently. pbs_host_port normalises it first,
// pbs_host_name takes the stored text up to its first colon, and pbs_repository_string splits the
// stored text at its port.
TEST(HostTest, ServerStringsUseTheFieldAsStoredOrNormalised) {
    struct Case {
        std::string host;
        std::string host_port;
        std::string host_name;
        std::string repository;
    };
    // In the first row the last colon is followed by "8443/path", which is no number, so the
    // repository string keeps the whole address as host and appends the default 8007.
    const Case cases[] = {
        {"https://server:8443/path", "server:8443", "https", "id@pbs!t@https://server:8443/path:8007:store"},
        {"[::1]:8443", "[::1]:8443", "[", "id@pbs!t@[::1]:8443:store"},
        {"server", "server:8007", "server", "id@pbs!t@server:8007:store"},
        {"server:8007", "server:8007", "server", "id@pbs!t@server:8007:store"},
    };
    for (const auto& c : cases) {
        const PbsCredentials credentials = creds("u", "", c.host);
        EXPECT_EQ(pbs_host_port(credentials), c.host_port) << c.host;
        EXPECT_EQ(pbs_host_name(credentials), c.host_name) << c.host;
        EXPECT_EQ(pbs_repository_string(credentials, "id@pbs!t"), c.repository) << c.host;
    }
    // Same path as the first row above: "9/x" is not a port, so the stored text comes back whole
    // with 8007.
    EXPECT_EQ(pbs_host_and_port(creds("u", "", "https://h:9/x")), std::make_pair(std::string("https://h:9/x"), uint16_t{8007}));
}

// A user that already holds an "@" keeps its realm, and a blank user stays empty instead of
// turning into a bare "@pbs".
TEST(UserTest, RealmIsAddedOnlyWhenMissing) {
    const std::pair<std::string, std::string> normalized[] = {
        {"backup", "backup@pbs"}, {" backup ", "backup@pbs"}, {"backup@pam", "backup@pam"}, {" \t ", ""},
    };
    for (const auto& [text, expected] : normalized) EXPECT_EQ(normalize_pbs_user(text), expected) << text;

    // user_with_realm also cuts off a token name first: " backup@pam ! tok" loses "! tok", is
    // trimmed, and needs no realm.
    const std::pair<std::string, std::string> with_realm[] = {
        {"backup!tok", "backup@pbs"}, {" backup@pam ! tok", "backup@pam"}, {"", ""}, {"a@b@c", "a@b@c"},
    };
    for (const auto& [user, expected] : with_realm) EXPECT_EQ(user_with_realm(creds(user, "")), expected) << user;
}

// Names are taken as they stand, so " a" is invalid, while a secret is trimmed before the check.
// The dot is allowed in a name but not in a secret, and "=" is refused in a secret, which lets
// "name=secret" be split without doubt.
TEST(TokenTest, NameAndSecretValidity) {
    // Both limits are tested from each side: 32 and 33 characters for a name, 64 and 65 for a
    // secret.
    const std::string max_name(32, 'n');
    const std::string max_secret(64, 's');
    const std::pair<std::string, bool> names[] = {
        {"a", true},   {max_name, true}, {max_name + "n", false}, {"a.b_c-D9", true},
        {"", false},   {" a", false},    {"a!b", false},          {"é", false},
    };
    for (const auto& [text, valid] : names) EXPECT_EQ(is_valid_token_name(text), valid) << text;

    const std::pair<std::string, bool> secrets[] = {
        {kUuid, true},  {" " + kUuid + "\n", true}, {max_secret, true}, {max_secret + "s", false},
        {"a.b", false}, {"a=b", false},            {"", false},        {"   ", false},
    };
    for (const auto& [text, valid] : secrets) EXPECT_EQ(is_valid_token_secret(text), valid) << text;
}

// The secret follows the last "!", so "x@y!z!" plus the UUID gives name "x" and the UUID. An "@"
// before the "!" is required, though the realm behind it may be blank, and a second "@" makes the
// paste fail. Both parts must then pass the name and secret checks.
TEST(TokenTest, ParseTokenPaste) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> parsed;
    };
    const Case cases[] = {
        {"tok@pbs!" + kUuid, std::pair{std::string("tok"), kUuid}},
        // A token id as PBS shows it reads the same way: the user becomes the name.
        {"backup@pbs!NAME", std::pair{std::string("backup"), std::string("NAME")}},
        {" tok@ ! " + kUuid + " ", std::pair{std::string("tok"), kUuid}},
        {"x@y!z!" + kUuid, std::pair{std::string("x"), kUuid}},
        {"tok!" + kUuid, std::nullopt},
        {"tok@pbs!a.b", std::nullopt},
        {"bad name@pbs!" + kUuid, std::nullopt},
        {"a@b@pbs!" + kUuid, std::nullopt},
        {"tok@pbs", std::nullopt},
    };
    for (const auto& c : cases) {
        auto paste = parse_token_paste(c.text);
        // Comparing presence first lets the rows that expect nothing share this loop, and stops
        // the test before an absent result is read.
        ASSERT_EQ(paste.has_value(), c.parsed.has_value()) << c.text;
        if (paste) {
            EXPECT_EQ(paste->name, c.parsed->first) << c.text;
            EXPECT_EQ(paste->secret, c.parsed->second) << c.text;
        }
    }
}

// The last colon separates the datastore, and what lies between the last "@" before it and that
// colon is the host, port included as typed. The token name runs from the first "!" to that "@",
// so "a!b" is accepted here although is_valid_token_name refuses it. A scheme in front and a
// "/extra" behind are dropped. An empty part, or an "@" or "!" inside the datastore, gives
// nothing.
TEST(TokenTest, ParsePastedRepositoryLine) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> parsed;  // user, host, token name, datastore
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {"backup@pbs!tok@server:8007:store", V{"backup@pbs", "server:8007", "tok", "store"}},
        {" https://backup@pbs!tok@server:8007:store/extra", V{"backup@pbs", "server:8007", "tok", "store"}},
        {"backup@pbs!tok@server:store", V{"backup@pbs", "server", "tok", "store"}},
        {"backup@pbs!tok@[::1]:8007:store", V{"backup@pbs", "[::1]:8007", "tok", "store"}},
        {"backup@pbs!tok@server:+80:store", V{"backup@pbs", "server:+80", "tok", "store"}},
        {"backup@pbs!a!b@server:store", V{"backup@pbs", "server", "a!b", "store"}},
        {"backup@pbs@server:8007:store", std::nullopt},
        {"backup@pbs!tok@server:8007:", std::nullopt},
        {"backup@pbs!tok@server:8007:st@re", std::nullopt},
        {"backup@pbs!tok@server:8007:st!re", std::nullopt},
        {"backup@pbs!tok@server", std::nullopt},
        {"tok@server!x:store", std::nullopt},
        {"!tok@server:store", std::nullopt},
        {"backup@pbs!@server:store", std::nullopt},
        {"backup@pbs!tok@:store", std::nullopt},
    };
    for (const auto& c : cases) {
        auto line = parse_pasted_repository_line(c.text);
        ASSERT_EQ(line.has_value(), c.parsed.has_value()) << c.text;
        if (line) {
            // The inner parentheses are needed: without them the preprocessor would take the
            // commas inside the braces as separators between macro arguments.
            EXPECT_EQ((V{line->user, line->host, line->token_name, line->datastore}), *c.parsed) << c.text;
        }
    }
}

// The name starts after the last "!", ends at the first ":", "=" or "@", and is trimmed and then
// checked as a token name. So "a!b!c" gives "c", and 33 characters give nothing because the limit
// is 32.
TEST(TokenTest, TokenNameAfterBang) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"backup@pbs!tok", "tok"},  {"x!tok:rest", "tok"},     {"x!tok=secret", "tok"},
        {"x!tok@host", "tok"},      {"x! tok =s", "tok"},      {"a!b!c", "c"},
        {"no-bang", std::nullopt},  {"x!", std::nullopt},      {"x!bad name", std::nullopt},
        {"x!" + std::string(33, 'n'), std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(token_name_after_bang(text), expected) << text;
}

// One row per form a user may type into the token field.
TEST(TokenTest, SplitSecretAndNormalizeAgreeOnEveryForm) {
    struct Case {
        std::string token;
        std::string name;
        std::string secret;
        std::string api_secret;
        std::string normalized;
    };
    // A pasted repository line names the token but carries no secret, so its row expects a name
    // with an empty secret.
    const std::string line = "backup@pbs!tok@server:8007:store";
    // A text that fits none of the structured forms falls back to being the secret as a whole.
    // "tok=a.b" is such a case: "a.b" is not a valid secret, so the text is not split at "=". A
    // second "=" has the same effect. "x!tok" yields a name and no secret, yet normalize_token
    // leaves it unchanged.
    const Case cases[] = {
        {"", "", "", "", ""},
        {" \n", "", "", "", ""},
        {"tok@pbs!" + kUuid, "tok", kUuid, kUuid, "tok=" + kUuid},
        {line, "tok", "", "", "tok"},
        {"tok=" + kUuid, "tok", kUuid, kUuid, "tok=" + kUuid},
        {" tok = " + kUuid + " ", "tok", kUuid, kUuid, "tok=" + kUuid},
        {"backup@pbs!tok=" + kUuid, "tok", kUuid, kUuid, "tok=" + kUuid},
        {kUuid, "", kUuid, kUuid, kUuid},
        {"word", "", "word", "word", "word"},
        {"x!tok", "tok", "", "", "x!tok"},
        {"bad token!", "", "bad token!", "bad token!", "bad token!"},
        {"tok=a.b", "", "tok=a.b", "tok=a.b", "tok=a.b"},
        {"a=b=" + kUuid, "", "a=b=" + kUuid, "a=b=" + kUuid, "a=b=" + kUuid},
    };
    for (const auto& c : cases) {
        // The user is the same in each row, so the differences come from the token field alone.
        const PbsCredentials credentials = creds("backup@pbs", c.token);
        const TokenParts parts = split_token(credentials);
        EXPECT_EQ(parts.name, c.name) << c.token;
        EXPECT_EQ(parts.secret, c.secret) << c.token;
        EXPECT_EQ(api_token_secret(credentials), c.api_secret) << c.token;
        EXPECT_EQ(normalize_token(c.token), c.normalized) << c.token;
    }
}

// A valid name behind "!" in the user moves in front of the secret as "NAME=secret", or stands
// alone when there is no secret. A name already in the token wins: user "backup@pbs!NAME" with a
// pasted "tok" token gives "tok=" and the UUID. An invalid name is dropped, but a user ending in a
// bare "!" is left unchanged.
TEST(TokenTest, NormalizeUserAndTokenMovesTheNameIntoTheToken) {
    struct Case {
        std::string user;
        std::string token;
        std::string out_user;
        std::string out_token;
    };
    const Case cases[] = {
        {"backup@pbs!NAME", kUuid, "backup@pbs", "NAME=" + kUuid},
        {" backup@pbs ! NAME ", "word", "backup@pbs", "NAME=word"},
        {"backup@pbs!NAME", "", "backup@pbs", "NAME"},
        {"backup@pbs!bad name", "", "backup@pbs", ""},
        {"backup@pbs!NAME", "tok@pbs!" + kUuid, "backup@pbs", "tok=" + kUuid},
        {"backup@pbs!", kUuid, "backup@pbs!", kUuid},
        {" backup@pbs ", " " + kUuid + " ", "backup@pbs", kUuid},
    };
    for (const auto& c : cases) {
        const auto [user, token] = normalize_user_and_token(c.user, c.token);
        EXPECT_EQ(user, c.out_user) << c.user << " / " << c.token;
        EXPECT_EQ(token, c.out_token) << c.user << " / " << c.token;
    }
}

TEST(AuthIdTest, CandidateNameAndAuthId) {
    // Adding "@pbs" makes these users 56, 60 and 59 characters long, chosen to fall on both sides
    // of the 64-character limit for an auth-id.
    const std::string user56 = std::string(52, 'u') + "@pbs";
    const std::string user60 = std::string(56, 'u') + "@pbs";
    const std::string user59 = std::string(55, 'u') + "@pbs";
    struct Case {
        std::string user;
        std::string token;
        std::optional<std::string> name;
        std::optional<std::string> auth;
    };
    // user59 with "!abcd" has exactly 59 + 1 + 4 = 64 characters and passes, while user60 reaches
    // 65 and gives nothing. For user56 the name "longname" would also make 65, so the text after
    // "!" is tried next, and "short" makes 62. An id already complete in the user field is used
    // for auth_id even when the token offers another name or none.
    const Case cases[] = {
        {"backup@pbs", "tok=" + kUuid, "tok", "backup@pbs!tok"},
        {"backup", "tok=" + kUuid, "tok", "backup@pbs!tok"},
        {"backup@pbs", "tok@pbs!" + kUuid, "tok", "backup@pbs!tok"},
        {"backup@pbs", "backup@pbs!tok@server:8007:store", "tok", "backup@pbs!tok"},
        {"backup@pbs", "x!tok", "tok", "backup@pbs!tok"},
        // A bare word is both the secret and the name.
        {"backup@pbs", "word", "word", "backup@pbs!word"},
        // A bare UUID is a secret and never a name: it would end up in the auth-id.
        {"backup@pbs", kUuid, std::nullopt, std::nullopt},
        {"backup@pbs", "3F1C9A2E-5B7D-4E8F-9A0B-1C2D3E4F5A6B", std::nullopt, std::nullopt},
        {"backup@pbs!NAME", kUuid, std::nullopt, "backup@pbs!NAME"},
        {" backup@pbs!other ", "tok=" + kUuid, "tok", "backup@pbs!other"},
        {"backup@pbs", "", std::nullopt, std::nullopt},
        // The length limit counts ur + "!" + name; a too-long source is passed over.
        {user60, "abcd=" + kUuid, std::nullopt, std::nullopt},
        {user59, "abcd=" + kUuid, "abcd", user59 + "!abcd"},
        {user56, "longname@pbs!short", "short", user56 + "!short"},
    };
    for (const auto& c : cases) {
        const PbsCredentials credentials = creds(c.user, c.token);
        const auto names = token_name_candidates(credentials);
        ASSERT_LE(names.size(), 1u);
        // front() on an empty vector is undefined, so an empty list is turned into nullopt first.
        EXPECT_EQ(names.empty() ? std::nullopt : std::optional(names.front()), c.name) << c.user << " / " << c.token;
        EXPECT_EQ(auth_id(credentials), c.auth) << c.user << " / " << c.token;
    }
}

// The id written in the user field comes first, followed by the one built from the token's name if
// it differs. Equal ids are listed once, so the same login is not tried twice.
TEST(AuthIdTest, CandidateListsHoldASecondEntryOnlyForADifferentName) {
    using L = std::vector<LoginCandidate>;
    struct Case {
        std::string user;
        std::string token;
        L auth_ids;
        L repositories;
    };
    // In repository lists the first entry is labelled "bash-repository" and a second one
    // "repository". The port 8007 appears although the host field is just "server", because the
    // default is written out. With neither a name in the user nor one in the token both lists are
    // empty.
    const Case cases[] = {
        {"backup@pbs", "tok=" + kUuid, L{{"auth-id", "backup@pbs!tok"}},
         L{{"bash-repository", "backup@pbs!tok@server:8007:store"}}},
        {"backup@pbs!tok", "tok=" + kUuid, L{{"auth-id", "backup@pbs!tok"}},
         L{{"bash-repository", "backup@pbs!tok@server:8007:store"}}},
        {"backup@pbs!other", "tok=" + kUuid, L{{"auth-id", "backup@pbs!other"}, {"auth-id", "backup@pbs!tok"}},
         L{{"bash-repository", "backup@pbs!other@server:8007:store"},
           {"repository", "backup@pbs!tok@server:8007:store"}}},
        {"backup@pbs!other", kUuid, L{{"auth-id", "backup@pbs!other"}},
         L{{"bash-repository", "backup@pbs!other@server:8007:store"}}},
        {"backup@pbs", kUuid, L{}, L{}},
    };
    for (const auto& c : cases) {
        const PbsCredentials credentials = creds(c.user, c.token);
        EXPECT_EQ(auth_id_candidates(credentials), c.auth_ids) << c.user << " / " << c.token;
        EXPECT_EQ(repository_candidates(credentials), c.repositories) << c.user << " / " << c.token;
    }
}

// nullopt means that the credentials passed. An absent namespace and an empty one are treated
// alike.
TEST(BuildPbsAuthTest, FirstFailingRuleGivesTheMessage) {
    const std::string datastore = "datastore name must be at least 3 characters (PBS requirement)";
    const std::string username = "PBS username is required (e.g. backup@pbs)";
    const std::string secret = "API token secret is required (UUID from PBS)";
    const std::string no_auth =
        "could not build PBS authentication from profile: use the API token PBS shows once (e.g. 628-Demo@pbs!uuid) "
        "or tokenname=uuid";
    const std::string malformed =
        "invalid PBS credentials: auth-id is too long or malformed (max 64 characters). Shorten the PBS username or "
        "token name.";
    const std::string ns_message = "namespace must not start or end with '/' (or leave the field empty)";
    const std::string good = "tok=" + kUuid;
    struct Case {
        PbsCredentials credentials;
        std::optional<std::string> ns;
        std::optional<std::string> message;
    };
    // The fifth row breaks four rules at once, with a two-letter datastore, no user, no token and
    // "/" as namespace, and must report the datastore. A user of 60 characters plus "!abcd" makes
    // 65, so no id can be built and the no_auth text results. A user field that already holds an
    // id is checked instead: 61 + 6 = 67 characters, or a name with a blank, give the malformed
    // text.
    const Case cases[] = {
        {creds("backup@pbs", good), std::nullopt, std::nullopt},
        {creds("backup@pbs", good), "", std::nullopt},
        {creds("backup@pbs", good), "a/b", std::nullopt},
        {creds("backup@pbs", good, "server", "st"), std::nullopt, datastore},
        {creds("", "", "server", "st"), "/", datastore},
        {creds("", good), std::nullopt, username},
        {creds("backup@pbs", ""), std::nullopt, secret},
        {creds("backup@pbs", "backup@pbs!tok@server:8007:store"), std::nullopt, secret},
        {creds("backup@pbs", kUuid), std::nullopt, no_auth},
        {creds(std::string(56, 'u') + "@pbs", "abcd=" + kUuid), std::nullopt, no_auth},
        {creds("backup@pbs!bad name", kUuid), std::nullopt, malformed},
        {creds(std::string(61, 'u') + "@pbs!t", kUuid), std::nullopt, malformed},
        {creds("backup@pbs", good), "/", ns_message},
        {creds("backup@pbs", good), "a/", ns_message},
        {creds("backup@pbs", good), "/a", ns_message},
    };
    for (const auto& c : cases) {
        // The dash marks an absent namespace in the failure text, so that it can be told from an
        // empty one.
        EXPECT_EQ(build_pbs_auth(c.credentials, c.ns), c.message) << show(c.credentials) << " ns=" << c.ns.value_or("-");
    }
}

}  // namespace
}  // namespace korvane
