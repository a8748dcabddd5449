/*
 * Creates and removes temporary directories, runs test code in a forked child, reads and writes
 * whole files, and polls for a condition. The child gets its own copy of the process and reports
 * back through its exit status alone, so a failed assertion there reaches the parent as status 1.
 * The temporary directory lasts as long as the object that made it.
 */
#include "tests/helpers/test_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace korvane::testing {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
    // holds the path it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

int failed_parts() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return 0;
    const ::testing::TestResult* result = info->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        if (result->GetTestPartResult(i).failed()) ++failed;
    }
    return failed;
}

}  // namespace

int run_in_child(const std::function<void()>& body) {
    // Output still buffered at the fork would be copied into the child and written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Failures the parent had recorded before the fork are not the child's.
        const int before = failed_parts();
        bool thrown = false;
        // An exception must end the child here, not run the rest of the program's tests in it.
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "exception in the child: " << error.what();
            thrown = true;
        } catch (...) {
            ADD_FAILURE() << "exception in the child";
            thrown = true;
        }
        const bool failed = thrown || failed_parts() > before;
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors, which are the parent's to run.
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, so that a condition that came true during the final sleep still counts.
    return condition();
}

}  // namespace korvane::testing
