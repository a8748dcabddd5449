#include "tests/helpers/releases_api.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/helpers/sandbox.h"

namespace korvane::testing {

std::optional<std::string> ApiRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The comparison is exact, so asking for "Accept" finds nothing where "accept" is stored.
        if (key == name) return value;
    }
    return std::nullopt;
}

ReleasesApi::ReleasesApi() {
    std::filesystem::create_directories(dir_ / "files");
    // Created empty so that requests() has a file to read before the first request.
    write_file(dir_ / "log", "");
    ProcessOptions options;
    options.argv = {(standins_dir() / "releases-api").string(), dir_.path().string(), (dir_ / "log").string(),
                    (dir_ / "port").string()};
    options.stdout_mode = OutputMode::Null;
    options.stderr_mode = OutputMode::Inherit;
    auto child = spawn_process(options);
    if (!child) {
        ADD_FAILURE() << "releases-api: " << child.error().message;
        return;
    }
    server_ = std::move(*child);
    // Waits up to 500 times 10 ms, about 5 seconds, for the port file.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "port"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(dir_ / "port")) {
        ADD_FAILURE() << "releases-api did not start";
        return;
    }
    origin_ = "http://127.0.0.1:" + read_file(dir_ / "port");
}

// Members go in reverse order of declaration, so the server's handle is destroyed before the
// directory it works in.
ReleasesApi::~ReleasesApi() = default;

std::string ReleasesApi::url(std::string_view path) const { return origin_ + std::string(path); }

void ReleasesApi::serve(const std::string& path, const std::string& body) {
    // Drops the leading slash, since joining an absolute path would discard the directory: "/a/b"
    // becomes files/a/b. An empty path throws.
    write_file(dir_ / "files" / path.substr(1), body);
}

// Reads the present routes, sets this one and writes all back, so other paths keep theirs and a
// repeated path is replaced. A spec that is not JSON throws before anything is written.
void ReleasesApi::route(const std::string& path, const std::string& spec) {
    nlohmann::json routes = nlohmann::json::object();
    if (std::filesystem::exists(dir_ / "routes.json")) routes = nlohmann::json::parse(read_file(dir_ / "routes.json"));
    routes[path] = nlohmann::json::parse(spec);
    write_file(dir_ / "routes.json.tmp", routes.dump());
    // The rename swaps the file in whole, so the running server cannot read a half-written one.
    std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
}

std::vector<ApiRequest> ReleasesApi::requests() const {
    std::vector<ApiRequest> out;
    std::istringstream lines(read_file(dir_ / "log"));
    for (std::string line; std::getline(lines, line);) {
        // Each log line must be a JSON object with method, path and headers, the last a list of
        // name and value pairs; a blank line or a missing key throws.
        const auto entry = nlohmann::json::parse(line);
        ApiRequest request{entry.at("method"), entry.at("path"), {}};
        for (const auto& header : entry.at("headers")) request.headers.emplace_back(header.at(0), header.at(1));
        out.push_back(std::move(request));
    }
    return out;
}

// Changes the whole process's environment, which children started later inherit.
void use_releases_api(const std::string& url) {
    setenv("KORVANE_RELEASES_API_URL", url.c_str(), 1);
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(name);
    }
}

std::filesystem::path hanging_lookup_library() {
    return std::filesystem::path(KORVANE_BINARY_DIR) / "tests" / "libhanging_getaddrinfo.so";
}

}  // namespace korvane::testing
