// korvane-cli's command-line grammar on arbitrary argument vectors: the input split at its NUL
// bytes, the first piece the program's path. A parse either gives the command's record or an
// exit request whose text ends in a line break, on the stream its status implies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "core/support/text.h"
#include "tests/fuzz/check.h"

namespace {

using namespace korvane;
using namespace korvane::cli;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    size_t from = 0;
    for (;;) {
        const size_t nul = text.find('\0', from);
        args.emplace_back(text.substr(from, nul - from));
        if (nul == std::string_view::npos) break;
        from = nul + 1;
    }
    // No more arguments than a shell would hand over to one program for such an input.
    if (args.size() > 64) return -1;

    const ParseOutcome outcome = parse_cli(args);
    if (const auto* exit = std::get_if<ExitRequest>(&outcome)) {
        FUZZ_CHECK(!exit->text.empty() && exit->text.back() == '\n');
        FUZZ_CHECK(exit->status == 0 || exit->status == 2);
        FUZZ_CHECK(exit->stream == (exit->status == 0 ? OutputStream::standard_output : OutputStream::standard_error));
        return 0;
    }
    const Cli& cli = std::get<Cli>(outcome);
    if (cli.user) FUZZ_CHECK(is_valid_utf8(*cli.user));
    FUZZ_CHECK(std::get<Cli>(parse_cli(args)) == cli);
    return 0;
}
