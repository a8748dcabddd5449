/*
 * Runs a handler inside the test process and copies its status and both captured streams into one
 * value.
 */
#include "tests/helpers/cli_output.h"

#include "cli/output.h"

namespace korvane::testing {

Printed capture(const std::function<int()>& command) {
    cli::ScopedOutputCapture captured;
    Printed printed;
    printed.status = command();
    printed.out = captured.out();
    printed.err = captured.err();
    return printed;
}

}  // namespace korvane::testing
