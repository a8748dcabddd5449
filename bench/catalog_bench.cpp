// A catalog dump of 1,000,000 entries over four archives, as the client prints it (folders
// before their contents, quoted paths, sizes and times after files), read once through
// parse_catalog_dump against a plain read of the same bytes line by line with std::getline,
// each line trimmed. Prints the ratio at the end (the goal is at most 2). Then, for information,
// the time of one catalog_list_dir of a deep folder and of one cache hit of dump_catalog.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/restore/catalog.h"
#include "core/support/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// The loops of the generator stop on this count, but a folder's opening lines and the file after
// each module are added without a check of their own, so the text may run a few lines past it.
// That is why the parsed size is compared with less-than and not for equality.
constexpr size_t kEntries = 1'000'000;
// Has to be a folder that catalog_text generates under user.pxar. It holds 18 entries, 16 files
// and 2 links, so a listing of any other size points to a change in the generator or in this path.
constexpr const char* kDeepFolder = "home/user/projects/r1/p03/src/module_02/sub_1";

// Per archive: projects, each with modules (a folder and a file of the same stem, as source
// trees have), sub-folders and files; lines in the order of a walk of the tree.
const std::string& catalog_text() {
    // Built on the first call and shared from then on, so both benchmarks and the final listing
    // work on the same bytes.
    static const std::string text = [] {
        std::string out;
        size_t entries = 0;
        char line[512];
        // Appends one line and counts it. The count goes up after the formatting, so the number a
        // file line is made from is its own position in the text, starting at zero.
        auto add = [&](char type, const std::string& archive, const std::string& path) {
            if (type == 'f') {
                // Size and time both come from the position, which keeps the text the same from
                // run to run. The first README is entry 5, so it gets size 5 * 37 = 185 and time
                // 1700000005; the zero padding keeps the time at ten digits throughout.
                std::snprintf(line, sizeof line, "f \"./%s.didx/%s\" %zu 17%08zu\n", archive.c_str(), path.c_str(),
                              entries * 37 % 100000, entries);
            } else {
                std::snprintf(line, sizeof line, "%c \"./%s.didx/%s\"\n", type, archive.c_str(), path.c_str());
            }
            out += line;
            ++entries;
        };
        // Archive by archive, each folder's entries in byte order of their names, as the
        // archiver stores them.
        const char* archives[] = {"data.pxar", "etc.pxar", "root.pxar", "user.pxar"};
        // The archives share one running count, so the limits are cumulative: 250,000, 500,000,
        // 750,000 and 1,000,000.
        for (size_t a = 0; a < 4; ++a) {
            const std::string archive = archives[a];
            add('d', archive, "home");
            add('d', archive, "home/user");
            add('d', archive, "home/user/projects");
            // The limit is tested between rounds, and a full round adds 55,801 entries. The first
            // archive therefore ends at 279,008 after five rounds, not at 250,000; the last one is
            // cut off inside a round by the checks against kEntries.
            for (size_t round = 0; entries < kEntries * (a + 1) / 4; ++round) {
                const std::string base = "home/user/projects/r" + std::to_string(round);
                add('d', archive, base);
                for (int p = 0; p < 40 && entries < kEntries; ++p) {
                    char project[16];
                    std::snprintf(project, sizeof project, "p%02d", p);
                    const std::string dir = base + "/" + project + "/src";
                    add('d', archive, base + "/" + project);
                    // The quoted name contains spaces, a lone d and a number, which outside the
                    // quotes would look like fields of the line.
                    add('f', archive, base + "/" + project + "/README notes d 2024.md");
                    add('d', archive, dir);
                    for (int m = 0; m < 12 && entries < kEntries; ++m) {
                        char module[32];
                        std::snprintf(module, sizeof module, "/module_%02d", m);
                        const std::string path = dir + module;
                        add('d', archive, path);
                        for (int sub = 0; sub < 6 && entries < kEntries; ++sub) {
                            const std::string folder = path + "/sub_" + std::to_string(sub);
                            add('d', archive, folder);
                            for (int f = 0; f < 18 && entries < kEntries; ++f) {
                                char file[32];
                                std::snprintf(file, sizeof file, "/file-%02d.rs", f);
                                // Files 8 and 17 of a folder become links, which take the branch
                                // without size and time.
                                add(f % 9 == 8 ? 'l' : 'f', archive, folder + file);
                            }
                        }
                        // Follows the folder's whole contents: as a name, module_00 sorts before
                        // module_00.rs. Sorting by full path would differ, because '.' comes
                        // before '/'.
                        add('f', archive, path + ".rs");
                    }
                }
            }
        }
        return out;
    }();
    return text;
}

// Milliseconds per iteration by benchmark name, written by RatioReporter and read in main once the
// runs are over.
std::map<std::string, double> time_per_run;

// Lets std::istream read the text in place. The get area covers the whole string and nothing
// refills it, so reading past the last byte gives end of file. The string must outlive the buffer.
struct ViewBuffer : std::streambuf {
    explicit ViewBuffer(const std::string& text) {
        // setg takes a non-const pointer; the bytes are only read through it.
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

void BM_PlainRead(benchmark::State& state) {
    const std::string& text = catalog_text();
    for (auto _ : state) {
        // Buffer and stream are made anew per iteration, since the previous pass left them at the
        // end of the text.
        ViewBuffer buffer(text);
        std::istream in(&buffer);
        std::string line;
        size_t bytes = 0;
        while (std::getline(in, line)) bytes += korvane::trim(line).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseCatalogDump(benchmark::State& state) {
    const std::string& text = catalog_text();
    for (auto _ : state) {
        korvane::CatalogDump dump = korvane::parse_catalog_dump(text, "root.pxar");
        // Guards the ratio: a parser that dropped entries would look faster than it is.
        if (dump.size() < kEntries) state.SkipWithError("entries lost");
        benchmark::DoNotOptimize(dump);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCatalogDump)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Accepts plain runs and, when repetitions are asked for, the median. The aggregates
            // are reported after the repetitions, so the median is what stays in the map.
            const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
            if (single || run.aggregate_name == "median") {
                time_per_run[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void print_listing_and_cache_hit() {
    korvane::CatalogDump dump = korvane::parse_catalog_dump(catalog_text(), "root.pxar");
    // Started after the parse, so that the figure covers the listing alone.
    Clock::time_point start = Clock::now();
    const std::vector<korvane::CatalogEntry> entries = korvane::catalog_list_dir(dump, "user.pxar", kDeepFolder);
    const double listing = micros_since(start);
    std::printf("catalog_list_dir of %s: %zu entries in %.1f us\n", kDeepFolder, entries.size(), listing);

    korvane::Profile profile;
    profile.id = 1;
    // The key is built from the same profile id, backup, archive and absent option that
    // dump_catalog gets below; change one side only and the lookup misses.
    korvane::catalog_cache().store(korvane::catalog_cache_key(1, "host/a/t", "root.pxar", std::nullopt), dump);
    start = Clock::now();
    auto hit = korvane::dump_catalog(profile, "host/a/t", "root.pxar", std::nullopt, false);
    const double cached = micros_since(start);
    // Sharing records with the stored dump proves that the result came from the cache and was not
    // read anew.
    if (!hit || !hit->shares_records_with(dump)) {
        std::printf("cache hit: failed\n");
        return;
    }
    std::printf("dump_catalog cache hit of %zu records: %.1f us\n", hit->size(), cached);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Generates the text before the benchmarks start, which keeps its cost out of their times.
    const std::string& text = catalog_text();
    std::printf("catalog dump: %zu lines, %zu bytes\n", static_cast<size_t>(std::count(text.begin(), text.end(), '\n')),
                text.size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto time_of = [](const char* name) {
        auto found = time_per_run.find(name);
        // Zero stands for a benchmark that did not run, for example one left out by a filter; the
        // ratio is then not printed.
        return found == time_per_run.end() ? 0.0 : found->second;
    };
    const double plain = time_of("BM_PlainRead");
    const double parsed = time_of("BM_ParseCatalogDump");
    if (plain > 0 && parsed > 0) std::printf("parse_catalog_dump / getline read: %.2f (goal: at most 2)\n", parsed / plain);
    print_listing_and_cache_hit();
    return 0;
}
