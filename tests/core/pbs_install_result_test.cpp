/*
 * Checks that a stored install result can be taken once: reading it removes the file, whether or
 * not the content was accepted. The rows share one child and one file path, so each must leave the
 * file gone before the next writes it.
 */
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/pbs_install_result.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::run_in_child;
using testing::TempDir;

TEST(TakePbsInstallResult, ReadsAndConsumesTheFileWhateverItHolds) {
    struct Case {
        const char* content;
        std::optional<PbsInstallResult> expected;
    };
    // Only the exact, lower-case "success" and "failed" are accepted. An unknown key such as "log"
    // is ignored and a null message equals a missing one, but a repeated status, text after the
    // object or a byte that is not UTF-8 voids the whole result.
    const Case cases[] = {
        {R"({"status":"success"})", PbsInstallResult{PbsInstallStatus::success, std::nullopt}},
        {R"({"status":"failed","message":"apt-get exited with 100","log":"/tmp/x"})",
         PbsInstallResult{PbsInstallStatus::failed, "apt-get exited with 100"}},
        {R"({"message":null,"status":"failed"})", PbsInstallResult{PbsInstallStatus::failed, std::nullopt}},
        {R"({"status":"ok"})", std::nullopt},
        {R"({"status":"Success"})", std::nullopt},
        {R"({"message":"done"})", std::nullopt},
        {R"({"status":"success","status":"failed"})", std::nullopt},
        {R"({"status":"success"} trailing)", std::nullopt},
        {"installed", std::nullopt},
        {"", std::nullopt},
        {"{\"status\":\"success\",\"message\":\"\xff\"}", std::nullopt},
    };
    TempDir root;
    EXPECT_EQ(run_in_child([&] {
                  testing::enter_sandbox_home(root.path());
                  fs::create_directories(data_dir());
                  const fs::path file = data_dir() / "pbs-client-install-result.json";
                  // Having no file is the ordinary case and gives nullopt.
                  EXPECT_EQ(take_pbs_install_result(), std::nullopt);
                  for (const Case& c : cases) {
                      SCOPED_TRACE(c.content);
                      testing::write_file(file, c.content);
                      EXPECT_EQ(take_pbs_install_result(), c.expected);
                      EXPECT_FALSE(fs::exists(file));
                      // A second take finds nothing, so a result cannot be reported twice.
                      EXPECT_EQ(take_pbs_install_result(), std::nullopt);
                  }
              }),
              0);
}

}  // namespace
}  // namespace korvane
