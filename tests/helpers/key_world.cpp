#include "tests/helpers/key_world.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/support/log.h"
#include "core/support/process.h"
#include "tests/helpers/sandbox.h"

namespace fs = std::filesystem;

namespace korvane::testing {

KeyWorld::KeyWorld() {
    enter_sandbox_home(dir_.path());
    setenv("KORVANE_PBS_CLIENT", (standins_dir() / "proxmox-backup-client").c_str(), 1);
    setenv("KORVANE_STANDIN_LOG", client_log().c_str(), 1);
    setenv("KORVANE_TEST_SECRET_TOOL_LOG", (dir_ / "secret-tool.log").c_str(), 1);
    fs::create_directories(tmpdir());
    setenv("TMPDIR", tmpdir().c_str(), 1);
    // A value inherited from the caller's environment could otherwise supply a password the test
    // never set.
    unsetenv("PBS_ENCRYPTION_PASSWORD");
    log_ = std::fopen((dir_ / "log").c_str(), "w");
    log::install(log::Filter::parse("trace"), log_, false);
}

// The writer is removed before its stream is closed, so no later log line goes to a closed file.
KeyWorld::~KeyWorld() {
    log::uninstall();
    std::fclose(log_);
}

std::string KeyWorld::client_log_text() const { return read_file(client_log()); }

std::string KeyWorld::log_text() const {
    // The file is read by path, so lines still buffered in log_ would be missing.
    std::fflush(log_);
    return read_file(dir_ / "log");
}

std::string KeyWorld::outside_texts() const {
    return log_text() + client_log_text() + read_file(dir_ / "secret-tool.log");
}

void make_standin_key(const fs::path& path, const std::string& password) {
    fs::create_directories(path.parent_path());
    ProcessOptions create;
    create.argv = {(standins_dir() / "proxmox-backup-client").string(), "key", "create", path.string()};
    if (password.empty()) create.argv.push_back("--kdf=none");
    create.env = {{"PBS_ENCRYPTION_PASSWORD", password}};
    create.env_remove = {"KORVANE_STANDIN_LOG"};
    auto made = run_process(create);
    EXPECT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error().message);
}

// Keeps the setuid, setgid and sticky bits too: 0100600 & 07777 is 0600. The struct starts zeroed,
// so a failed lstat gives 0.
unsigned file_mode(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

fs::path KeyWorld::make_key(const std::string& name, const std::string& password) const {
    const fs::path path = dir_ / "made" / (name + ".json");
    make_standin_key(path, password);
    return path;
}

}  // namespace korvane::testing
