/*
 * Checks the two lines that announce a newer release. The first names both versions; the second
 * depends on the system root passed in and on the environment, giving one hint for a Debian root,
 * another for a bare root and a third inside Flatpak.
 */
#include "cli/update_notice.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/helpers/test_env.h"

namespace korvane::cli {
namespace {

using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

TEST(UpdateNotice, TheSecondLineSaysHowToGetTheRelease) {
    TempDir deb;
    write_file(deb / "etc/debian_version", "12");
    TempDir bare;
    UpdateAvailability a{"1.1.0", "v1.1.0", "https://h/k.deb", "k.deb", std::nullopt, "https://h/r", std::nullopt};
    // The variables are changed in a child process, so the test process keeps its own environment.
    EXPECT_EQ(run_in_child([&] {
                  setenv("LANGUAGE", "en", 1);
                  unsetenv("FLATPAK_ID");
                  EXPECT_EQ(update_available_lines(a, deb.path())[0],
                            "korvane-cli: Version 1.1.0 is available (installed: 1.0.2).");
                  EXPECT_EQ(update_available_lines(a, deb.path())[1],
                            "Install via Korvane (About) or download: https://h/r");
                  EXPECT_EQ(update_available_lines(a, bare.path())[1], "See the release page: https://h/r");
                  // An empty value still counts as Flatpak, and it wins over the Debian marker.
                  setenv("FLATPAK_ID", "", 1);
                  EXPECT_EQ(update_available_lines(a, deb.path())[1],
                            "Open the release page to download the Flatpak bundle: https://h/r");
              }),
              0);
}

}  // namespace
}  // namespace korvane::cli
