// A scripted stand-in of the backup client for tests of single client commands, entered in a
// forked child: a private sandbox home and KORVANE_PBS_CLIENT naming a small shell script that
// records each invocation (its arguments and the variables the client reads) and answers with
// the outcome scripted for it. Outcome n (1-based) is read from the files "<n>.stdout",
// "<n>.stderr", "<n>.status" and "<n>.signal", each falling back to the file without a number.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/profile.h"
#include "tests/helpers/test_env.h"

namespace korvane::testing {

struct FakeClientCall {
    std::vector<std::string> argv;  // without the program
    std::map<std::string, std::string> env;  // PBS_LOG and the PBS_* variables that were set
};

struct FakeOutcome {
    std::string stdout_text;
    std::string stderr_text;
    int status = 0;
    std::optional<int> signal;  // the script kills itself with it after writing
    std::optional<int> sleep_seconds;  // before writing anything
};

class FakePbsClient {
public:
    // Call in a forked child only: it changes the environment for good.
    explicit FakePbsClient(const std::filesystem::path& root);

    // The outcome of every run without one of its own.
    void answer(const FakeOutcome& outcome) const { script(std::nullopt, outcome); }
    // The outcome of run n (1-based).
    void answer(int run, const FakeOutcome& outcome) const { script(run, outcome); }
    // The next run takes the outcomes of run 1 again.
    void restart_runs() const;
    std::vector<FakeClientCall> calls() const;

    // A profile whose repository carries a token, so that every command can be built.
    static Profile profile();
    // A key file for key `key_id` and its password in the secret store.
    static void store_key(int64_t key_id, const std::string& password);

private:
    void script(std::optional<int> run, const FakeOutcome& outcome) const;
    std::filesystem::path dir_;
};

// Runs `body` in a forked child with a FakePbsClient under `root`; the child's status.
int run_with_fake_client(const std::filesystem::path& root, const std::function<void(FakePbsClient&)>& body);

}  // namespace korvane::testing
