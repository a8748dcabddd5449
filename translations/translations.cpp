#include "translations/translations.h"

#include <libintl.h>
#include <locale.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/support/text.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "korvane";
constexpr const char* kFallbackLocaleDir = "/usr/share/locale";
constexpr std::array<const char*, 4> kCatalogLanguages = {"de", "en", "fr", "it"};

struct LanguageCode {
    const char* code;
    const char* territory;
};

std::optional<LanguageCode> language_code(Language language) {
    switch (language) {
        case Language::german: return LanguageCode{"de", "DE"};
        case Language::english: return LanguageCode{"en", "US"};
        case Language::french: return LanguageCode{"fr", "FR"};
        case Language::italian: return LanguageCode{"it", "IT"};
        case Language::system: break;
    }
    return std::nullopt;
}

// English alone may fall back to "C": its message ids are English already, so a system
// without any English locale still shows the right texts.
std::vector<std::string> message_locale_names(Language language, const LanguageCode& lc) {
    const std::string full = std::string(lc.code) + "_" + lc.territory;
    const std::string code = lc.code;
    std::vector<std::string> names = {full + ".UTF-8", full + ".utf8", full,
                                      code + ".UTF-8", code + ".utf8", code};
    if (language == Language::english) names.push_back("C");
    return names;
}

std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::vector<fs::path> locale_dir_candidates() {
    std::vector<fs::path> dirs;
    if (auto dir = utf8_env("KORVANE_LOCALE_DIR")) dirs.emplace_back(*dir);
    if (auto home = utf8_env("HOME")) dirs.push_back(fs::path(*home) / ".local/share/locale");
    // Set by a developer who runs a program straight from the source tree.
    if (const char* source = std::getenv("KORVANE_SOURCE_DIR")) {
        dirs.push_back(fs::path(source) / "../../locale");
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        dirs.push_back(exe.parent_path() / "../locale");
        dirs.push_back(exe.parent_path() / "../../locale");
        // Where `cmake --install` puts them beside an installed program.
        dirs.push_back(exe.parent_path() / "../share/locale");
    }
    dirs.emplace_back("/app/share/locale");
    dirs.emplace_back("/usr/share/locale");
    return dirs;
}

}  // namespace

bool locale_dir_has_catalog(const std::string& directory) {
    for (const char* lang : kCatalogLanguages) {
        std::error_code ec;
        const fs::path file = fs::path(directory) / lang / "LC_MESSAGES" / "korvane.mo";
        if (fs::is_regular_file(file, ec)) return true;
    }
    return false;
}

std::string chosen_locale_dir() {
    for (const fs::path& dir : locale_dir_candidates()) {
        if (!locale_dir_has_catalog(dir.string())) continue;
        // A path with no UTF-8 form cannot be reported as text; the system directory stands in.
        return is_valid_utf8(dir.native()) ? dir.string() : kFallbackLocaleDir;
    }
    return kFallbackLocaleDir;
}

void bind_text_domain() {
    // Without a codeset of our own, texts come in the codeset of the character-type locale.
    bindtextdomain(kDomain, chosen_locale_dir().c_str());
    textdomain(kDomain);
}

void init_default_language() {
    setlocale(LC_ALL, "");
    bind_text_domain();
}

void apply_language(Language language) {
    const std::optional<LanguageCode> lc = language_code(language);
    if (!lc) {
        unsetenv("LANGUAGE");
        setlocale(LC_ALL, "");
    } else {
        setenv("LANGUAGE", lc->code, 1);
        // Only the message category follows the setting; when no name is accepted it keeps
        // the environment's locale and LANGUAGE alone steers the lookup.
        for (const std::string& name : message_locale_names(language, *lc)) {
            if (setlocale(LC_MESSAGES, name.c_str()) != nullptr) break;
        }
    }
    bind_text_domain();
}

std::string tr(const char* message_id, const TrArgs& args) {
    // gettext("") answers with the catalogue's header entry, which is no text for a user.
    // A catalogue text comes in the codeset of the character-type locale, which need not be
    // UTF-8: each invalid sequence becomes U+FFFD rather than reaching callers as it is.
    std::string text = *message_id == '\0' ? std::string() : utf8_lossy(gettext(message_id));
    for (const auto& [key, value] : args) {
        const std::string placeholder = "{" + key + "}";
        std::string filled;
        size_t from = 0;
        size_t at = text.find(placeholder);
        while (at != std::string::npos) {
            filled.append(text, from, at - from);
            filled += value;
            from = at + placeholder.size();
            at = text.find(placeholder, from);
        }
        filled.append(text, from, std::string::npos);
        text = std::move(filled);
    }
    return text;
}

}  // namespace korvane
