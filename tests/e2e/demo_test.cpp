// The README's demo runs to its end with the built program.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/support/process.h"
#include "tests/helpers/cli_run.h"

namespace korvane {
namespace {

// The script runs as one child process with a five-minute deadline, and the checks then read its
// exit code and both output streams.
TEST(Demo, FromAProfileFileToARecordedBackupAndBack) {
    ProcessOptions options;
    options.argv = {"bash", std::string(KORVANE_SOURCE_DIR) + "/scripts/demo.sh"};
    options.env = {{"KORVANE_CLI", testing::cli_program_path().string()}};
    options.deadline = std::chrono::minutes(5);
    auto result = run_process(options);
    // Stops the test when the script could not be run, since the checks below read the result.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0) << result->stdout_text << result->stderr_text;
    // Even a single warning on standard error fails the test, whatever the exit code.
    EXPECT_EQ(result->stderr_text, "");
    for (const std::string line : {"Created profile Demo Docs (id 1).\n", "repository: demo@pbs@pbs.example!@store1\n",
                                   "Demo Docs  1    success  ", "The datastore holds the same tree.\n",
                                   "report.txt  file  report.txt\n", "Restore completed: ",
                                   "The restored tree is the same.\n"}) {
        // Each text is looked for in the whole output, so their order is not checked.
        EXPECT_NE(result->stdout_text.find(line), std::string::npos) << line << "\n" << result->stdout_text;
    }
    // The search starts at the first "$ korvane-cli" in the output, so the secret may still appear
    // in what is printed before it.
    EXPECT_EQ(result->stdout_text.find("0a1b2c3d-0000-4000-8000-00000000d3e0", result->stdout_text.find("$ korvane-cli")),
              std::string::npos)
        << "no secret after the document itself";
}

}  // namespace
}  // namespace korvane
