/*
 * These tests pin down how an available release is judged against the running version and how the
 * update state survives on disk. Version strings are parsed and ordered first, and the
 * notification and check-due decisions build on that order, on the dismissed tag and on the clock.
 * The state then goes through its JSON text, in memory and as a file in a sandboxed home, where
 * unreadable content falls back to the default state. Package detection runs against temporary
 * directories posing as a root. Tests that change environment variables do so in a child process,
 * so the other tests keep theirs.
 */
#include "core/updates/update_state.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/updates/semver.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// The initializer is positional and follows the field order of the JSON layout tested below, so
// the two nullopts are sha256 and notes. Reordering the struct's fields would shift these values.
UpdateAvailability release(std::string version, std::string tag = "v1.1.0") {
    return {std::move(version), std::move(tag), "https://h/k.deb", "k.deb", std::nullopt, "https://h/r", std::nullopt};
}

TEST(SemVer, ParsesByTheStandardAndOrdersByPrecedenceThenBuild) {
    // Each entry breaks one rule: a missing part, a prefix or blank, a leading zero, an empty or
    // illegal identifier, a second plus sign. The last one is 2^64, one more than an unsigned
    // 64-bit number can hold, and has to be refused rather than wrap to 0.
    for (const char* bad :
         {"", "1", "1.2", "v1.2.0", " 1.2.0", "1.2.0 ", "01.2.0", "1.02.0", "1.2.03", "1.2.0-", "1.2.0-01",
          "1.2.0-a..b", "1.2.0+", "1.2.0+a+b", "1.2.0-a_b", "1.2.0.4", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
    // The build part keeps "007" although a pre-release number may not start with a zero
    // ("1.2.0-01" is refused above). Identifiers stay strings, so the zeros are not lost.
    auto v = parse_semver("1.2.3-rc.1+build.007");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
    EXPECT_EQ(parse_semver("1.0").error(), "unexpected end of input while parsing minor version number");

    // Ascending, each above the one before.
    const std::vector<const char*> order = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
                                            "1.0.0+2",     "1.0.0+10",      "1.0.0+10.a",
                                            "1.0.0+a",     "1.0.0+b",       "1.0.1",
                                            "1.1.0",       "2.0.0"};
    // Only neighbours are compared. Numeric identifiers count as numbers, so beta.2 comes before
    // beta.11 and +2 before +10, where text order would reverse them. Build metadata takes part
    // here, although SemVer precedence ignores it: 1.0.0 < 1.0.0+1.
    for (size_t i = 1; i < order.size(); ++i) {
        EXPECT_LT(*parse_semver(order[i - 1]), *parse_semver(order[i])) << order[i - 1] << " < " << order[i];
    }
}

TEST(UpdateState, NewerThanTheRunningVersion) {
    // The expectations fit a running version of 1.0.2 and have to move with it. Its pre-releases
    // are older, while the same version with build metadata is newer. "v1.0.2" and "1.0" do not
    // parse as SemVer, yet count as newer.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"1.0.10", true}, {"1.0.2", false},         {"1.0.2-rc.1", false}, {"1.0.2+build.5", true},
        {"0.9.9", false}, {"1.0.3-rc.1", true},     {"1.1.0", true},       {"v1.0.2", true},
        {"1.0", true},    {"1.0.2-alpha+b", false}, {"2.0.0", true},
    };
    for (const auto& [version, newer] : cases) EXPECT_EQ(is_newer_than_current(release(version)), newer) << version;
}

// A dismissal holds for one tag, so the next release is announced again. In the last call nothing
// is dismissed, and the answer is still false because 1.0.2 is not newer than the running version.
TEST(UpdateState, ADismissedTagIsNotAnnouncedAnotherIs) {
    UpdateState state;
    state.dismissed_tag = "v1.1.0";
    EXPECT_FALSE(update_should_notify(state, release("1.1.0", "v1.1.0")));
    EXPECT_TRUE(update_should_notify(state, release("1.2.0", "v1.2.0")));
    EXPECT_FALSE(update_should_notify({}, release("1.0.2", "v1.0.2")));
}

TEST(UpdateState, ACheckIsDueADayAfterTheLastOrWhenItLiesAhead) {
    const Timestamp at = *parse_rfc3339("2026-12-26T12:00:00Z");
    // The clock is held still so that the ages below are exact to the nanosecond. Without that,
    // the case one nanosecond short of a day could tip over while the test runs.
    ScopedFixedClock clock(at);
    UpdateState state;
    // A state without any earlier check is due at once.
    EXPECT_TRUE(update_check_due(state));
    const std::vector<std::pair<std::chrono::nanoseconds, bool>> cases = {
        {-1h, true},    {0s, false},     {86399s + 900ms, false}, {86399s + 999999999ns, false},
        {86400s, true}, {100000s, true},
    };
    for (const auto& [ago, due] : cases) {
        // A negative age puts the last check in the future: -1h gives 13:00 against a clock at
        // 12:00. That counts as due, so a clock once set wrongly cannot hold checks back until it
        // is caught up with.
        state.last_check_at = at - ago;
        EXPECT_EQ(update_check_due(state), due) << ago.count();
    }
}

TEST(UpdateState, FileLayoutIsPrettyWithNullsInsideTheRelease) {
    // Unset fields are left out at the top level, so an empty state is "{}". Inside the release
    // they are written as null instead, as the text below shows for sha256 and notes.
    EXPECT_EQ(update_state_json({}), "{}");
    UpdateState state;
    state.last_check_at = *parse_rfc3339("2026-12-26T12:00:00.250+00:00");
    state.last_error = "network error: x";
    state.available = release("1.1.0");
    state.dismissed_tag = "v1.0.9";
    EXPECT_EQ(update_state_json(state), R"({
  "last_check_at": "2026-12-26T12:00:00.250Z",
  "last_error": "network error: x",
  "available": {
    "version": "1.1.0",
    "tag": "v1.1.0",
    "download_url": "https://h/k.deb",
    "package_filename": "k.deb",
    "sha256": null,
    "release_url": "https://h/r",
    "notes": null
  },
  "dismissed_tag": "v1.0.9"
})");
    EXPECT_EQ(parse_update_state(update_state_json(state)).value(), state);
}

TEST(UpdateState, LoadTable) {
    const std::string full_release =
        R"({"version":"1.1.0","tag":"v1.1.0","download_url":"d","package_filename":"p","release_url":"r"})";
    // True means that the text must not parse at all. The file test below shows what loading makes
    // of such a text: the default state.
    struct Case {
        std::string text;
        bool default_state;
    };
    // The first row lacks release_url, which is required, while sha256 and notes may be absent.
    // Unknown keys and trailing blanks are accepted; a repeated key, trailing text, a wrong type
    // or an unreadable time rejects the whole text, including the fields that were good.
    const std::vector<Case> cases = {
        {R"({"dismissed_tag":"v1","available":{"version":"1.1.0","tag":"v1.1.0","download_url":"d","package_filename":"p"}})",
         true},
        {R"({"dismissed_tag":"v1","available":null,"extra":[1,{"a":2}]})", false},
        {R"({"dismissed_tag":"v1","dismissed_tag":"v2"})", true},
        {R"({"dismissed_tag":"v1"} x)", true},
        {R"({"dismissed_tag":"v1"}  )", false},
        {R"({"dismissed_tag":7})", true},
        {R"({"available":)" + full_release + R"(,"dismissed_tag":"v1"})", false},
        {R"({"last_check_at":"2026-12-26T14:00:00+02:00","dismissed_tag":"v1"})", false},
        {R"({"last_check_at":"yesterday","dismissed_tag":"v1"})", true},
    };
    for (const auto& c : cases) {
        auto state = parse_update_state(c.text);
        EXPECT_EQ(!state, c.default_state) << c.text;
        if (state) {
            EXPECT_EQ(state->dismissed_tag, "v1") << c.text;
        }
    }
    // The offset is applied and not kept: 14:00 at +02:00 is written back as 12:00Z.
    auto shifted = parse_update_state(R"({"last_check_at":"2026-12-26T14:00:00+02:00"})");
    EXPECT_EQ(format_json_time(*shifted->last_check_at), "2026-12-26T12:00:00Z");
    auto nulls = parse_update_state(R"({"available":)" + full_release + R"(,"last_error":null})");
    EXPECT_FALSE(nulls->last_error);
    EXPECT_FALSE(nulls->available->sha256);
}

TEST(UpdateState, LoadAndSaveTheFile) {
    TempDir dir;
    // An ASSERT in here leaves only the lambda, so the enclosing comparison with 0 is what ties
    // the child's outcome to this test.
    EXPECT_EQ(run_in_child([&] {
                  testing::enter_sandbox_home(dir.path());
                  EXPECT_EQ(load_update_state(), UpdateState{});
                  ASSERT_TRUE(save_update_state({}));
                  EXPECT_EQ(read_file(update_state_path()), "{}");

                  UpdateState state;
                  state.dismissed_tag = "v1.1.0";
                  ASSERT_TRUE(save_update_state(state));
                  EXPECT_EQ(load_update_state(), state);

                  // A damaged file reads as the default state and is left alone.
                  write_file(update_state_path(), "{\"dismissed_tag\": \"v1\"");
                  EXPECT_EQ(load_update_state(), UpdateState{});
                  EXPECT_EQ(read_file(update_state_path()), "{\"dismissed_tag\": \"v1\"");
                  // The byte 0xff never occurs in valid UTF-8, so this file is refused although
                  // its JSON structure is complete.
                  write_file(update_state_path(), "{\"dismissed_tag\": \"\xff\"}");
                  EXPECT_EQ(load_update_state(), UpdateState{});

                  // A link at the state's place gives way; the file it named stays as it was.
                  const fs::path elsewhere = dir / "elsewhere";
                  write_file(elsewhere, "precious");
                  fs::remove(update_state_path());
                  fs::create_symlink(elsewhere, update_state_path());
                  ASSERT_TRUE(save_update_state(state));
                  EXPECT_EQ(read_file(elsewhere), "precious");
                  EXPECT_FALSE(fs::is_symlink(update_state_path()));
                  EXPECT_EQ(load_update_state(), state);

                  // No directory can be made: the io error, and nothing else changes.
                  setenv("XDG_CONFIG_HOME", (elsewhere / "sub").c_str(), 1);
                  auto failed = save_update_state(state);
                  ASSERT_FALSE(failed);
                  EXPECT_EQ(failed.error().message(), "io error: Not a directory (os error 20)");
              }),
              0);
}

TEST(UpdateState, PackageFormatFromAFakeRoot) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
        std::optional<PackageFormat> format;
    };
    // The marker files count by being there, as the empty ones show, and Debian's wins when both
    // kinds exist. In os-release, quotes around a value do not hide it, "rhel" alone is not
    // recognised, and a byte that is not UTF-8 makes the result empty even after ID=fedora.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{"etc/debian_version", "12.8"}}, PackageFormat::deb},
        {{{"etc/dpkg/origins", ""}}, PackageFormat::deb},
        {{{"etc/redhat-release", ""}}, PackageFormat::rpm},
        {{{"etc/fedora-release", ""}}, PackageFormat::rpm},
        {{{"etc/SuSE-release", ""}}, PackageFormat::rpm},
        {{{"etc/debian_version", ""}, {"etc/redhat-release", ""}}, PackageFormat::deb},
        {{{"etc/os-release", "NAME=Fedora\nID=fedora\n"}}, PackageFormat::rpm},
        {{{"etc/os-release", "NAME=\"Red Hat\"\nID=\"rhel\"\n"}}, std::nullopt},
        {{{"etc/os-release", "ID_LIKE=\"suse\"\nVARIANT_ID=suse\n"}}, PackageFormat::rpm},
        {{{"etc/os-release", "ID=arch\n"}}, std::nullopt},
        {{{"etc/os-release", "ID=fedora\xff\n"}}, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        TempDir root;
        for (const auto& [path, content] : cases[i].files) write_file(root / path, content);
        EXPECT_EQ(detect_package_format(root.path()), cases[i].format) << "case " << i;
    }

    TempDir deb;
    write_file(deb / "etc/debian_version", "12");
    TempDir none;
    EXPECT_EQ(run_in_child([&] {
                  unsetenv("FLATPAK_ID");
                  EXPECT_TRUE(can_install_package(deb.path()));
                  EXPECT_FALSE(can_install_package(none.path()));
                  // Being set is what counts, even to an empty value: the same root that was
                  // accepted above is now refused.
                  setenv("FLATPAK_ID", "", 1);
                  EXPECT_FALSE(can_install_package(deb.path()));
              }),
              0);
}

TEST(UpdateState, ErrorMessages) {
    // The prefixes are compared in full, so rewording a message in the code has to be matched
    // here.
    EXPECT_EQ(UpdateError::network("builder error").message(), "network error: builder error");
    EXPECT_EQ(UpdateError::api("x").message(), "release API error: x");
    EXPECT_EQ(UpdateError::no_suitable_package().message(), "no suitable release package found for this system");
    EXPECT_EQ(UpdateError::checksum_mismatch("a", "b").message(), "checksum mismatch (expected a, got b)");
    EXPECT_EQ(UpdateError::serialization("s").message(), "serialization error: s");
}

}  // namespace
}  // namespace korvane
