/*
 * Runs configured commands as child processes and turns each end into a result entry.
 * run_hook_steps walks the list, passes over blank commands and hands the others to run_step,
 * which gets the arguments from build_hook_command, adds environment, limits and identity, and
 * waits. A failure travels as optional text: none means success, and the fixed text of
 * kStepCancelled marks a stop. Nothing is remembered between lists; the caller supplies the
 * environment, for which process_env_map can copy that of this process.
 */
#include "core/backup_hooks.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/support/log.h"
#include "core/support/text.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace korvane {
namespace {

constexpr std::string_view kTarget = "korvane_core::backup_hooks";
// Both the text a user reads and the mark by which run_hook_steps recognises a stop, so run_step
// must return exactly this.
constexpr std::string_view kStepCancelled = "hook cancelled";

bool is_blank(std::string_view text) { return trim(text).empty(); }

// A failed lookup, for example in a directory that may not be searched, gives false instead of an
// exception.
bool path_exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The failure text of a finished step, or none when it succeeded.
std::optional<std::string> step_failure(const ProcessResult& result, uint32_t timeout_secs) {
    // Judged before the exit status, so that a step killed at its deadline is reported as timed
    // out and not by the status the kill left.
    if (result.timed_out) return fmt::format("hook timed out after {} seconds", timeout_secs);
    if (result.success()) return std::nullopt;
    std::string detail = fmt::format("exit code {}", result.exit_code);
    // Kept in named strings because the trimmed views below point into them.
    const std::string err = utf8_lossy(result.stderr_text);
    const std::string out = utf8_lossy(result.stdout_text);
    // Standard error takes precedence and standard output is only the fallback. Exit code 2 with
    // "disk full" on standard error gives "exit code 2; stderr: disk full"; with both blank, the
    // exit code stands alone.
    if (std::string_view e = trim(err); !e.empty()) {
        detail += fmt::format("; stderr: {}", e);
    } else if (std::string_view o = trim(out); !o.empty()) {
        detail += fmt::format("; stdout: {}", o);
    }
    return detail;
}

// Returns none on success, otherwise the text for the step's detail. `command` is the trimmed
// command to run; `step` supplies only the working directory, and a blank one leaves the default.
std::optional<std::string> run_step(const HookStep& step, std::string_view command, const HookEnv& env,
                                    uint32_t timeout_secs, const HookRunOptions& run_options) {
    auto built = build_hook_command(command);
    if (!built) return built.error();
    ProcessOptions& options = *built;
    if (step.working_dir && !is_blank(*step.working_dir)) options.cwd = *step.working_dir;
    options.env.assign(env.begin(), env.end());
    options.stdout_mode = OutputMode::Capture;
    options.stderr_mode = OutputMode::Capture;
    options.deadline = std::chrono::seconds(timeout_secs);
    options.on_deadline = OnDeadline::Kill;
    options.new_process_group = true;
    options.identity = run_options.identity;

    if (run_options.stop.stop_requested()) return std::string(kStepCancelled);
    auto child = spawn_process(options);
    if (!child) return fmt::format("failed to start hook: {}", child.error().message);
    // A stop that comes after the test above is not lost: the callback's constructor then calls
    // the handler at once.
    ProcessResult result;
    {
        // Signalling never waits, so it may come from the stopping thread; a step already
        // reaped is never signalled.
        std::stop_callback kill_on_stop(run_options.stop, [&] { (*child)->signal(SIGKILL); });
        result = (*child)->wait();
    }
    // Asked before the result is judged, because a killed step would otherwise look like an
    // ordinary failure. A step that succeeded just as the stop came counts as cancelled too.
    if (run_options.stop.stop_requested()) return std::string(kStepCancelled);
    return step_failure(result, timeout_secs);
}

}  // namespace

HookRunResult run_hook_steps(const std::vector<HookStep>& steps, std::string_view label, const HookEnv& env,
                             uint32_t timeout_secs, bool fail_on_error, const HookRunOptions& options) {
    // A list of blank commands counts as not configured. The result is ok and yet has a message,
    // so a message alone is no sign of a failure.
    if (!any_step_has_command(steps)) return skipped_hook_result(fmt::format("{} hooks not configured", label));
    const uint32_t effective_timeout = timeout_secs == 0 ? 1 : timeout_secs;

    HookRunResult run;
    bool all_ok = true;
    for (size_t index = 0; index < steps.size(); ++index) {
        const HookStep& step = steps[index];
        const std::string command(trim(step.command));
        // A blank step still uses up its index: if the first of two unnamed steps is blank, the
        // other is "step 2".
        if (command.empty()) continue;
        std::string name = hook_step_label(step, index);
        log::info(kTarget, "backup hook step started",
                  {{"step", name}, {"command", command}, {"log_label", std::string(label)}});

        std::optional<std::string> failure = run_step(step, command, env, effective_timeout, options);
        if (!failure) {
            run.steps.push_back({std::move(name), command, true, std::nullopt});
            continue;
        }
        log::warn(kTarget, "backup hook step failed",
                  {{"step", name}, {"detail", *failure}, {"log_label", std::string(label)}});
        // Later failures are found only in the details of their steps.
        if (all_ok) run.message = *failure;
        all_ok = false;
        // Compared here because the next line moves the text into the step entry.
        const bool cancelled = *failure == kStepCancelled;
        run.steps.push_back({std::move(name), command, false, std::move(failure)});
        if (cancelled) {
            run.ok = false;
            return run;
        }
        if (fail_on_error) break;
    }
    // With fail_on_error off and the first of two steps failing, both run and this gives true;
    // with it on, the loop ended after the first and this gives false.
    run.ok = all_ok || !fail_on_error;
    return run;
}

HookRunResult skipped_hook_result(std::string message) { return HookRunResult{{}, std::move(message), true}; }

// A disabled list passes unexamined, whatever its commands contain.
std::optional<std::string> validate_hook_config(bool enabled, std::string_view label,
                                                const std::vector<HookStep>& steps) {
    if (!enabled) return std::nullopt;
    if (!any_step_has_command(steps)) return fmt::format("{} is enabled but no commands are configured", label);
    for (const HookStep& step : steps) {
        // Program arguments are C strings, so a command would end at an embedded NUL.
        if (trim(step.command).find('\0') != std::string_view::npos) {
            return fmt::format("{} command contains invalid characters", label);
        }
    }
    return std::nullopt;
}

std::string hook_step_label(const HookStep& step, size_t index) {
    std::string_view name = trim(step.name);
    if (!name.empty()) return std::string(name);
    return fmt::format("step {}", index + 1);
}

bool any_step_has_command(const std::vector<HookStep>& steps) {
    for (const HookStep& step : steps) {
        if (!is_blank(step.command)) return true;
    }
    return false;
}

// Expects trimmed text, since a leading space would send a plain path to the shell. "/opt/my tool"
// is started directly, "/opt/a && /opt/b" goes to the shell, and "/opt/a -v" is taken as one path
// of that name.
bool is_direct_hook_program(std::string_view trimmed_command) {
    return starts_with(trimmed_command, "/") && trimmed_command.find_first_of("\n&;|") == std::string_view::npos;
}

tl::expected<ProcessOptions, std::string> build_hook_command(std::string_view command) {
    const std::string trimmed(trim(command));
    ProcessOptions options;
    if (is_direct_hook_program(trimmed)) {
        // Tests only that the path exists; whether it can be executed shows when the step starts.
        if (!path_exists(trimmed)) return tl::unexpected(fmt::format("hook command not found: {}", trimmed));
        options.argv = {trimmed};
        options.stdin_mode = StdinMode::Null;
        return options;
    }
    // Bash is preferred, so its syntax works in commands where it is installed; elsewhere they
    // must suit sh. The choice is made anew for each command.
    const std::string shell = path_exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
    options.argv = {shell, "-c", trimmed};
    options.stdin_mode = StdinMode::Inherit;
    return options;
}

HookEnv process_env_map() {
    HookEnv env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        // Entries without "=" or with nothing before it have no usable name.
        if (equals == std::string_view::npos || equals == 0 || !is_valid_utf8(text)) continue;
        // The first "=" divides, so "A=b=c" gives the value "b=c". Of two entries with the same
        // name the first is kept.
        env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return env;
}

}  // namespace korvane

namespace korvane::json {

// The table is built on the first call and then shared; initialising a local static is
// thread-safe.
const Fields<HookStepResult>& Record<HookStepResult>::fields() {
    static const auto f = Fields<HookStepResult>("HookStepResult")
                              .required("name", &HookStepResult::name)
                              .required("command", &HookStepResult::command)
                              .required("ok", &HookStepResult::ok)
                              .optional("detail", &HookStepResult::detail, Omit::when_none);
    return f;
}

const Fields<HookRunResult>& Record<HookRunResult>::fields() {
    static const auto f = Fields<HookRunResult>("HookRunResult")
                              .required("ok", &HookRunResult::ok)
                              .required("steps", &HookRunResult::steps)
                              .optional("message", &HookRunResult::message, Omit::when_none);
    return f;
}

}  // namespace korvane::json
