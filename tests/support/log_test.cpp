/*
 * Exercises the logger from the inside out: how directive strings decide which level and target
 * pass, how one line is rendered, how an installed writer behaves, and how setup reads the
 * environment. The filter and format tests pass values in and compare results, using a fixed time.
 * The writer tests share the process-wide logger that install sets and uninstall clears, so a
 * captured file has to stay open for as long as it is installed. The init tests change environment
 * variables and standard output, so they do that in a child process and judge what arrived in a
 * file or on a pseudo-terminal.
 */
#include "core/support/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/test_env.h"

namespace korvane::log {
namespace {

using namespace std::chrono_literals;

TEST(LogFilterTest, DecidesByTheLongestMatchingTarget) {
    struct Case {
        const char* directives;
        Level level;
        const char* target;
        bool enabled;
    };
    // Level names are accepted in upper, lower and mixed case, and as numbers: "3" lets Info
    // through and stops Debug. A directive without a target applies where no longer target
    // matches. With "trace,korvane_core=warn", korvane_core::secrets falls under the warn rule and
    // loses Info, while korvane_daemon falls back to trace and keeps it.
    const Case cases[] = {
        {"", Level::Error, "korvane_daemon", false},
        {"error", Level::Error, "anything", true},
        {"error", Level::Warn, "anything", false},
        {"INFO", Level::Info, "x", true},
        {"Debug", Level::Trace, "x", false},
        {"trace", Level::Trace, "x", true},
        {"off", Level::Error, "x", false},
        {"3", Level::Info, "x", true},
        {"3", Level::Debug, "x", false},
        // A target matches by string prefix, not only at "::".
        {"korvane=info", Level::Info, "korvane_daemon::scheduler", true},
        {"korvane=info", Level::Debug, "korvane_daemon::scheduler", false},
        {"korvane=info", Level::Error, "other", false},
        {"error,korvane=info", Level::Error, "other", true},
        {"error,korvane=info", Level::Warn, "other", false},
        {"korvane=info,korvane_core::pbs=debug", Level::Debug, "korvane_core::pbs", true},
        {"korvane=info,korvane_core::pbs=debug", Level::Debug, "korvane_core::db", false},
        {"korvane_core::pbs=debug,korvane=info", Level::Debug, "korvane_core::pbs", true},
        {"trace,korvane_core=warn", Level::Info, "korvane_core::secrets", false},
        {"trace,korvane_core=warn", Level::Info, "korvane_daemon", true},
        {"korvane=off,error", Level::Error, "korvane_daemon", false},
        // The later of two directives for the same target wins.
        {"korvane=debug,korvane=warn", Level::Info, "korvane", false},
        {"info,warn", Level::Info, "x", false},
        // A target alone enables all its levels.
        {"korvane_core", Level::Trace, "korvane_core::db", true},
        {"korvane_core=", Level::Trace, "korvane_core::db", true},
        // Malformed directives are skipped, the others still count.
        {"korvane=loud,warn", Level::Warn, "korvane", true},
        {"korvane=loud,warn", Level::Info, "korvane", false},
        {"=info", Level::Info, "x", false},
        {"a b=info", Level::Info, "a b", false},
        {" info", Level::Info, "x", false},
        {"korvane[span]=info", Level::Info, "korvane", false},
        {"a=info=debug", Level::Info, "a", false},
        {",,error,,", Level::Error, "x", true},
    };
    // A fresh filter is parsed for each row, so no directive carries over from the row before.
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
            << '"' << c.directives << "\" at level " << static_cast<int>(c.level) << " for " << c.target;
    }
}

TEST(LogFilterTest, AddAppendsToWhatWasParsed) {
    Filter filter = Filter::parse("error");
    EXPECT_FALSE(filter.enabled(Level::Info, "korvane_daemon"));
    // The added rule is more specific than "error", so it opens Info for korvane targets only;
    // zbus is still decided by the first directive.
    filter.add("korvane=info");
    EXPECT_TRUE(filter.enabled(Level::Info, "korvane_daemon"));
    EXPECT_TRUE(filter.enabled(Level::Error, "zbus"));
    // A malformed directive leaves no rule behind, so a string with nothing else in it yields a
    // filter that reports itself empty.
    EXPECT_TRUE(Filter::parse("bogus=loud").empty());
}

// The 250 ms also pin down the width of the fraction, which is written with six digits as .250000.
const Timestamp kTime = Timestamp{} + 1'766'325'060s + 250ms;  // 2025-12-21T13:51:00.250Z

TEST(LogFormatTest, WritesTimeLevelTargetMessageAndFields) {
    // Fields follow the message as name=value in the order they were given. Dots and slashes do
    // not cause quoting.
    EXPECT_EQ(format_line(kTime, Level::Info, "korvane_daemon", "Korvane daemon running",
                          {{"name", "qz.brumewick.korvane.daemon"}, {"path", "/qz/brumewick/korvane/daemon"}}, false),
              "2025-12-21T13:51:00.250000Z  INFO korvane_daemon: Korvane daemon running "
              "name=qz.brumewick.korvane.daemon path=/qz/brumewick/korvane/daemon");

    struct Case {
        Level level;
        const char* text;
    };
    // Level names are padded on the left to five characters, so Info and Warn show two spaces
    // after the time and the targets line up.
    for (auto c : {Case{Level::Trace, "TRACE"}, Case{Level::Debug, "DEBUG"}, Case{Level::Info, " INFO"},
                   Case{Level::Warn, " WARN"}, Case{Level::Error, "ERROR"}}) {
        EXPECT_EQ(format_line(kTime, c.level, "t", "m", {}, false),
                  std::string("2025-12-21T13:51:00.250000Z ") + c.text + " t: m");
    }
}

TEST(LogFormatTest, QuotesValuesThatWouldOtherwiseBeAmbiguous) {
    struct Case {
        const char* value;
        const char* written;
    };
    const Case cases[] = {
        {"42", "42"},
        {"C:\\dir", "C:\\dir"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash and space", "\"back\\\\slash and space\""},
        {"line1\nline2", "\"line1\\nline2\""},
        {"tab\there\r", "\"tab\\there\\r\""},
        {"\x1b[31mred", "\"\\u{1b}[31mred\""},
        {"Grüße", "Grüße"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(kTime, Level::Warn, "t", "m", {{"err", c.value}}, false),
                  std::string("2025-12-21T13:51:00.250000Z  WARN t: m err=") + c.written)
            << c.value;
    }
    // A message never breaks the line either.
    EXPECT_EQ(format_line(kTime, Level::Warn, "t", "first\nsecond", {}, false),
              "2025-12-21T13:51:00.250000Z  WARN t: first\\nsecond");
}

TEST(LogFormatTest, ColoursDimTheTimeAndColourTheLevel) {
    // Only the time and the level are coloured, each closed by its own reset, so target, message
    // and fields keep the terminal's normal look. Code 2 is dim, 31 red and 32 green.
    EXPECT_EQ(format_line(kTime, Level::Error, "t", "m", {{"a", "1"}}, true),
              "\x1b[2m2025-12-21T13:51:00.250000Z\x1b[0m \x1b[31mERROR\x1b[0m t: m a=1");
    // The padding space lies inside the coloured part, so the level has the same width with and
    // without colours.
    EXPECT_NE(format_line(kTime, Level::Info, "t", "m", {}, true).find("\x1b[32m INFO\x1b[0m"), std::string::npos);
}

// The log output of a test, written to an unnamed temporary file.
class CapturedLog {
public:
    CapturedLog() : file_(std::tmpfile()) {}
    // The logger has to let go of the stream before it is closed, or a later log call would write
    // to a closed file. A test that has already called uninstall reaches it a second time here, so
    // uninstall must tolerate being repeated.
    ~CapturedLog() {
        uninstall();
        std::fclose(file_);
    }
    // Lends the stream for install; this object still owns and closes it.
    std::FILE* file() const { return file_; }
    // Reads back everything written so far and then restores the position, so that logging can go
    // on afterwards. It moves the shared file position, so it must not run while another thread is
    // logging.
    std::vector<std::string> lines() const {
        std::fflush(file_);
        // The position stands at the end of the written text, which makes ftell the length to
        // read.
        std::string text(static_cast<size_t>(std::ftell(file_)), '\0');
        std::rewind(file_);
        text.resize(std::fread(text.data(), 1, text.size(), file_));
        // Back to the end, or the next line would overwrite old text and the next ftell would give
        // the wrong length.
        std::fseek(file_, 0, SEEK_END);
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::FILE* file_;
};

// Matches 27 characters of time and one space. The substr(28) calls below rely on that width to
// cut off the part that changes from run to run.
const std::regex kLinePrefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");

TEST(LogWriterTest, WritesOnlyWhatTheFilterLetsThrough) {
    CapturedLog log;
    // With no logger installed even Error is disabled, and the call that follows must leave no
    // trace in the file.
    EXPECT_FALSE(enabled(Level::Error, "korvane"));
    error("korvane", "before install");

    install(Filter::parse("warn,korvane_core=debug"), log.file(), false);
    EXPECT_TRUE(enabled(Level::Debug, "korvane_core::pbs"));
    EXPECT_FALSE(enabled(Level::Info, "korvane_daemon"));
    debug("korvane_core::pbs", "starting proxmox-backup-client backup", {{"profile_id", "7"}});
    info("korvane_daemon", "filtered out");
    warn("korvane_daemon::scheduler", "backup skipped by preflight", {{"message", "no network"}});
    uninstall();
    error("korvane", "after uninstall");

    // Of the five messages two remain. The Info line falls under the general "warn" rule, and the
    // two errors lie outside the span between install and uninstall.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_search(lines[0], kLinePrefix)) << lines[0];
    EXPECT_EQ(lines[0].substr(28), "DEBUG korvane_core::pbs: starting proxmox-backup-client backup profile_id=7");
    EXPECT_EQ(lines[1].substr(28),
              " WARN korvane_daemon::scheduler: backup skipped by preflight message=\"no network\"");
}

TEST(LogWriterTest, LinesOfConcurrentThreadsNeverMix) {
    CapturedLog log;
    install(Filter::parse("info"), log.file(), false);
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    // Makes every line over 200 characters long, so that a line written in pieces has more room to
    // be cut by another thread.
    const std::string padding(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                info("korvane_test", "line",
                     {{"thread", std::to_string(t)}, {"i", std::to_string(i)}, {"pad", padding}});
            }
        });
    }
    // All writers must be done before lines() moves the file position.
    for (auto& thread : threads) thread.join();

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // Has to match the whole line, so a fragment of another line anywhere in it fails. The single
    // digit for the thread is enough only while kThreads is at most 10.
    const std::regex whole(R"(^\S+  INFO korvane_test: line thread=(\d) i=(\d+) pad=x{200}$)");
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        const int t = std::stoi(m[1]);
        // next[t] is the number expected from thread t: its first line must carry i=0, which
        // raises the entry to 1 for its second. Lines of different threads may alternate freely.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // and each thread's lines keep their order
    }
}

// Runs `body` in a child whose standard output goes to a file, and returns that output.
std::string stdout_of_child(const std::function<void()>& body) {
    testing::TempDir dir;
    const auto path = dir / "stdout";
    const int status = testing::run_in_child([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard output must already be the file when the body runs, because init chooses
        // colours by where the output goes.
        dup2(fd, STDOUT_FILENO);
        close(fd);
        body();
        // Buffered text has to reach the file before the child ends, as the parent reads it only
        // afterwards.
        std::fflush(stdout);
    });
    EXPECT_EQ(status, 0);
    return testing::read_file(path);
}

TEST(LogInitTest, WithoutTheVariableOnlyErrorsAndTheExtraDirectivesCount) {
    const std::string out = stdout_of_child([] {
        // The variable may be set in the environment the tests were started from, and would then
        // replace the default under test.
        unsetenv("KORVANE_LOG");
        // The argument is added to the errors-only default: korvane targets gain Info, while zbus
        // still shows nothing below Error.
        init("korvane=info");
        info("korvane_daemon", "Korvane daemon running");
        debug("korvane_daemon::scheduler", "hidden debug");
        warn("zbus", "hidden warning");
        error("zbus", "shown error");
    });
    EXPECT_NE(out.find(" INFO korvane_daemon: Korvane daemon running\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR zbus: shown error\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no colours into a file";
}

TEST(LogInitTest, TheVariableReplacesTheErrorDefault) {
    struct Case {
        const char* value;
        bool other_error_shown;
        bool core_debug_shown;
    };
    // A valid value takes the place of the default instead of adding to it. With
    // "korvane_core=debug" no rule covers zbus, so even its error disappears;
    // "warn,korvane_core=debug" brings it back through the general rule.
    const Case cases[] = {
        {"", true, false},
        {"korvane=loud", true, false},  // nothing valid: errors only
        {"korvane_core=debug", false, true},
        {"warn,korvane_core=debug", true, true},
    };
    for (const auto& c : cases) {
        const std::string out = stdout_of_child([&] {
            setenv("KORVANE_LOG", c.value, 1);
            init();
            error("zbus", "other error");
            debug("korvane_core::db", "core debug");
        });
        EXPECT_EQ(out.find("other error") != std::string::npos, c.other_error_shown) << c.value << ": " << out;
        EXPECT_EQ(out.find("core debug") != std::string::npos, c.core_debug_shown) << c.value << ": " << out;
    }
}

// What an error line looks like on a terminal, with NO_COLOR set to `no_color` (or unset).
std::string terminal_output(const char* no_color) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after grantpt and unlockpt have succeeded, in that order.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    // Kept open here too, so that the output stays readable after the child has gone.
    const int parent_slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    // ptsname returns a pointer into a static buffer, so the name is copied before the child uses
    // it.
    const std::string slave_name = ptsname(master);
    const int status = testing::run_in_child([&] {
        const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        // A null pointer means the variable is absent, which differs from setting it to an empty
        // string.
        if (no_color == nullptr) {
            unsetenv("NO_COLOR");
        } else {
            setenv("NO_COLOR", no_color, 1);
        }
        unsetenv("KORVANE_LOG");
        init();
        error("korvane_cli", "on a terminal");
    });
    EXPECT_EQ(status, 0);
    std::string out;
    pollfd pfd{master, POLLIN, 0};
    char buffer[512];
    // The child has already finished, so its output is waiting in the terminal. The word looked
    // for ends the message, so once it is there the colour codes before it have arrived too. Five
    // seconds without data, or a failed read, also end the loop, and the caller's checks then
    // report what is missing.
    while (out.find("terminal") == std::string::npos && poll(&pfd, 1, 5000) > 0) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(parent_slave);
    close(master);
    return out;
}

TEST(LogInitTest, ColoursOnlyOnATerminalWithoutNoColor) {
    EXPECT_NE(terminal_output(nullptr).find("\x1b[31mERROR\x1b[0m korvane_cli: on a terminal"), std::string::npos);
    EXPECT_NE(terminal_output("").find("\x1b[31mERROR"), std::string::npos) << "an empty NO_COLOR does not count";
    const std::string plain = terminal_output("1");
    EXPECT_NE(plain.find("ERROR korvane_cli: on a terminal"), std::string::npos) << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
}

}  // namespace
}  // namespace korvane::log
