#include "core/encryption.h"

#include <gtest/gtest.h>

#include "core/secrets.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using testing::run_in_child;
using testing::TempDir;

TEST(ApplyEncryptionArgsTest, AddsTheKeyFileAndPasswordOnlyWhenBothAreThere) {
    TempDir root;
    int status = run_in_child([&] {
        testing::enter_sandbox_home(root.path());
        ProcessOptions command;
        command.argv = {"client", "backup"};

        ASSERT_TRUE(apply_encryption_args(command, std::nullopt, KeyUse::backup));
        ASSERT_TRUE(apply_encryption_args(command, 3, KeyUse::none));
        EXPECT_EQ(command.argv.size(), 2u);
        EXPECT_TRUE(command.env.empty());

        auto no_password = apply_encryption_args(command, 3, KeyUse::backup);
        ASSERT_FALSE(no_password);
        EXPECT_EQ(no_password.error().display(), "pbs command failed: encryption password not stored for this key");

        ASSERT_TRUE(store_encryption_password(3, "hunter2"));
        const std::string key = key_file_path(3).string();
        auto no_file = apply_encryption_args(command, 3, KeyUse::backup);
        ASSERT_FALSE(no_file);
        EXPECT_EQ(no_file.error().display(), "pbs command failed: encryption key file missing: " + key);
        EXPECT_EQ(command.argv.size(), 2u);

        testing::write_file(key, "{}");
        ASSERT_TRUE(apply_encryption_args(command, 3, KeyUse::backup));
        EXPECT_EQ(command.argv,
                  (std::vector<std::string>{"client", "backup", "--keyfile=" + key, "--crypt-mode=encrypt"}));
        ASSERT_EQ(command.env.size(), 1u);
        EXPECT_EQ(command.env[0], (std::pair<std::string, std::string>{"PBS_ENCRYPTION_PASSWORD", "hunter2"}));

        ProcessOptions reading;
        ASSERT_TRUE(apply_encryption_args(reading, 3, KeyUse::read));
        EXPECT_EQ(reading.argv, std::vector<std::string>{"--keyfile=" + key});
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane
