/*
 * Starts real child processes and checks how a registry keyed by profile id cancels them. A client
 * is spawned as leader of its own process group, registered, cancelled and waited for, and its
 * entry is taken out separately because cancelling only flags it. Some tests use a local
 * RunningBackups, others the free functions, whose entries outlive a single call, so those tests
 * use ids of their own and take their entry before they end.
 */
#include "core/running_backups.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed spawn is recorded and gives null, so callers assert on the result before using it. The
// shared_ptr lets the test keep waiting on a child that the registry also holds.
std::shared_ptr<Child> spawn_in_group(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.new_process_group = true;
    auto child = spawn_process(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    return child ? std::shared_ptr<Child>(std::move(*child)) : nullptr;
}

TEST(RunningBackups, UnknownProfilesAndAnEmptyRegistry) {
    RunningBackups registry;
    EXPECT_FALSE(registry.cancel(7));
    EXPECT_FALSE(registry.is_running(7));
    EXPECT_EQ(registry.take(7), std::nullopt);
    EXPECT_EQ(registry.cancel_all(), 0u);
    // Zero holds here only while no other test has left a live client behind the free functions.
    EXPECT_EQ(cancel_all_backups(), 0u);
    EXPECT_FALSE(cancel_running_backup(-1));
}

TEST(RunningBackups, CancelKillsTheClientAndFlagsTheEntryUntilTaken) {
    auto child = spawn_in_group({"/bin/sleep", "30"});
    ASSERT_TRUE(child);
    register_running_backup(11, child);
    EXPECT_TRUE(is_backup_running(11));

    EXPECT_TRUE(cancel_running_backup(11));
    EXPECT_TRUE(is_backup_running(11)) << "the run removes its entry, not the cancel";
    // Death by signal shows as exit code -1 with a nonzero signal number, not as a normal exit
    // status.
    ProcessResult result = child->wait();
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_NE(result.signal, 0);

    auto taken = take_running_backup(11);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->cancelled);
    EXPECT_EQ(taken->child, child);
    EXPECT_FALSE(is_backup_running(11));
    EXPECT_EQ(take_running_backup(11), std::nullopt);
}

TEST(RunningBackups, AClientThatEndedByItselfIsNotCancelled) {
    auto child = spawn_in_group({"/bin/true"});
    ASSERT_TRUE(child);
    register_running_backup(12, child);
    // The wait has to come before the cancel: it reaps the client, so there is no process left for
    // the cancel to kill and the entry stays unflagged.
    EXPECT_EQ(child->wait().exit_code, 0);
    EXPECT_FALSE(cancel_running_backup(12)) << "a reaped client cannot be killed";
    auto taken = take_running_backup(12);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->cancelled);
}

// How the run uses the registry: it reads the client's output on its own thread while a
// cancel arrives from another. The client's child holds the pipe open, so the read ends only
// because the whole group is signalled.
TEST(RunningBackups, CancelReachesTheGroupWhileTheRunReadsItsOutput) {
    ProcessOptions options;
    // The shell starts the sleep before it writes "started", so once that line arrives the
    // grandchild already exists and holds the pipe.
    options.argv = {"/bin/sh", "-c", "sleep 30 & echo started >&2; wait"};
    options.new_process_group = true;
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    options.on_stderr_line = [&](std::string_view line) {
        std::lock_guard guard(lock);
        started = started || line == "started";
        changed.notify_all();
    };
    auto spawned = spawn_process(options);
    ASSERT_TRUE(spawned.has_value());
    std::shared_ptr<Child> child(std::move(*spawned));
    register_running_backup(13, child);

    // The 20s bound is shorter than the 30s sleep, so meeting it shows that the signal ended the
    // read and not the sleep running out.
    const auto begin = Clock::now();
    ProcessResult result;
    std::thread run([&] { result = child->wait(); });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return started; }));
    }
    EXPECT_TRUE(cancel_running_backup(13));
    // The join also makes it valid to read result, which the other thread writes.
    run.join();
    EXPECT_LT(Clock::now() - begin, 20s);
    EXPECT_EQ(result.exit_code, -1);

    auto taken = take_running_backup(13);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->cancelled);
}

TEST(RunningBackups, RegisterReplacesWithoutSignallingAndCancelAllCountsKills) {
    RunningBackups registry;
    auto first = spawn_in_group({"/bin/sleep", "30"});
    auto second = spawn_in_group({"/bin/sleep", "30"});
    auto other = spawn_in_group({"/bin/sleep", "30"});
    ASSERT_TRUE(first && second && other);
    registry.register_backup(1, first);
    registry.register_backup(1, second);
    registry.register_backup(2, other);
    // Signal 0 delivers nothing and only tests whether the process can be signalled.
    EXPECT_TRUE(first->signal(0)) << "the replaced client was signalled";

    // Three clients were registered but id 1 was used twice, so two entries remain and two kills
    // are counted.
    EXPECT_EQ(registry.cancel_all(), 2u);
    EXPECT_EQ(second->wait().exit_code, -1);
    EXPECT_EQ(other->wait().exit_code, -1);
    auto taken = registry.take(1);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->child, second);
    EXPECT_TRUE(taken->cancelled);
    EXPECT_TRUE(first->signal(0));
    // The registry no longer knows this client, so the test has to kill and reap it itself.
    first->signal(SIGKILL);
    first->wait();
}

}  // namespace
}  // namespace korvane
