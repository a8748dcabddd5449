// Starting /bin/true through run_process against posix_spawn and waitpid by hand, with the
// same redirections (all three streams on /dev/null). Prints the ratio of the two at the end;
// it should stay near 1: the facility adds pipes of its own only when output is captured.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "core/support/process.h"

extern char** environ;

namespace {

void BM_RunProcess(benchmark::State& state) {
    korvane::ProcessOptions options;
    options.argv = {"/bin/true"};
    options.stdout_mode = korvane::OutputMode::Null;
    options.stderr_mode = korvane::OutputMode::Null;
    for (auto _ : state) {
        auto result = korvane::run_process(options);
        if (!result || result->exit_code != 0) state.SkipWithError("run_process failed");
    }
}
BENCHMARK(BM_RunProcess)->UseRealTime();

void BM_PosixSpawn(benchmark::State& state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
            status != 0) {
            state.SkipWithError("posix_spawn failed");
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PosixSpawn)->UseRealTime();

// Keeps the time per iteration of each benchmark as it is reported.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time_of(const std::string& name) const {
        auto found = seconds_.find(name);
        return found == seconds_.end() ? 0 : found->second;
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    korvane::ignore_sigpipe();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double ours = reporter.time_of("BM_RunProcess");
    double theirs = reporter.time_of("BM_PosixSpawn");
    if (ours > 0 && theirs > 0) std::printf("run_process / posix_spawn: %.2f\n", ours / theirs);
    return 0;
}
