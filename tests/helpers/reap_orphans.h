// Included by a test program whose children leave orphans (the members of a killed process
// group, a subshell that outlives its parent): they come to the test program rather than to
// an init that need not reap them, and are reaped when the program's tests end.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace korvane::testing {

class ReapOrphans : public ::testing::Environment {
public:
    void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

inline ::testing::Environment* const reap_orphans = ::testing::AddGlobalTestEnvironment(new ReapOrphans);

}  // namespace korvane::testing
