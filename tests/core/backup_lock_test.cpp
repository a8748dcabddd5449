#include "core/backup_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using testing::run_in_child;
using testing::TempDir;

TEST(BackupLockTest, OneHolderAtATimeAcrossProcessesUntilItIsReleasedOrDies) {
    TempDir root;
    int status = run_in_child([&] {
        testing::enter_sandbox_home(root.path());
        EXPECT_FALSE(BackupLock::is_held(7).value());  // no lock file yet, and none made

        auto first = BackupLock::try_acquire(7);
        ASSERT_TRUE(first && first->has_value());
        EXPECT_TRUE(BackupLock::is_held(7).value());
        EXPECT_FALSE(BackupLock::try_acquire(7).value().has_value());
        EXPECT_FALSE(BackupLock::is_held(8).value());

        // Another process sees it held too.
        EXPECT_EQ(run_in_child([] { EXPECT_TRUE(BackupLock::is_held(7).value()); }), 0);

        first->reset();
        EXPECT_FALSE(BackupLock::is_held(7).value());

        // A holder that is killed leaves the lock free.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        if (holder == 0) {
            auto lock = BackupLock::try_acquire(7);
            char byte = lock && lock->has_value() ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'y');
        EXPECT_TRUE(BackupLock::is_held(7).value());
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_FALSE(BackupLock::is_held(7).value());
    });
    EXPECT_EQ(status, 0);
}

// The test only looks, so a lock file we may read but not write still answers.
TEST(BackupLockTest, ALockFileThatCannotBeWrittenIsStillProbed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    TempDir root;
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(root.path());
        auto held = BackupLock::try_acquire(3);
        ASSERT_TRUE(held && held->has_value());
        // Readable for everyone, writable for its owner only.
        namespace fs = std::filesystem;
        fs::permissions(root.path(), fs::perms(0755));
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
        }
        EXPECT_EQ(run_in_child([] {
                      ASSERT_EQ(setuid(65534), 0);
                      auto probed = BackupLock::is_held(3);
                      ASSERT_TRUE(probed) << probed.error().display();
                      EXPECT_TRUE(*probed);
                      EXPECT_FALSE(BackupLock::is_held(4).value()) << "no lock file: nobody holds it";
                  }),
                  0);
    });
    EXPECT_EQ(status, 0);
}

// A probe takes the lock for an instant; neither a start nor another probe may take that for a
// running backup.
TEST(BackupLockTest, ProbesNeverLookLikeAHolder) {
    TempDir root;
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(root.path());
        ASSERT_TRUE(BackupLock::try_acquire(5).value().has_value());  // makes the lock file
        std::atomic<bool> done = false;
        std::vector<std::thread> probes;
        for (int t = 0; t < 3; ++t) {
            probes.emplace_back([&] {
                while (!done) ASSERT_TRUE(BackupLock::is_held(5));
            });
        }
        for (int i = 0; i < 300; ++i) {
            auto lock = BackupLock::try_acquire(5);
            ASSERT_TRUE(lock) << lock.error().display();
            EXPECT_TRUE(lock->has_value()) << "a probe was taken for a backup at attempt " << i;
        }
        done = true;
        for (auto& probe : probes) probe.join();
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane
