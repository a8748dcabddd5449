// A private world for the key tests, entered in a forked child: the sandbox home, the stand-in
// client (each invocation recorded), the secret-tool stand-in, a TMPDIR of its own and the log
// written to a file, so a test can look for a password in everything that left the process.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/helpers/test_env.h"

namespace korvane::testing {

// A key file at `path` made by the stand-in client itself ("--kdf none" when the password is
// empty), its invocation not recorded.
void make_standin_key(const std::filesystem::path& path, const std::string& password);

// The permission bits of the entry at `path` (a link's own).
unsigned file_mode(const std::filesystem::path& path);

class KeyWorld {
public:
    KeyWorld();
    ~KeyWorld();
    KeyWorld(const KeyWorld&) = delete;
    KeyWorld& operator=(const KeyWorld&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path tmpdir() const { return dir_ / "tmp"; }
    std::filesystem::path client_log() const { return dir_ / "client.log"; }
    std::string client_log_text() const;
    std::string log_text() const;
    // Everything a secret must never reach: the log, the client's argument vectors, the
    // secret-tool stand-in's argument vectors.
    std::string outside_texts() const;
    // A key file made by the stand-in client in the world's directory.
    std::filesystem::path make_key(const std::string& name, const std::string& password) const;

private:
    TempDir dir_;
    std::FILE* log_ = nullptr;
};

}  // namespace korvane::testing
