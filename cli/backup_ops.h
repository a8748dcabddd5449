// BackupOps: the korvane-cli commands that run a profile's backup, or a part of it, in this
// process: `preflight` (the checks alone), `backup` (one run, or with --dry-run only what it
// would do, or with --cancel the stop of a running one), `cancel-all`, and `pre-backup` /
// `post-backup` (a profile's hooks alone, for trying them out). The work is the library's;
// these handlers print its result as text or JSON and return the exit status: 0 done, 1 a
// refusal or an unsuccessful outcome, 2 an error before the command's own work.
#pragma once

#include <string>

#include "cli/grammar.h"
#include "core/backup_hooks.h"
#include "core/preflight.h"

namespace korvane::cli {

int run_preflight_command(const Cli& cli, const std::string& profile);
int run_backup_command(const Cli& cli, const std::string& profile, bool dry_run, bool cancel);
int run_cancel_all(const Cli& cli);
int run_pre_backup_command(const Cli& cli, const std::string& profile);
int run_post_backup_command(const Cli& cli, const std::string& profile);

// One "[ok] label" / "[failed] label: detail" line per check; the failure summary on standard
// error when the report is not ok.
void print_preflight_report(const Cli& cli, const PreflightReport& report);
// One "[ok] name" / "[failed] name" line per step, its detail indented below; without steps
// only the result's message.
void print_hook_result(const Cli& cli, const HookRunResult& result);

}  // namespace korvane::cli
