// RestoreWizard: the guided snapshot commands of korvane-cli. `restore` and `mount` let the user
// pick profile, snapshot and archive from menus; `restore` then restores (the whole archive,
// picked files and folders, or glob patterns) into the place the data came from or another
// folder, mounts the archive or browses it, `mount` mounts it. `unmount` lists the active FUSE
// mounts of snapshots (of this and of earlier invocations) as one choice, all of them first,
// and disconnects the chosen ones through the same handler as `unmount-run`. The restores and
// mounts themselves are those of `restore-run` and `mount-run`.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.h"

namespace korvane::cli {

// `restore` (mount_only false) and `mount` (true): 0, 1 or 2.
int run_restore_wizard(const Cli& cli, bool mount_only);
int run_unmount_wizard(const Cli& cli);

// Archive-relative folders, without a leading "/" ("" is the archive's root).
std::string parent_folder(std::string_view folder);
std::string join_folder(std::string_view folder, std::string_view name);
// The selection text of a picked folder: "<path>/**", "**" for the root.
std::string folder_pattern(std::string_view path);
// "1.5 KiB", "1023 B": binary units with one decimal.
std::string size_label(uint64_t bytes);
// The answer of the glob prompt split at ',', trimmed, without empty pieces.
std::vector<std::string> split_patterns(std::string_view answer);

struct PickerEntry {
    std::string name;
    std::string path;
};
enum class PickerAction { done, up, open_folder, select_folder, remove_folder, select_file, deselect_file };
struct PickerItem {
    std::string text;
    PickerAction action;
    std::string name;  // of the entry, for the entry actions
};
// The file picker's items for one folder: folders and files each sorted by name.
std::vector<PickerItem> picker_menu(std::string_view folder, const std::vector<PickerEntry>& folders,
                                    const std::vector<PickerEntry>& files, const std::set<std::string>& selection);

}  // namespace korvane::cli
