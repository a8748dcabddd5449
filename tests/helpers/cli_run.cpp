/*
 * Runs the built command-line program and the system's user tools as child processes and turns
 * their results into plain values for tests. A korvane-cli run that yields no result marks the
 * current test as failed, while the user helpers leave that to the caller through created(),
 * error() or an empty text.
 */
#include "tests/helpers/cli_run.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/support/process.h"

namespace korvane::testing {

const std::filesystem::path& cli_program_path() {
    static const std::filesystem::path program = std::filesystem::path(KORVANE_BINARY_DIR) / "bin" / "korvane-cli";
    return program;
}

Ran korvane_cli(const std::vector<std::string>& args, const std::string& input,
                const std::optional<ChildIdentity>& as) {
    ProcessOptions options;
    options.argv = {cli_program_path().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.identity = as;
    if (!input.empty()) {
        options.stdin_mode = StdinMode::Pipe;
        options.stdin_data = input;
    }
    options.deadline = std::chrono::minutes(5);
    auto result = run_process(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    // The expectation above does not stop the test, so the caller goes on with status -1 and empty
    // texts.
    if (!result) return {};
    return {result->exit_code, result->stdout_text, result->stderr_text};
}

TestUser::TestUser(std::string name) : name_(std::move(name)) {
    ProcessOptions add;
    add.argv = {"/usr/sbin/useradd", "-m", "-s", "/bin/sh", name_};
    auto result = run_process(add);
    created_ = result && result->exit_code == 0;
    if (!created_) error_ = result ? result->stderr_text : result.error().message;
}

TestUser::~TestUser() {
    // An account this object did not make is left alone, for example when useradd failed because
    // the name was already taken.
    if (!created_) return;
    ProcessOptions remove;
    remove.argv = {"/usr/sbin/userdel", "-r", "-f", name_};
    (void)run_process(remove);
}

std::string id_of(const std::string& flag, const std::string& user) {
    ProcessOptions id;
    id.argv = {"id", flag, user};
    auto result = run_process(id);
    return result ? result->stdout_text : std::string();
}

}  // namespace korvane::testing
