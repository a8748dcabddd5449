// The interpreters of proxmox-backup-client's error output on arbitrary text. The input's
// first line is the backup id (and the secret to redact), the rest the client's output. The
// answers are checked against the rules stated line by line: the largest amount of any line,
// the last snapshot time of any line, the first error line, and the short error text built
// from those; ClientOutput, fed the lines one by one as a backup run feeds them, must give the
// same answers and keep the end of the text as its tail.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pbs.h"
#include "core/pbs_output.h"
#include "core/support/text.h"
#include "tests/fuzz/check.h"

namespace {

using namespace korvane;

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t from = 0; from <= text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

// The first line that, trimmed, starts with "Error:" with something after it.
std::optional<std::string> expected_first_error(const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        const std::string_view trimmed = trim(line);
        if (!trimmed.starts_with("Error:")) continue;
        const std::string_view rest = trim(trimmed.substr(6));
        if (!rest.empty()) return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> expected_summary(std::string_view text, const std::vector<std::string_view>& lines) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty() || is_lock_contention(text)) return std::nullopt;
    if (auto error = expected_first_error(lines)) {
        if (is_lock_contention(*error)) return std::nullopt;
        return error;
    }
    for (const std::string_view progress : {"Starting backup:", "Starting backup protocol:", "Client name:"}) {
        if (text.find(progress) != std::string_view::npos) return std::nullopt;
    }
    if (trimmed.size() <= 200 || trimmed.find('\n') == std::string_view::npos) return std::string(trimmed);
    for (const std::string_view line : lines) {
        if (!trim(line).empty()) return std::string(trim(line));
    }
    return std::nullopt;
}

void check_tail(const std::string& tail, const std::string& joined) {
    if (joined.size() <= kClientOutputTailBytes) {
        FUZZ_CHECK(tail == joined);
        return;
    }
    const std::string_view mark = "\u2026\n";
    FUZZ_CHECK(tail.starts_with(mark));
    const std::string_view end = std::string_view(tail).substr(mark.size());
    FUZZ_CHECK(end.size() <= kClientOutputTailBytes && std::string_view(joined).ends_with(end));
}

// The stream read line by line, as a backup run reads it, gives the same answers; its tail is
// the end of the text, whole while it fits.
void check_reader(std::string_view backup_id, const std::vector<std::string_view>& lines, std::string_view text,
                  uint64_t largest, const std::optional<std::string>& last_time, bool cancelled) {
    ClientOutput output(backup_id);
    std::string joined;
    for (const std::string_view line : lines) {
        const std::optional<std::string_view> progress = output.read_line(line);
        const std::optional<std::string> expected = progress_message(line);
        FUZZ_CHECK(progress.has_value() == expected.has_value());
        if (progress) FUZZ_CHECK(*progress == *expected);
        joined.append(line).push_back('\n');
    }
    FUZZ_CHECK(!output.empty());
    FUZZ_CHECK(output.uploaded_bytes() == largest);
    FUZZ_CHECK(output.snapshot_time() == last_time);
    FUZZ_CHECK(output.says_cancelled() == cancelled);
    FUZZ_CHECK(output.lock_contention() == is_lock_contention(text));
    FUZZ_CHECK(output.first_error_line() == expected_first_error(lines));
    FUZZ_CHECK(output.summary() == expected_summary(text, lines));
    check_tail(output.tail(), joined);
}

// The lines around one line longer than the tail (the text over and over), so that the tail is
// cut: within that line when it comes last, at a line start when it comes first.
void check_long_tail(const std::vector<std::string_view>& lines, std::string_view text) {
    std::string long_line;
    while (long_line.size() <= kClientOutputTailBytes) long_line.append(text).push_back(' ');
    std::replace(long_line.begin(), long_line.end(), '\n', ' ');
    for (const bool long_first : {true, false}) {
        ClientOutput output;
        std::string joined;
        const auto feed = [&](std::string_view line) {
            output.read_line(line);
            joined.append(line).push_back('\n');
        };
        if (long_first) feed(long_line);
        for (const std::string_view line : lines) feed(line);
        if (!long_first) feed(long_line);
        check_tail(output.tail(), joined);
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Upper-case hexadecimal pairs joined by ":", the last one possibly a single digit.
bool is_fingerprint_text(std::string_view t) {
    if (t.empty() || t.size() % 3 == 0) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (i % 3 == 2 ? c != ':' : !(is_digit(c) || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view first = input.substr(0, newline);
    const std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    const std::vector<std::string_view> lines = lines_of(text);

    uint64_t largest = 0;
    std::optional<std::string> last_time;
    bool cancelled = false;
    for (const std::string_view line : lines) {
        if (auto message = progress_message(line)) FUZZ_CHECK(!message->empty());
        largest = std::max(largest, parse_uploaded_bytes(line));
        if (auto time = extract_snapshot_time(line, first)) last_time = std::move(time);
        cancelled = cancelled || is_cancelled_outcome(line, 0);
    }
    FUZZ_CHECK(parse_uploaded_bytes(text) == largest);
    const std::optional<std::string> time = extract_snapshot_time(text, first);
    FUZZ_CHECK(time == last_time);
    if (time) FUZZ_CHECK(time->size() >= 20 && time->back() == 'Z');
    FUZZ_CHECK(is_cancelled_outcome(text, 0) == cancelled);
    FUZZ_CHECK(is_cancelled_outcome(text, 130) && is_cancelled_outcome(text, 143));
    FUZZ_CHECK(first_error_line(text) == expected_first_error(lines));
    FUZZ_CHECK(summarize_stderr(text) == expected_summary(text, lines));

    check_reader(first, lines, text, largest, time, cancelled);
    // One input in eight: a line past the tail costs more than all the rest.
    if (size % 8 == 0) check_long_tail(lines, text);

    if (auto error = client_error_text(text)) FUZZ_CHECK(!error->empty() && error->find('\n') == std::string::npos);
    if (auto fingerprint = format_server_fingerprint(input)) FUZZ_CHECK(is_fingerprint_text(*fingerprint));

    // With no "*" in the secret, nothing of it can survive or be formed by the "***" marks.
    const std::string redacted = redact_secret(text, first);
    if (!first.empty() && first.find('*') == std::string_view::npos) {
        FUZZ_CHECK(redacted.find(first) == std::string::npos);
    }
    return 0;
}
