// UpdateHttpClient: the HTTP client of the release check, over libcurl. GET only, http and https
// only (the address, every redirect), at most 10 redirects, certificates checked against the
// system's store, User-Agent "Korvane/<version>", and the user's access token as a bearer
// token only for requests to the releases API's own origin (scheme, host and port); libcurl
// drops it after a redirect to another origin. Each transfer is bounded by 120 s and by the
// caller's deadline. Failures carry the texts users see ("error sending request for url
// (...)") and whether the final reply's head had arrived.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/updates/update_state.h"

namespace korvane {

struct HttpReply {
    long status = 0;
    std::string body;
};

struct HttpFailure {
    // Past the caller's deadline: the check is to be abandoned, whatever else happened.
    bool deadline_passed = false;
    // The final reply's head had arrived (a status of 400 to 599, or its body failed).
    bool head_arrived = false;
    std::string description;  // "HTTP status client error (404 Not Found) for url (...)"
};

class UpdateHttpClient {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // `api_url` decides which origin may see the token (KORVANE_GITLAB_TOKEN, read here). A
    // token that cannot be a header value fails with Network "builder error".
    static tl::expected<UpdateHttpClient, UpdateError> create(std::string_view api_url, Deadline deadline);

    // A status of 400 to 599 is a failure; the reply's body is not read then.
    tl::expected<HttpReply, HttpFailure> get(std::string_view url);

    UpdateHttpClient(UpdateHttpClient&&) noexcept;
    UpdateHttpClient& operator=(UpdateHttpClient&&) noexcept;
    ~UpdateHttpClient();

private:
    struct Impl;
    explicit UpdateHttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The time a transfer may take: 120 s, or less when the deadline is nearer; none when it has
// passed.
std::optional<std::chrono::milliseconds> transfer_time_limit(UpdateHttpClient::Deadline deadline,
                                                             std::chrono::steady_clock::time_point now);

}  // namespace korvane
