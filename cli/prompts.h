// Prompts: the interactive questions of korvane-cli, drawn on standard error and answered with
// keys from the terminal of standard input. A prompt puts the terminal in its own mode before it
// draws anything, so keys typed as soon as it shows are neither echoed nor lost, and always gives
// the terminal back: Ctrl+C (and SIGTERM, SIGHUP, SIGQUIT) while a prompt waits first restores
// the terminal's modes, shows the cursor, ends the line and hands the --user user their files,
// then ends the process by that very signal; nothing catches it.
//
// Every prompt fails with "IO error: <the system's text>" when either side is not a terminal.
// An answered prompt leaves one line on the screen: the prompt and its answer (nothing of a
// hidden one). Outside text (items, defaults, answers) is shown with its control characters in
// a visible form; the value handed back stays as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <tl/expected.hpp>

namespace korvane::cli {

// The coloured look of the wizards (its colours dropped when NO_COLOR is set), or plain text
// (the API token, the key password).
enum class PromptTheme { colored, plain };

struct PromptIo {
    PromptTheme theme = PromptTheme::colored;
    int in_fd = STDIN_FILENO;
    int out_fd = STDERR_FILENO;
};

template <typename T>
using PromptResult = tl::expected<T, std::string>;

// One line of text. With a default, an empty line takes it; without one, an empty line is not
// accepted. Backspace removes one whole character; other control keys are ignored.
PromptResult<std::string> prompt_text(std::string_view prompt, const std::optional<std::string>& default_value = {},
                                      const PromptIo& io = {});
// A line that may be empty.
PromptResult<std::string> prompt_optional_text(std::string_view prompt, const PromptIo& io = {});
// Typing without echo and without confirmation. Unless `allow_empty`, an empty line is not
// accepted.
PromptResult<std::string> prompt_hidden(std::string_view prompt, bool allow_empty, const PromptIo& io = {});
// The y or n key; Enter takes the default.
PromptResult<bool> prompt_confirm(std::string_view prompt, bool default_yes, const PromptIo& io = {});
// The position of the chosen item: Up and Down (both the "ESC [" and the "ESC O" forms), Home,
// End, Page Up and Page Down move, Enter chooses. Without a preselected item nothing is
// highlighted at first; the first Down highlights the first item and Enter alone does nothing.
// A list taller than the window scrolls inside it; rows are cut to the window's width.
PromptResult<size_t> prompt_select(std::string_view prompt, const std::vector<std::string>& items,
                                   std::optional<size_t> preselected, const PromptIo& io = {});

// The key password prompt: "<prompt>: ", plain, hidden; an empty answer is handed back as it is.
PromptResult<std::string> prompt_password(std::string_view prompt, int in_fd = STDIN_FILENO,
                                          int out_fd = STDERR_FILENO);

// Terminal columns a text takes (wide East Asian characters two, combining marks none).
size_t display_width(std::string_view text);

}  // namespace korvane::cli
