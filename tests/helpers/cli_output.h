// What a command handler of korvane-cli printed and returned, for tests that call handlers
// directly.
#pragma once

#include <functional>
#include <string>

namespace korvane::testing {

struct Printed {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `command` with standard output and standard error captured.
Printed capture(const std::function<int()>& command);

}  // namespace korvane::testing
