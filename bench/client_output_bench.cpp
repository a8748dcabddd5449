// The backup client's standard error, 1,000,000 lines of it, read once through ClientOutput as
// the backup run reads it (each line fed once; then the uploaded amount, the snapshot and the
// error summary), against a plain read of the same bytes line by line with std::getline.
// Prints the ratio at the end (the goal is at most 2), and beside it the ratio to a bare
// memchr split of the lines, the floor of any line-by-line work. Then the peak memory of the
// client phase with the stand-in client writing 3,000,000 lines to each stream, beside the
// same run without that output, each in a fresh process of its own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/backup_client.h"
#include "core/pbs_output.h"
#include "core/support/process.h"
#include "core/support/text.h"

namespace {

constexpr size_t kLines = 1'000'000;

// What a long run writes: the start-up lines once, then per-archive progress reports,
// per-chunk upload notices and warnings about files that could not be read, and the
// statistics at the end.
const std::string& client_stderr() {
    static const std::string text = [] {
        std::string out;
        out += "Starting backup: host/laptop/2025-03-01T10:15:00Z\n";
        out += "Client name: laptop\n";
        out += "Starting backup protocol: Sat Mar  1 10:15:00 2025\n";
        out += "No previous manifest available.\n";
        char line[256];
        for (size_t i = 4; i < kLines - 2; ++i) {
            const unsigned archive = static_cast<unsigned>(i % 7);
            switch (i % 10) {
                case 0:
                case 1:
                case 2:
                    std::snprintf(line, sizeof line, "data%u.pxar.didx: processed %.3f GiB in %zus, uploaded %.3f MiB\n",
                                  archive, static_cast<double>(i) / 4096.0, i / 50, static_cast<double>(i) / 64.0);
                    break;
                case 3:
                case 4:
                    std::snprintf(line, sizeof line,
                                  "/home/user/projects/p%zu/node_modules/.cache/f%zu.bin: failed to open file: "
                                  "Permission denied (os error 13)\n",
                                  i % 97, i);
                    break;
                case 5:
                case 6:
                    std::snprintf(line, sizeof line, "append chunks list len (%zu)\n", 64 + i % 64);
                    break;
                case 7:
                    std::snprintf(line, sizeof line,
                                  "data%u.pxar: had to backup %.1f MiB of %.1f MiB (compressed %.1f MiB) in %.2fs\n",
                                  archive, static_cast<double>(i % 900) / 3.0, static_cast<double>(i % 900),
                                  static_cast<double>(i % 900) / 9.0, static_cast<double>(i % 300) / 7.0);
                    break;
                case 8:
                    std::snprintf(line, sizeof line, "data%u.pxar: average backup speed: %.2f MiB/s\n", archive,
                                  static_cast<double>(i % 500) / 3.0);
                    break;
                default:
                    std::snprintf(line, sizeof line, "Upload directory '/home/user/d%zu' to '%s' as data%u.pxar.didx\n",
                                  i % 31, "backup@pbs!korvane@pbs.example.org:8007:store1", archive);
                    break;
            }
            out += line;
        }
        out += "Uploaded backup catalog (1.21 MiB)\n";
        out += "Duration: 5234.12s\n";
        return out;
    }();
    return text;
}

// Real time per iteration in milliseconds, by benchmark, filled by the reporter.
std::map<std::string, double> time_per_run;

// The bytes as an input stream, without a copy.
struct ViewBuffer : std::streambuf {
    explicit ViewBuffer(const std::string& text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

// The reference: std::getline over the bytes, one line at a time.
void BM_PlainRead(benchmark::State& state) {
    const std::string& text = client_stderr();
    for (auto _ : state) {
        ViewBuffer buffer(text);
        std::istream in(&buffer);
        std::string line;
        size_t bytes = 0;
        while (std::getline(in, line)) bytes += line.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: cutting the lines out with memchr and touching nothing else.
void BM_SplitOnly(benchmark::State& state) {
    const std::string& text = client_stderr();
    for (auto _ : state) {
        size_t bytes = 0;
        korvane::for_each_line(text, [&](std::string_view line) {
            bytes += line.size();
            return true;
        });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Interpreters(benchmark::State& state) {
    const std::string& text = client_stderr();
    for (auto _ : state) {
        korvane::ClientOutput output("laptop");
        size_t shown = 0;
        korvane::for_each_line(text, [&](std::string_view line) {
            if (auto progress = output.read_line(line)) shown += progress->size();
            return true;
        });
        uint64_t bytes = output.uploaded_bytes();
        auto snapshot = output.snapshot_time();
        auto summary = output.summary();
        benchmark::DoNotOptimize(shown);
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(snapshot);
        benchmark::DoNotOptimize(summary);
        if (!snapshot || bytes == 0 || summary || shown == 0) state.SkipWithError("unexpected interpretation");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Interpreters)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration (the median when repeated) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
            if (single || run.aggregate_name == "median") {
                time_per_run[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};


constexpr const char* kFloodLines = "3000000";

constexpr const char* kClientPhaseFlag = "--client-phase";

// The peak resident memory of this process in KiB, from the kernel's high-water mark.
long own_peak_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long peak = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
    }
    std::fclose(status);
    return peak;
}

// One client phase with the stand-in client, in this process; prints its peak memory.
int run_client_phase(const std::filesystem::path& dir, bool flood) {
    setenv("KORVANE_PBS_CLIENT", KORVANE_SOURCE_DIR "/tests/standins/proxmox-backup-client", 1);
    setenv("KORVANE_STANDIN_DATASTORE", (dir / "datastore").c_str(), 1);
    if (flood) setenv("KORVANE_STANDIN_FLOOD", kFloodLines, 1);
    korvane::Profile profile;
    profile.id = 1;
    profile.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
    profile.backup_id = "bench";
    const korvane::BackupClientRun run = korvane::run_backup_client(profile, {(dir / "source").string()});
    if (run.error || run.exit_code != 0) return 1;
    std::printf("%ld\n", own_peak_kib());
    return 0;
}

// The peak resident memory in KiB of one client phase in a fresh process (this program run
// again; the high-water mark of a forked copy would be this process's); -1 when it failed.
long client_phase_peak_kib(const std::filesystem::path& dir, bool flood) {
    korvane::ProcessOptions options;
    options.argv = {"/proc/self/exe", kClientPhaseFlag, dir.string(), flood ? "flood" : "quiet"};
    options.stderr_mode = korvane::OutputMode::Null;
    auto result = korvane::run_process(options);
    if (!result || result->exit_code != 0) return -1;
    return std::strtol(result->stdout_text.c_str(), nullptr, 10);
}

void print_peak_memory() {
    char pattern[] = "/tmp/korvane-bench-XXXXXX";
    if (!mkdtemp(pattern)) return;
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directories(dir / "source");
    std::FILE* file = std::fopen((dir / "source/a.txt").c_str(), "w");
    if (file) std::fclose(file);
    const long quiet = client_phase_peak_kib(dir, false);
    const long flooded = client_phase_peak_kib(dir, true);
    std::filesystem::remove_all(dir);
    if (quiet < 0 || flooded < 0) {
        std::printf("peak memory: the client phase failed\n");
        return;
    }
    std::printf("peak memory of the client phase: %.1f MiB with %s lines of output, %.1f MiB without\n",
                static_cast<double>(flooded) / 1024.0, kFloodLines, static_cast<double>(quiet) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == kClientPhaseFlag) {
        return run_client_phase(argv[2], std::string_view(argv[3]) == "flood");
    }
    benchmark::Initialize(&argc, argv);
    std::printf("client stderr: %zu lines, %zu bytes\n", kLines, client_stderr().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto time_of = [](const char* name) {
        auto found = time_per_run.find(name);
        return found == time_per_run.end() ? 0.0 : found->second;
    };
    const double plain = time_of("BM_PlainRead");
    const double split = time_of("BM_SplitOnly");
    const double interpreted = time_of("BM_Interpreters");
    if (plain > 0 && split > 0 && interpreted > 0) {
        std::printf("interpreters / getline read: %.2f (goal: at most 2)\n", interpreted / plain);
        std::printf("interpreters / memchr split: %.2f\n", interpreted / split);
    }
    print_peak_memory();
    return 0;
}
