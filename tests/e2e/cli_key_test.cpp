// The built korvane-cli managing encryption keys with the stand-in client and the real `script`,
// in a temporary home; backups through the stand-in open the keys with the passwords they get.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/encryption.h"
#include "core/paths.h"
#include "core/profile.h"
#include "core/runs.h"
#include "core/secrets.h"
#include "core/support/process.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/key_world.h"
#include "tests/helpers/reap_orphans.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::file_mode;
using testing::korvane_cli;
using testing::Ran;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// korvane-cli on a terminal of its own: `script` feeds it the input lines.
Ran korvane_cli_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& lines) {
    // script takes the whole command as one string for a shell, so each argument is quoted by
    // itself; otherwise a name such as "Given again" would arrive as two arguments.
    std::string command = shell_quote(testing::cli_program_path().string());
    for (const std::string& arg : args) command += " " + shell_quote(arg);
    ProcessOptions options;
    // -q drops script's own messages, -e passes on the exit status of the command, -f flushes
    // after each write, and the recording goes to /dev/null.
    options.argv = {"/usr/bin/script", "-qefc", command, "/dev/null"};
    // script hands the command to the shell named here; a fixed one reads the quoting the same way
    // on every machine.
    options.env = {{"SHELL", "/bin/sh"}};
    options.stdin_mode = StdinMode::Pipe;
    // The line feed stands for the Enter key, so a list with one empty string types an empty
    // answer.
    for (const std::string& line : lines) options.stdin_data += line + "\n";
    options.deadline = std::chrono::minutes(2);
    auto result = run_process(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    if (!result) return {};
    // A terminal carries both streams of the program, so callers find prompts and error messages
    // in the output part, together with the echo of what was typed.
    return {result->exit_code, result->stdout_text, result->stderr_text};
}

class CliKeyTest : public ::testing::Test {
protected:
    // The body runs in a child process, so the environment set here ends with it. Tests rely on a
    // fresh store, in which the first key gets id 1.
    void in_home(const std::function<void()>& body) {
        ASSERT_TRUE(fs::exists(testing::cli_program_path()));
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", (dir_ / "datastore").c_str(), 1);
            // This log and the next record the calls made to outside programs, which is where
            // tests search for passwords that got out.
            setenv("KORVANE_STANDIN_LOG", client_log().c_str(), 1);
            setenv("KORVANE_TEST_SECRET_TOOL_LOG", (dir_ / "secret-tool.log").c_str(), 1);
            setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
            setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
            // The most talkative level, so that a password written to any log event would show in
            // the output.
            setenv("KORVANE_LOG", "trace", 1);
            setenv("LANGUAGE", "en", 1);
            // A temporary directory of its own lets a test check that no copy of a key or password
            // stays behind.
            fs::create_directories(dir_ / "tmp");
            setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
            body();
        });
        EXPECT_EQ(status, 0);
    }

    fs::path client_log() const { return dir_ / "client.log"; }
    // The stand-in's "key create" calls so far.
    size_t create_calls() const {
        size_t n = 0;
        std::istringstream lines(read_file(client_log()));
        for (std::string line; std::getline(lines, line);) {
            auto argv = nlohmann::json::parse(line)["argv"];
            // Each line of the log is one JSON object with the arguments of a call. The size is
            // tested first because a call such as "version" has no second argument.
            if (argv.size() > 1 && argv[0] == "key" && argv[1] == "create") ++n;
        }
        return n;
    }
    std::string outside_texts() const { return read_file(client_log()) + read_file(dir_ / "secret-tool.log"); }

    // Makes a key file outside the program's own directories, like one that a user brings along
    // for an import. An empty password gives an unprotected key.
    fs::path client_made_key(const std::string& name, const std::string& password) {
        const fs::path path = dir_ / "made" / (name + ".json");
        testing::make_standin_key(path, password);
        return path;
    }

    // key_id is the id of a row in the store, so a test passes 1 or 2 for the first or second key
    // it has made.
    int64_t docs_profile(const std::optional<int64_t>& key_id, const std::string& name = "Docs") {
        write_file(dir_ / "home/Documents/report.txt", "quarterly");
        NewProfile p;
        p.name = name;
        p.enabled = true;
        p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
        p.backup_id = "docs-" + std::to_string(getpid());
        p.paths = {(dir_ / "home/Documents").string()};
        p.schedule.type = ScheduleType::daily;
        p.encryption_key_id = key_id;
        auto store = Store::open();
        auto inserted = store->insert_profile(p);
        EXPECT_TRUE(inserted) << inserted.error().display();
        return inserted ? inserted->id : 0;
    }

    // Counts in the table itself, so that the result does not depend on what "key list" shows.
    int64_t key_rows() {
        auto store = Store::open();
        return store->connection()
            .query_row<int64_t>("SELECT COUNT(*) FROM encryption_keys", {},
                                [](const sqlite::Row& row) { return row.get_i64(0); })
            .value();
    }

    TempDir dir_;
};

TEST_F(CliKeyTest, CreateFromEverySourceHandsTheClientThePasswordOnItsTerminal) {
    in_home([&] {
        write_file(dir_ / "pw.txt", "  from a file 1\n");
        struct Source {
            std::string name;
            std::vector<std::string> args;
            std::string input;                 // standard input, for --password-stdin
            std::vector<std::string> typed;    // lines typed at the prompt
            std::string password;
        };
        // The last column shows how each source is trimmed. Standard input loses just its line
        // ending, so " spaced pw \r\n" keeps both outer spaces, while the file is trimmed at both
        // ends and "  from a file 1\n" becomes "from a file 1".
        const std::vector<Source> sources = {
            {"Given", {"--password", "given password"}, "", {}, "given password"},
            {"Piped", {"--password-stdin"}, " spaced pw \r\n", {}, " spaced pw "},
            {"Filed", {"--password-file", (dir_ / "pw.txt").string()}, "", {}, "from a file 1"},
            {"Typed", {}, "", {"typed password", "typed password"}, "typed password"},
        };
        // Follows the ids that the store hands out. A pass creates a key and imports it once more,
        // so Given takes 1 and 2, Piped 3 and 4, and Typed ends with 7 and 8.
        int64_t id = 0;
        for (const Source& source : sources) {
            SCOPED_TRACE(source.name);
            std::vector<std::string> args = {"key", "create", "--name", source.name};
            args.insert(args.end(), source.args.begin(), source.args.end());
            const size_t before = create_calls();
            // Only the typed source needs a terminal; its two lines answer the prompt and the
            // confirmation.
            const Ran made = source.typed.empty() ? korvane_cli(args, source.input)
                                                  : korvane_cli_on_terminal(args, source.typed);
            ++id;
            EXPECT_EQ(made.status, 0) << made.out << made.err;
            EXPECT_THAT(made.out, HasSubstr("Created encryption key " + source.name + " (id " + std::to_string(id) +
                                            "). Save a backup copy of the key file."));
            // One call on the terminal; the direct call would have been a second.
            EXPECT_EQ(create_calls(), before + 1);
            EXPECT_EQ(read_file(encryption_password_file_path(id)), source.password);
            // The password lies in this file as plain text, so access for the owner alone is part
            // of what the program promises.
            EXPECT_EQ(file_mode(encryption_password_file_path(id)), 0600u);
            EXPECT_EQ(file_mode(key_file_path(id)), 0600u);
            // The key file opens with exactly that password.
            const Ran again = korvane_cli({"key", "import", "--name", source.name + " again", "-f",
                                           key_file_path(id).string(), "--password", source.password});
            ++id;
            EXPECT_EQ(again.status, 0) << again.err;
            // Log events go to standard output; on a terminal it also holds the echo of the typing.
            const std::string shown = source.typed.empty() ? made.out + made.err : made.err;
            EXPECT_THAT(shown + again.out + again.err + outside_texts(), Not(HasSubstr(source.password)));
        }
        EXPECT_EQ(file_mode(data_dir() / "encryption-keys"), 0700u);
        // Temporary files made while creating and importing have to be gone, whichever source the
        // password came from.
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    });
}

TEST_F(CliKeyTest, ThePromptRefusesAnEmptyAnswerAndAMismatch) {
    in_home([&] {
        // The one line typed is empty, and the prompt ends there without asking for a
        // confirmation.
        const Ran empty = korvane_cli_on_terminal({"key", "create", "--name", "k"}, {""});
        EXPECT_EQ(empty.status, 2);
        EXPECT_THAT(empty.out, HasSubstr("Encryption key password: "));
        EXPECT_THAT(empty.out, HasSubstr("Password must not be empty."));

        const Ran mismatch = korvane_cli_on_terminal({"key", "create", "--name", "k"}, {"first one", "second one"});
        EXPECT_EQ(mismatch.status, 2);
        EXPECT_THAT(mismatch.out, HasSubstr("Confirm password: "));
        EXPECT_THAT(mismatch.out, HasSubstr("Passwords do not match."));

        // This key has no password, yet an empty answer at the prompt is refused all the same.
        // Such a key is imported by giving an empty --password.
        const fs::path source = client_made_key("plain", "");
        const Ran import = korvane_cli_on_terminal({"key", "import", "--name", "k", "-f", source.string()}, {""});
        EXPECT_EQ(import.status, 2);
        EXPECT_THAT(import.out, HasSubstr("Password must not be empty."));
        // An import asks once: a mistyped password shows when the key is opened, whereas a new key
        // would be made with it.
        EXPECT_THAT(import.out, Not(HasSubstr("Confirm password")));

        // With neither a terminal nor a password option there is nobody to ask, so the message
        // names the options instead.
        const Ran none = korvane_cli({"key", "create", "--name", "k"});
        EXPECT_EQ(none.status, 2);
        EXPECT_EQ(none.err, "Password required: use --password, --password-stdin, or --password-file.\n");
        // None of the four attempts may have stored a row or called the client to create a key.
        EXPECT_EQ(key_rows(), 0);
        EXPECT_EQ(create_calls(), 0u);
    });
}

TEST_F(CliKeyTest, ListShowsFingerprintsPasswordsAndProfiles) {
    in_home([&] {
        const Ran empty = korvane_cli({"key", "list"});
        EXPECT_EQ(empty.status, 0);
        EXPECT_EQ(empty.out, "No encryption keys configured.\n");
        EXPECT_EQ(korvane_cli({"--json", "key", "list"}).out, "[]\n");

        ASSERT_EQ(korvane_cli({"key", "create", "--name", "main", "-p", "main password", "--hint", "usual"}).status, 0);
        // Docs goes in before Alpha, so the expected "Alpha,Docs" shows that the names are sorted
        // and not listed as inserted.
        docs_profile(1, "Docs");
        docs_profile(1, "Alpha");
        {
            // A row written past the program, with no fingerprint, no password and a key file that
            // does not exist. The list has to show it and not fail on it.
            auto store = Store::open();
            ASSERT_TRUE(store->connection().execute_batch(
                "INSERT INTO encryption_keys (id, name, key_file, created_at) "
                "VALUES (7, 'Bare', '/nowhere/7.json', '2026-01-02T03:04:05+00:00');"));
        }
        auto fingerprint = Store::open()->get_encryption_key(1)->fingerprint.value();
        // The store holds the normalized form, so the value from the key file has to pass through
        // the same function before the two can be compared.
        EXPECT_EQ(fingerprint,
                  normalize_key_fingerprint(
                      nlohmann::json::parse(read_file(key_file_path(1)))["fingerprint"].get<std::string>()));

        const Ran table = korvane_cli({"key", "list"});
        EXPECT_EQ(table.status, 0) << table.err;
        const std::string rule(fingerprint.size(), '-');
        // The column is as wide as a fingerprint. With 32 characters, the 11 letters of the
        // heading are followed by 21 spaces and the single dash by 31. Rows are ordered by name,
        // so Bare with id 7 comes before main with id 1.
        EXPECT_EQ(table.out, "Name  ID  Fingerprint" + std::string(fingerprint.size() - 11, ' ') +
                                 "  Password  Profiles  \n"
                                 "----  --  " + rule + "  --------  ----------\n"
                                 "Bare  7   -" + std::string(fingerprint.size() - 1, ' ') +
                                 "  no        -         \n"
                                 "main  1   " + fingerprint + "  yes       Alpha,Docs\n");

        const Ran json = korvane_cli({"--json", "key", "list"});
        EXPECT_EQ(json.status, 0);
        const auto keys = nlohmann::json::parse(json.out);
        // The entries are read by index below, so a wrong count has to end the body.
        ASSERT_EQ(keys.size(), 2u);
        // dump() writes the keys in alphabetical order, which allows a comparison with fixed text.
        // Unset values appear as null instead of being left out, and the stored offset +00:00
        // comes back as Z.
        EXPECT_EQ(keys[0].dump(),
                  R"({"created_at":"2026-01-02T03:04:05Z","fingerprint":null,"id":7,"last_exported_at":null,)"
                  R"("name":"Bare","password_configured":false,"password_hint":null,"profiles":[]})");
        EXPECT_EQ(keys[1]["fingerprint"], fingerprint);
        EXPECT_EQ(keys[1]["password_hint"], "usual");
        EXPECT_EQ(keys[1]["password_configured"], true);
        EXPECT_EQ(keys[1]["profiles"], nlohmann::json::parse(R"(["Alpha","Docs"])"));
    });
}

TEST_F(CliKeyTest, ExportCopiesTheKeyFileAndMarksIt) {
    in_home([&] {
        ASSERT_EQ(korvane_cli({"key", "create", "--name", "Main", "-p", "main password"}).status, 0);
        // Neither exports nor deep exists yet, so the command has to create the folders on the
        // way.
        const fs::path out = dir_ / "exports/deep/main.json";
        // The key is named Main; this lookup ignores case as well.
        const Ran exported = korvane_cli({"key", "export", "main", "-o", out.string()});
        EXPECT_EQ(exported.status, 0) << exported.err;
        EXPECT_EQ(exported.out, "Exported encryption key Main to " + out.string() + ".\n");
        EXPECT_EQ(read_file(out), read_file(key_file_path(1)));
        EXPECT_TRUE(Store::open()->get_encryption_key(1)->last_exported_at);

        {
            // The mark left by the first export is cleared by hand. Otherwise the last check could
            // not tell whether --no-mark-exported had any effect.
            auto store = Store::open();
            ASSERT_TRUE(store->connection().execute_batch("UPDATE encryption_keys SET last_exported_at = NULL;"));
        }
        // A relative path is the program's own: typed as it is, taken from its working directory.
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
        // A number can stand for the id, and the report still gives the key's name.
        const Ran quiet = korvane_cli({"--json", "key", "export", "1", "-o", "relative.json", "--no-mark-exported"});
        EXPECT_EQ(read_file(dir_ / "relative.json"), read_file(key_file_path(1)));
        EXPECT_EQ(quiet.status, 0) << quiet.out;
        EXPECT_EQ(quiet.out, R"({"success":true,"id":1,"name":"Main","path":"relative.json"})"
                             "\n");
        EXPECT_FALSE(Store::open()->get_encryption_key(1)->last_exported_at);

        const Ran unknown = korvane_cli({"key", "export", "Other", "-o", out.string()});
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.err, "encryption key not found: Other\n");
    });
}

TEST_F(CliKeyTest, DeleteAsksFirstAndKeepsAKeyInUse) {
    in_home([&] {
        ASSERT_EQ(korvane_cli({"key", "create", "--name", "Used", "-p", "used password"}).status, 0);
        // A name made of digits could be taken for an id. This key gets id 2, so an argument of 42
        // matches no id and has to be tried as a name.
        ASSERT_EQ(korvane_cli({"key", "create", "--name", "42", "-p", "free password"}).status, 0);
        docs_profile(1);

        // Without --yes the command changes nothing, and its status of 1 sets the question apart
        // from a refusal, which gives 2.
        const Ran ask = korvane_cli({"key", "delete", "used"});
        EXPECT_EQ(ask.status, 1);
        EXPECT_EQ(ask.err, "Delete encryption key «Used»? Re-run with --yes to confirm.\n");
        EXPECT_EQ(ask.out, "");

        // Confirming does not override the assignment to a profile.
        const Ran refused = korvane_cli({"key", "delete", "Used", "--yes"});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "pbs command failed: encryption key is still assigned to one or more profiles\n");
        // The refusal has to come before a file is removed, or the profile would be left with a
        // key that can no longer be opened.
        EXPECT_TRUE(fs::exists(key_file_path(1)));
        EXPECT_EQ(read_file(encryption_password_file_path(1)), "used password");

        // "42" is no key id here, so it names the key called 42.
        const Ran deleted = korvane_cli({"--json", "key", "delete", "42"});
        // With --json the deletion goes ahead without --yes, so a script that uses this form is
        // not asked.
        EXPECT_EQ(deleted.status, 0) << deleted.out;
        EXPECT_EQ(deleted.out, R"({"success":true,"deleted":true,"id":2,"name":"42"})"
                               "\n");
        // The key file, the stored password and the row go together, and the row of the key in use
        // stays.
        EXPECT_FALSE(fs::exists(key_file_path(2)));
        EXPECT_FALSE(fs::exists(encryption_password_file_path(2)));
        EXPECT_EQ(key_rows(), 1);
    });
}

TEST_F(CliKeyTest, ImportChecksThePasswordAndLeavesNothingWhenItFails) {
    in_home([&] {
        const fs::path protected_key = client_made_key("protected", "right password");
        const fs::path plain_key = client_made_key("plain", "");
        write_file(dir_ / "notes.txt", "not a key");

        struct Case {
            std::vector<std::string> args;
            int status;
            std::string err;
        };
        // Four ways to fail: a wrong password, none for a protected key, a file that is no JSON,
        // and no file. The text "not a key" fails at column 2 because its n could begin null, but
        // the o that follows does not fit.
        const std::vector<Case> failures = {
            {{"-f", protected_key.string(), "--password", "wrong password"}, 2,
             "pbs command failed: encryption password is incorrect\n"},
            {{"-f", protected_key.string(), "--password", ""}, 2,
             "pbs command failed: encryption password is required for this key\n"},
            {{"-f", (dir_ / "notes.txt").string(), "--password", "x"}, 2,
             "pbs command failed: invalid encryption key JSON: expected ident at line 1 column 2\n"},
            {{"-f", (dir_ / "missing.json").string(), "--password", "x"}, 2,
             "pbs command failed: key file not found: " + (dir_ / "missing.json").string() + "\n"},
        };
        for (const Case& c : failures) {
            std::vector<std::string> args = {"key", "import", "--name", "k"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Ran ran = korvane_cli(args);
            EXPECT_EQ(ran.status, c.status) << c.err;
            EXPECT_EQ(ran.err, c.err);
            // Checked after each case. With no row stored, the next key would get id 1, so these
            // are the paths a failed import could have left files at.
            EXPECT_EQ(key_rows(), 0);
            EXPECT_FALSE(fs::exists(key_file_path(1)));
            EXPECT_FALSE(fs::exists(encryption_password_file_path(1)));
            EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
        }

        const Ran right = korvane_cli(
            {"--json", "key", "import", "--name", "Mine", "-f", protected_key.string(), "--password", "right password"});
        EXPECT_EQ(right.status, 0) << right.out;
        auto report = nlohmann::json::parse(right.out);
        EXPECT_EQ(report["imported"], true);
        EXPECT_EQ(report["password_configured"], true);
        EXPECT_EQ(report["fingerprint"].get<std::string>().size(), 32u);
        // The key is taken over byte for byte, still protected by its password, and not written
        // anew.
        EXPECT_EQ(read_file(key_file_path(1)), read_file(protected_key));

        // The empty password is given explicitly, which is how an unprotected key gets in without
        // a prompt.
        const Ran plain = korvane_cli({"key", "import", "--name", "Plain", "-f", plain_key.string(), "--password", ""});
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out, "Imported encryption key Plain (id 2).\n");
        // Usable, with its fingerprint, but no password is configured for it.
        const auto listed = nlohmann::json::parse(korvane_cli({"--json", "key", "list"}).out);
        // The list is ordered by name, so Mine is at index 0 and Plain at index 1.
        EXPECT_EQ(listed[1]["name"], "Plain");
        EXPECT_EQ(listed[1]["password_configured"], false);
        EXPECT_EQ(listed[1]["fingerprint"].get<std::string>().size(), 32u);
        // The password of the import that worked and the one that was refused must both stay out
        // of the calls to other programs.
        EXPECT_THAT(outside_texts(), Not(HasSubstr("right password")));
        EXPECT_THAT(outside_texts(), Not(HasSubstr("wrong password")));
    });
}

TEST_F(CliKeyTest, BackupsOpenTheKeysWithTheStoredPasswords) {
    in_home([&] {
        // The outer spaces belong to the password. A step on the way to the client that trimmed
        // them would leave the first backup unable to open its key.
        ASSERT_EQ(korvane_cli({"key", "create", "--name", "Spaced", "--password-stdin"}, " spaced pw \n").status, 0);
        const fs::path plain_key = client_made_key("plain", "");
        ASSERT_EQ(korvane_cli({"key", "import", "--name", "Plain", "-f", plain_key.string(), "--password", ""}).status,
                  0);
        const int64_t spaced = docs_profile(1, "Spaced docs");
        const int64_t plain = docs_profile(2, "Plain docs");

        // The first key needs its stored password, the second has none, so the two runs cover a
        // backup with and without one.
        for (const auto& [name, id] : {std::pair{"Spaced docs", spaced}, std::pair{"Plain docs", plain}}) {
            const Ran backup = korvane_cli({"backup", name});
            EXPECT_EQ(backup.status, 0) << name << ": " << backup.err;
            const RunRecord run = Store::open()->latest_run(id).value().value();
            EXPECT_EQ(run.status, RunStatus::success) << run.error_message.value_or("");
        }

        // Overwrites the stored password with the same words without the outer spaces, which no
        // longer opens the key.
        ASSERT_TRUE(store_encryption_password(1, "spaced pw"));
        const Ran wrong = korvane_cli({"backup", "Spaced docs"});
        EXPECT_EQ(wrong.status, 1);
        EXPECT_THAT(wrong.err, HasSubstr("Unable to decrypt key"));
        // The shorter text is contained in the original password too, so this one search covers
        // both.
        EXPECT_THAT(wrong.err + wrong.out + outside_texts(), Not(HasSubstr("spaced pw")));
    });
}

TEST_F(CliKeyTest, AClientThatIgnoresItsTerminalGetsThePasswordDirectly) {
    in_home([&] {
        setenv("KORVANE_STANDIN_KEY_NO_TTY", "1", 1);
        const Ran made = korvane_cli({"key", "create", "--name", "Direct", "--password-stdin"}, "direct password\n");
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(create_calls(), 2u);
        unsetenv("KORVANE_STANDIN_KEY_NO_TTY");
        // Importing the new key with the same password proves that the second call really used it.
        EXPECT_EQ(korvane_cli({"key", "import", "--name", "Again", "-f", key_file_path(1).string(), "--password",
                               "direct password"})
                      .status,
                  0);

        // Answers "version" with success, so it passes for a client, and fails on other calls
        // without a word of explanation.
        write_file(dir_ / "silent-client", "#!/bin/sh\n[ \"$1\" = version ] && exit 0\nexit 1\n");
        fs::permissions(dir_ / "silent-client", fs::perms::owner_all);
        setenv("KORVANE_PBS_CLIENT", (dir_ / "silent-client").c_str(), 1);
        const Ran silent = korvane_cli({"key", "create", "--name", "Silent", "-p", "silent password"});
        EXPECT_EQ(silent.status, 2);
        EXPECT_EQ(silent.err,
                  "pbs command failed: could not create encryption key: no TTY — create the key in a terminal and "
                  "use Import\n");
        // The two rows are Direct and Again; the failed creation adds neither a row nor a file for
        // id 3.
        EXPECT_EQ(key_rows(), 2);
        EXPECT_FALSE(fs::exists(key_file_path(3)));
    });
}

TEST_F(CliKeyTest, ThePasswordArgumentIsHiddenFromTheProcessList) {
    in_home([&] {
        // The client hangs while creating the key, which keeps korvane-cli alive for as long as
        // its command line is being read.
        setenv("KORVANE_STANDIN_HANG", "1", 1);
        ProcessOptions options;
        options.argv = {testing::cli_program_path().string(), "key", "create", "--name", "k", "--password",
                        "visible secret"};
        // In a group of its own, the program can be ended together with the client hanging below
        // it, without touching the test.
        options.new_process_group = true;
        auto child = spawn_process(options);
        ASSERT_TRUE(child);
        // Waits up to 1000 times 10 ms, about ten seconds. Once the client has been called, the
        // program is past reading its arguments, so the command line can be judged.
        for (int i = 0; i < 1000 && create_calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(create_calls(), 1u);
        // The kernel shows the argument memory as it is now, so a value that the program has
        // overwritten no longer appears.
        const std::string cmdline = read_file("/proc/" + std::to_string((*child)->pid()) + "/cmdline");
        // Finding the option shows that the right process was read and that its value alone is
        // gone.
        EXPECT_THAT(cmdline, HasSubstr("--password"));
        EXPECT_THAT(cmdline, Not(HasSubstr("visible secret")));
        (*child)->signal(SIGKILL);
        (*child)->wait();
        EXPECT_THAT(outside_texts(), Not(HasSubstr("visible secret")));
    });
}

TEST_F(CliKeyTest, WithoutAClientNothingIsReadOrStored) {
    in_home([&] {
        setenv("KORVANE_PBS_CLIENT", (dir_ / "no-client").c_str(), 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        const std::string message =
            "proxmox-backup-client not found. Install it on this host or set KORVANE_PBS_CLIENT to its path.\n";
        write_file(dir_ / "key.json", "{}");
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"key", "create", "--name", "k", "--password-stdin"},
                 {"key", "import", "--name", "k", "-f", (dir_ / "key.json").string(), "--password-stdin"}}) {
            const Ran ran = korvane_cli_on_terminal(args, {"a password"});
            EXPECT_EQ(ran.status, 2);
            // The terminal turns the final line feed into a carriage return and a line feed, so
            // the message is compared without it.
            EXPECT_THAT(ran.out, HasSubstr(message.substr(0, message.size() - 1)));
        }
        EXPECT_EQ(key_rows(), 0);
        // The client is looked for before anything is prepared, so not even the empty directories
        // may exist.
        EXPECT_FALSE(fs::exists(data_dir() / "encryption-keys"));
        EXPECT_FALSE(fs::exists(config_dir() / "encryption-passwords"));
        const Ran json = korvane_cli({"--json", "key", "create", "--name", "k", "-p", "a password"});
        EXPECT_EQ(json.out, R"({"success":false,"message":")" + message.substr(0, message.size() - 1) + "\"}\n");
    });
}

TEST_F(CliKeyTest, RootActingForAUserLeavesTheKeyFilesToThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    testing::TestUser user("kvkey" + std::to_string(getpid() % 100000));
    ASSERT_TRUE(user.created()) << user.error();
    // Keeps the line feed printed by id, hence the one added to the owner's number below.
    const std::string uid = testing::id_of("-u", user.name());
    in_home([&] {
        const Ran made = korvane_cli({"--user", user.name(), "key", "create", "--name", "k", "-p", "user password"});
        EXPECT_EQ(made.status, 0) << made.err;
        const fs::path home = fs::path("/home") / user.name();
        // The account is new, so its first key has id 1 and the paths are known. The directories
        // count as well: one that belonged to root would keep the user from adding or deleting
        // keys later.
        for (const fs::path& path : {home / ".local/share/korvane/encryption-keys/1.json",
                                     home / ".local/share/korvane/encryption-keys",
                                     home / ".config/korvane/encryption-passwords/1.secret",
                                     home / ".config/korvane/encryption-passwords"}) {
            // lstat examines the entry itself, so a link is judged by its own owner.
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(std::to_string(st.st_uid) + "\n", uid) << path;
        }
    });
}

}  // namespace
}  // namespace korvane
