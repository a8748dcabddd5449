/*
 * Checks parse_cli, which turns an argument vector into either a Cli record or an ExitRequest,
 * meaning a text to print with its stream and exit status. Most checks are table rows: argv_of
 * builds the command line, cli_of or usage_error builds the expected result, and expect_parses or
 * expect_exits runs the rows, labelling each failure with the command line that caused it. Printed
 * texts are compared to the last character, so a change to the wording, spacing or order of
 * messages and help has to be made here as well. The helpers share no state, so rows and tests can
 * be added or reordered freely.
 */
#include "cli/grammar.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace korvane::cli {

// Readable failures: the texts as they would be printed.
void PrintTo(const ExitRequest& e, std::ostream* os) {
    *os << (e.stream == OutputStream::standard_output ? "stdout" : "stderr") << ", status " << e.status << ":\n"
        << e.text;
}

// GoogleTest finds these printers by argument-dependent lookup, so they must stay in korvane::cli
// itself; inside the unnamed namespace below they would not be found, and failures would fall back
// to another form of output. The command appears as its variant index alone, so two records of the
// same command that differ in a field, such as a limit of 20 against 7, print alike and have to be
// told apart from the row. The quotes around the user separate an empty name, shown as '', from an
// absent one.
void PrintTo(const Cli& cli, std::ostream* os) {
    *os << "command #" << cli.command.index() << ", user " << (cli.user ? "'" + *cli.user + "'" : "absent") << ", json "
        << cli.json << ", no_update_notice " << cli.no_update_notice;
}

namespace {

namespace pc = profile_commands;
namespace kc = key_commands;

// Puts a program path in front of the given arguments, because parse_cli expects the program at
// index 0 as in main. The path has a directory on purpose: expected texts say plain "korvane-cli",
// so they also prove that the directory is dropped. An empty list gives a vector holding just the
// program, which is the case of a user typing no arguments.
std::vector<std::string> argv_of(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/korvane-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Builds the label for a row's failure trace. It starts at index 1 to leave out the program, so
// {"/usr/bin/korvane-cli", "history", "p"} becomes "history p". Nothing is quoted or escaped: an
// argument with a space looks like two, and an empty one shows up as an extra space.
std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i];
    return out;
}

// The command comes first because each row has one, while the other three default to what a line
// without global options should give. A row that sets a later global option must therefore spell
// out the earlier ones, as in cli_of(commands::Status{}, "bob", false, true).
Cli cli_of(CliCommand command, std::optional<std::string> user = std::nullopt, bool json = false,
           bool no_update_notice = false) {
    // The values are matched to the members of Cli by position, not by name. json and
    // no_update_notice are both bools, so swapping those two here would still compile and merely
    // put each value in the wrong place.
    return Cli{std::move(user), json, no_update_notice, std::move(command)};
}

// The counterpart for lines that are expected not to run a command: it parses and hands back the
// ExitRequest.
ExitRequest exit_of(const std::vector<std::string>& argv) {
    const ParseOutcome outcome = parse_cli(argv);
    if (const Cli* cli = std::get_if<Cli>(&outcome)) {
        // ADD_FAILURE records the failure and lets the function go on. The fatal macros, FAIL and
        // ASSERT_*, contain a plain return and cannot be used in a function that returns a value.
        // The empty result below lets the caller continue with its remaining checks, and leaving
        // here keeps std::get from throwing on a variant that holds a Cli.
        ADD_FAILURE() << "parsed, command #" << cli->command.index();
        return {};
    }
    return std::get<ExitRequest>(outcome);
}

// Fixes the stream and status shared by the error cases, standard error and 2, so a row needs to
// give just its text. Messages with a tip, a list of missing arguments or a list of sub-commands
// are written out in full through this helper, since value_error has no room for them.
ExitRequest usage_error(std::string text) { return {std::move(text), OutputStream::standard_error, 2}; }

// A value error: its message, the usage line of the command it belongs to, the hint.
ExitRequest value_error(const std::string& message, const std::string& usage) {
    // With the message "m" and the usage "log [OPTIONS]" this gives "error: m", a blank line,
    // "Usage: korvane-cli log [OPTIONS]", a blank line and the hint, ending in one newline. The
    // program name is fixed here, so this helper suits lines built by argv_of and not ones with
    // another program path.
    return usage_error("error: " + message + "\n\nUsage: korvane-cli " + usage + "\n\nFor more information, try '--help'.\n");
}

// One command line and the whole record it should become. Because the record is compared entire, a
// row also checks that options it does not mention keep their defaults.
struct ParseRow {
    std::vector<std::string> argv;
    Cli expected;
};

// Runs each row even after an earlier one has failed, so one run reports every broken line of the
// table.
void expect_parses(const std::vector<ParseRow>& rows) {
    for (const ParseRow& row : rows) {
        // The trace lasts until the end of the loop body, so a failure is labelled with its own
        // row and not with those before it.
        SCOPED_TRACE(joined(row.argv));
        const ParseOutcome outcome = parse_cli(row.argv);
        if (const ExitRequest* exit = std::get_if<ExitRequest>(&outcome)) {
            ADD_FAILURE() << exit->text;
            // Without this the std::get below would throw std::bad_variant_access for a line that
            // was refused, and the rows after it would not be checked.
            continue;
        }
        EXPECT_EQ(std::get<Cli>(outcome), row.expected);
    }
}

// Covers the top-level commands and the global options. Several rows pin behaviour that is easy to
// lose: a profile given as "3" stays text, repeated --pattern values are collected in the order
// given even with positionals between them, and "--user=a=b" is split at the first equals sign,
// giving "a=b". In "p s -- a --" the positionals on both sides of the first "--" are counted
// together, and the second "--" is itself the fourth value.
TEST(GrammarParseTest, CommandLinesBecomeTheirRecords) {
    // The limit rows mark both ends of an unsigned 32-bit range, 0 and 4294967295, and the u
    // suffix keeps the top value unsigned. The default differs by command, 20 for history and 50
    // for log. A sign is accepted as long as the result is in range, so "+5" is 5 and "--limit=-0"
    // is 0. For files, an empty --path gives the same record as leaving the option out, whereas an
    // empty --user is kept distinct from an absent one.
    const std::vector<ParseRow> rows = {
        // Every sub-command reaches its own variant.
        {argv_of({"list"}), cli_of(commands::List{})},
        {argv_of({"status"}), cli_of(commands::Status{})},
        {argv_of({"running"}), cli_of(commands::Running{})},
        {argv_of({"cancel-all"}), cli_of(commands::CancelAll{})},
        {argv_of({"restore"}), cli_of(commands::Restore{})},
        {argv_of({"mounts"}), cli_of(commands::Mounts{})},
        {argv_of({"mount"}), cli_of(commands::Mount{})},
        {argv_of({"unmount"}), cli_of(commands::Unmount{})},
        {argv_of({"check-update"}), cli_of(commands::CheckUpdate{})},
        {argv_of({"preflight", "p"}), cli_of(commands::Preflight{"p"})},
        {argv_of({"pre-backup", "p"}), cli_of(commands::PreBackup{"p"})},
        {argv_of({"post-backup", "p"}), cli_of(commands::PostBackup{"p"})},
        {argv_of({"snapshots", "3"}), cli_of(commands::Snapshots{"3"})},
        {argv_of({"archives", "p", "host/web/2024-01-01T00:00:00Z"}),
         cli_of(commands::Archives{"p", "host/web/2024-01-01T00:00:00Z"})},

        // Limits: defaults per command, decimal values up to the top of the range.
        {argv_of({"history", "p"}), cli_of(commands::History{{"p", 20}})},
        {argv_of({"history", "p", "-l", "7"}), cli_of(commands::History{{"p", 7}})},
        {argv_of({"history", "p", "-l7"}), cli_of(commands::History{{"p", 7}})},
        {argv_of({"history", "--limit=0", "p"}), cli_of(commands::History{{"p", 0}})},
        {argv_of({"history", "p", "--limit", "4294967295"}), cli_of(commands::History{{"p", 4294967295u}})},
        {argv_of({"history", "p", "--limit", "+5"}), cli_of(commands::History{{"p", 5}})},
        {argv_of({"history", "p", "--limit=-0"}), cli_of(commands::History{{"p", 0}})},
        {argv_of({"log"}), cli_of(commands::Log{{50}})},
        {argv_of({"log", "--limit", "0"}), cli_of(commands::Log{{0}})},

        {argv_of({"backup", "p"}), cli_of(commands::Backup{"p", false, false})},
        {argv_of({"backup", "p", "--dry-run"}), cli_of(commands::Backup{"p", true, false})},
        {argv_of({"backup", "--cancel", "p"}), cli_of(commands::Backup{"p", false, true})},

        {argv_of({"files", "p", "s", "a"}), cli_of(commands::Files{"p", "s", "a", "", false})},
        {argv_of({"files", "p", "s", "a", "--path", "etc/nginx", "--refresh"}),
         cli_of(commands::Files{"p", "s", "a", "etc/nginx", true})},
        {argv_of({"files", "p", "s", "a", "--path="}), cli_of(commands::Files{"p", "s", "a", "", false})},

        {argv_of({"restore-run", "p", "s", "a", "/tmp/t"}),
         cli_of(commands::RestoreRun{"p", "s", "a", "/tmp/t", {}, false, false})},
        {argv_of({"restore-run", "--pattern", "etc/**", "p", "s", "--pattern=*.conf", "a", "t", "--overwrite",
                  "--preserve-metadata"}),
         cli_of(commands::RestoreRun{"p", "s", "a", "t", {"etc/**", "*.conf"}, true, true})},
        {argv_of({"mount-run", "p", "s", "a"}), cli_of(commands::MountRun{"p", "s", "a", std::nullopt})},
        {argv_of({"mount-run", "p", "s", "a", "--label", "my label"}),
         cli_of(commands::MountRun{"p", "s", "a", "my label"})},
        {argv_of({"unmount-run"}), cli_of(commands::UnmountRun{std::nullopt, false})},
        {argv_of({"unmount-run", "m-1", "--all"}), cli_of(commands::UnmountRun{"m-1", true})},

        // Global options before the sub-command, after it, and inside a family.
        {argv_of({"--json", "list"}), cli_of(commands::List{}, std::nullopt, true)},
        {argv_of({"list", "--json"}), cli_of(commands::List{}, std::nullopt, true)},
        {argv_of({"--user", "bob", "--no-update-notice", "status"}), cli_of(commands::Status{}, "bob", false, true)},
        {argv_of({"history", "p", "--user=bob", "--json"}), cli_of(commands::History{{"p", 20}}, "bob", true)},
        {argv_of({"profile", "--json", "show", "p"}), cli_of(commands::Profile{pc::Show{"p", {}}}, std::nullopt, true)},
        {argv_of({"profile", "show", "p", "--user", "alice"}), cli_of(commands::Profile{pc::Show{"p", {}}}, "alice")},
        {argv_of({"key", "list", "--json", "--no-update-notice"}),
         cli_of(commands::Key{kc::List{}}, std::nullopt, true, true)},
        // An option's value is taken as it is, even when it names a sub-command.
        {argv_of({"--user", "list", "list"}), cli_of(commands::List{}, "list")},
        {argv_of({"--user=a=b", "list"}), cli_of(commands::List{}, "a=b")},
        {argv_of({"--user", "", "list"}), cli_of(commands::List{}, "")},

        // After "--" everything is a positional; "-" alone is a value.
        {argv_of({"history", "--", "-p"}), cli_of(commands::History{{"-p", 20}})},
        {argv_of({"backup", "--", "--dry-run"}), cli_of(commands::Backup{"--dry-run", false, false})},
        {argv_of({"restore-run", "p", "s", "--", "a", "--"}),
         cli_of(commands::RestoreRun{"p", "s", "a", "--", {}, false, false})},
        {argv_of({"preflight", "-"}), cli_of(commands::Preflight{"-"})},
    };
    expect_parses(rows);
}

// Covers the nested commands, where the outer record holds a second variant for the action. Short
// options are tried with the value apart and attached, so "-oout.yaml" must yield "out.yaml", the
// rest of the word after the letter. For clone, "--name=" gives an empty name that differs from no
// name at all. The last field of the key export record is true when --no-mark-exported is given,
// so it holds the negative sense and false is the default.
TEST(GrammarParseTest, ProfileAndKeyFamiliesBecomeTheirRecords) {
    // In "\xff.yaml" the dot ends the hex escape. C++ hex escapes take as many hex digits as
    // follow, so a letter from a to f or a digit straight after "\xff" would be read as part of
    // it; the literal would have to be split in two there.
    const std::vector<ParseRow> rows = {
        {argv_of({"profile", "show", "p"}), cli_of(commands::Profile{pc::Show{"p", std::nullopt}})},
        {argv_of({"profile", "show", "p", "-o", "out.yaml"}), cli_of(commands::Profile{pc::Show{"p", "out.yaml"}})},
        {argv_of({"profile", "show", "p", "--output", "out.yaml"}),
         cli_of(commands::Profile{pc::Show{"p", "out.yaml"}})},
        {argv_of({"profile", "show", "p", "-oout.yaml"}), cli_of(commands::Profile{pc::Show{"p", "out.yaml"}})},
        {argv_of({"profile", "create"}), cli_of(commands::Profile{pc::Create{std::nullopt}})},
        {argv_of({"profile", "create", "-f", "../p.yaml"}), cli_of(commands::Profile{pc::Create{"../p.yaml"}})},
        {argv_of({"profile", "update", "web", "--file=p.yaml"}),
         cli_of(commands::Profile{pc::Update{"web", "p.yaml"}})},
        {argv_of({"profile", "delete", "p"}), cli_of(commands::Profile{pc::Delete{"p", false}})},
        {argv_of({"profile", "delete", "p", "-y"}), cli_of(commands::Profile{pc::Delete{"p", true}})},
        {argv_of({"profile", "delete", "--yes", "p"}), cli_of(commands::Profile{pc::Delete{"p", true}})},
        {argv_of({"profile", "enable", "p"}), cli_of(commands::Profile{pc::Enable{"p"}})},
        {argv_of({"profile", "disable", "p"}), cli_of(commands::Profile{pc::Disable{"p"}})},
        {argv_of({"profile", "export", "p", "-o", "x.yaml"}), cli_of(commands::Profile{pc::Export{"p", "x.yaml"}})},
        {argv_of({"profile", "import", "-f", "x.yaml"}), cli_of(commands::Profile{pc::Import{"x.yaml", false}})},
        {argv_of({"profile", "import", "-f", "x.yaml", "--replace"}),
         cli_of(commands::Profile{pc::Import{"x.yaml", true}})},
        {argv_of({"profile", "clone", "p"}), cli_of(commands::Profile{pc::Clone{"p", std::nullopt}})},
        {argv_of({"profile", "clone", "p", "-n", "web copy"}), cli_of(commands::Profile{pc::Clone{"p", "web copy"}})},
        {argv_of({"profile", "clone", "p", "--name="}), cli_of(commands::Profile{pc::Clone{"p", ""}})},
        {argv_of({"profile", "verify", "p"}), cli_of(commands::Profile{pc::Verify{"p"}})},
        {argv_of({"profile", "install-schedule", "p"}), cli_of(commands::Profile{pc::InstallSchedule{"p"}})},
        {argv_of({"profile", "remove-schedule", "p"}), cli_of(commands::Profile{pc::RemoveSchedule{"p"}})},
        // A path need not be UTF-8.
        {argv_of({"profile", "export", "p", "-o", "\xff.yaml"}),
         cli_of(commands::Profile{pc::Export{"p", "\xff.yaml"}})},

        {argv_of({"key", "list"}), cli_of(commands::Key{kc::List{}})},
        {argv_of({"key", "create", "--name", "k"}),
         cli_of(commands::Key{kc::Create{"k", std::nullopt, false, std::nullopt, std::nullopt}})},
        // The password options do not exclude each other; the key commands pick one.
        {argv_of(
             {"key", "create", "-n", "k", "-p", "pw", "--password-stdin", "--password-file", "pw.txt", "--hint", ""}),
         cli_of(commands::Key{kc::Create{"k", "pw", true, "pw.txt", ""}})},
        {argv_of({"key", "import", "-n", "k", "-f", "k.json"}),
         cli_of(commands::Key{kc::Import{"k", "k.json", std::nullopt, false, std::nullopt, std::nullopt}})},
        {argv_of({"key", "import", "-f", "k.json", "--name", "k", "--password=pw", "--hint", "h"}),
         cli_of(commands::Key{kc::Import{"k", "k.json", "pw", false, std::nullopt, "h"}})},
        {argv_of({"key", "export", "k", "-o", "k.json"}), cli_of(commands::Key{kc::Export{"k", "k.json", false}})},
        {argv_of({"key", "export", "k", "-o", "k.json", "--no-mark-exported"}),
         cli_of(commands::Key{kc::Export{"k", "k.json", true}})},
        {argv_of({"key", "delete", "12", "-y"}), cli_of(commands::Key{kc::Delete{"12", true}})},
    };
    expect_parses(rows);
}

// One command line and the complete exit it should cause: text, stream and status together. Right
// text on the wrong stream is therefore still a failure.
struct ExitRow {
    std::vector<std::string> argv;
    ExitRequest expected;
};

// The mirror of expect_parses. It needs no skip for a line that unexpectedly parses, because
// exit_of has by then recorded that failure and returned an empty request, which the comparison
// can take.
void expect_exits(const std::vector<ExitRow>& rows) {
    for (const ExitRow& row : rows) {
        SCOPED_TRACE(joined(row.argv));
        EXPECT_EQ(exit_of(row.argv), row.expected);
    }
}

// A second occurrence is an error and does not override the first. The message gives the long
// spelling with its placeholder whichever form was typed: "--limit 5 -l 6" is reported as '--limit
// <LIMIT>'. The usage line belongs to the sub-command reached when the repeat was found, so a
// --user given before "profile show" and again after it is reported under "profile show". The
// --pattern option of restore-run is the contrast: the parse table above repeats it and expects
// both values.
TEST(GrammarErrorTest, RepeatedOptionsAndFlagsAreRefused) {
    expect_exits({
        {argv_of({"history", "p", "--limit", "5", "-l", "6"}),
         usage_error("error: the argument '--limit <LIMIT>' cannot be used multiple times\n\n"
                     "Usage: korvane-cli history [OPTIONS] <PROFILE>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"list", "--json", "--json"}),
         usage_error("error: the argument '--json' cannot be used multiple times\n\n"
                     "Usage: korvane-cli list [OPTIONS]\n\n"
                     "For more information, try '--help'.\n")},
        // Once per command line, not once per sub-command.
        {argv_of({"--json", "list", "--json"}),
         usage_error("error: the argument '--json' cannot be used multiple times\n\n"
                     "Usage: korvane-cli list [OPTIONS]\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"--user", "a", "profile", "show", "p", "--user", "b"}),
         usage_error("error: the argument '--user <USER>' cannot be used multiple times\n\n"
                     "Usage: korvane-cli profile show [OPTIONS] <PROFILE>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"profile", "delete", "p", "-y", "--yes"}),
         usage_error("error: the argument '--yes' cannot be used multiple times\n\n"
                     "Usage: korvane-cli profile delete [OPTIONS] <PROFILE>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"profile", "import", "-f", "a.yaml", "--file", "b.yaml"}),
         usage_error("error: the argument '--file <FILE>' cannot be used multiple times\n\n"
                     "Usage: korvane-cli profile import [OPTIONS] --file <FILE>\n\n"
                     "For more information, try '--help'.\n")},
    });
}

// The rows separate three kinds of refusal. Text that is not a plain decimal is an invalid digit,
// and this includes a leading space, "0x10", "1e3" and a lone "+". A number that can be read but
// lies outside the range is quoted in the message, as with 4294967296, one above the top, so
// reading has to use a type wider than 32 bits. Numbers too long even for that type, such as the
// twenty nines, are reported as too large or too small to fit. An empty value has a message of its
// own.
TEST(GrammarErrorTest, LimitIsADecimalWithinItsRange) {
    // Kept as a std::string, not a literal, so that the + chains in the rows below compile; two
    // string literals cannot be added to each other.
    const std::string flag = "'--limit <LIMIT>'";
    expect_exits({
        {argv_of({"history", "p", "--limit", "4294967296"}),
         value_error("invalid value '4294967296' for " + flag + ": 4294967296 is not in 0..=4294967295",
                     "history [OPTIONS] <PROFILE>")},
        {argv_of({"log", "--limit=-1"}),
         value_error("invalid value '-1' for " + flag + ": -1 is not in 0..=4294967295", "log [OPTIONS]")},
        {argv_of({"log", "-l", "0x10"}),
         value_error("invalid value '0x10' for " + flag + ": invalid digit found in string", "log [OPTIONS]")},
        {argv_of({"log", "-l", "ten"}),
         value_error("invalid value 'ten' for " + flag + ": invalid digit found in string", "log [OPTIONS]")},
        {argv_of({"log", "-l", " 5"}),
         value_error("invalid value ' 5' for " + flag + ": invalid digit found in string", "log [OPTIONS]")},
        {argv_of({"log", "-l", "1e3"}),
         value_error("invalid value '1e3' for " + flag + ": invalid digit found in string", "log [OPTIONS]")},
        {argv_of({"log", "-l", "+"}), value_error("invalid value '+' for " + flag + ": invalid digit found in string",
                                                  "log [OPTIONS]")},
        {argv_of({"log", "--limit="}),
         value_error("invalid value '' for " + flag + ": cannot parse integer from empty string", "log [OPTIONS]")},
        {argv_of({"log", "-l", "99999999999999999999"}),
         value_error("invalid value '99999999999999999999' for " + flag + ": number too large to fit in target type",
                     "log [OPTIONS]")},
        {argv_of({"log", "--limit=-99999999999999999999"}),
         value_error("invalid value '-99999999999999999999' for " + flag + ": number too small to fit in target type",
                     "log [OPTIONS]")},
        {argv_of({"log", "--limit"}), value_error("a value is required for " + flag + " but none was supplied",
                                                  "log [OPTIONS]")},
        // Given apart, a negative number reads as an unknown short flag.
        {argv_of({"history", "p", "--limit", "-1"}), usage_error("error: unexpected argument '-1' found\n\n"
                                                                 "  tip: to pass '-1' as a value, use '-- -1'\n\n"
                                                                 "Usage: korvane-cli history [OPTIONS] <PROFILE>\n\n"
                                                                 "For more information, try '--help'.\n")},
    });
}

// An empty value for --output, --file or --password-file is reported exactly as if the value were
// missing, whether it was given apart or as "--file=". The usage lines also show how required
// options are written: they are named after [OPTIONS] and before the positionals, as in "profile
// update [OPTIONS] --file <FILE> <PROFILE>".
TEST(GrammarErrorTest, EmptyPathsAreRefusedButEmptyTextsAreNot) {
    expect_exits({
        {argv_of({"profile", "show", "p", "--output", ""}),
         value_error("a value is required for '--output <OUTPUT>' but none was supplied",
                     "profile show [OPTIONS] <PROFILE>")},
        {argv_of({"profile", "update", "p", "-f", ""}),
         value_error("a value is required for '--file <FILE>' but none was supplied",
                     "profile update [OPTIONS] --file <FILE> <PROFILE>")},
        {argv_of({"profile", "import", "--file="}),
         value_error("a value is required for '--file <FILE>' but none was supplied",
                     "profile import [OPTIONS] --file <FILE>")},
        {argv_of({"key", "create", "-n", "k", "--password-file", ""}),
         value_error("a value is required for '--password-file <PASSWORD_FILE>' but none was supplied",
                     "key create [OPTIONS] --name <NAME>")},
        {argv_of({"key", "export", "k", "-o", ""}),
         value_error("a value is required for '--output <OUTPUT>' but none was supplied",
                     "key export [OPTIONS] --output <OUTPUT> <KEY>")},
    });
    // The other half of the rule: name, hint and password are texts, so an empty string is a value
    // and must reach the record as "", while --password-file, not given here, stays absent.
    const ParseOutcome outcome = parse_cli(argv_of({"key", "create", "--name", "", "--hint", "", "-p", ""}));
    // ASSERT stops the test here if the line was refused, since the std::get on the next line
    // would otherwise throw.
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
    // The expected value is wrapped in CliCommand so that both sides have the same type; the
    // comparison of variants does not convert a bare alternative.
    EXPECT_EQ(std::get<Cli>(outcome).command, CliCommand(commands::Key{kc::Create{"", "", false, std::nullopt, ""}}));
}

// The option given first is named first in the message, so swapping the two on the command line
// swaps them in the text. The usage line is built from what was given: it drops [OPTIONS], keeps
// the first of the pair together with other given options such as --json, and leaves out the one
// that clashes.
TEST(GrammarErrorTest, DryRunAndCancelConflict) {
    expect_exits({
        {argv_of({"backup", "p", "--dry-run", "--cancel"}),
         usage_error("error: the argument '--dry-run' cannot be used with '--cancel'\n\n"
                     "Usage: korvane-cli backup --dry-run <PROFILE>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"backup", "--cancel", "--json", "--dry-run", "p"}),
         usage_error("error: the argument '--cancel' cannot be used with '--dry-run'\n\n"
                     "Usage: korvane-cli backup --cancel --json <PROFILE>\n\n"
                     "For more information, try '--help'.\n")},
    });
}

// When something is missing, the usage line lists the required arguments plus the options already
// given, without [OPTIONS]. For "key import -f k.json" the missing list has --name alone, but the
// usage shows both --name and --file, since both are required. Options come before positionals in
// both lists. A surplus argument gets the ordinary usage line instead. A --user without a value at
// the start of the line is reported with the top-level usage, as no sub-command has been reached.
TEST(GrammarErrorTest, MissingAndSurplusArguments) {
    expect_exits({
        {argv_of({"history"}), usage_error("error: the following required arguments were not provided:\n  <PROFILE>\n\n"
                                           "Usage: korvane-cli history <PROFILE>\n\n"
                                           "For more information, try '--help'.\n")},
        {argv_of({"profile", "update", "--json"}),
         usage_error("error: the following required arguments were not provided:\n  --file <FILE>\n  <PROFILE>\n\n"
                     "Usage: korvane-cli profile update --file <FILE> --json <PROFILE>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"key", "import", "-f", "k.json"}),
         usage_error("error: the following required arguments were not provided:\n  --name <NAME>\n\n"
                     "Usage: korvane-cli key import --name <NAME> --file <FILE>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"key", "export", "k"}),
         usage_error("error: the following required arguments were not provided:\n  --output <OUTPUT>\n\n"
                     "Usage: korvane-cli key export --output <OUTPUT> <KEY>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"files", "p", "s", "a", "extra"}),
         usage_error("error: unexpected argument 'extra' found\n\n"
                     "Usage: korvane-cli files [OPTIONS] <PROFILE> <SNAPSHOT> <ARCHIVE>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"--user"}), value_error("a value is required for '--user <USER>' but none was supplied",
                                          "[OPTIONS] <COMMAND>")},
        // A flag where the option's value should be leaves the option without one.
        {argv_of({"--user", "--json", "list"}),
         value_error("a value is required for '--user <USER>' but none was supplied", "[OPTIONS] <COMMAND>")},
    });
}

// A close misspelling earns a tip: 'lst' suggests 'list', and '--jsn' suggests '--json' and puts
// it in the usage line. An option misplaced before its sub-command is looked up among the
// sub-commands' own options, so '--dry-rn' leads to 'backup --dry-run'. The version options belong
// to the top level and are unknown after a sub-command. In these rows the advice to use "-- -V"
// appears for history, which takes a positional, and not for list, which takes none.
TEST(GrammarErrorTest, UnknownCommandsAndArguments) {
    expect_exits({
        // What the line gave is quoted with its control characters shown, never sent as they are.
        {argv_of({"li\x1b[2Jst"}), usage_error("error: unrecognized subcommand 'li\\u{1b}[2Jst'\n\n"
                                                 "Usage: korvane-cli [OPTIONS] <COMMAND>\n\n"
                                                 "For more information, try '--help'.\n")},
        {argv_of({"log", "--limit", "1\n2"}),
         value_error("invalid value '1\\n2' for '--limit <LIMIT>': invalid digit found in string", "log [OPTIONS]")},
        {argv_of({"--json"}),
         usage_error("error: 'korvane-cli' requires a subcommand but one was not provided\n"
                     "  [subcommands: list, status, history, log, profile, key, running, preflight, backup, "
                     "cancel-all, pre-backup, post-backup, snapshots, archives, files, restore, restore-run, "
                     "mounts, mount, mount-run, unmount, unmount-run, check-update, help]\n\n"
                     "Usage: korvane-cli [OPTIONS] <COMMAND>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"key", "--json"}),
         usage_error("error: 'korvane-cli key' requires a subcommand but one was not provided\n"
                     "  [subcommands: list, create, import, export, delete, help]\n\n"
                     "Usage: korvane-cli key [OPTIONS] <COMMAND>\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"profile", "list"}), usage_error("error: unrecognized subcommand 'list'\n\n"
                                                   "Usage: korvane-cli profile [OPTIONS] <COMMAND>\n\n"
                                                   "For more information, try '--help'.\n")},
        {argv_of({"lst"}), usage_error("error: unrecognized subcommand 'lst'\n\n"
                                       "  tip: a similar subcommand exists: 'list'\n\n"
                                       "Usage: korvane-cli [OPTIONS] <COMMAND>\n\n"
                                       "For more information, try '--help'.\n")},
        {argv_of({"list", "--jsn"}), usage_error("error: unexpected argument '--jsn' found\n\n"
                                                 "  tip: a similar argument exists: '--json'\n\n"
                                                 "Usage: korvane-cli list --json\n\n"
                                                 "For more information, try '--help'.\n")},
        {argv_of({"--dry-rn", "backup", "p"}), usage_error("error: unexpected argument '--dry-rn' found\n\n"
                                                           "  tip: 'backup --dry-run' exists\n\n"
                                                           "Usage: korvane-cli [OPTIONS] <COMMAND>\n\n"
                                                           "For more information, try '--help'.\n")},
        {argv_of({"list", "--version"}), usage_error("error: unexpected argument '--version' found\n\n"
                                                     "Usage: korvane-cli list [OPTIONS]\n\n"
                                                     "For more information, try '--help'.\n")},
        {argv_of({"history", "-V", "p"}), usage_error("error: unexpected argument '-V' found\n\n"
                                                      "  tip: to pass '-V' as a value, use '-- -V'\n\n"
                                                      "Usage: korvane-cli history [OPTIONS] <PROFILE>\n\n"
                                                      "For more information, try '--help'.\n")},
        {argv_of({"list", "--json=yes"}),
         usage_error("error: unexpected value 'yes' for '--json' found; no more were expected\n\n"
                     "Usage: korvane-cli list --json\n\n"
                     "For more information, try '--help'.\n")},
        {argv_of({"--", "list"}),
         usage_error("error: unexpected argument 'list' found\n\n"
                     "  tip: subcommand 'list' exists; to use it, remove the '--' before it\n\n"
                     "Usage: korvane-cli [OPTIONS] <COMMAND>\n\n"
                     "For more information, try '--help'.\n")},
    });
}

// The byte 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte sequence that is cut off here.
// The message neither quotes the bytes nor names the argument, which is why a bad positional and a
// bad --user share one expected text. The rule is for texts; the profile export row with
// "\xff.yaml" shows that an output path is accepted with such a byte.
TEST(GrammarErrorTest, TextMustBeUtf8) {
    const ExitRequest invalid = usage_error(
        "error: invalid UTF-8 was detected in one or more arguments\n\n"
        "Usage: korvane-cli preflight [OPTIONS] <PROFILE>\n\n"
        "For more information, try '--help'.\n");
    expect_exits({
        {argv_of({"preflight", "we\xffz"}), invalid},
        {argv_of({"preflight", "p", "--user", "\xc3"}), invalid},
    });
}

// Takes one spelling of each help request as the reference and requires the other spellings to
// give an identical result. The exact wording is left to the help tests below.
TEST(GrammarHelpTest, HelpAndVersionEndTheParse) {
    // The top-level reference gets explicit checks of stream and status, because the rows that
    // reuse it can show just that other spellings agree with it.
    const ExitRequest top = exit_of(argv_of({"--help"}));
    EXPECT_EQ(top.stream, OutputStream::standard_output);
    EXPECT_EQ(top.status, 0);

    const ExitRequest history = exit_of(argv_of({"history", "--help"}));
    const ExitRequest show = exit_of(argv_of({"profile", "show", "--help"}));
    const ExitRequest family = exit_of(argv_of({"key", "--help"}));
    // Options are handled from left to right, which decides the mixed rows: "-l x --help" fails on
    // the value, while "--bogus" after --help is not reached. Help that was asked for goes to
    // standard output with status 0; the same text shown because no sub-command was given goes to
    // standard error with status 2, so a script can tell the two apart.
    expect_exits({
        {argv_of({"-h"}), top},
        {argv_of({"help"}), top},
        {argv_of({"--json", "help"}), top},
        {argv_of({"history", "-h"}), history},
        {argv_of({"help", "history"}), history},
        // Help ends the parse before the rest of the line is looked at...
        {argv_of({"history", "-l", "1", "--help", "--bogus"}), history},
        // ...but a value read before it is checked first.
        {argv_of({"history", "-l", "x", "--help"}),
         value_error("invalid value 'x' for '--limit <LIMIT>': invalid digit found in string",
                     "history [OPTIONS] <PROFILE>")},
        {argv_of({"profile", "show", "-h"}), show},
        {argv_of({"profile", "help", "show"}), show},
        {argv_of({"help", "profile", "show"}), show},
        {argv_of({"key", "help"}), family},
        {argv_of({"help", "key"}), family},
        {argv_of({"--version"}), {"korvane-cli 1.0.2\n", OutputStream::standard_output, 0}},
        {argv_of({"--json", "-V", "list"}), {"korvane-cli 1.0.2\n", OutputStream::standard_output, 0}},
        // Without a sub-command to run, the help goes to standard error.
        {argv_of({}), {top.text, OutputStream::standard_error, 2}},
        {argv_of({"profile"}), {exit_of(argv_of({"profile", "-h"})).text, OutputStream::standard_error, 2}},
        {argv_of({"--json", "key"}), {family.text, OutputStream::standard_error, 2}},
        {argv_of({"help", "nope"}), usage_error("error: unrecognized subcommand 'nope'\n\n"
                                                "Usage: korvane-cli [OPTIONS] <COMMAND>\n\n"
                                                "For more information, try '--help'.\n")},
        {argv_of({"profile", "help", "list"}), usage_error("error: unrecognized subcommand 'list'\n\n"
                                                           "Usage: korvane-cli profile [OPTIONS] <COMMAND>\n\n"
                                                           "For more information, try '--help'.\n")},
    });

    // The rows above would also pass if each request printed one and the same help, so these
    // checks make sure that the texts differ from one another.
    EXPECT_NE(history.text, top.text);
    EXPECT_NE(show.text, history.text);
    // rfind with position 0 can match nowhere but at the start, so a result of 0 means "starts
    // with". It ties the text to the right command without repeating the whole help.
    EXPECT_EQ(show.text.rfind("Show a profile as YAML (stdout or file)\n\nUsage: korvane-cli profile show ", 0), 0u);
}

// Pins the complete top-level help. Inside the raw string, spaces and line breaks are part of the
// expected text, including the final newline, so the block must not be re-indented. Descriptions
// are aligned to the longest entry: "check-update" has 12 characters, and with two spaces on each
// side the text starts after 16 columns. A longer command name would shift every line of that
// list. The arrows are not ASCII, so the encoding of this source matters too.
TEST(GrammarHelpTest, TopLevelHelp) {
    EXPECT_EQ(exit_of(argv_of({"--help"})).text,
              R"(Korvane host CLI (backups, snapshots, restore, mount, encryption keys)

Usage: korvane-cli [OPTIONS] <COMMAND>

Commands:
  list          List configured profiles
  status        Show profile health and backup status (dashboard parity)
  history       Show recent backup runs for a profile
  log           Show recent activity log entries
  profile       Create, import, export, and manage backup profiles (YAML)
  key           Create, import, export, list, and delete PBS encryption keys
  running       List backups currently in progress
  preflight     Run preflight checks for a profile without starting a backup
  backup        Run a backup for a profile (name or numeric id)
  cancel-all    Cancel all running backups started by this CLI process
  pre-backup    Run pre-backup hooks only (no PBS upload)
  post-backup   Run post-backup hooks only (test; ignores when setting)
  snapshots     List PBS snapshots for a profile
  archives      List archive names in a snapshot
  files         List files and folders inside an archive (catalog)
  restore       Guided wizard: profile → snapshot → restore or mount
  restore-run   Restore with all parameters on the command line (scripts, cron)
  mounts        List active FUSE mounts started by this CLI
  mount         Guided mount wizard (profile → snapshot → archive)
  mount-run     Mount with all parameters on the command line
  unmount       Guided unmount wizard for active CLI mounts
  unmount-run   Unmount with mount id or --all
  check-update  Check GitLab for a newer Korvane release (same source as the GUI)
  help          Print this message or the help of the given subcommand(s)

Options:
      --user <USER>       Read profiles from another user's home (e.g. when running as root)
      --json              Machine-readable JSON on stdout
      --no-update-notice  Do not print an update hint on stderr before other output
  -h, --help              Print help
  -V, --version           Print version
)");
}

// The command's own option comes first, then the global ones, then help; the version option is
// missing because it exists at the top level alone. The "[default: 20]" has to agree with the
// limit that the parse table expects for "history p". Options without a short form are indented by
// six columns so that their long names line up under "--limit".
TEST(GrammarHelpTest, SubCommandHelpListsItsOwnAndTheGlobalOptions) {
    EXPECT_EQ(exit_of(argv_of({"history", "--help"})).text, R"(Show recent backup runs for a profile

Usage: korvane-cli history [OPTIONS] <PROFILE>

Arguments:
  <PROFILE>  Profile name or numeric id

Options:
  -l, --limit <LIMIT>     Maximum number of runs to return [default: 20]
      --user <USER>       Read profiles from another user's home (e.g. when running as root)
      --json              Machine-readable JSON on stdout
      --no-update-notice  Do not print an update hint on stderr before other output
  -h, --help              Print help
)");
}

// Uses its own program path instead of argv_of to show that usage lines take the last part of
// argv[0]: "/opt/tools/kc" becomes "kc".
TEST(GrammarHelpTest, UsageLinesNameTheProgramAsInvoked) {
    const ExitRequest e = exit_of({"/opt/tools/kc", "history"});
    EXPECT_EQ(e.text,
              "error: the following required arguments were not provided:\n  <PROFILE>\n\n"
              "Usage: kc history <PROFILE>\n\n"
              "For more information, try '--help'.\n");
    // The version line is the exception: it keeps the fixed name korvane-cli even when the program
    // is started as kc, so output that scripts may read does not depend on how the binary was
    // called.
    EXPECT_EQ(exit_of({"kc", "-V"}).text, "korvane-cli 1.0.2\n");
}

}  // namespace
}  // namespace korvane::cli
