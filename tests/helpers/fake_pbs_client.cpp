/*
 * Plays the backup client by exchanging plain files with a shell script in one directory. The
 * constructor writes the script and exports the script's path and that directory; script() leaves
 * outcome files for a run to read, and each run appends to "calls", which calls() parses back. The
 * number kept in "count" ties a run to its outcome, so an outcome must be written before the run
 * that is to use it.
 */
#include "tests/helpers/fake_pbs_client.h"

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/encryption.h"
#include "core/secrets.h"
#include "tests/helpers/sandbox.h"

namespace fs = std::filesystem;

namespace korvane::testing {
namespace {

// The run number is raised before anything else, and a missing count reads as 0, so the first run
// is 1. pick() tests that a file exists, not that it has content: an empty "2.stdout" still hides
// "stdout" for run 2. The ${name+x} form also records a variable that is set but empty.
constexpr const char* kScript = R"SH(#!/bin/sh
dir="$FAKE_PBS_DIR"
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
{
    echo "call"
    for arg in "$@"; do printf 'a:%s\n' "$arg"; done
    for name in PBS_LOG PBS_REPOSITORY PBS_PASSWORD PBS_FINGERPRINT PBS_ENCRYPTION_PASSWORD; do
        eval "set=\${$name+x} value=\${$name}"
        [ -n "$set" ] && printf 'e:%s=%s\n' "$name" "$value"
    done
} >> "$dir/calls"
pick() { if [ -f "$dir/$n.$1" ]; then echo "$dir/$n.$1"; elif [ -f "$dir/$1" ]; then echo "$dir/$1"; fi; }
f=$(pick sleep); [ -n "$f" ] && sleep "$(cat "$f")"
f=$(pick stdout); [ -n "$f" ] && cat "$f"
f=$(pick stderr); [ -n "$f" ] && cat "$f" >&2
f=$(pick signal); [ -n "$f" ] && kill -"$(cat "$f")" $$
f=$(pick status); [ -n "$f" ] && exit "$(cat "$f")"
exit 0
)SH";

// No content removes the file, so a signal or sleep scripted earlier does not linger; empty text
// still leaves a file.
void put(const fs::path& path, const std::optional<std::string>& content) {
    if (content) {
        write_file(path, *content);
    } else {
        fs::remove(path);
    }
}

}  // namespace

FakePbsClient::FakePbsClient(const fs::path& root) : dir_(root / "fake-client") {
    enter_sandbox_home(root);
    fs::create_directories(dir_);
    const fs::path program = dir_ / "proxmox-backup-client";
    write_file(program, kScript);
    ::chmod(program.c_str(), 0755);
    setenv("KORVANE_PBS_CLIENT", program.c_str(), 1);
    setenv("FAKE_PBS_DIR", dir_.c_str(), 1);
}

void FakePbsClient::script(std::optional<int> run, const FakeOutcome& outcome) const {
    const std::string prefix = run ? std::to_string(*run) + "." : std::string();
    put(dir_ / (prefix + "stdout"), outcome.stdout_text);
    put(dir_ / (prefix + "stderr"), outcome.stderr_text);
    put(dir_ / (prefix + "status"), std::to_string(outcome.status));
    put(dir_ / (prefix + "signal"),
        outcome.signal ? std::optional<std::string>(std::to_string(*outcome.signal)) : std::nullopt);
    put(dir_ / (prefix + "sleep"),
        outcome.sleep_seconds ? std::optional<std::string>(std::to_string(*outcome.sleep_seconds)) : std::nullopt);
}

// Without the count file the script starts again at 0 + 1; the calls recorded so far stay.
void FakePbsClient::restart_runs() const { fs::remove(dir_ / "count"); }

std::vector<FakeClientCall> FakePbsClient::calls() const {
    std::vector<FakeClientCall> calls;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) {
        if (line == "call") {
            calls.emplace_back();
        } else if (!calls.empty() && line.starts_with("a:")) {
            calls.back().argv.push_back(line.substr(2));
        } else if (!calls.empty() && line.starts_with("e:")) {
            // Splits at the first '=' so that a value may hold more of them: "e:PBS_LOG=a=b" has
            // it at index 9, which gives PBS_LOG and "a=b".
            const size_t eq = line.find('=');
            calls.back().env[line.substr(2, eq - 2)] = line.substr(eq + 1);
        }
    }
    return calls;
}

Profile FakePbsClient::profile() {
    Profile p;
    p.id = 7;
    p.name = "Laptop";
    p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
    p.backup_id = "laptop";
    return p;
}

}  // namespace korvane::testing

namespace korvane::testing {
// The client is built inside the child, so its setenv calls do not reach the test process.
int run_with_fake_client(const fs::path& root, const std::function<void(FakePbsClient&)>& body) {
    return run_in_child([&] {
        FakePbsClient client(root);
        body(client);
    });
}

// ASSERT_TRUE returns from the function on failure, which is why this must stay void.
void FakePbsClient::store_key(int64_t key_id, const std::string& password) {
    fs::create_directories(key_file_path(key_id).parent_path());
    write_file(key_file_path(key_id), "{}");
    ASSERT_TRUE(store_encryption_password(key_id, password));
}
}  // namespace korvane::testing
