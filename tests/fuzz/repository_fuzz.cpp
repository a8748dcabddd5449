// The repository parser on arbitrary text, and everything derived from what it accepts: the
// stored form must read back as the same credentials, and the credentials without their
// secret must carry none. The input also goes to the normalisers of the user and token fields,
// split at its first line break into a user and a token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/pbs_repository.h"
#include "core/support/text.h"
#include "tests/fuzz/check.h"

namespace {

using namespace korvane;

bool all_valid_utf8(const PbsCredentials& c) {
    return is_valid_utf8(c.user) && is_valid_utf8(c.host) && is_valid_utf8(c.token) && is_valid_utf8(c.datastore);
}

void derive(const PbsCredentials& c) {
    (void)pbs_host_and_port(c);
    (void)pbs_host_port(c);
    (void)pbs_host_name(c);
    (void)user_with_realm(c);
    (void)split_token(c);
    (void)token_name_candidates(c);
    if (auto id = auth_id(c)) (void)pbs_repository_string(c, *id);
    (void)auth_id_candidates(c);
    (void)repository_candidates(c);
    (void)build_pbs_auth(c, std::nullopt);
    (void)build_pbs_auth(c, c.datastore);

    const PbsCredentials stripped = without_token_secret(c);
    FUZZ_CHECK(stripped.token.empty());
    FUZZ_CHECK(api_token_secret(stripped).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto parsed = parse_repository(text)) {
        FUZZ_CHECK(!parsed->host.empty() && !parsed->datastore.empty());
        derive(*parsed);
        if (all_valid_utf8(*parsed)) {
            auto again = parse_repository(serialize_credentials(*parsed));
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(*again == *parsed);
        }
    } else {
        (void)fmt_repository_parse_error(parsed.error());
    }

    (void)normalize_pbs_host(text);
    (void)split_host_port(text);
    (void)normalize_pbs_user(text);
    (void)parse_token_paste(text);
    (void)parse_pasted_repository_line(text);
    (void)token_name_after_bang(text);
    (void)normalize_token(text);
    const size_t newline = text.find('\n');
    const std::string_view user = text.substr(0, newline);
    const std::string_view token = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    (void)normalize_user_and_token(user, token);
    derive(PbsCredentials{std::string(user), "server", std::string(token), "store"});
    return 0;
}
