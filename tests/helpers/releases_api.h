// A running stand-in of the releases API (tests/standins/releases-api) on 127.0.0.1 with files,
// routes and a request log of its own, for one test. The stand-in is killed when this ends.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/process.h"
#include "tests/helpers/test_env.h"

namespace korvane::testing {

struct ApiRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

    // The value of the first header of that (lower-case) name; nothing when none came.
    std::optional<std::string> header(std::string_view name) const;
};

class ReleasesApi {
public:
    ReleasesApi();
    ~ReleasesApi();

    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;
    // Answered with status 200 and `body`.
    void serve(const std::string& path, const std::string& body);
    // A route of the stand-in (see its header), as a JSON object: {"status": 404}.
    void route(const std::string& path, const std::string& spec);
    std::vector<ApiRequest> requests() const;

    ReleasesApi(const ReleasesApi&) = delete;
    ReleasesApi& operator=(const ReleasesApi&) = delete;

private:
    TempDir dir_;
    std::unique_ptr<Child> server_;
    std::string origin_;
    std::vector<std::pair<std::string, std::string>> routes_;
};

// Points the release check at `url` (KORVANE_RELEASES_API_URL) and removes every proxy
// variable, so that nothing of the test leaves the machine.
void use_releases_api(const std::string& url);

// The preloadable library whose name lookups hang (tests/helpers/hanging_getaddrinfo.c).
std::filesystem::path hanging_lookup_library();

}  // namespace korvane::testing
