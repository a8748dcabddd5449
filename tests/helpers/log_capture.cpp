/*
 * Sends the log to an unnamed temporary file and reads it back through the same stream, whose
 * position therefore has to be restored after each read.
 */
#include "tests/helpers/log_capture.h"

#include "core/support/log.h"

namespace korvane::testing {

LogCapture::LogCapture(std::string_view filter) : file_(std::tmpfile()) {
    log::install(log::Filter::parse(filter), file_, false);
}

LogCapture::~LogCapture() {
    log::uninstall();
    std::fclose(file_);
}

std::string LogCapture::text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    // Back to the end, so that the next log line is appended after what was read.
    std::fseek(file_, 0, SEEK_END);
    return text;
}

std::vector<std::string> LogCapture::lines() {
    const std::string all = text();
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = all.substr(start, end - start);
        // In "T  WARN x: m" the first space is at 1 and the level starts at 3; a line without a
        // space is kept whole.
        const size_t level = line.find_first_not_of(' ', line.find(' '));
        lines.push_back(level == std::string::npos ? line : line.substr(level));
    }
    return lines;
}

}  // namespace korvane::testing
