// The built korvane-cli run as a child process, and a throw-away system user for the tests
// that act for another user with --user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/support/process.h"

namespace korvane::testing {

const std::filesystem::path& cli_program_path();

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs korvane-cli with `args`; `input` is its standard input (the null device when empty). With
// `as`, the program runs as that user.
Ran korvane_cli(const std::vector<std::string>& args, const std::string& input = {},
                const std::optional<ChildIdentity>& as = std::nullopt);

// A test user made for the run and removed afterwards, with its home.
class TestUser {
public:
    explicit TestUser(std::string name);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool created() const { return created_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool created_ = false;
    std::string error_;
};

// The output of `id <flag> <user>` ("1001\n"), or empty.
std::string id_of(const std::string& flag, const std::string& user);

}  // namespace korvane::testing
