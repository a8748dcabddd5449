#include "translations/translations.h"

#include <libintl.h>
#include <locale.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/support/files.h"
#include "core/support/log.h"
#include "core/support/text.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "korvane";
constexpr std::string_view kLogTarget = "korvane::translations";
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

// The catalogue's 32-bit words, in the byte order its magic number gives.
class CatalogWords {
public:
    explicit CatalogWords(std::string_view bytes) : bytes_(bytes) {}

    bool read_magic() {
        if (bytes_.size() < 28) return false;
        if (raw(0) == 0x950412de) return true;
        swap_ = true;
        return raw(0) == 0x950412de;
    }
    // The word at byte `at`, which must lie inside the file.
    uint32_t at(uint64_t at) const { return raw(static_cast<size_t>(at)); }
    // Whether `count` words starting at `offset` lie inside the file, aligned.
    bool holds_words(uint64_t offset, uint64_t count) const {
        return offset % 4 == 0 && offset + 4 * count <= bytes_.size();
    }
    // Whether the string of a (length, offset) pair lies inside the file with its NUL.
    bool holds_string(uint64_t length, uint64_t offset) const {
        return offset + length < bytes_.size() && bytes_[static_cast<size_t>(offset + length)] == '\0';
    }

private:
    uint32_t raw(size_t at) const {
        uint32_t word = 0;
        for (size_t i = 0; i < 4; ++i) {
            const auto byte = static_cast<uint8_t>(bytes_[at + i]);
            word |= uint32_t{byte} << (swap_ ? 8 * (3 - i) : 8 * i);
        }
        return word;
    }

    std::string_view bytes_;
    bool swap_ = false;
};

bool is_prime(uint32_t n) {
    if (n < 2) return false;
    for (uint32_t d = 2; uint64_t{d} * d <= n; ++d) {
        if (n % d == 0) return false;
    }
    return true;
}

// A catalogue of the directory that is there but not sound (one that cannot be read, the C
// library cannot read either).
std::optional<fs::path> damaged_catalog(const fs::path& directory) {
    for (const char* lang : kCatalogLanguages) {
        const fs::path file = directory / lang / "LC_MESSAGES" / "korvane.mo";
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        const Result<std::string> bytes = read_whole_file(file);
        if (bytes && !is_sound_catalog(*bytes)) return file;
    }
    return std::nullopt;
}

}  // namespace

bool is_sound_catalog(std::string_view bytes) {
    CatalogWords words(bytes);
    if (!words.read_magic() || words.at(4) != 0) return false;
    const uint64_t count = words.at(8);
    for (const uint64_t table : {words.at(12), words.at(16)}) {
        if (!words.holds_words(table, 2 * count)) return false;
        for (uint64_t i = 0; i < count; ++i) {
            if (!words.holds_string(words.at(table + 8 * i), words.at(table + 8 * i + 4))) return false;
        }
    }
    // A table of two slots or fewer is not used: the reader bisects the sorted originals.
    const uint32_t hash_size = words.at(20);
    if (hash_size <= 2) return true;
    const uint64_t hash_at = words.at(24);
    // With a prime size every probe sequence visits every slot, so a free one ends each lookup.
    if (!is_prime(hash_size) || !words.holds_words(hash_at, hash_size)) return false;
    bool free_slot = false;
    for (uint64_t i = 0; i < hash_size; ++i) {
        const uint32_t entry = words.at(hash_at + 4 * i);
        if (entry > count) return false;
        free_slot = free_slot || entry == 0;
    }
    return free_slot;
}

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
        if (const std::optional<fs::path> damaged = damaged_catalog(dir)) {
            log::warn(kLogTarget, "damaged message catalogue passed over",
                      {{"path", utf8_lossy(damaged->native())}});
            continue;
        }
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
