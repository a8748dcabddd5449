/*
 * Pins the exact bytes of the command-line output: errors on either standard stream, aligned
 * tables, compact JSON records and time cells. Tests that print hold a ScopedOutputCapture during
 * the call and then read both streams from it, while the rest compare returned strings. Tables and
 * JSON records run as parameterized suites, where a case struct carries the data and its name also
 * names the test. Expected values are whole outputs, so a changed space, key order or escape fails
 * a test.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "cli/output.h"

namespace korvane::cli {
namespace {

using namespace std::chrono_literals;

const Timestamp kStart = from_unix_seconds(1'740'794'400);  // 2025-03-01T02:00:00Z

Cli cli_with(bool json) {
    Cli cli{};
    cli.json = json;
    return cli;
}

TEST(PrintError, TextGoesToStandardErrorWithItsControlsShown) {
    ScopedOutputCapture capture;
    // The newline and the escape byte inside the message come out as visible text, while quotes
    // stay as they are. The one real newline in the expected output is the line end that
    // print_error adds.
    print_error(cli_with(false), "a \"b\"\n\x1b[2J");
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "a \"b\"\\n\\u{1b}[2J\n");
}

TEST(PrintError, JsonIsOneObjectOnStandardOutput) {
    ScopedOutputCapture capture;
    print_error(cli_with(true), "a \"b\"\n");
    EXPECT_EQ(capture.out(), "{\"success\":false,\"message\":\"a \\\"b\\\"\\n\"}\n");
    EXPECT_EQ(capture.err(), "");
}

TEST(PrintError, JsonEscapesControlsButNotSolidusOrNonAscii) {
    ScopedOutputCapture capture;
    print_error(cli_with(true), std::string("\\ /\t\x01\x7f Büro"));
    EXPECT_EQ(capture.out(), "{\"success\":false,\"message\":\"\\\\ /\\t\\u0001\x7f Büro\"}\n");
}

struct TableCase {
    // Becomes part of the test name, so it must be unique within the suite and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::string expected;
};

// GoogleTest finds this overload through the namespace of the type and prints the name for a
// parameter instead of a dump of its bytes.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class TableGolden : public ::testing::TestWithParam<TableCase> {};

// Checks one expected string against both the returned and the printed table, so print_table may
// add nothing of its own, not even a final newline.
TEST_P(TableGolden, RendersExactly) {
    const auto& c = GetParam();
    Table table(c.headers);
    for (const auto& row : c.rows) table.add_row(row);
    EXPECT_EQ(render_table(table), c.expected);

    ScopedOutputCapture capture;
    print_table(table);
    EXPECT_EQ(capture.out(), c.expected);
    EXPECT_EQ(capture.err(), "");
}

// A column is as wide as its widest cell or header, and two spaces separate columns. With
// "work-laptop" the first column is 11 wide, so "home" is followed by 7 spaces of padding and 2 of
// separator. An empty column has width 0 but keeps both separators, which leaves four spaces
// between A and B.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableGolden,
    ::testing::Values(
        TableCase{"HeadersOnly", {"Name", "ID"}, {}, "Name  ID\n----  --\n"},
        TableCase{"NoHeadersPrintsNothingEvenWithRows", {}, {{"x", "y"}}, ""},
        TableCase{"LastColumnPaddedToo",
                  {"Name", "ID"},
                  {{"home", "1"}, {"work-laptop", "12"}},
                  "Name         ID\n"
                  "-----------  --\n"
                  "home         1 \n"
                  "work-laptop  12\n"},
        // Six characters in nine bytes: padded by characters, not bytes.
        TableCase{"WidthsCountCharactersNotBytes",
                  {"Name", "X"},
                  {{"Büröüx", "a"}, {"abc", "b"}},
                  "Name    X\n"
                  "------  -\n"
                  "Büröüx  a\n"
                  "abc     b\n"},
        TableCase{"EmptyColumnKeepsItsSeparators",
                  {"A", "", "B"},
                  {{"x", "", "y"}},
                  "A    B\n"
                  "-    -\n"
                  "x    y\n"},
        TableCase{"ShortRowsCompletedLongRowsCut",
                  {"A", "B", "C"},
                  {{"1", "2"}, {"1", "2", "3", "a very long fourth cell"}},
                  "A  B  C\n"
                  "-  -  -\n"
                  "1  2   \n"
                  "1  2  3\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct JsonCase {
    const char* name;
    // Already the finished JSON: the writers run while the case list is built, so the test body
    // only compares two strings.
    std::string actual;
    std::string expected;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class JsonGolden : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonGolden, WritesExactly) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

PreflightReport preflight_report() {
    PreflightReport report;
    report.ok = false;
    // A check without a detail must lose the key in the JSON altogether, not show it as null.
    report.checks.push_back({"network", "Network", true, std::nullopt});
    report.checks.push_back({"vpn", "VPN", false, "no VPN connection is active"});
    return report;
}

HookRunResult hook_result() {
    HookRunResult result;
    result.ok = false;
    result.steps.push_back({"dump", "/usr/bin/false", false, "exit status 1"});
    result.message = "one or more pre-backup hook steps failed";
    return result;
}

// Absent values differ by record: a hook result drops an unset message, but a restore result
// writes it as null. Empty conflicts and an empty fingerprint are dropped, while empty steps and
// archives stay as []. In the raw strings \n is a backslash and an n, as JSON spells it. Map keys
// sort by byte, so Z (0x5a) comes before a (0x61), and é (0xc3 0xa9) comes last.
INSTANTIATE_TEST_SUITE_P(
    Records, JsonGolden,
    ::testing::Values(
        JsonCase{"PreflightReport", write_preflight_json(preflight_report()),
                 R"({"ok":false,"checks":[{"id":"network","label":"Network","ok":true},)"
                 R"({"id":"vpn","label":"VPN","ok":false,"detail":"no VPN connection is active"}]})"},
        JsonCase{"HookResultWithoutStepsOrMessage", write_hook_result_json(HookRunResult{}),
                 R"({"ok":true,"steps":[]})"},
        JsonCase{"HookResultWithAFailedStep", write_hook_result_json(hook_result()),
                 R"({"ok":false,"steps":[{"name":"dump","command":"/usr/bin/false","ok":false,)"
                 R"("detail":"exit status 1"}],"message":"one or more pre-backup hook steps failed"})"},
        JsonCase{"RestoreResultWithoutMessage", write_restore_result_json(RestoreRunResult{.ok = true, .message = {}, .conflicts = {}}),
                 R"({"ok":true,"message":null})"},
        JsonCase{"RestoreResultWithConflicts",
                 write_restore_result_json(RestoreRunResult{.ok = false, .message = "1 file(s)\n/t/a", .conflicts = {"/t/a"}}),
                 R"({"ok":false,"message":"1 file(s)\n/t/a","conflicts":["/t/a"]})"},
        JsonCase{"SnapshotsWithAndWithoutFingerprint",
                 write_snapshots_json({SnapshotInfo{.path = "host/pc/2025-03-01T02:00:00Z", .size_bytes = 7,
                                                    .archives = {"root.pxar"}, .fingerprint = "aa:bb", .encrypted = true},
                                       SnapshotInfo{.path = "host/pc/2025-02-01T02:00:00Z", .size_bytes = 0,
                                                    .archives = {}, .fingerprint = {}, .encrypted = false}}),
                 R"([{"path":"host/pc/2025-03-01T02:00:00Z","size_bytes":7,"archives":["root.pxar"],"fingerprint":"aa:bb",)"
                 R"("encrypted":true},{"path":"host/pc/2025-02-01T02:00:00Z","size_bytes":0,"archives":[],"encrypted":false}])"},
        JsonCase{"MapKeysInByteOrder",
                 json::dump_compact(map_value({{"status", "cancelled"},
                                               {"Zeta", 1},
                                               {"already_running", false},
                                               {"\xc3\xa9", 2}})),
                 R"({"Zeta":1,"already_running":false,"status":"cancelled","é":2})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileListValues, SortedKeysHyphenatedModeAndInProgressSet) {
    Profile desktop;
    desktop.id = 1;
    desktop.name = "home";
    desktop.enabled = true;
    Profile host;
    host.id = 2;
    host.name = "server";
    host.conditions.execution_context = ExecutionContext::host_cli;

    // The set holds the ids of profiles with a running backup. Id 2 marks the server profile, and
    // id 7 matches no profile and adds nothing to the list.
    EXPECT_EQ(json::dump_compact(profile_list_values({desktop, host}, {2, 7})),
              R"([{"backup_in_progress":false,"enabled":true,"execution":"desktop","id":1,"name":"home"},)"
              R"({"backup_in_progress":true,"enabled":false,"execution":"host-cli","id":2,"name":"server"}])");
    EXPECT_EQ(json::dump_compact(profile_list_values({}, {})), "[]");
}

TEST(Cells, TimesUseTheNumericOffset) {
    EXPECT_EQ(time_cell(kStart), "2025-03-01T02:00:00+00:00");
    // 1500 ms carries one second over and leaves .500; a time on a whole second, as above, shows
    // no fraction.
    EXPECT_EQ(time_cell(kStart + 1500ms), "2025-03-01T02:00:01.500+00:00");
}

TEST(PrintJson, OneLine) {
    ScopedOutputCapture capture;
    print_json("[]");
    EXPECT_EQ(capture.out(), "[]\n");
}

}  // namespace
}  // namespace korvane::cli
