/*
 * Wraps two systemd-analyze commands and parses unit text in plain C++. Both commands go through
 * analyze(), which joins the exit code and the output into one result. decode_exec_start() undoes
 * the layers of quoting in a fixed order, and unit_setting() can supply the value it takes.
 */
#include "tests/helpers/systemd_units.h"

#include "core/support/process.h"
#include "tests/helpers/test_env.h"

namespace korvane::testing {

namespace {

Analyzed analyze(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.env = env;
    options.deadline = std::chrono::seconds(60);
    auto result = run_process(options);
    // A run that gave no result is reported like a refusal, with the error message as its output.
    if (!result) return {false, result.error().message};
    return {result->exit_code == 0, result->stdout_text + result->stderr_text};
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One C escape after a backslash at `i`; returns the index after it.
size_t unescape(std::string_view s, size_t i, std::string& out) {
    // A backslash at the very end stands for itself. The index returned is then one past the size,
    // so callers must test it with less-than.
    const char c = i < s.size() ? s[i] : '\\';
    switch (c) {
        case 'n': out += '\n'; return i + 1;
        case 't': out += '\t'; return i + 1;
        case 'r': out += '\r'; return i + 1;
        case 'x':
            // \x41 gives 4 * 16 + 1 = 65, the letter A. Without two hex digits only the x is kept
            // and what follows is read as ordinary text.
            if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
                out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
                return i + 3;
            }
            break;
        default: break;
    }
    out += c;
    return i + 1;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Goes on after the inserted text, so "%%%%" becomes "%%" and not "%". An empty from would
    // never end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

Analyzed systemd_verify(const std::vector<std::filesystem::path>& units, bool user) {
    std::vector<std::string> argv = {"systemd-analyze"};
    if (user) argv.push_back("--user");
    argv.push_back("verify");
    for (const auto& unit : units) argv.push_back(unit.string());
    if (!user) return analyze(argv);
    // Must outlive the analyze call below, which runs the command to its end before the directory
    // is removed.
    TempDir runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    return analyze(argv, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
}

std::optional<std::string> systemd_normalized_calendar(const std::string& expression) {
    const Analyzed result = analyze({"systemd-analyze", "calendar", expression});
    if (!result.ok) return std::nullopt;
    const std::string_view marker = "Normalized form: ";
    const size_t at = result.output.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + marker.size();
    // For "daily" this is "*-*-* 00:00:00". If no newline follows, the count is larger than the
    // rest and substr stops at the end.
    return result.output.substr(start, result.output.find('\n', start) - start);
}

std::vector<std::string> decode_exec_start(std::string_view value) {
    const std::string s = replace_all(std::string(value), "%%", "%");
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) break;
        std::string word;
        // Quotes toggle inside a word and do not end it, so "a b"\x20c $$d gives two words: a b c,
        // and $d. An empty pair of quotes gives an empty word.
        bool quoted = false;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                quoted = !quoted;
                ++i;
            } else if (c == '\\') {
                i = unescape(s, i + 1, word);
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                word += c;
                ++i;
            }
        }
        // Comes after splitting and unescaping, so a dollar sign written as an escape also takes
        // part in the pairing.
        words.push_back(replace_all(std::move(word), "$$", "$"));
    }
    return words;
}

std::optional<std::string> unit_setting(std::string_view unit_text, std::string_view key) {
    // The equals sign keeps "Exec" from matching an "ExecStart=" line. Sections are ignored, and a
    // key with nothing after it gives an empty string, not nullopt.
    const std::string prefix = std::string(key) + "=";
    size_t start = 0;
    while (start < unit_text.size()) {
        const size_t end = unit_text.find('\n', start);
        const std::string_view line = unit_text.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace korvane::testing
