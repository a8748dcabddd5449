// Small fixtures shared by the test programs: a temporary directory that removes itself,
// and a way to run a piece of a test in a forked child so that environment and process-wide
// changes stay there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace korvane::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs `body` in a forked child and returns its exit status (the status is 0 when body
// returns normally without a failed gtest assertion in the child; 128+N after signal N).
int run_in_child(const std::function<void()>& body);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Polls `condition` every 10 ms until it holds or `limit` has passed; its last answer. The limit
// only bounds a failing test, so it is generous.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace korvane::testing
