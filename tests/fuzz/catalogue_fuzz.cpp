// A damaged or hostile catalogue: the input becomes the German korvane.mo of a fresh catalogue
// directory, the program binds to it as it does at start-up, and tr() looks up a few ids with
// their placeholders. Whatever the catalogue holds, tr() must answer valid UTF-8.
//
// The C library keeps every catalogue it has loaded for the life of the process, so each
// input needs a directory of its own, and memory grows with the runs.
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/support/text.h"
#include "translations/translations.h"
#include "tests/fuzz/check.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane;

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string name = (fs::temp_directory_path() / "korvane-fuzz-catalogue-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(name.data()) != nullptr);
        // No German locale need be installed: gettext follows LANGUAGE in any locale but "C".
        setenv("LC_ALL", "C.UTF-8", 1);
        unsetenv("KORVANE_SOURCE_DIR");
        init_default_language();
        apply_language(Language::german);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch(), ec);
        });
        return fs::path(name);
    }();
    return dir;
}

}  // namespace

// The C library's plural-expression parser leaks on a malformed expression, and its loaded
// catalogues stay for the life of the process: neither is ours to report.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long run = 0;
    const fs::path dir = scratch() / std::to_string(run++);
    const fs::path messages = dir / "de" / "LC_MESSAGES";
    fs::create_directories(messages);
    {
        std::FILE* file = std::fopen((messages / "korvane.mo").c_str(), "wb");
        FUZZ_CHECK(file != nullptr);
        FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
        FUZZ_CHECK(std::fclose(file) == 0);
    }
    setenv("KORVANE_LOCALE_DIR", dir.c_str(), 1);
    bind_text_domain();

    for (const char* id : {"Name", "Backup «{name}»", "No backup runs for profile {name}.",
                           "Cancelled {count} running backup(s).", ""}) {
        FUZZ_CHECK(is_valid_utf8(tr(id)));
        FUZZ_CHECK(is_valid_utf8(tr(id, {{"name", "Daily"}, {"count", "3"}})));
    }

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
