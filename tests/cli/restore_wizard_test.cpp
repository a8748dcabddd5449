// The path arithmetic, labels and file picker menu of the guided restore.
#include "cli/restore_wizard.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::cli {
namespace {

// Outer slashes and blanks are stripped before the path is cut, so "/a/b/" counts as "a/b": parent
// "a", joined "a/b/x". A single part has the empty root as its parent, and joining to the root
// adds no leading slash.
TEST(RestoreWizardTest, FolderArithmetic) {
    struct Case {
        std::string folder, parent, joined;
    };
    // joined: the folder with "x" added.
    const std::vector<Case> cases = {
        {"a/b/c", "a/b", "a/b/c/x"}, {"a", "", "a/x"},  {"/a/b/", "a", "a/b/x"},
        {"", "", "x"},               {" / ", "", "x"}, {" docs/sub ", "docs", "docs/sub/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(parent_folder(c.folder), c.parent);
        EXPECT_EQ(join_folder(c.folder, "x"), c.joined);
    }
    for (const auto& [path, pattern] : std::vector<std::pair<std::string, std::string>>{
             {"Documents", "Documents/**"}, {"Documents/Sub/", "Documents/Sub/**"}, {"/", "**"}, {" ", "**"}}) {
        EXPECT_EQ(folder_pattern(path), pattern) << path;
    }
}

TEST(RestoreWizardTest, SizesAndGlobAnswers) {
    // The unit is picked before rounding: 1048575 is one byte short of a MiB, so it stays in KiB,
    // and 1023.999 then rounds to "1024.0 KiB".
    for (const auto& [bytes, label] : std::vector<std::pair<uint64_t, std::string>>{
             {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KiB"}, {1048575, "1024.0 KiB"}, {1073741824, "1.0 GiB"}}) {
        EXPECT_EQ(size_label(bytes), label) << bytes;
    }
    // Pieces are cut at commas and trimmed, and empty ones are dropped, so the trailing ",," adds
    // nothing.
    EXPECT_EQ(split_patterns("Documents/**, Pictures/*.jpg ,,"),
              (std::vector<std::string>{"Documents/**", "Pictures/*.jpg"}));
    EXPECT_TRUE(split_patterns(",").empty());
    EXPECT_TRUE(split_patterns("  ").empty());
    EXPECT_EQ(split_patterns("a"), std::vector<std::string>{"a"});
}

std::vector<std::string> texts(const std::vector<PickerItem>& items) {
    std::vector<std::string> all;
    for (const PickerItem& item : items) all.push_back(item.text);
    return all;
}

TEST(RestoreWizardTest, PickerMenuFollowsTheSelection) {
    const std::vector<PickerEntry> folders = {{"Sub", "Docs/Sub"}};
    const std::vector<PickerEntry> files = {{"a.txt", "Docs/a.txt"}};
    // The empty path is the root, so the menu has no parent entry here.
    EXPECT_EQ(texts(picker_menu("", folders, files, {})),
              (std::vector<std::string>{"► Done — choose target folder (nothing selected yet)", "→ Open folder: Sub",
                                        "+ Select folder: Sub", "+ Select file: a.txt"}));
    // A file picked elsewhere counts too.
    const std::vector<PickerItem> picked =
        picker_menu("Docs", folders, files, {"Docs/Sub/**", "Docs/a.txt", "Other/b.txt"});
    EXPECT_EQ(texts(picked), (std::vector<std::string>{"► Done — restore 3 item(s), choose target folder",
                                                       "↑ Parent folder", "− Remove folder: Sub",
                                                       "− Deselect file: a.txt"}));
    EXPECT_EQ(picked[0].action, PickerAction::done);
    EXPECT_EQ(picked[1].action, PickerAction::up);
    EXPECT_EQ(picked[2].action, PickerAction::remove_folder);
    EXPECT_EQ(picked[2].name, "Sub");
    EXPECT_EQ(picked[3].action, PickerAction::deselect_file);
}

}  // namespace
}  // namespace korvane::cli
