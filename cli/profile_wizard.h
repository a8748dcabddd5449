// ProfileWizard: `profile create` without a file. A dialogue on the terminal asks for everything
// a new profile needs, tests the PBS login on request, shows a summary, stores the profile and,
// for a profile that korvane-cli runs itself, offers to install its systemd timer. Prompts are
// drawn on standard error; every other line goes to standard output. Nothing is stored before the
// user has said yes to the summary; a failed prompt of a step without a fallback ends the wizard
// with 0, as leaving it would.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "core/db.h"
#include "core/profile.h"

namespace korvane::cli {

int run_profile_wizard(const Cli& cli);

// The steps, each a dialogue of its own. A failed prompt is nullopt where the step has no
// fallback of its own.
std::optional<std::string> ask_profile_name();
std::string ask_backup_id();
std::string ask_optional_text(std::string_view prompt, std::string_view default_value);
std::optional<std::vector<std::string>> ask_backup_paths();
std::vector<std::string> ask_exclude_patterns();

// The chosen key id (none for no encryption), or the exit status that ends the wizard.
struct WizardExit {
    int status = 0;
};
std::variant<std::optional<int64_t>, WizardExit> ask_encryption_key(Store& store);

Schedule ask_schedule();
std::string ask_time_of_day();
BackupConditions ask_execution_context();

void print_profile_summary(std::string_view name, const std::vector<std::string>& paths,
                           const std::vector<std::string>& excludes, std::optional<int64_t> encryption_key_id,
                           const Schedule& schedule, const BackupConditions& conditions, bool enabled);

}  // namespace korvane::cli
