// Prompts: the interactive questions of korvane-cli, drawn on standard error and answered on the
// terminal of standard input. Ctrl+C at a prompt puts the terminal back as it was and ends the
// process by the interrupt signal, as it would without a prompt; nothing catches it.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvane::cli {

// Asks for a password without echo: "<prompt>: " on `out_fd`, one line read from the terminal
// `in_fd` (its line end dropped). An empty answer is handed back as it is. A terminal that
// cannot be used fails with "IO error: <the system's text>".
tl::expected<std::string, std::string> prompt_password(std::string_view prompt, int in_fd = 0, int out_fd = 2);

}  // namespace korvane::cli
