// Every message id that the code passes to tr() must have a translation in each of the four
// catalogues, and a translation must keep exactly the {placeholders} of its id: tr fills
// them after the lookup, so a lost or renamed one silently drops a value from the text.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/test_env.h"

extern char** environ;

namespace korvane {
namespace {

namespace fs = std::filesystem;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

const fs::path kSourceDir = KORVANE_SOURCE_DIR;

struct PoEntry {
    std::string id;
    std::vector<std::string> translations;  // msgstr, or msgstr[n] of a plural entry
    bool fuzzy = false;
    std::string references;  // the "#:" lines: where the code uses the id
};

std::string unquote(const std::string& line) {
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    std::string out;
    for (size_t i = open + 1; i < close; ++i) {
        if (line[i] != '\\' || i + 1 >= close) {
            out += line[i];
            continue;
        }
        const char c = line[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// Reads the entries of a .po or .pot file, leaving out the header and obsolete entries.
std::vector<PoEntry> read_po(const std::string& text) {
    std::vector<PoEntry> entries;
    PoEntry entry;
    std::string* field = nullptr;
    bool has_id = false;
    const auto finish = [&] {
        if (has_id && !entry.id.empty()) entries.push_back(entry);
        entry = PoEntry{};
        field = nullptr;
        has_id = false;
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            // A comment opens the next entry; an obsolete line owns the comments before it.
            if (has_id || line.empty() || line.rfind("#~", 0) == 0) finish();
            if (line.rfind("#,", 0) == 0 && line.find("fuzzy") != std::string::npos) {
                entry.fuzzy = true;
            } else if (line.rfind("#:", 0) == 0) {
                if (!entry.references.empty()) entry.references += ' ';
                entry.references += line.substr(3);
            }
        } else if (line.rfind("msgid_plural", 0) == 0) {
            field = nullptr;  // plural forms are checked through their msgstr[n]
        } else if (line.rfind("msgid ", 0) == 0) {
            if (has_id) finish();
            has_id = true;
            entry.id = unquote(line);
            field = &entry.id;
        } else if (line.rfind("msgstr", 0) == 0) {
            entry.translations.push_back(unquote(line));
            field = &entry.translations.back();
        } else if (line[0] == '"' && field != nullptr) {
            *field += unquote(line);
        }
    }
    finish();
    return entries;
}

std::set<std::string> placeholders(const std::string& text) {
    std::set<std::string> names;
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        const size_t close = text.find_first_of("{}", open + 1);
        if (close != std::string::npos && text[close] == '}') {
            names.insert(text.substr(open, close - open + 1));
        }
    }
    return names;
}

// What is wrong with `catalogue` for the ids in `used`, one line per fault.
std::vector<std::string> catalog_faults(const std::vector<PoEntry>& used,
                                        const std::vector<PoEntry>& catalogue) {
    std::vector<std::string> faults;
    std::map<std::string, const PoEntry*> by_id;
    for (const PoEntry& e : catalogue) by_id[e.id] = &e;
    for (const PoEntry& u : used) {
        const auto found = by_id.find(u.id);
        const bool translated =
            found != by_id.end() && !found->second->fuzzy &&
            std::none_of(found->second->translations.begin(), found->second->translations.end(),
                         [](const std::string& t) { return t.empty(); });
        if (!translated) faults.push_back("not translated: \"" + u.id + "\" (" + u.references + ")");
    }
    for (const PoEntry& e : catalogue) {
        for (const std::string& t : e.translations) {
            if (!t.empty() && placeholders(t) != placeholders(e.id)) {
                faults.push_back("placeholders differ: \"" + e.id + "\" -> \"" + t + "\"");
            }
        }
    }
    return faults;
}

bool run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The ids of all tr() calls in `sources`, extracted the way scripts/update-po.sh does.
std::vector<PoEntry> extract_ids(const std::vector<fs::path>& sources, const fs::path& work) {
    const fs::path pot = work / "ids.pot";
    std::vector<std::string> args = {"xgettext", "--language=C++", "--from-code=UTF-8",
                                     "--keyword=", "--keyword=tr", "--force-po",
                                     "--output=" + pot.string()};
    for (const fs::path& s : sources) args.push_back(s.string());
    EXPECT_TRUE(run_tool(args)) << "xgettext failed";
    return read_po(read_file(pot));
}

std::vector<fs::path> program_sources() {
    std::vector<fs::path> files;
    for (const char* dir : {"core", "cli", "daemon", "translations"}) {
        if (!fs::is_directory(kSourceDir / dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(kSourceDir / dir)) {
            const std::string ext = e.path().extension().string();
            if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> ids_of(const std::vector<PoEntry>& entries) {
    std::vector<std::string> ids;
    for (const PoEntry& e : entries) ids.push_back(e.id);
    return ids;
}

TEST(Catalogues, EveryUsedIdIsTranslatedWithItsPlaceholders) {
    TempDir work;
    const std::vector<fs::path> sources = program_sources();
    ASSERT_FALSE(sources.empty());
    const std::vector<PoEntry> used = extract_ids(sources, work.path());
    for (const char* lang : {"de", "en", "fr", "it"}) {
        const fs::path po = kSourceDir / "translations/po" / (std::string(lang) + ".po");
        ASSERT_TRUE(fs::is_regular_file(po)) << po;
        for (const std::string& fault : catalog_faults(used, read_po(read_file(po)))) {
            ADD_FAILURE() << lang << ".po: " << fault;
        }
    }
}

// The check above passes trivially when nothing is found, so the extraction and the fault
// finding are tried on a small fixture where the answer is known.
TEST(Catalogues, ExtractionFindsTrCallsOnly) {
    TempDir work;
    write_file(work / "uses.cpp", R"(
        void f(const std::string& n) {
            korvane::tr("Backup «{name}»", {{"name", n}});
            tr("Two "
               "parts");
            tr("Line\n\"quoted\"");
            // tr("in a comment")
            gettext("not through tr");
        }
    )");
    const std::vector<std::string> expected = {"Backup «{name}»", "Two parts", "Line\n\"quoted\""};
    EXPECT_EQ(ids_of(extract_ids({work / "uses.cpp"}, work.path())), expected);
}

TEST(Catalogues, FaultsFoundInACatalogue) {
    const std::vector<PoEntry> used = read_po(R"(
#: a.cpp:1
msgid "ok {name}"
msgstr ""

#: a.cpp:2
msgid "absent"
msgstr ""

#: a.cpp:3
msgid "empty"
msgstr ""

#: a.cpp:4
msgid "fuzzy"
msgstr ""

#: a.cpp:5
msgid "Backup «{name}» {id}"
msgstr ""
)");
    const std::vector<PoEntry> catalogue = read_po(R"(# header
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "ok {name}"
msgstr "gut "
"{name}"

msgid "empty"
msgstr ""

#, fuzzy
msgid "fuzzy"
msgstr "unscharf"

msgid "Backup «{name}» {id}"
msgstr "Sicherung «{nom}» {id}"

#~ msgid "absent"
#~ msgstr "obsolete does not count"
)");
    const std::vector<std::string> expected = {
        "not translated: \"absent\" (a.cpp:2)",
        "not translated: \"empty\" (a.cpp:3)",
        "not translated: \"fuzzy\" (a.cpp:4)",
        "placeholders differ: \"Backup «{name}» {id}\" -> \"Sicherung «{nom}» {id}\"",
    };
    EXPECT_EQ(catalog_faults(used, catalogue), expected);
}

}  // namespace
}  // namespace korvane
