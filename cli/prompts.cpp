#include "cli/prompts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include <utf8proc.h>

#include "cli/user_home.h"
#include "core/error.h"
#include "core/support/text.h"

namespace korvane::cli {

namespace {

// ---------------------------------------------------------------------------------------------
// Signals while a prompt holds the terminal

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The handler only notes the signal and wakes the prompt; the prompt itself puts the terminal
// back, because that needs more than a handler may do (the hand-over walks the home).
volatile sig_atomic_t pending_signal = 0;
int wake_pipe[2] = {-1, -1};

void note_signal(int signo) {
    if (pending_signal == 0) pending_signal = signo;
    const int saved_errno = errno;
    const char byte = 1;
    (void)!::write(wake_pipe[1], &byte, 1);
    errno = saved_errno;
}

// Set when the process goes on after a stop (Ctrl+Z, then fg): the shell has had the terminal
// meanwhile and put its own modes back.
volatile sig_atomic_t continued = 0;

void note_continue(int) {
    continued = 1;
    const int saved_errno = errno;
    const char byte = 1;
    (void)!::write(wake_pipe[1], &byte, 1);
    errno = saved_errno;
}

bool ensure_wake_pipe() {
    if (wake_pipe[0] >= 0) return true;
    return ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

std::string io_failure(int errnum) { return "IO error: " + os_error_text(errnum); }

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------------------------------------
// Text on the screen

// What outside text looks like on one line: valid UTF-8, control characters written out.
std::string visible(std::string_view text) { return escape_controls(utf8_lossy(text)); }

size_t char_width(utf8proc_int32_t c) {
    const int width = utf8proc_charwidth(c);
    return width < 0 ? 0 : static_cast<size_t>(width);
}

// The longest prefix of `text` (valid UTF-8) that takes at most `columns`, and its width.
std::pair<std::string_view, size_t> fit_columns(std::string_view text, size_t columns) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t pos = 0;
    size_t width = 0;
    while (pos < size) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &c);
        if (n <= 0) n = 1, c = 0xFFFD;
        const size_t w = char_width(c);
        if (width + w > columns) break;
        width += w;
        pos += n;
    }
    return {text.substr(0, static_cast<size_t>(pos)), width};
}

// The longest tail of `text` that takes at most `columns`.
std::string_view fit_tail(std::string_view text, size_t columns) {
    while (display_width(text) > columns) {
        size_t cut = 1;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
        text.remove_prefix(cut);
    }
    return text;
}

// NO_COLOR set to anything but the empty text: the coloured look without its colours.
bool colours_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

std::string paint(std::string_view text, std::string_view sgr) {
    if (sgr.empty() || !colours_wanted()) return std::string(text);
    return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

// One screen line built from pieces, each with its SGR attributes, cut at `columns`.
class Line {
public:
    explicit Line(size_t columns) : left_(columns) {}
    // False when the piece did not fit whole.
    bool add(std::string_view text, std::string_view sgr = {}) {
        const auto [part, width] = fit_columns(text, left_);
        left_ -= width;
        if (!part.empty()) bytes_ += paint(part, sgr);
        return part.size() == text.size();
    }
    size_t left() const { return left_; }
    const std::string& bytes() const { return bytes_; }

private:
    size_t left_;
    std::string bytes_;
};

struct WindowSize {
    size_t columns = 80;
    size_t rows = 24;
};

WindowSize window_size(int out_fd, int in_fd) {
    winsize ws{};
    if ((::ioctl(out_fd, TIOCGWINSZ, &ws) == 0 || ::ioctl(in_fd, TIOCGWINSZ, &ws) == 0) && ws.ws_col > 0 &&
        ws.ws_row > 0) {
        return {ws.ws_col, ws.ws_row};
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Keys

enum class KeyKind { text, enter, backspace, up, down, home, end, page_up, page_down, ignored };

struct Key {
    KeyKind kind = KeyKind::ignored;
    std::string text;  // one character, for KeyKind::text
};

// The terminal in the prompts' mode (no echo, no line editing, signals from keys kept) for as
// long as it lives, with the ending signals routed through note_signal.
class PromptTerminal {
public:
    PromptTerminal(const PromptIo& io) : io_(io) {}
    ~PromptTerminal() { close(); }
    PromptTerminal(const PromptTerminal&) = delete;
    PromptTerminal& operator=(const PromptTerminal&) = delete;

    tl::expected<void, std::string> open() {
        if (!::isatty(io_.out_fd)) return tl::unexpected(io_failure(errno));
        if (::tcgetattr(io_.in_fd, &saved_) != 0) return tl::unexpected(io_failure(errno));
        if (!ensure_wake_pipe()) return tl::unexpected(io_failure(errno));
        char drain[64];
        while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
        pending_signal = 0;
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &action, &previous_[i]);
        continued = 0;
        action.sa_handler = note_continue;
        sigaction(SIGCONT, &action, &previous_continue_);
        handlers_ = true;
        mode_ = saved_;
        mode_.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
        mode_.c_lflag |= ISIG;
        mode_.c_cc[VMIN] = 1;
        mode_.c_cc[VTIME] = 0;
        // TCSANOW, not TCSAFLUSH: keys typed ahead of the prompt stay its keys.
        if (::tcsetattr(io_.in_fd, TCSANOW, &mode_) != 0) {
            const int error = errno;
            close();
            return tl::unexpected(io_failure(error));
        }
        moded_ = true;
        size_ = window_size(io_.out_fd, io_.in_fd);
        return {};
    }

    const WindowSize& size() const { return size_; }
    // Keys already read and not yet handed out: redrawing can wait for the last of them.
    bool keys_pending() const {
        pollfd p{io_.in_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    bool colored() const { return io_.theme == PromptTheme::colored; }
    void write(std::string_view text) { write_all(io_.out_fd, text); }
    void hide_cursor() {
        cursor_hidden_ = true;
        write("\x1b[?25l");
    }

    // The next key; a failure when the terminal cannot be read or has gone.
    tl::expected<Key, std::string> read_key() {
        auto byte = next_byte(-1);
        if (!byte) return tl::unexpected(byte.error());
        const auto c = static_cast<unsigned char>(**byte);
        if (c == '\r' || c == '\n') return Key{KeyKind::enter, {}};
        if (c == 0x7F || c == 0x08) return Key{KeyKind::backspace, {}};
        if (c == 0x1B) return read_escape();
        if (c < 0x20) return Key{};
        if (c < 0x80) return Key{KeyKind::text, std::string(1, static_cast<char>(c))};
        return read_utf8(c);
    }

    // Puts the terminal back; then a signal that came meanwhile ends the process.
    void close() {
        if (moded_) ::tcsetattr(io_.in_fd, TCSANOW, &saved_);
        moded_ = false;
        if (cursor_hidden_) write("\x1b[?25h");
        cursor_hidden_ = false;
        if (handlers_) {
            for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
            sigaction(SIGCONT, &previous_continue_, nullptr);
            handlers_ = false;
            if (pending_signal != 0) end_by_signal(pending_signal);
        }
    }

private:
    [[noreturn]] void end_by_signal(int signo) {
        if (moded_) ::tcsetattr(io_.in_fd, TCSANOW, &saved_);
        if (cursor_hidden_) write("\x1b[?25h");
        write("\n");
        hand_over_home_files();
        // The default action, whatever was inherited: an ignored SIGINT must still end us.
        ::signal(signo, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signo);
        std::_Exit(128 + signo);
    }

    // A byte of input, or nothing when `wait_ms` passed first (never with -1). One byte at a
    // time: what is typed ahead for the next prompt stays in the terminal for it.
    tl::expected<std::optional<char>, std::string> next_byte(int wait_ms) {
        for (;;) {
            if (pending_signal != 0) end_by_signal(pending_signal);
            if (continued != 0) {
                continued = 0;
                ::tcsetattr(io_.in_fd, TCSANOW, &mode_);
            }
            pollfd fds[2] = {{io_.in_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
            const int ready = ::poll(fds, 2, wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return tl::unexpected(io_failure(errno));
            if (pending_signal != 0) end_by_signal(pending_signal);
            if (ready == 0) return std::optional<char>{};
            if (fds[0].revents == 0) continue;
            char c = 0;
            const ssize_t n = ::read(io_.in_fd, &c, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return tl::unexpected(io_failure(errno));
            if (n == 0) return tl::unexpected(std::string("IO error: unexpected end of file"));
            return c;
        }
    }

    // Escape sequences: the cursor keys in both forms and a few others; anything else is
    // swallowed whole so that none of its bytes turns into text. A lone Escape key is ignored.
    tl::expected<Key, std::string> read_escape() {
        auto introducer = next_byte(50);
        if (!introducer) return tl::unexpected(introducer.error());
        if (!*introducer) return Key{};
        if (**introducer == 'O') {
            auto final_byte = next_byte(50);
            if (!final_byte) return tl::unexpected(final_byte.error());
            return Key{final_key(final_byte->value_or('\0')), {}};
        }
        if (**introducer != '[') return Key{};
        std::string parameters;
        for (;;) {
            auto byte = next_byte(50);
            if (!byte) return tl::unexpected(byte.error());
            if (!*byte) return Key{};
            const auto c = static_cast<unsigned char>(**byte);
            if (c >= 0x20 && c <= 0x3F) {
                parameters += static_cast<char>(c);
                continue;
            }
            if (c < 0x40 || c > 0x7E) return Key{};
            if (c != '~') return Key{parameters.empty() || parameters == "1" ? final_key(static_cast<char>(c)) : KeyKind::ignored, {}};
            if (parameters == "1" || parameters == "7") return Key{KeyKind::home, {}};
            if (parameters == "4" || parameters == "8") return Key{KeyKind::end, {}};
            if (parameters == "5") return Key{KeyKind::page_up, {}};
            if (parameters == "6") return Key{KeyKind::page_down, {}};
            return Key{};
        }
    }

    static KeyKind final_key(char c) {
        switch (c) {
            case 'A': return KeyKind::up;
            case 'B': return KeyKind::down;
            case 'H': return KeyKind::home;
            case 'F': return KeyKind::end;
            default: return KeyKind::ignored;
        }
    }

    tl::expected<Key, std::string> read_utf8(unsigned char lead) {
        size_t more = 0;
        if ((lead & 0xE0) == 0xC0) more = 1;
        else if ((lead & 0xF0) == 0xE0) more = 2;
        else if ((lead & 0xF8) == 0xF0) more = 3;
        else return Key{};
        std::string character(1, static_cast<char>(lead));
        for (size_t i = 0; i < more; ++i) {
            auto byte = next_byte(-1);
            if (!byte) return tl::unexpected(byte.error());
            character += **byte;
        }
        if (!is_valid_utf8(character)) return Key{};
        // C1 controls arrive as two-byte characters.
        if (escape_controls(character) != character) return Key{};
        return Key{KeyKind::text, std::move(character)};
    }

    PromptIo io_;
    termios saved_{};
    termios mode_{};
    struct sigaction previous_[std::size(kEndingSignals)] {};
    struct sigaction previous_continue_ {};
    bool handlers_ = false;
    bool moded_ = false;
    bool cursor_hidden_ = false;
    WindowSize size_;
};

// Removes the last whole character.
void pop_character(std::string& text) {
    if (text.empty()) return;
    size_t end = text.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.erase(end);
}

// ---------------------------------------------------------------------------------------------
// Looks

constexpr std::string_view kBold = "1";
constexpr std::string_view kDim = "2";
constexpr std::string_view kCyan = "36";
constexpr std::string_view kBoldCyan = "1;36";
constexpr std::string_view kGreen = "32";

// The prompt's head: "? Prompt (hint) › " coloured, "Prompt [hint]: " plain.
Line head_line(const PromptTerminal& terminal, std::string_view prompt, std::string_view hint) {
    // The last column stays free: a character written there would leave the cursor waiting to
    // wrap, and the next "\r" would go to the wrong line.
    Line line(terminal.size().columns - 1);
    if (terminal.colored()) {
        line.add("? ", kBoldCyan);
        line.add(visible(prompt), kBold);
        if (!hint.empty()) line.add(" (" + visible(hint) + ")", kDim);
        line.add(" › ", kDim);
    } else {
        line.add(visible(prompt));
        if (!hint.empty()) line.add(" [" + visible(hint) + "]");
        line.add(": ");
    }
    return line;
}

// The line an answered prompt leaves; not cut, it is written once and never redrawn.
std::string answered_line(const PromptTerminal& terminal, std::string_view prompt, std::string_view answer,
                          bool hidden) {
    std::string line;
    if (terminal.colored()) {
        line = paint("✔", kGreen) + " " + paint(visible(prompt), kBold);
        if (!hidden) line += " " + paint("·", kDim) + " " + visible(answer);
    } else {
        line = visible(prompt) + ":";
        if (!hidden) line += " " + visible(answer);
    }
    return line;
}

// Clears the prompt's line (and everything below it) and leaves the answered line.
void finish_line(PromptTerminal& terminal, std::string_view prompt, std::string_view answer, bool hidden) {
    terminal.write("\r\x1b[J" + answered_line(terminal, prompt, answer, hidden) + "\n");
}

// Ends a prompt that failed with the line it was on.
template <typename T>
PromptResult<T> failed(PromptTerminal& terminal, std::string error) {
    terminal.write("\n");
    return tl::unexpected(std::move(error));
}

}  // namespace

size_t display_width(std::string_view text) { return fit_columns(text, SIZE_MAX).second; }

PromptResult<std::string> prompt_text(std::string_view prompt, const std::optional<std::string>& default_value,
                                      const PromptIo& io) {
    PromptTerminal terminal(io);
    if (auto opened = terminal.open(); !opened) return tl::unexpected(opened.error());
    const std::string hint = default_value ? *default_value : std::string();
    std::string answer;
    const auto draw = [&] {
        Line line = head_line(terminal, prompt, hint);
        line.add(fit_tail(answer, line.left()));
        terminal.write("\r" + line.bytes() + "\x1b[K");
    };
    draw();
    for (;;) {
        auto key = terminal.read_key();
        if (!key) return failed<std::string>(terminal, key.error());
        if (key->kind == KeyKind::enter) {
            if (answer.empty() && default_value) answer = *default_value;
            if (answer.empty() && !default_value) continue;
            break;
        }
        if (key->kind == KeyKind::backspace) pop_character(answer);
        else if (key->kind == KeyKind::text) answer += key->text;
        else continue;
        if (!terminal.keys_pending()) draw();
    }
    finish_line(terminal, prompt, answer, false);
    return answer;
}

PromptResult<std::string> prompt_optional_text(std::string_view prompt, const PromptIo& io) {
    return prompt_text(prompt, std::string(), io);
}

PromptResult<std::string> prompt_hidden(std::string_view prompt, bool allow_empty, const PromptIo& io) {
    PromptTerminal terminal(io);
    if (auto opened = terminal.open(); !opened) return tl::unexpected(opened.error());
    // Drawn once: nothing typed changes the screen.
    terminal.write(head_line(terminal, prompt, {}).bytes());
    std::string answer;
    for (;;) {
        auto key = terminal.read_key();
        if (!key) return failed<std::string>(terminal, key.error());
        if (key->kind == KeyKind::enter) {
            if (answer.empty() && !allow_empty) continue;
            break;
        }
        if (key->kind == KeyKind::backspace) pop_character(answer);
        else if (key->kind == KeyKind::text) answer += key->text;
    }
    if (terminal.colored()) finish_line(terminal, prompt, {}, true);
    else terminal.write("\n");
    return answer;
}

PromptResult<std::string> prompt_password(std::string_view prompt, int in_fd, int out_fd) {
    return prompt_hidden(prompt, true, PromptIo{PromptTheme::plain, in_fd, out_fd});
}

PromptResult<bool> prompt_confirm(std::string_view prompt, bool default_yes, const PromptIo& io) {
    PromptTerminal terminal(io);
    if (auto opened = terminal.open(); !opened) return tl::unexpected(opened.error());
    terminal.write(head_line(terminal, prompt, default_yes ? "Y/n" : "y/N").bytes());
    bool answer = default_yes;
    for (;;) {
        auto key = terminal.read_key();
        if (!key) return failed<bool>(terminal, key.error());
        if (key->kind == KeyKind::enter) break;
        if (key->kind != KeyKind::text) continue;
        if (key->text == "y" || key->text == "Y") answer = true;
        else if (key->text == "n" || key->text == "N") answer = false;
        else continue;
        break;
    }
    finish_line(terminal, prompt, answer ? "yes" : "no", false);
    return answer;
}

PromptResult<size_t> prompt_select(std::string_view prompt, const std::vector<std::string>& items,
                                   std::optional<size_t> preselected, const PromptIo& io) {
    PromptTerminal terminal(io);
    if (auto opened = terminal.open(); !opened) return tl::unexpected(opened.error());
    if (preselected && *preselected >= items.size()) preselected.reset();
    const size_t count = items.size();
    // The prompt's own line and as many rows as the window has left, at least one.
    const size_t rows = std::min(count, std::max<size_t>(1, terminal.size().rows - 1));
    const size_t columns = terminal.size().columns - 1;
    std::optional<size_t> highlight = preselected;
    size_t top = 0;
    const auto scroll_to_highlight = [&] {
        if (!highlight) return;
        if (*highlight < top) top = *highlight;
        if (*highlight >= top + rows) top = *highlight - rows + 1;
    };
    scroll_to_highlight();

    const auto row_bytes = [&](size_t index) {
        Line line(columns);
        const bool lit = highlight && *highlight == index;
        const std::string text = visible(items[index]);
        if (terminal.colored()) {
            line.add(lit ? "❯ " : "  ", kBoldCyan);
            line.add(text, lit ? kCyan : std::string_view{});
        } else {
            line.add(lit ? "> " : "  ");
            line.add(text);
        }
        return "\r" + line.bytes() + "\x1b[K";
    };
    // The cursor's line: 0 the prompt's, 1 + i the window's row i.
    size_t cursor = 0;
    std::string frame;
    const auto move_to = [&](size_t line) {
        if (line < cursor) frame += "\x1b[" + std::to_string(cursor - line) + "A";
        if (line > cursor) frame += "\x1b[" + std::to_string(line - cursor) + "B";
        cursor = line;
    };
    const auto draw_row = [&](size_t index) {
        move_to(1 + index - top);
        frame += row_bytes(index);
    };

    terminal.hide_cursor();
    frame = head_line(terminal, prompt, {}).bytes();
    for (size_t i = 0; i < rows; ++i) {
        frame += "\n";
        cursor = 1 + i;
        frame += row_bytes(top + i);
    }
    terminal.write(frame);

    for (;;) {
        auto key = terminal.read_key();
        if (!key) return failed<size_t>(terminal, key.error());
        if (key->kind == KeyKind::enter) {
            if (highlight) break;
            continue;
        }
        if (count == 0) continue;
        const std::optional<size_t> before = highlight;
        const size_t last = count - 1;
        switch (key->kind) {
            case KeyKind::down: highlight = !highlight ? 0 : (*highlight == last ? 0 : *highlight + 1); break;
            case KeyKind::up: highlight = !highlight ? last : (*highlight == 0 ? last : *highlight - 1); break;
            case KeyKind::home: highlight = 0; break;
            case KeyKind::end: highlight = last; break;
            case KeyKind::page_down: highlight = std::min(last, highlight.value_or(0) + rows); break;
            case KeyKind::page_up: highlight = highlight.value_or(0) > rows ? *highlight - rows : 0; break;
            default: continue;
        }
        if (highlight == before) continue;
        const size_t old_top = top;
        scroll_to_highlight();
        frame.clear();
        if (top != old_top) {
            for (size_t i = 0; i < rows; ++i) draw_row(top + i);
        } else {
            if (before) draw_row(*before);
            draw_row(*highlight);
        }
        terminal.write(frame);
    }
    frame.clear();
    move_to(0);
    terminal.write(frame);
    finish_line(terminal, prompt, items[*highlight], false);
    return *highlight;
}

}  // namespace korvane::cli
