/*
 * Tests how texts are looked up, filled and repaired, how a language is applied, and how the
 * catalogue directory is chosen and its files vetted. Catalogues are assembled byte by byte in
 * memory and written below a temporary directory, so damaged ones are as easy to make as good
 * ones. Environment, locale and bound domain belong to the whole process, so tests that change
 * them do it in a child: clear the environment, set the variables, initialise, apply a language,
 * look texts up. To test directories beside the executable, a copy of the program is started
 * elsewhere and reports its choice through a file.
 */
#include "translations/translations.h"

#include <libintl.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// A copy of this program started with this variable set prints the catalogue directory it
// would bind into the named file and ends before any test runs. Only a program that lives
// somewhere else shows how the candidates beside the executable are chosen.
constexpr const char* kProbeVariable = "KORVANE_TEST_LOCALE_DIR_PROBE";
// A namespace-scope variable is used so that the lambda runs during static initialisation, before
// main. In a normal run it merely yields false.
const bool probe_mode = [] {
    if (const char* out = std::getenv(kProbeVariable)) {
        write_file(out, chosen_locale_dir());
        _exit(0);
    }
    return false;
}();

// gettext reads the charset from the entry with the empty id and converts texts from it to the
// character type of the locale.
constexpr const char* kUtf8Header = "Content-Type: text/plain; charset=UTF-8\n";
constexpr const char* kBackupId = "Backup «{name}»";

// A catalogue in the GNU format. Without a hash table the reader bisects the originals, so they
// must be in byte order, as std::map keeps them; `hash` (when given) is stored as the hash
// table, between the tables and the strings, without being checked.
std::string catalog_bytes(const std::map<std::string, std::string>& messages, const std::vector<uint32_t>& hash = {}) {
    const auto n = static_cast<uint32_t>(messages.size());
    const auto h = static_cast<uint32_t>(hash.size());
    // The header is seven 4-byte words (28 bytes) and each message takes 8 bytes in each of the
    // two tables. Two messages put the hash table at 28 + 32 = 60; with five slots the strings
    // start at 80.
    const uint32_t hash_at = 28 + 16 * n;
    const uint32_t strings_at = hash_at + 4 * h;
    // Header order: magic, revision, message count, offset of the originals, offset of the
    // translations, hash size, hash offset.
    std::vector<uint32_t> words = {0x950412de, 0, n, 28, 28 + 8 * n, h, h == 0 ? strings_at : hash_at};
    std::vector<uint32_t> translations;
    std::string strings;
    const auto add = [&](std::vector<uint32_t>& table, const std::string& s) {
        // The stored length leaves out the closing NUL, and the offset counts from the start of
        // the file. It must be taken before the append, while strings.size() is still where this
        // string will begin.
        table.push_back(static_cast<uint32_t>(s.size()));
        table.push_back(strings_at + static_cast<uint32_t>(strings.size()));
        strings.append(s).push_back('\0');
    };
    // Originals go straight behind the header in `words`; translations are collected apart because
    // their table may start only after the last original. Both loops walk the same map, so entry i
    // of one table belongs to entry i of the other.
    for (const auto& [id, text] : messages) add(words, id);
    for (const auto& [id, text] : messages) add(translations, text);
    words.insert(words.end(), translations.begin(), translations.end());
    words.insert(words.end(), hash.begin(), hash.end());
    std::string bytes(words.size() * 4, '\0');
    // Words are stored in the machine's own byte order; a reader recognises it from how the magic
    // number reads.
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes + strings;
}

// Writes D/<lang>/LC_MESSAGES/korvane.mo.
void write_catalog(const fs::path& dir, const std::string& lang,
                   const std::map<std::string, std::string>& messages) {
    write_file(dir / lang / "LC_MESSAGES" / "korvane.mo", catalog_bytes(messages));
}

void write_german_catalog(const fs::path& dir) {
    write_catalog(dir, "de", {{"", kUtf8Header}, {kBackupId, "Sicherung «{name}»"}});
}

// Children start from a known environment: no locale variables, HOME an empty folder.
void reset_environment(const fs::path& home) {
    // LC_ALL and LC_MESSAGES take precedence over LANG, so one left over from the caller would
    // override the LANG a test sets. Call this before setting variables, since it also removes
    // those that the tests use.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "LANGUAGE",
                             "KORVANE_LOCALE_DIR", "KORVANE_SOURCE_DIR", kProbeVariable}) {
        unsetenv(name);
    }
    setenv("HOME", home.c_str(), 1);
}

// A null locale only queries. The result is copied because a later setlocale call may overwrite
// the C library's buffer.
std::string message_locale() { return setlocale(LC_MESSAGES, nullptr); }

// Keeps an unset variable apart from an empty one, and avoids building a std::string from null.
std::string env_or_unset(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

class TranslationsTest : public ::testing::Test {
protected:
    // Only the home folder is made here; catalogs_ appears when a test writes a catalogue into it.
    void SetUp() override { fs::create_directories(home_); }

    // A program starting with LANG, an inherited LANGUAGE (null: none) and the fixture's
    // catalogues; run in the child.
    void start_up(const char* lang, const char* language = nullptr) {
        // The reset comes first because it would remove the variables set below, and the
        // initialisation last so that it sees all of them.
        reset_environment(home_);
        setenv("LANG", lang, 1);
        if (language != nullptr) setenv("LANGUAGE", language, 1);
        setenv("KORVANE_LOCALE_DIR", catalogs_.c_str(), 1);
        init_default_language();
    }

    // Must stay the first member: home_ and catalogs_ are initialised from it, in order of
    // declaration.
    TempDir tmp_;
    fs::path home_ = tmp_ / "home";
    fs::path catalogs_ = tmp_ / "catalogs";
};

TEST_F(TranslationsTest, TrFillsPlaceholdersPairByPair) {
    struct Case {
        const char* id;
        TrArgs args;
        const char* expected;
    };
    // Each pair is applied to the result of the one before. With a={b} then b=y, "{a}" becomes
    // "{b}" and then "y"; in the other order b finds nothing and "{b}" stays. For the same reason
    // the second of two equal names has no effect. Inserted text is not searched again for its own
    // name, so a={a} ends, and matches do not overlap: the name "a}{a" takes the first two of
    // three "{a}".
    const std::vector<Case> cases = {
        {kBackupId, {{"name", "Daily"}}, "Backup «Daily»"},
        {kBackupId, {}, kBackupId},
        {"{a} and {a}", {{"a", "x"}}, "x and x"},
        {"{a} and {a}", {{"a", "{b}"}, {"b", "y"}}, "y and y"},
        {"{a} and {a}", {{"b", "y"}, {"a", "{b}"}}, "{b} and {b}"},
        {"{a} and {a}", {{"c", "z"}}, "{a} and {a}"},
        {"{a}", {{"a", "1"}, {"a", "2"}}, "1"},
        {"{a}{a}", {{"a", "{a}"}}, "{a}{a}"},
        {"{a}{a}{a}", {{"a}{a", "X"}}, "X{a}"},
        {"{{a}} {a {}", {{"a", "x"}}, "{x} {a {}"},
        {"", {{"a", "x"}}, ""},
    };
    // No locale variable is set, so gettext returns the ids unchanged and the cases see the
    // filling alone.
    EXPECT_EQ(run_in_child([&] {
                  reset_environment(home_);
                  init_default_language();
                  for (const Case& c : cases) EXPECT_EQ(tr(c.id, c.args), c.expected) << c.id;
              }),
              0);
}

TEST_F(TranslationsTest, GermanShowsCatalogueTextsUnlessTheEnvironmentLocaleIsC) {
    write_german_catalog(catalogs_);
    struct Case {
        const char* lang;
        const char* filled;
        const char* unfilled;
    };
    // No German locale is installed, so the message category keeps the environment's one;
    // gettext ignores LANGUAGE only when that is plain "C".
    const std::vector<Case> cases = {
        {"C.UTF-8", "Sicherung «Täglich»", "Sicherung «{name}»"},
        {"C", "Backup «Täglich»", kBackupId},
    };
    for (const Case& c : cases) {
        // With LANG=C.UTF-8 the lookup follows LANGUAGE=de to the German text. With LANG=C the id
        // comes back, yet its placeholders are still filled.
        EXPECT_EQ(run_in_child([&] {
                      start_up(c.lang);
                      apply_language(Language::german);
                      EXPECT_EQ(env_or_unset("LANGUAGE"), "de");
                      EXPECT_EQ(message_locale(), c.lang);
                      EXPECT_EQ(tr(kBackupId, {{"name", "Täglich"}}), c.filled);
                      EXPECT_EQ(tr(kBackupId), c.unfilled);
                      EXPECT_EQ(tr(""), "");  // not the catalogue's header entry
                  }),
                  0)
            << "LANG=" << c.lang;
    }
}

TEST_F(TranslationsTest, EnglishWithoutEnglishLocaleFallsBackToCAndShowsIds) {
    // The English text differs from the id on purpose, so the result shows whether the catalogue
    // was consulted.
    write_catalog(catalogs_, "en", {{"", kUtf8Header}, {kBackupId, "English «{name}»"}});
    EXPECT_EQ(run_in_child([&] {
                  start_up("C.UTF-8", "en");
                  // Proves that the catalogue can be found at this point; otherwise the id
                  // expected at the end could come from a broken fixture. A failed ASSERT leaves
                  // only the lambda.
                  ASSERT_EQ(tr(kBackupId), "English «{name}»") << "fixture catalogue not used";

                  apply_language(Language::english);
                  EXPECT_EQ(env_or_unset("LANGUAGE"), "en");
                  EXPECT_EQ(message_locale(), "C");
                  // Only the message category falls back to C; the character type keeps UTF-8,
                  // which the non-ASCII texts need.
                  EXPECT_EQ(std::string(setlocale(LC_CTYPE, nullptr)), "C.UTF-8");
                  EXPECT_EQ(tr(kBackupId), kBackupId);
              }),
              0);
}

TEST_F(TranslationsTest, SystemRemovesAnInheritedLanguage) {
    write_german_catalog(catalogs_);
    EXPECT_EQ(run_in_child([&] {
                  start_up("C.UTF-8", "de");
                  // German must show first, so that the id seen later is the effect of removing
                  // LANGUAGE.
                  ASSERT_EQ(tr(kBackupId), "Sicherung «{name}»") << "fixture catalogue not used";

                  apply_language(Language::system);
                  EXPECT_EQ(env_or_unset("LANGUAGE"), "<unset>");
                  EXPECT_EQ(message_locale(), "C.UTF-8");
                  // Without LANGUAGE, gettext goes by the locale name C.UTF-8, for which the
                  // fixture has no catalogue.
                  EXPECT_EQ(tr(kBackupId), kBackupId);
              }),
              0);
}

TEST_F(TranslationsTest, InvalidUtf8FromTheCatalogueIsReplaced) {
    // A catalogue without a charset is passed through unconverted, as a text converted into
    // a non-UTF-8 character-type locale would arrive.
    write_catalog(catalogs_, "de",
                  {{"bad lead", "a\xff{x}"},
                   {"truncated", "a\xe2\x82"},
                   {"surrogate", "\xed\xa0\x80z"},
                   {"valid", "f\xc3\xbcr"}});
    EXPECT_EQ(run_in_child([&] {
                  start_up("C.UTF-8");
                  apply_language(Language::german);
                  // The byte ff can never occur in UTF-8 and becomes one replacement character;
                  // the placeholder right behind it is still recognised and filled.
                  EXPECT_EQ(tr("bad lead", {{"x", "X"}}), "a\uFFFDX");
                  // e2 82 is the proper start of a three-byte sequence, so the two bytes are
                  // replaced together by one character.
                  EXPECT_EQ(tr("truncated"), "a\uFFFD");
                  // After ed the next byte may be at most 9f, since higher ones would encode a
                  // surrogate. The sequence thus breaks at once, and each of its three bytes is
                  // replaced separately.
                  EXPECT_EQ(tr("surrogate"), "\uFFFD\uFFFD\uFFFDz");
                  EXPECT_EQ(tr("valid"), "für");
              }),
              0);
}

TEST_F(TranslationsTest, CatalogueTestWantsARegularFileOfAKnownLanguage) {
    struct Case {
        const char* relative;  // created below the directory tested; empty: nothing
        bool as_directory;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"de/LC_MESSAGES/korvane.mo", false, true},
        {"en/LC_MESSAGES/korvane.mo", false, true},
        {"fr/LC_MESSAGES/korvane.mo", false, true},
        {"it/LC_MESSAGES/korvane.mo", false, true},
        {"es/LC_MESSAGES/korvane.mo", false, false},
        {"de/LC_MESSAGES/other.mo", false, false},
        {"de/korvane.mo", false, false},
        {"de/LC_MESSAGES/korvane.mo", true, false},
        {"", false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a directory of its own, so a catalogue from an earlier case cannot
        // satisfy a later one.
        const fs::path dir = tmp_ / ("case" + std::to_string(n++));
        fs::create_directories(dir);
        if (c.as_directory) {
            fs::create_directories(dir / c.relative);
        } else if (*c.relative) {
            // An empty file is enough here: this test looks for the file and not at its contents,
            // which is_sound_catalog judges and would reject.
            write_file(dir / c.relative, "");
        }
        EXPECT_EQ(locale_dir_has_catalog(dir.string()), c.expected) << c.relative;
    }
    // A directory that does not exist gives false and not an exception.
    EXPECT_FALSE(locale_dir_has_catalog((tmp_ / "missing").string()));

    write_file(tmp_ / "real.mo", "");
    fs::create_directories(tmp_ / "linked/fr/LC_MESSAGES");
    // A symbolic link counts when its target is a regular file.
    fs::create_symlink(tmp_ / "real.mo", tmp_ / "linked/fr/LC_MESSAGES/korvane.mo");
    EXPECT_TRUE(locale_dir_has_catalog((tmp_ / "linked").string()));
}

// Writes in native byte order. There is no bounds check: `at` + 4 must not exceed the size of the
// string.
void set_word(std::string& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// The same catalogue in the other byte order: every word before the strings swapped.
std::string byte_swapped(std::string bytes, size_t words) {
    // `words` must cover header and tables but not the strings, which have no byte order. For two
    // messages without a hash table that is 7 + 2 * 2 * 2 = 15.
    for (size_t i = 0; i < words; ++i) std::reverse(bytes.begin() + 4 * i, bytes.begin() + 4 * i + 4);
    return bytes;
}

// The C library's reader trusts every offset in a catalogue; only a sound one may reach it.
TEST(CatalogueSoundnessTest, OnlyCataloguesWhoseTablesAndStringsLieInsideAreSound) {
    const std::map<std::string, std::string> messages = {{"", kUtf8Header}, {kBackupId, "Sicherung «{name}»"}};
    const std::string plain = catalog_bytes(messages);
    // Two strings: originals at 28, translations at 44, strings at 60 (hash table: at 60).
    const auto patched = [](std::string bytes, size_t at, uint32_t value) {
        set_word(bytes, at, value);
        return bytes;
    };
    // A slot holds the number of a string counted from one, and 0 marks a free slot. Five slots
    // for two strings give a prime size with three free.
    const std::string hashed = catalog_bytes(messages, {0, 2, 0, 1, 0});
    struct Case {
        const char* what;
        std::string bytes;
        bool sound;
    };
    // Patches address header words by byte: 8 is the count, 12 and 16 the table offsets, 24 the
    // hash offset. 32 and 36 are the offset of the first original and the length of the second.
    // The first original is empty, so moving it to byte 3 requires a NUL there, but that byte
    // belongs to the magic number. A hash table of at most two slots is ignored by the reader, so
    // its wild entries do no harm.
    const std::vector<Case> cases = {
        {"as written", plain, true},
        {"other byte order", byte_swapped(plain, 15), true},
        {"with a hash table", hashed, true},
        {"no messages", catalog_bytes({}), true},
        {"empty", "", false},
        {"shorter than the header", plain.substr(0, 27), false},
        {"wrong magic", patched(plain, 0, 0x950412df), false},
        {"revision 1", patched(plain, 4, 1), false},
        {"originals outside", patched(plain, 12, static_cast<uint32_t>(plain.size())), false},
        {"translations misaligned", patched(plain, 16, 45), false},
        {"count past the tables", patched(plain, 8, 0x10000000), false},
        {"string past the end", patched(plain, 36, static_cast<uint32_t>(plain.size())), false},
        {"string without its NUL", patched(plain, 32, 3), false},
        {"truncated inside the strings", plain.substr(0, plain.size() - 1), false},
        // Found by fuzzing: a hash table offset far outside the file made the reader crash.
        {"hash table outside", patched(hashed, 24, 0x1006c), false},
        {"hash size not prime", catalog_bytes(messages, {0, 2, 0, 1}), false},
        {"hash table without a free slot", catalog_bytes(messages, {1, 2, 1, 2, 1}), false},
        {"hash entry past the strings", catalog_bytes(messages, {0, 3, 0, 1, 0}), false},
        {"unused hash table of two", catalog_bytes(messages, {9, 9}), true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_sound_catalog(c.bytes), c.sound) << c.what;

    // The opposite risk: a check that is too strict would reject the catalogues that the build
    // produces.
    for (const char* lang : {"de", "en", "fr", "it"}) {
        const fs::path built = fs::path(KORVANE_LOCALE_BUILD_DIR) / lang / "LC_MESSAGES" / "korvane.mo";
        EXPECT_TRUE(is_sound_catalog(read_file(built))) << built;
    }
}

TEST_F(TranslationsTest, DamagedCatalogueDirectoryIsPassedOver) {
    write_german_catalog(home_ / ".local/share/locale");
    std::string damaged = catalog_bytes({{"", kUtf8Header}, {kBackupId, "Kaputt «{name}»"}}, {0, 2, 0, 1, 0});
    set_word(damaged, 24, 0x1006c);
    // A sound Italian catalogue does not save the directory: the damaged German one next to it
    // rules out the whole of it, and the search goes on to the home folder.
    write_file(catalogs_ / "it" / "LC_MESSAGES" / "korvane.mo", catalog_bytes({}));
    write_file(catalogs_ / "de" / "LC_MESSAGES" / "korvane.mo", damaged);
    EXPECT_EQ(run_in_child([&] {
                  start_up("C.UTF-8");
                  EXPECT_EQ(chosen_locale_dir(), (home_ / ".local/share/locale").string());
                  apply_language(Language::german);
                  // "Kaputt" here would mean that the damaged catalogue had been read after all.
                  EXPECT_EQ(tr(kBackupId, {{"name", "Täglich"}}), "Sicherung «Täglich»");
              }),
              0);
}

// The candidates that the environment names, in order; the executable's own are covered
// below by running copies of this program.
TEST_F(TranslationsTest, CatalogueDirectoryFromTheEnvironmentInOrder) {
    const std::string bad = "bad\xff";
    write_catalog(tmp_ / "with", "it", {});  // Italian only
    // Has the folders of a language but no korvane.mo, so it must not be chosen.
    fs::create_directories(tmp_ / "without/de/LC_MESSAGES");
    write_german_catalog(tmp_ / "home-with/.local/share/locale");
    fs::create_directories(tmp_ / "home-without");
    // The source candidate is ../../locale seen from this folder, which must exist for the path to
    // resolve.
    fs::create_directories(tmp_ / "src/crate/dir");
    write_german_catalog(tmp_ / "src/locale");
    // One folder that is every kind of candidate, under a name that is not UTF-8.
    write_german_catalog(tmp_ / bad);
    write_german_catalog(tmp_ / bad / ".local/share/locale");
    fs::create_directories(tmp_ / bad / "crate/dir");
    // Every candidate below this folder has a catalogue, so only its name can be the reason for
    // passing it over.
    write_german_catalog(tmp_ / bad / "locale");

    // Left with its ".." because the chosen directory is compared as text. The part before it is
    // canonical, as the running program's resolved path would be.
    const std::string beside_exe =
        (fs::canonical(KORVANE_BINARY_DIR) / "tests" / "../locale").string();
    struct Case {
        const char* what;
        std::string locale_dir;  // empty: unset
        std::string home;
        std::string source;      // empty: unset
        std::string expected;    // relative to the temporary folder unless absolute
    };
    // A source variable that is set but unusable leads to /usr/share/locale, although the last
    // case shows that a catalogue beside the executable is there to be found; that place is
    // reached here only with the variable unset.
    const std::vector<Case> cases = {
        {"own variable first", "with", "home-with", "src/crate/dir", "with"},
        {"own variable without catalogue", "without", "home-with", "", "home-with/.local/share/locale"},
        {"own variable not UTF-8", bad, "home-with", "", "home-with/.local/share/locale"},
        {"home before source", "", "home-with", "src/crate/dir", "home-with/.local/share/locale"},
        {"source", "", "home-without", "src/crate/dir", "src/crate/dir/../../locale"},
        {"home not UTF-8", "", bad, "src/crate/dir", "src/crate/dir/../../locale"},
        {"source not UTF-8", "", "home-without", bad + "/crate/dir", "/usr/share/locale"},
        {"beside the executable", "", "home-without", "", beside_exe},
    };
    for (const Case& c : cases) {
        const std::string expected =
            c.expected.front() == '/' ? c.expected : (tmp_ / c.expected).string();
        EXPECT_EQ(run_in_child([&] {
                      reset_environment(tmp_ / c.home);
                      if (!c.locale_dir.empty()) {
                          setenv("KORVANE_LOCALE_DIR", (tmp_ / c.locale_dir).c_str(), 1);
                      }
                      if (!c.source.empty()) {
                          setenv("KORVANE_SOURCE_DIR", (tmp_ / c.source).c_str(), 1);
                      }
                      EXPECT_EQ(chosen_locale_dir(), expected);
                      bind_text_domain();
                      // A null directory or domain makes these two calls report the current
                      // binding without changing it.
                      EXPECT_EQ(std::string(bindtextdomain("korvane", nullptr)), expected);
                      EXPECT_EQ(std::string(textdomain(nullptr)), "korvane");
                  }),
                  0)
            << c.what;
    }
}

TEST_F(TranslationsTest, CatalogueDirectoryBesideTheExecutable) {
    ASSERT_FALSE(locale_dir_has_catalog("/app/share/locale")) << "a Flatpak runtime's would win";
    struct Case {
        const char* what;
        std::vector<const char*> catalogues;  // relative to the layout's root
        const char* expected;                 // relative to the root unless absolute
    };
    // The first layout has catalogues at both levels, which proves the order; the second has only
    // the farther one.
    const std::vector<Case> cases = {
        {"one level up first", {"pkg/locale", "locale"}, "pkg/bin/../locale"},
        {"two levels up", {"locale"}, "pkg/bin/../../locale"},
        {"none anywhere", {}, "/usr/share/locale"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path root = tmp_ / ("layout" + std::to_string(n++));
        for (const char* dir : c.catalogues) write_german_catalog(root / dir);
        fs::create_directories(root / "pkg/bin");
        const fs::path copy = root / "pkg/bin/program";
        // The contents of the running program are copied, but the copy runs from pkg/bin and so
        // searches around that folder.
        fs::copy_file("/proc/self/exe", copy);
        const fs::path out = root / "chosen";
        EXPECT_EQ(run_in_child([&] {
                      reset_environment(home_);
                      // Has to follow the reset, which clears this variable as well; execl then
                      // hands the environment to the copy.
                      setenv(kProbeVariable, out.c_str(), 1);
                      execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
                      // Reached only if execl fails. A copy that started ends with 0 from its
                      // probe, so 127 tells the two apart.
                      _exit(127);
                  }),
                  0)
            << c.what;
        const std::string expected =
            *c.expected == '/' ? c.expected : (root / c.expected).string();
        EXPECT_EQ(read_file(out), expected) << c.what;
    }
}

}  // namespace
}  // namespace korvane
