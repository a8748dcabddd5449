/*
 * Runs the backup client wrapper against a test client that environment variables steer into
 * success, failure or hanging. Each test enters a private home in a child process, starts a run
 * for the same profile and inspects the returned exit code, cancel mark and interpreted output.
 * The process-wide register of running backups is checked too: it must no longer list the profile
 * after a run, and the cancel test uses it to time its stop.
 */
#include "core/backup_client.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";

class BackupClientTest : public ::testing::Test {
protected:
    // The stand-in client with its datastore in a private home, and one folder to back up.
    void in_sandbox(const std::function<void()>& body) {
        // Home, client path and log are set in the child, while dir_ lives in the parent and
        // survives until the fixture is destroyed.
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", (dir_ / "datastore").c_str(), 1);
            setenv("KORVANE_STANDIN_LOG", (dir_ / "client.log").c_str(), 1);
            write_file(dir_ / "src/Documents/a.txt", "alpha");
            body();
        });
        EXPECT_EQ(status, 0);
    }

    Profile profile() const {
        Profile p;
        p.id = 7;
        p.name = "Laptop";
        // The secret sits inside the repository text, so the wrapper has to extract it from there
        // to mask it.
        p.repository = std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1";
        // Repeated calls in one process give the same id, which lets a test build the expected
        // snapshot name from a second profile().
        p.backup_id = "laptop-" + std::to_string(getpid());
        return p;
    }
    std::vector<std::string> paths() const { return {(dir_ / "src/Documents").string()}; }
    std::string client_log() const { return read_file(dir_ / "client.log"); }

    TempDir dir_;
};

TEST_F(BackupClientTest, ProgressTextsArriveAsTheClientWritesThemAndTheOutputIsInterpreted) {
    in_sandbox([&] {
        std::vector<std::string> progress;
        BackupClientOptions options;
        // The text arrives as a view, so it is copied to remain valid after the callback.
        options.on_progress = [&](std::string_view text) { progress.emplace_back(text); };
        const BackupClientRun run = run_backup_client(profile(), paths(), options);

        ASSERT_FALSE(run.error) << run.error->display();
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_FALSE(run.cancelled);
        const std::optional<std::string> snapshot = run.output.snapshot_time();
        ASSERT_TRUE(snapshot);
        EXPECT_GT(run.output.uploaded_bytes(), 0u);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), "backup snapshot host/" + profile().backup_id + "/" + *snapshot + " finished");
        EXPECT_EQ(run.output.summary(), std::nullopt) << "only the client's ordinary progress";
        EXPECT_FALSE(running_backups().is_running(profile().id));
    });
}

TEST_F(BackupClientTest, TheTokenSecretNeverReachesTheInterpretedOutput) {
    in_sandbox([&] {
        // Makes the client fail with a message that contains the secret; both the summary and the
        // raw tail must show it masked.
        setenv("KORVANE_STANDIN_FAIL", (std::string("token ") + kSecret + " rejected").c_str(), 1);
        const BackupClientRun run = run_backup_client(profile(), paths());
        ASSERT_FALSE(run.error);
        EXPECT_NE(run.exit_code, 0);
        EXPECT_EQ(run.output.summary(), std::optional<std::string>("token *** rejected"));
        EXPECT_EQ(run.output.tail().find(kSecret), std::string::npos);
    });
}

TEST_F(BackupClientTest, AStopCancelsTheClientOrKeepsItFromStarting) {
    in_sandbox([&] {
        std::stop_source early;
        // The stop is already requested when the run begins, so the wrapper must report a
        // cancelled run without starting a client.
        early.request_stop();
        BackupClientOptions options;
        options.stop = early.get_token();
        BackupClientRun before = run_backup_client(profile(), paths(), options);
        EXPECT_TRUE(before.cancelled);
        EXPECT_EQ(before.exit_code, 130);
        EXPECT_TRUE(before.output.says_cancelled());
        EXPECT_EQ(client_log().find("\"backup\""), std::string::npos) << "no client was started";

        // Keeps the client from finishing by itself, so the second stop meets a running process.
        setenv("KORVANE_STANDIN_HANG", "1", 1);
        std::stop_source stop;
        options.stop = stop.get_token();
        std::thread stopper([&] {
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            // Waits for the profile to be registered; an earlier stop would merely repeat the
            // first case. After 60 seconds the stop is sent anyway, so the hanging client cannot
            // block the test for good.
            while (!running_backups().is_running(profile().id) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(20ms);
            }
            stop.request_stop();
        });
        BackupClientRun during = run_backup_client(profile(), paths(), options);
        // Join before any ASSERT: a failed one returns at once, and destroying a thread that is
        // still joinable ends the process.
        stopper.join();
        ASSERT_FALSE(during.error);
        EXPECT_TRUE(during.cancelled);
        EXPECT_NE(during.exit_code, 0);
        EXPECT_FALSE(running_backups().is_running(profile().id));
    });
}

}  // namespace
}  // namespace korvane
