// The terminal prompts on a real pseudo-terminal: each runs in a child whose terminal is the
// pty, the test types keys once the prompt shows and reads the answer the child wrote to a file.
#include "cli/prompts.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/pty_session.h"
#include "tests/helpers/test_env.h"

namespace korvane::cli {
namespace {

using testing::PtyEnd;
using testing::PtySession;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Asked {
    PtyEnd end;
    // Stays empty if the child ended before it wrote the file, which differs from "=", a
    // successful but empty answer.
    std::string answer;  // "=<value>" or "!<error>"
    std::string screen;
};

// Turns a prompt result of any of the used types into one string, so that a single file can carry
// it out of the child. The prefix keeps an empty answer apart from an error.
template <typename T>
std::string describe(const PromptResult<T>& result) {
    if (!result) return "!" + result.error();
    // The branches must be chosen at compile time, because std::to_string does not accept the
    // std::string of a text prompt.
    if constexpr (std::is_same_v<T, bool>) return *result ? "=yes" : "=no";
    else if constexpr (std::is_same_v<T, size_t>) return "=" + std::to_string(*result);
    else return "=" + *result;
}

// Runs `ask` on a fresh terminal, types `keys` once `shown` is on the screen.
Asked ask_on_pty(const std::function<std::string()>& ask, const std::string& keys, const std::string& shown = "Question",
                 unsigned short columns = 100, unsigned short rows = 40) {
    TempDir dir;
    const auto answer_file = dir / "answer";
    // The lambda runs in the child process, so the file is its only way to hand the answer back; a
    // variable set there would not change in the test.
    PtySession session(
        [&] {
            write_file(answer_file, ask());
            return 0;
        },
        columns, rows);
    // A failed wait does not stop the helper: the keys are still typed and the child is still
    // collected, and the screen so far goes into the failure message.
    EXPECT_TRUE(session.wait_for(shown)) << session.screen();
    session.type(keys);
    Asked asked;
    // The child is finished before the screen is read, so that the screen also holds what the
    // prompt drew after the last key.
    asked.end = session.finish();
    asked.screen = session.screen();
    if (std::filesystem::exists(answer_file)) asked.answer = read_file(answer_file);
    return asked;
}

struct KeysCase {
    const char* what;
    // Returns the described result, which lets prompts for text, yes or no and list positions
    // share one table.
    std::function<std::string()> ask;
    std::string keys;
    std::string answer;
};

TEST(Prompts, KeysGiveTheirAnswers) {
    const std::vector<std::string> items = {"Daily", "Hourly", "Weekly"};
    const PromptIo plain{PromptTheme::plain};
    // Some key strings are split in two, as in "\x7f" "et", because a following hex digit would
    // otherwise join the escape. Both 0x7f and 0x08 erase: three of them after "a日本" leave
    // nothing, so a "b" then gives "=b". An escape sequence must be swallowed whole, or its "[C"
    // would land in the answer. Arrow keys arrive as ESC [ or ESC O, depending on the terminal's
    // mode. Lists wrap, so down from index 2 gives 0, and with no highlight the first down also
    // gives 0.
    const std::vector<KeysCase> cases = {
        {"text", [] { return describe(prompt_text("Question")); }, "abc\r", "=abc"},
        {"text default on Enter", [] { return describe(prompt_text("Question", "03:00")); }, "\r", "=03:00"},
        {"text typed over a default", [] { return describe(prompt_text("Question", "03:00")); }, "4\r", "=4"},
        {"text without default waits for a non-empty line", [] { return describe(prompt_text("Question")); },
         "\r\rx\r", "=x"},
        {"backspace removes whole characters", [] { return describe(prompt_text("Question")); },
         "a日本\x7f\x7f\x08" "b\r", "=b"},
        {"backspace over a wide character", [] { return describe(prompt_text("Question")); }, "日本\x7f\r", "=日"},
        {"control keys and escape sequences are ignored", [] { return describe(prompt_text("Question")); },
         "a\x01\x1b[C\x1bOD\x1b[3~\tb\r", "=ab"},
        {"optional text takes an empty line", [] { return describe(prompt_optional_text("Question")); }, "\r", "="},
        {"plain text", [plain] { return describe(prompt_text("Question", std::nullopt, plain)); }, "x y\r", "=x y"},
        {"hidden", [] { return describe(prompt_hidden("Question", false)); }, "s3cr\x7f" "et\r", "=s3cet"},
        {"hidden asks again after an empty entry", [] { return describe(prompt_hidden("Question", false)); },
         "\rok\r", "=ok"},
        {"password takes an empty entry", [] { return describe(prompt_password("Question")); }, "\r", "="},
        {"confirm y", [] { return describe(prompt_confirm("Question", false)); }, "y", "=yes"},
        {"confirm N", [] { return describe(prompt_confirm("Question", true)); }, "N", "=no"},
        {"confirm Enter takes yes", [] { return describe(prompt_confirm("Question", true)); }, "\r", "=yes"},
        {"confirm Enter takes no", [] { return describe(prompt_confirm("Question", false)); }, "x\r", "=no"},
        {"select preselected", [&] { return describe(prompt_select("Question", items, 0)); }, "\r", "=0"},
        {"select down, CSI form", [&] { return describe(prompt_select("Question", items, 0)); }, "\x1b[B\r", "=1"},
        {"select down, SS3 form", [&] { return describe(prompt_select("Question", items, 0)); }, "\x1bOB\x1bOB\r",
         "=2"},
        {"select up from a preselected item", [&] { return describe(prompt_select("Question", items, 1)); },
         "\x1bOA\r", "=0"},
        {"select up wraps", [&] { return describe(prompt_select("Question", items, 0)); }, "\x1b[A\r", "=2"},
        {"select end and home", [&] { return describe(prompt_select("Question", items, 1)); }, "\x1b[F\r", "=2"},
        {"select without highlight ignores Enter", [&] { return describe(prompt_select("Question", items, {})); },
         "\r\x1b[B\r", "=0"},
        {"select plain", [&] { return describe(prompt_select("Question", items, 2, plain)); }, "\x1b[B\r", "=0"},
    };
    for (const auto& c : cases) {
        const Asked asked = ask_on_pty(c.ask, c.keys);
        EXPECT_EQ(asked.answer, c.answer) << c.what << "\n" << asked.screen;
        EXPECT_TRUE(asked.end.exited && asked.end.status == 0) << c.what;
        // The prompt turns echo and line mode off while it reads, so both must be on again once
        // the child has ended.
        EXPECT_TRUE(asked.end.modes.c_lflag & ECHO) << c.what;
        EXPECT_TRUE(asked.end.modes.c_lflag & ICANON) << c.what;
    }
}

// All keys arrive in one go. The first prompt takes "one" and Enter, the confirmation takes the
// single "y" without Enter, and the last takes "final". A prompt that read ahead and dropped the
// rest, or flushed pending input when it changed the terminal mode, would lose the later answers.
TEST(Prompts, KeysTypedAheadBelongToTheNextPrompt) {
    const Asked asked = ask_on_pty(
        [] {
            auto first = prompt_text("Question");
            auto second = prompt_confirm("Sure", false);
            auto third = prompt_text("Last");
            return describe(first) + describe(second) + describe(third);
        },
        "one\ryfinal\r");
    EXPECT_EQ(asked.answer, "=one=yes=final");
}

TEST(Prompts, NoByteOfAHiddenAnswerReachesTheScreen) {
    for (const PromptTheme theme : {PromptTheme::plain, PromptTheme::colored}) {
        const Asked asked =
            ask_on_pty([theme] { return describe(prompt_hidden("Question", false, PromptIo{theme})); }, "zq9\r");
        EXPECT_EQ(asked.answer, "=zq9");
        // Looks for each byte alone, so even one echoed key fails. The question and its styling
        // must therefore not contain z, q or 9 themselves.
        for (const char byte : std::string("zq9")) EXPECT_EQ(asked.screen.find(byte), std::string::npos) << asked.screen;
    }
}

TEST(Prompts, TheAnsweredLineShowsPromptAndAnswer) {
    const Asked text = ask_on_pty([] { return describe(prompt_text("Question", std::nullopt, {PromptTheme::plain})); },
                                  "yes sir\r");
    // The carriage return and ESC [ J clear from the start of the line to the end of the screen,
    // so the final line replaces the live prompt. For the list below, this removes its rows as
    // well.
    EXPECT_NE(text.screen.find("\r\x1b[JQuestion: yes sir\r\n"), std::string::npos) << text.screen;
    const Asked chosen = ask_on_pty(
        [] { return describe(prompt_select("Question", {"one", "two"}, 0, {PromptTheme::plain})); }, "\x1b[B\r");
    EXPECT_NE(chosen.screen.find("\r\x1b[JQuestion: two\r\n"), std::string::npos) << chosen.screen;
}

TEST(Prompts, NoColorKeepsTheLookWithoutItsColours) {
    const Asked asked = ask_on_pty(
        [] {
            // Set inside the child, so the variable does not reach the other tests.
            setenv("NO_COLOR", "1", 1);
            return describe(prompt_select("Question", {"a", "b"}, 1));
        },
        "\r");
    EXPECT_NE(asked.screen.find("❯ b\x1b[K"), std::string::npos) << asked.screen;
    EXPECT_NE(asked.screen.find("\r\x1b[J✔ Question · b\r\n"), std::string::npos) << asked.screen;
    // Colour sequences end in "m", so a single search rules them all out. This works only while
    // the question and the items contain no "m".
    EXPECT_EQ(asked.screen.find("m"), std::string::npos) << "no SGR sequence: " << asked.screen;
}

TEST(Prompts, OutsideTextCannotSteerTheTerminal) {
    // The bytes c2 9b are U+009B, the one-character form of ESC [. The literal is split after them
    // because the "1" would otherwise extend the hex escape.
    const std::string evil = "evil\x1b[2J\xc2\x9b" "1mname\n";
    const Asked asked =
        ask_on_pty([&] { return describe(prompt_select("Question", {"plain", evil}, 1)); }, "\r");
    EXPECT_EQ(asked.answer, "=1");
    EXPECT_EQ(asked.screen.find("\x1b[2J"), std::string::npos);
    // The controls must appear as visible text, while the returned index still points at the
    // original item.
    EXPECT_NE(asked.screen.find("evil\\u{1b}[2J\\u{9b}1mname\\n"), std::string::npos) << asked.screen;
}

TEST(Prompts, RowsAreCutToTheWindowCountingWideCharacters) {
    std::string wide;
    for (int i = 0; i < 80; ++i) wide += "日";
    // Waits for the item's own character rather than the question, so the keys are sent only once
    // the list row has begun to show.
    const Asked asked =
        ask_on_pty([&] { return describe(prompt_select("Question", {wide}, 0, {PromptTheme::plain})); }, "\r", "日",
                   40, 10);
    // 39 usable columns: the marker's 2 and 18 wide characters.
    std::string cut;
    // The marker and 18 characters of two columns each take 2 + 36 = 38 columns. The one column
    // left cannot hold half a wide character, so it stays empty.
    for (int i = 0; i < 18; ++i) cut += "日";
    EXPECT_NE(asked.screen.find("> " + cut + "\x1b[K"), std::string::npos) << asked.screen;
}

TEST(Prompts, ALongListScrollsAndAKeyRedrawsOnlyTheWindow) {
    std::vector<std::string> items;
    for (int i = 0; i < 100000; ++i) items.push_back("item" + std::to_string(i));
    TempDir dir;
    // Uses the session directly instead of ask_on_pty, since the output has to be measured between
    // keys.
    PtySession session([&] {
        write_file(dir / "answer", describe(prompt_select("Question", items, 0, {PromptTheme::plain})));
        return 0;
    });
    // Items 0 to 38 fill the 39 rows, so this is the last row of the first window. The trailing
    // ESC [ K marks the end of a row and keeps a search for "item1" from matching "item10".
    ASSERT_TRUE(session.wait_for("item38\x1b[K"));
    EXPECT_EQ(session.screen().find("item39\x1b[K"), std::string::npos) << "the window has 39 rows";
    // Within the window, then scrolling at its bottom, then jumping to the end.
    for (int i = 1; i <= 41; ++i) {
        // The screen text keeps growing with the child's output, so the difference in size is what
        // one key press caused to be written.
        const size_t before = session.screen().size();
        session.type("\x1b[B");
        ASSERT_TRUE(session.wait_for("> item" + std::to_string(i) + "\x1b[K")) << i;
        // Collects output that follows the matched row, so that the rest of the redraw is counted
        // too.
        session.pump();
        // The limit is 4000 bytes, one per cell of a window of 100 by 40. Redrawing all 100000
        // items would go far beyond it.
        EXPECT_LT(session.screen().size() - before, 100u * 40u) << i;
    }
    const size_t before = session.screen().size();
    session.type("\x1b[F");
    ASSERT_TRUE(session.wait_for("> item99999\x1b[K"));
    EXPECT_LT(session.screen().size() - before, 100u * 40u);
    session.type("\r");
    const PtyEnd end = session.finish();
    EXPECT_TRUE(end.exited && end.status == 0);
    EXPECT_EQ(read_file(dir / "answer"), "=99999");
}

TEST(Prompts, ASignalAtAPromptRestoresTheTerminalThenEndsByIt) {
    struct SignalCase {
        const char* what;
        bool ignore_sigint;
        int signal;  // sent by the test; 0: Ctrl+C typed
    };
    for (const SignalCase c : {SignalCase{"Ctrl+C", false, 0}, SignalCase{"Ctrl+C with SIGINT ignored", true, 0},
                               SignalCase{"SIGTERM", false, SIGTERM}, SignalCase{"SIGHUP", false, SIGHUP}}) {
        TempDir dir;
        PtySession session([&] {
            // Ignoring SIGINT must not make Ctrl+C harmless at a prompt: this case too has to end
            // by SIGINT.
            if (c.ignore_sigint) ::signal(SIGINT, SIG_IGN);
            (void)prompt_select("Question", {"a", "b"}, 0);
            write_file(dir / "answer", "answered");
            return 0;
        });
        // Waits for the last row of the list, so the mode checks below run while the prompt is up.
        ASSERT_TRUE(session.wait_for("b\x1b[K")) << c.what;
        EXPECT_FALSE(session.modes().c_lflag & ECHO) << c.what;
        EXPECT_FALSE(session.modes().c_lflag & ICANON) << c.what;
        if (c.signal == 0) session.type("\x03");
        else session.signal_child(c.signal);
        const PtyEnd end = session.finish();
        // The child must die by the signal itself rather than exit with a code, so that its parent
        // can tell what ended it.
        EXPECT_FALSE(end.exited) << c.what;
        EXPECT_EQ(end.signal, c.signal == 0 ? SIGINT : c.signal) << c.what;
        EXPECT_TRUE(end.modes.c_lflag & ECHO) << c.what;
        EXPECT_TRUE(end.modes.c_lflag & ICANON) << c.what;
        EXPECT_NE(session.screen().find("\x1b[?25h"), std::string::npos) << c.what << ": the cursor is shown again";
        // The prompt must not return to its caller here; if it did, the next statement would have
        // written this file.
        EXPECT_FALSE(std::filesystem::exists(dir / "answer")) << c.what;
    }
}

TEST(Prompts, AfterAStopThePromptTakesItsModeBack) {
    TempDir dir;
    PtySession session([&] {
        write_file(dir / "answer", describe(prompt_text("Question")));
        return 0;
    });
    ASSERT_TRUE(session.wait_for("Question"));
    // What a shell does while it has the terminal between Ctrl+Z and fg.
    termios cooked = session.modes();
    cooked.c_lflag |= ECHO | ICANON;
    session.set_modes(cooked);
    // SIGSTOP cannot be caught, so the prompt gets no chance to act before the stop and can notice
    // the changed mode only after SIGCONT.
    session.signal_child(SIGSTOP);
    session.signal_child(SIGCONT);
    // The child resumes on its own schedule, so the mode is polled. The keys are typed only after
    // both flags are off again, when the prompt is back in control of its input.
    EXPECT_TRUE(testing::eventually([&] { return (session.modes().c_lflag & (ECHO | ICANON)) == 0; }));
    session.type("ok\r");
    const PtyEnd end = session.finish();
    EXPECT_TRUE(end.exited && end.status == 0);
    EXPECT_EQ(read_file(dir / "answer"), "=ok");
}

TEST(Prompts, APromptFailsWhenStandardErrorIsNotATerminal) {
    TempDir dir;
    PtySession session([&] {
        // Only standard error is redirected; standard input is still the terminal, so the error
        // must come from the check of the output side.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        write_file(dir / "answer", describe(prompt_text("Question")));
        return 0;
    });
    // No key is typed, so the prompt has to fail at once instead of waiting for input.
    const PtyEnd end = session.finish();
    EXPECT_TRUE(end.exited && end.status == 0);
    // This is the system's text for ENOTTY, which is number 25 on Linux.
    EXPECT_EQ(read_file(dir / "answer"), "!IO error: Inappropriate ioctl for device (os error 25)");
}

// Columns are neither bytes nor code points: each of the two wide characters takes two. The "e"
// with the combining accent U+0301 is two code points in one column, and a byte that is not valid
// UTF-8 counts as one.
TEST(Prompts, DisplayWidthCountsColumns) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("日本"), 4u);
    EXPECT_EQ(display_width("e\xcc\x81"), 1u);
    EXPECT_EQ(display_width("\xff"), 1u);
}

}  // namespace
}  // namespace korvane::cli
