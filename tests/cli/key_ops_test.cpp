/*
 * Tests where a key password comes from, how it is prompted for on a terminal, how a key argument
 * is resolved to an id and how a password is wiped from the argument vector. Work that replaces
 * standard input, changes the home directory or may end by a signal happens in a child, and the
 * parent judges it by the wait status. The prompt tests hold both ends of a pseudo-terminal: they
 * type on the master and inspect the settings of the slave.
 */
#include "cli/key_ops.h"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/prompts.h"
#include "core/db.h"
#include "tests/helpers/cli_output.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane::cli {
namespace {

using korvane::testing::capture;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Standard input of the calling process from a pipe holding `input`.
void stdin_from(const std::string& input) {
    // The whole input is written before anyone reads, so it has to fit into the pipe's buffer; a
    // larger one would block here. Closing the write end lets the reader reach end of file after
    // the last byte, which the cases without a line end and with no input rely on.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
}

TEST(ReadKeyPasswordTest, SourcesInTheirOrderOfPrecedence) {
    TempDir dir;
    write_file(dir / "pw", "  in a file \n\n");
    write_file(dir / "blank", " \n\t");
    const std::string missing = (dir / "missing").string();
    struct Case {
        const char* what;
        // An empty string and no value are different cases: the empty string is a password that
        // was given and is returned as it is, while no value sends the search on to standard
        // input, then the file.
        std::optional<std::string> password;
        bool from_stdin;
        std::optional<fs::path> file;
        std::string input;
        std::optional<std::string> result;  // none: the printed failure below, status 2
        std::string err;
    };
    // From standard input just the first line counts, and only its line end goes: "  piped pw
    // \r\n\r\nnext\n" gives "  piped pw " with its spaces. A file is trimmed on both sides
    // instead, so "  in a file \n\n" gives "in a file". The rows that set several sources at once
    // fix the order: the given value, then standard input, then the file.
    const std::vector<Case> cases = {
        {"given, even empty", "", true, dir / "pw", "piped\n", "", ""},
        {"given wins", " given ", true, dir / "pw", "piped\n", " given ", ""},
        {"stdin keeps its spaces", std::nullopt, true, dir / "pw", "  piped pw \r\n\r\nnext\n", "  piped pw ", ""},
        {"stdin without a line end", std::nullopt, true, std::nullopt, "last", "last", ""},
        {"stdin empty", std::nullopt, true, std::nullopt, "\r\n", std::nullopt, "Password must not be empty.\n"},
        {"stdin at its end", std::nullopt, true, std::nullopt, "", std::nullopt, "Password must not be empty.\n"},
        {"file trimmed", std::nullopt, false, dir / "pw", "", "in a file", ""},
        {"file blank", std::nullopt, false, dir / "blank", "", std::nullopt, "Password must not be empty.\n"},
        {"file missing", std::nullopt, false, missing, "", std::nullopt,
         missing + ": No such file or directory (os error 2)\n"},
        {"nothing on a pipe", std::nullopt, false, std::nullopt, "typed\n", std::nullopt,
         "Password required: use --password, --password-stdin, or --password-file.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own child, as stdin_from replaces descriptor 0 for the rest of the
        // process.
        const int status = run_in_child([&] {
            stdin_from(c.input);
            tl::expected<std::string, int> password;
            const auto printed = capture([&] {
                password = read_key_password(Cli{}, c.password, c.from_stdin, c.file, "Encryption key password", true);
                // The error value is the exit status, so handing it on lets the check of
                // printed.status below see it.
                return password ? 0 : password.error();
            });
            if (c.result) {
                ASSERT_TRUE(password);
                EXPECT_EQ(*password, *c.result);
            } else {
                EXPECT_EQ(printed.status, 2);
            }
            EXPECT_EQ(printed.err, c.err);
            EXPECT_EQ(printed.out, "");
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(PromptTest, AnUnusableTerminalIsAnIoError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A pipe has no terminal settings to read or change, so the prompt fails with ENOTTY, which is
    // 25 on Linux, before it asks for anything.
    auto answer = prompt_password("Password", fds[0], fds[1]);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "IO error: Inappropriate ioctl for device (os error 25)");
    ::close(fds[0]);
    ::close(fds[1]);
}

// A prompt on the slave side of a pseudo-terminal, answered through the master.
class PtyPrompt : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
    void TearDown() override {
        ::close(master_);
        ::close(slave_);
    }
    // Collects what the terminal side has written. It waits up to 50 polls of 20 ms, about one
    // second, for the first bytes, and after that stops at the first 20 ms of silence. Text that
    // arrives after such a gap is left for the next call.
    std::string read_master() {
        std::string text;
        char buffer[256];
        for (int i = 0; i < 50; ++i) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                if (!text.empty()) break;
                continue;
            }
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(PtyPrompt, TheAnswerIsNotEchoedAndEchoComesBack) {
    const std::string typed = "sec ret\n";
    // The line is in the terminal's input queue before the prompt starts. A prompt that discarded
    // pending input when it turned echo off would lose it and wait forever.
    ASSERT_EQ(::write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Typed ahead of the prompt: echoed already by the terminal, still the answer.
    auto answer = prompt_password("Password", slave_, slave_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "sec ret");
    termios after{};
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    // Local echo must be on again once the prompt has returned, or the user's shell would go on
    // hiding what is typed.
    EXPECT_TRUE(after.c_lflag & ECHO);

    (void)read_master();
    // The prompt blocks until a line arrives, so it runs in a child while this process types the
    // answer.
    const pid_t child = ::fork();
    if (child == 0) {
        auto empty = prompt_password("Again", slave_, slave_);
        // An empty answer is a valid result and not an error; the child reports 0 only for a
        // successful, empty string.
        _exit(empty && empty->empty() ? 0 : 1);
    }
    ::usleep(100 * 1000);
    ASSERT_EQ(::write(master_, "\n", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Position 0 can be demanded because the earlier read_master call drained the first prompt and
    // the echo of the text typed ahead.
    EXPECT_EQ(read_master().find("Again: "), 0u);
}

TEST_F(PtyPrompt, CtrlCRestoresTheTerminalAndEndsByTheInterrupt) {
    // Control-C becomes SIGINT only for the foreground process group of a controlling terminal.
    // The child therefore starts its own session, takes the slave as its terminal and puts itself
    // in the foreground before it prompts; setsid works here because a freshly forked child leads
    // no process group.
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        ::tcsetpgrp(slave_, ::getpid());
        (void)prompt_password("Password", slave_, slave_);
        // Reached only if the prompt returns, and then the WIFSIGNALED check below fails.
        _exit(0);
    }
    // Waiting for the prompt text also orders the two processes: echo has to be off by the time
    // the text is visible, so the settings can be read right after it.
    EXPECT_NE(read_master().find("Password: "), std::string::npos);
    termios during{};
    ASSERT_EQ(::tcgetattr(slave_, &during), 0);
    EXPECT_FALSE(during.c_lflag & ECHO);
    ASSERT_EQ(::write(master_, "\x03", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child must die by the signal itself and not exit with a number, so that a calling shell
    // can tell that it was interrupted.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    termios after{};
    // This process still holds the slave open, so the settings the child left behind can be read
    // after its end.
    ASSERT_EQ(::tcgetattr(slave_, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST(FindKeyIdTest, AnIdFirstThenANameWithoutRegardToCase) {
    TempDir root;
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(root.path());
        auto store = Store::open();
        ASSERT_TRUE(store);
        // The rows overlap on purpose: 42 is the id of 'answer' and also the name of key 7, and
        // '+9' is the name of the key whose id is 9.
        ASSERT_TRUE(store->connection().execute_batch(
            "INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES "
            "(42, 'answer', '/none', '2026-01-01T00:00:00+00:00'), (7, '42', '/none', '2026-01-01T00:00:00+00:00'),"
            "(8, 'mykey', '/none', '2026-01-01T00:00:00+00:00'), (9, '+9', '/none', '2026-01-01T00:00:00+00:00');"));
        // "42" finds id 42 and not the key of that name, because ids are tried first. "+8" is
        // found as the number 8, since no key has that name. The twenty nines exceed the range of
        // int64_t and end as an ordinary "not found".
        const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
            {"42", 42}, {"7", 7}, {"MyKey", 8}, {"ANSWER", 42}, {"+9", 9}, {"+8", 8}, {"9", 9}, {"", std::nullopt},
            {"nope", std::nullopt}, {"99999999999999999999", std::nullopt},
        };
        for (const auto& [key, id] : cases) {
            std::optional<int64_t> found;
            const auto printed = capture([&] {
                found = find_key_id(Cli{}, *store, key);
                return 0;
            });
            EXPECT_EQ(found, id) << key;
            EXPECT_EQ(printed.err, id ? "" : "encryption key not found: " + key + "\n") << key;
        }
        // With id 42 gone the same text falls through to the name and finds key 7.
        ASSERT_TRUE(store->connection().execute_batch("DELETE FROM encryption_keys WHERE id = 42;"));
        EXPECT_EQ(find_key_id(Cli{}, *store, "42"), 7);
    });
    EXPECT_EQ(status, 0);
}

TEST(HidePasswordArgumentsTest, EveryFormOfTheValueIsBlanked) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    // Only the password's value goes, while the option and its "=" stay. The second row uses the
    // same text as a key name, which must survive: blanking by searching for the value everywhere
    // would fail there.
    const std::vector<Case> cases = {
        {{"key", "create", "--name", "n", "--password", "s3cret"}, {"key", "create", "--name", "n", "--password", ""}},
        {{"key", "create", "--password=s3cret", "-n", "s3cret"}, {"key", "create", "--password=", "-n", "s3cret"}},
        {{"key", "import", "-f", "k", "-ps3cret", "-n", "n"}, {"key", "import", "-f", "k", "-p", "-n", "n"}},
        {{"key", "import", "-p=s3cret", "-f", "k", "-n", "n"}, {"key", "import", "-p=", "-f", "k", "-n", "n"}},
        {{"key", "create", "-n", "n", "-p", "s3cret"}, {"key", "create", "-n", "n", "-p", ""}},
        {{"key", "create", "-n", "n", "-p", ""}, {"key", "create", "-n", "n", "-p", ""}},
        {{"key", "list"}, {"key", "list"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"korvane-cli"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ParseOutcome parsed = parse_cli(args);
        ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << ::testing::PrintToString(c.args);
        std::vector<std::vector<char>> memory;
        std::vector<char*> argv;
        // Every argument gets its own writable buffer including the final NUL, as in a real argv,
        // so that the function can overwrite it in place.
        for (const std::string& arg : args) memory.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
        for (auto& m : memory) argv.push_back(m.data());
        hide_password_arguments(std::get<Cli>(parsed), static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> shown;
        for (size_t i = 1; i < argv.size(); ++i) shown.emplace_back(argv[i]);
        EXPECT_EQ(shown, c.shown) << ::testing::PrintToString(c.args);
        // No byte of the value is left behind the blanked form.
        for (size_t i = 1; i < memory.size(); ++i) {
            // The search covers the whole buffer and not just the text up to the first NUL.
            // Cutting "-ps3cret" short with a NUL after "-p" would look right in shown but leave
            // most of the value in memory.
            const bool in_memory = std::string(memory[i].data(), memory[i].size()).find("s3cret") != std::string::npos;
            EXPECT_EQ(in_memory, shown[i - 1].find("s3cret") != std::string::npos) << i;
        }
    }
}

}  // namespace
}  // namespace korvane::cli
