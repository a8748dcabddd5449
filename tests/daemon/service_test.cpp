// The call path around a body: one call never ends the daemon, and a method of a later
// build says so.
#include <stdexcept>

#include <gtest/gtest.h>

#include "daemon/service.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

TEST(RunMethod, AThrowingBodyAnswersFailedWithItsText) {
    // The service reconciles the mount registry of its home: a sandbox's, not ours.
    testing::TempDir home;
    EXPECT_EQ(testing::run_in_child([&] {
                  testing::enter_sandbox_home(home.path());
                  DaemonService service(Store::open_in_memory().value());
                  const CallArgs no_args(nullptr);
                  const Method throwing{"Boom", {}, "s", [](DaemonService&, const CallArgs&) -> CallResult {
                                            throw std::runtime_error("out of range");
                                        }};
                  EXPECT_EQ(run_method(throwing, service, no_args).error(), (CallError{kErrorFailed, "out of range"}));
                  const Method odd{"Odd", {}, "s", [](DaemonService&, const CallArgs&) -> CallResult { throw 7; }};
                  EXPECT_EQ(run_method(odd, service, no_args).error().name, kErrorFailed);

                  const Method later{"Later", {}, "s", {}};
                  EXPECT_EQ(run_method(later, service, no_args).error(),
                            (CallError{kErrorNotSupported,
                                       "the method 'Later' is not available in this build of korvane-daemon"}));
              }),
              0);
}

}  // namespace
}  // namespace korvane::daemon
