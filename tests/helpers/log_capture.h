// The log of a piece of a test: installs the writer with a filter into a temporary file while
// it lives, and reads back what was written.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "korvane=info");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text();
    // Each line without its time stamp and the padding of its level: "WARN target: message k=v".
    std::vector<std::string> lines();

private:
    std::FILE* file_;
};

}  // namespace korvane::testing
