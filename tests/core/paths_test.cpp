/*
 * Tests how directories, helper programs and a user's home are derived from the process
 * environment. The test bodies run through run_in_child, because they rewrite variables, drop the
 * user id or fill a per-process cache, and none of that may reach the next test. Expectation
 * failures inside a body come back only as a status, which the parent compares with 0. Scripts and
 * folders the bodies look up are mostly laid out in a TempDir beforehand, so it has to outlive the
 * child.
 */
#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// One variable of a test environment. Being unset is an input of its own, which a plain string
// could not express, hence the optional.
struct EnvSetting {
    const char* name;
    std::optional<std::string> value;  // nullopt: unset
};

// Variables that are not listed keep their inherited value, so a row has to name each one its
// result depends on. The change hits the whole process; call it inside the child only.
void apply(const std::vector<EnvSetting>& settings) {
    for (const auto& s : settings) {
        if (s.value) {
            setenv(s.name, s.value->c_str(), 1);
        } else {
            unsetenv(s.name);
        }
    }
}

// The script succeeds whatever its arguments are, so it fits tests that resolve a program without
// caring what it does.
void make_executable(const fs::path& path) {
    write_file(path, "#!/bin/sh\nexit 0\n");
    chmod(path.c_str(), 0755);
}

// An absolute XDG value wins and gets "korvane" appended, so "/x/cfg" gives "/x/cfg/korvane". An
// unset or relative value falls back to the folder below HOME. xdg_config_home returns the shared
// base without the "korvane" part.
TEST(PathsTest, DirectoriesFollowTheXdgRules) {
    struct Case {
        std::vector<EnvSetting> env;
        const char* config;
        const char* data;
        const char* xdg_config;
    };
    const Case cases[] = {
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
         "/home/ann/.config/korvane", "/home/ann/.local/share/korvane", "/home/ann/.config"},
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}},
         "/x/cfg/korvane", "/x/data/korvane", "/x/cfg"},
        // A relative XDG value is not a base directory, yet the plain configuration home takes it.
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "rel/cfg"}, {"XDG_DATA_HOME", "rel/data"}},
         "/home/ann/.config/korvane", "/home/ann/.local/share/korvane", "rel/cfg"},
        {{{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
         "/home/ann/.config/korvane", "/home/ann/.local/share/korvane", "/home/ann/.config"},
    };
    for (const auto& c : cases) {
        int status = run_in_child([&] {
            apply(c.env);
            EXPECT_EQ(config_dir(), fs::path(c.config));
            EXPECT_EQ(data_dir(), fs::path(c.data));
            EXPECT_EQ(xdg_config_home(), fs::path(c.xdg_config));
            // The staging directory hangs off the data directory, not the configuration one: the
            // first row gives /home/ann/.local/share/korvane/profiles/42/staging.
            EXPECT_EQ(profile_staging_dir(42), fs::path(c.data) / "profiles" / "42" / "staging");
        });
        EXPECT_EQ(status, 0) << c.config;
    }
}

// With HOME unset and a user id that has no passwd entry, neither source can supply a home
// directory, which is what forces the relative results.
TEST(PathsTest, WithoutAnyHomeTheDirectoriesAreRelative) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a passwd entry";
    int status = run_in_child([] {
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        // For root, setuid replaces the real, effective and saved ids, so there is no way back
        // within this process. The assertion leaves the body on failure, since the paths below are
        // expected only under the new id.
        ASSERT_EQ(setuid(54321), 0);
        EXPECT_EQ(config_dir(), fs::path(".") / ".config/korvane");
        EXPECT_EQ(data_dir(), fs::path(".") / ".local/share/korvane");
        // Path comparison goes element by element, so "./.config" and ".config" are unequal. The
        // two directories above carry the leading "." and this one does not.
        EXPECT_EQ(xdg_config_home(), fs::path(".config"));
    });
    EXPECT_EQ(status, 0);
}

TEST(PathsTest, EnsureDirsCreatesDataThenConfigAndStopsAtTheFirstFailure) {
    TempDir home;
    int status = run_in_child([&] {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        ASSERT_TRUE(ensure_dirs());
        EXPECT_TRUE(fs::is_directory(home / ".local/share/korvane"));
        EXPECT_TRUE(fs::is_directory(home / ".config/korvane"));
        ASSERT_TRUE(ensure_dirs());  // existing directories are fine

        // A file where the data directory's parent should be: the data directory fails and the
        // configuration directory is left alone.
        setenv("XDG_DATA_HOME", (home.path() / "blocker").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() / "fresh-config").c_str(), 1);
        // A regular file in the parent position makes creating "blocker/korvane" fail even for
        // root, which a directory with its permissions removed would not.
        write_file(home / "blocker", "");
        auto result = ensure_dirs();
        ASSERT_FALSE(result);
        // This proves the order: had the configuration directory been created first, it would
        // exist despite the failed data directory.
        EXPECT_FALSE(fs::exists(home / "fresh-config"));
    });
    EXPECT_EQ(status, 0);
}

TEST(PathsTest, FindProgramLooksInUsrBinThenPathSkippingEmptyEntries) {
    TempDir dir;
    make_executable(dir / "korvane-test-tool");
    fs::create_directories(dir / "sub" / "a-directory");
    int status = run_in_child([&] {
        // The leading and trailing colon produce empty entries: ":/tmp/d:" splits into "",
        // "/tmp/d" and "". The lookup has to get past the first one to find the tool.
        setenv("PATH", (":" + dir.path().string() + ":").c_str(), 1);
        EXPECT_EQ(find_program("korvane-test-tool"), dir / "korvane-test-tool");
        // PATH names only the temporary directory here, so this hit shows that /usr/bin is
        // searched independently of PATH.
        EXPECT_EQ(find_program("sh"), fs::path("/usr/bin/sh"));
        EXPECT_EQ(find_program("korvane-no-such-tool"), std::nullopt);
        // Whether it is executable, or a file at all, is not asked.
        setenv("PATH", (dir.path() / "sub").c_str(), 1);
        EXPECT_EQ(find_program("a-directory"), dir / "sub" / "a-directory");
        unsetenv("PATH");
        EXPECT_EQ(find_program("korvane-test-tool"), std::nullopt);
    });
    EXPECT_EQ(status, 0);
}

// The steps build on each other: the variables set for one expectation stay in force for the next,
// so their order matters.
TEST(PathsTest, ProgramsComeFromTheOverrideThenTheSearchThenTheBareName) {
    TempDir dir;
    make_executable(dir / "bin" / "proxmox-backup-client");
    make_executable(dir / "bin" / "korvane-cli");
    make_executable(dir / "override-client");
    int status = run_in_child([&] {
        setenv("PATH", (dir.path() / "bin").c_str(), 1);
        // Values inherited from the developer's session would otherwise decide the results below.
        unsetenv("FLATPAK_ID");
        unsetenv("KORVANE_CLI");

        setenv("KORVANE_PBS_CLIENT", (dir.path() / "override-client").c_str(), 1);
        EXPECT_EQ(pbs_client_program(), dir / "override-client");

        // An override that names no existing file is passed over, and the search on PATH takes its
        // place.
        setenv("KORVANE_PBS_CLIENT", (dir.path() / "missing").c_str(), 1);
        EXPECT_EQ(pbs_client_program(), dir / "bin" / "proxmox-backup-client");

        // Inside the sandbox without the bundled client, the same rules apply.
        setenv("FLATPAK_ID", "", 1);
        EXPECT_TRUE(is_flatpak());
        EXPECT_EQ(pbs_client_program(), dir / "bin" / "proxmox-backup-client");

        EXPECT_EQ(cli_program(), dir / "bin" / "korvane-cli");
        // The override still points at the missing file and PATH now leads nowhere, so the bare
        // name comes back instead of an error. A caller learns that the program is absent only
        // when starting it.
        setenv("PATH", "/nonexistent", 1);
        EXPECT_EQ(pbs_client_program(), fs::path("proxmox-backup-client"));
        EXPECT_EQ(cli_program(), fs::path("korvane-cli"));
    });
    EXPECT_EQ(status, 0);
}

// pbs_client_path keeps its first answer for the life of the process, while pbs_client_program
// resolves again on each call. The test needs a fresh process, or an earlier call would have fixed
// the answer already.
TEST(PathsTest, PbsClientPathIsComputedOnce) {
    TempDir dir;
    make_executable(dir / "first");
    make_executable(dir / "second");
    int status = run_in_child([&] {
        unsetenv("FLATPAK_ID");
        setenv("KORVANE_PBS_CLIENT", (dir.path() / "first").c_str(), 1);
        // A copy, not a reference, so a cached path that changed in place would still be noticed
        // below.
        const fs::path first = pbs_client_path();
        setenv("KORVANE_PBS_CLIENT", (dir.path() / "second").c_str(), 1);
        EXPECT_EQ(pbs_client_path(), first);
        EXPECT_EQ(first, dir / "first");
        EXPECT_EQ(pbs_client_program(), dir / "second");
    });
    EXPECT_EQ(status, 0);
}

TEST(PathsTest, CliAvailableOnlyWhenVersionSucceeds) {
    TempDir dir;
    // This script succeeds only when its first argument is --version and exits with 3 otherwise,
    // so a positive answer also proves which argument was passed.
    write_file(dir / "good", "#!/bin/sh\n[ \"$1\" = --version ] && echo 1.0 && exit 0\nexit 3\n");
    write_file(dir / "bad", "#!/bin/sh\nexit 1\n");
    chmod((dir / "good").c_str(), 0755);
    chmod((dir / "bad").c_str(), 0755);
    int status = run_in_child([&] {
        setenv("KORVANE_CLI", (dir.path() / "good").c_str(), 1);
        EXPECT_TRUE(cli_available());
        // The answer has to follow the environment within one process; caching it the way
        // pbs_client_path does would break this step.
        setenv("KORVANE_CLI", (dir.path() / "bad").c_str(), 1);
        EXPECT_FALSE(cli_available());
        unsetenv("KORVANE_CLI");
        setenv("PATH", "/nonexistent", 1);
        EXPECT_FALSE(cli_available());  // the bare name cannot be started
    });
    EXPECT_EQ(status, 0);
}

TEST(UseHomeOfUserTest, TakesTheSixthFieldOfTheRealPasswdEntry) {
    int status = run_in_child([] {
        setenv("HOME", "/somewhere", 1);
        setenv("XDG_CONFIG_HOME", "/x", 1);
        setenv("XDG_DATA_HOME", "/y", 1);
        setenv("XDG_STATE_HOME", "/z", 1);
        ASSERT_TRUE(use_home_of_user("root"));
        EXPECT_STREQ(std::getenv("HOME"), "/root");
        // XDG variables take precedence over HOME, so they must go as well: with "/x" left in
        // place, config_dir would still return /x/korvane.
        EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
        EXPECT_EQ(std::getenv("XDG_DATA_HOME"), nullptr);
        EXPECT_EQ(std::getenv("XDG_STATE_HOME"), nullptr);
        EXPECT_EQ(config_dir(), fs::path("/root/.config/korvane"));

        auto missing = use_home_of_user("korvane-no-such-user");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "user not found: korvane-no-such-user");
    });
    EXPECT_EQ(status, 0);
}

TEST(UseHomeOfUserTest, ReportsUnreadableEntriesAndLeavesTheEnvironmentAlone) {
    struct Case {
        const char* output;  // what the stand-in getent prints; nullptr: no getent at all
        // nullopt marks a row that must fail; only then is the error text compared.
        std::optional<std::string> home;
        const char* error;
    };
    // Fields are counted from one at the colons, so the home is the sixth and an additional eighth
    // one does no harm. Only the first line counts: the second row yields /srv/ann, not /other,
    // and its leading blanks and carriage return are tolerated. An empty sixth field and a line
    // with just three fields give the same error.
    const Case cases[] = {
        {"ann:x:1000:1000:Ann:/home/ann:/bin/sh:extra\n", "/home/ann", nullptr},
        {"  ann:x:1000:1000::/srv/ann:/bin/sh\r\nsecond:x:1:1::/other:/bin/sh\n", "/srv/ann", nullptr},
        {"ann:x:1000:1000:Ann::/bin/sh\n", std::nullopt, "could not parse home directory for ann"},
        {"ann:x:1000\n", std::nullopt, "could not parse home directory for ann"},
        {"", std::nullopt, "could not parse home directory for ann"},
        {nullptr, std::nullopt, "getent failed: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.output != nullptr) {
            write_file(dir / "payload", c.output);
            // Printing the payload from a file keeps its line ends and colons out of shell
            // quoting. cat is named by its absolute path because PATH will hold only the temporary
            // directory.
            write_file(dir / "getent", "#!/bin/sh\nexec /bin/cat '" + (dir.path() / "payload").string() + "'\n");
            chmod((dir / "getent").c_str(), 0755);
        }
        int status = run_in_child([&] {
            // With nothing else on PATH the system's getent cannot step in. In the row without a
            // script, starting it therefore fails with error 2, no such file.
            setenv("PATH", dir.path().c_str(), 1);
            setenv("HOME", "/before", 1);
            setenv("XDG_CONFIG_HOME", "/cfg", 1);
            auto result = use_home_of_user("ann");
            if (c.home) {
                ASSERT_TRUE(result) << result.error();
                EXPECT_EQ(std::getenv("HOME"), *c.home);
                EXPECT_EQ(std::getenv("XDG_CONFIG_HOME"), nullptr);
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), c.error);
                // A failed lookup must change neither variable, so the caller is not left with a
                // half-switched home.
                EXPECT_STREQ(std::getenv("HOME"), "/before");
                EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), "/cfg");
            }
        });
        EXPECT_EQ(status, 0) << (c.output ? c.output : "(no getent)");
    }
}

}  // namespace
}  // namespace korvane
