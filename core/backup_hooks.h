// BackupHooks runs a profile's hook steps: the commands a user configures to run before or after
// a backup. run_hook_steps takes one list, starts each step with a non-blank command in turn
// (a plain program path directly, anything else through the shell) with the given environment
// on top of the inherited one, and reports every started step in a HookRunResult. It never
// fails: a step that cannot start, times out or exits non-zero becomes that step's detail.
// The pre- and post-backup wrappers (pre_backup.h, post_backup.h) build the environment; the
// profile checks call validate_hook_config before a profile is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/profile.h"
#include "core/support/json.h"
#include "core/support/process.h"

namespace korvane {

inline constexpr std::string_view kPreBackupLabel = "pre-backup";
inline constexpr std::string_view kPostBackupLabel = "post-backup";

// Name to value, built fresh for each hook list.
using HookEnv = std::map<std::string, std::string>;

struct HookStepResult {
    std::string name;     // hook_step_label
    std::string command;  // trimmed
    bool ok = false;
    std::optional<std::string> detail;  // the failure; none on success
};

struct HookRunResult {
    std::vector<HookStepResult> steps;  // in the order they ran
    std::optional<std::string> message;  // none when every step succeeded
    bool ok = true;
};

struct HookRunOptions {
    // Steps run under this identity instead of ours (a root command line acting for a user).
    std::optional<ChildIdentity> identity;
    // A stop request kills the running step's process group at once and no further step
    // starts; the list is then not ok.
    std::stop_token stop;
};

// Runs the steps one after another, each in a process group of its own under the time-out
// (0 counts as 1 second); at the time-out the whole group is killed, so a step's descendants
// cannot keep the run waiting. With fail_on_error a failed step stops the list and fails the
// result; without it the result stays ok but `message` still names the first failure. A stop
// request ends the list at once, failed, whatever fail_on_error says.
HookRunResult run_hook_steps(const std::vector<HookStep>& steps, std::string_view label, const HookEnv& env,
                             uint32_t timeout_secs, bool fail_on_error, const HookRunOptions& options = {});

// No steps, ok, with `message`.
HookRunResult skipped_hook_result(std::string message);

// The text that refuses the configuration, or none when it may be stored.
std::optional<std::string> validate_hook_config(bool enabled, std::string_view label,
                                                const std::vector<HookStep>& steps);

// The trimmed name, or "step N" with N the 1-based position in the whole list.
std::string hook_step_label(const HookStep& step, size_t index);
bool any_step_has_command(const std::vector<HookStep>& steps);

// A trimmed command that starts with "/" and has no line feed, "&", ";" or "|" names a program
// to start directly, without arguments (a space is part of the path).
bool is_direct_hook_program(std::string_view trimmed_command);

// The process a trimmed command becomes, or the step's failure text.
tl::expected<ProcessOptions, std::string> build_hook_command(std::string_view command);

// Every variable of this process whose name and value are UTF-8. The others are left out of
// the map; a hook still inherits them.
HookEnv process_env_map();

}  // namespace korvane

namespace korvane::json {

template <>
struct Record<HookStepResult> {
    static const Fields<HookStepResult>& fields();
};
template <>
struct Record<HookRunResult> {
    static const Fields<HookRunResult>& fields();
};

}  // namespace korvane::json
