#include "core/encryption.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/secrets.h"
#include "core/support/files.h"
#include "tests/helpers/key_world.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::file_mode;
using testing::KeyWorld;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// Builds the world inside run_in_child, so its setup and the body's setenv calls happen there.
// Test bodies change variables such as PATH without putting them back and rely on this.
void in_world(const std::function<void(KeyWorld&)>& body) {
    const int status = run_in_child([&] {
        KeyWorld world;
        body(world);
    });
    EXPECT_EQ(status, 0);
}

// The argument vectors the stand-in client received, in order.
std::vector<std::vector<std::string>> client_calls(const KeyWorld& world) {
    // The log holds one JSON object per line and per client run. Its argv begins with the first
    // real argument, not the program name, so index 0 is "key". A malformed line makes parse
    // throw.
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(world.client_log_text());
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>());
    }
    return calls;
}

// Used to show that no temporary key copy is left behind. The directory must exist, because
// is_empty throws otherwise.
bool fs_empty(const fs::path& dir) { return fs::is_empty(dir); }

TEST(ShellQuoteTest, EveryTextComesBackWholeThroughTheShell) {
    // Inside single quotes the shell treats every character as plain except the quote itself. So
    // an embedded quote closes the string, adds an escaped quote and opens a new string: it's
    // becomes 'it' then \' then 's'.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    // Empty text still needs a pair of quotes, or the argument would vanish from the command line.
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("plain"), "'plain'");
    for (const std::string text : {"", "plain", "it's", "\\'; touch pwned; #", "$HOME `id` \"q\" *", "a\nb", "'",
                                   "''", " lead and trail ", "--hint=x"}) {
        SCOPED_TRACE(text);
        ProcessOptions shell;
        // Runs the quoted text through a real shell. With %s as the format, printf copies its
        // operand without reading backslashes or percent signs in it and adds no newline, so the
        // output must equal the input exactly.
        shell.argv = {"/bin/sh", "-c", "printf %s " + shell_quote(text)};
        shell.cwd = "/";
        auto ran = run_process(shell);
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->stdout_text, text);
        EXPECT_EQ(ran->exit_code, 0);
    }
}

// A line counts when, after leading blanks, it starts with "Fingerprint" in exactly that case; the
// colon is optional. The value is reduced to lower-case hex digits, and a line whose value is
// "none" or has no hex digit is passed over in favour of the next. In the first case "none" is
// skipped and AB:CD gives "abcd". A label further along the line, as in a hint that quotes one,
// does not count.
TEST(FingerprintTest, ParseOutputTakesTheFirstLineWithAHexValue) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Kdf: scrypt\nFingerprint: none\nFingerprint: AB:CD\n", "abcd"},
        {"Fingerprint:  :: 0a:1B:2c  \r\n", "0a1b2c"},
        {"  Fingerprint 12:34", "1234"},
        {"FingerprintNONE\nfingerprint: ab\n", std::nullopt},
        {"Fingerprint: xyz\nFingerprint: -\nFingerprint: ef\n", "ef"},
        {"Created: 2026\n", std::nullopt},
        {"", std::nullopt},
        {"Hint: Fingerprint: ab\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_fingerprint_output(text), expected);
    }
}

TEST(FingerprintTest, NormalisedFormsMatch) {
    EXPECT_EQ(normalize_key_fingerprint("AB:cd:01"), "abcd01");
    // Normalising keeps only hex digits, so "none" shrinks to its final "e". This is why the
    // output parser has to recognise that word before it normalises.
    EXPECT_EQ(normalize_key_fingerprint("none"), "e");
    EXPECT_EQ(normalize_key_fingerprint("xyz"), "");
    struct Case {
        std::string a, b;
        bool match;
    };
    // Case and separators do not matter, so "ab cd" equals "AB-CD". An empty first fingerprint
    // matches nothing, not even another empty one, so two unknown keys are not taken for the same
    // key.
    for (const Case& c : std::vector<Case>{{"AB:CD", "abcd", true},
                                           {"ab cd", "AB-CD", true},
                                           {"abcd", "abce", false},
                                           {"", "", false},
                                           {"", "ab", false},
                                           {"zz", "", true},
                                           {"ab", "", false}}) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(fingerprints_match(c.a, c.b), c.match);
    }
}

// The client's texts alone decide whether a password was right. Reaching the "New Password:"
// prompt means the old password was accepted, but a rejection in either stream outweighs that
// prompt.
TEST(ImportVerificationTest, OutputIsClassifiedByItsTexts) {
    struct Case {
        std::string out, err;
        std::optional<std::string> error;  // none: verified
    };
    // Matching is case-sensitive, so "Wrong Password" gives only the general message. Otherwise
    // the first line starting with "Error:" supplies the message, trimmed: "  Error:  file is
    // damaged  " becomes "file is damaged". If that first line has nothing after the colon, later
    // ones are not consulted and the general message is used.
    const std::vector<Case> cases = {
        {"Encryption Key Password: \r\nNew Password: ", "", std::nullopt},
        {"New Password:", "wrong password", "encryption password is incorrect"},
        {"Error: Unable to decrypt key - bad\n", "", "encryption password is incorrect"},
        {"", "Unable to decrypt key", "encryption password is incorrect"},
        {"Wrong Password", "", "could not verify encryption password"},
        {"noise\n  Error:  file is damaged  \r\nError: second\n", "", "file is damaged"},
        {"", "Error: no tty\n", "no tty"},
        {"Error:   \nError: later\n", "", "could not verify encryption password"},
        {"", "", "could not verify encryption password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out + " | " + c.err);
        ProcessResult output;
        // The exit code is 0 in every case, including the failures, so no verdict here can come
        // from it.
        output.exit_code = 0;
        output.stdout_text = c.out;
        output.stderr_text = c.err;
        auto verdict = classify_verification(output);
        if (!c.error) {
            EXPECT_TRUE(verdict);
        } else {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error().message(), *c.error);
        }
    }
}

// Creates a key with awkward input, checks everything left on disk, then imports the new key to
// prove which password protects it.
TEST(CreateKeyFileTest, TheClientGetsThePasswordOnItsTerminalAndTheHintAsOneArgument) {
    in_world([](KeyWorld& world) {
        // script runs the line with $SHELL: a recording program there must never run.
        write_file(world.root() / "recording-shell", "#!/bin/sh\ntouch \"$0.ran\"\nexec /bin/sh \"$@\"\n");
        fs::permissions(world.root() / "recording-shell", fs::perms::owner_all);
        setenv("SHELL", (world.root() / "recording-shell").c_str(), 1);
        // An inherited password must not replace the one typed on the terminal.
        setenv("PBS_ENCRYPTION_PASSWORD", "inherited-password", 1);
        // The outer blanks and non-ASCII letters are part of the password and must reach both the
        // client and the password file unchanged.
        const std::string password = " pässwörd ";
        // If this hint were ever read as shell code, it would create a file named pwned. It also
        // has outer blanks, which the returned record keeps but the client's argument does not.
        const std::string hint = "  it's \\'; touch pwned; # \"x\"  ";

        auto key = create_key_file(4, {"  Main  ", password, hint});
        ASSERT_TRUE(key) << key.error().display();
        EXPECT_EQ(key->id, 4);
        EXPECT_EQ(key->name, "Main");
        // The record holds a path relative to the data directory, while key_file_path gives the
        // full path of the same file.
        EXPECT_EQ(key->key_file, "encryption-keys/4.json");
        EXPECT_EQ(key->password_hint, hint);
        EXPECT_TRUE(key->password_configured);
        // Creation does not fill in the fingerprint; read_key_fingerprint obtains it separately.
        EXPECT_FALSE(key->fingerprint);
        EXPECT_FALSE(fs::exists(world.root() / "recording-shell.ran"));
        EXPECT_FALSE(fs::exists(world.root() / "pwned"));

        const fs::path file = key_file_path(4);
        // The key directory is open to its owner alone, and the password lies in a separate file
        // with mode 0600.
        EXPECT_EQ(file_mode(data_dir() / "encryption-keys"), 0700u);
        EXPECT_EQ(read_file(encryption_password_file_path(4)), password);
        EXPECT_EQ(file_mode(encryption_password_file_path(4)), 0600u);
        EXPECT_EQ(nlohmann::json::parse(read_file(file))["hint"], "it's \\'; touch pwned; # \"x\"");

        const auto calls = client_calls(world);
        ASSERT_EQ(calls.size(), 1u);
        // The hint is joined to its option with an equals sign, so it stays one argument whatever
        // it contains. The password is absent from the vector, as other processes could read it
        // there.
        EXPECT_EQ(calls[0], (std::vector<std::string>{"key", "create", file.string(),
                                                     "--hint=it's \\'; touch pwned; # \"x\""}));
        // The key opens with the password typed, not the inherited one.
        unsetenv("PBS_ENCRYPTION_PASSWORD");
        // Importing makes the client check the given password, so one success and one failure show
        // which of the two passwords was really set.
        EXPECT_TRUE(import_key_file(5, {"Again", file.string(), password, std::nullopt}));
        EXPECT_FALSE(import_key_file(6, {"Other", file.string(), "inherited-password", std::nullopt}));
        // Searches for the password without its outer blanks, so a trimmed copy would be found as
        // well.
        EXPECT_THAT(world.outside_texts(), Not(HasSubstr("pässwörd")));
    });
}

// Each refusal has to happen before any program is started, which the empty client log confirms.
TEST(CreateKeyFileTest, RefusalsComeBeforeTheClientRuns) {
    in_world([](KeyWorld& world) {
        struct Case {
            std::string name, password, error;
        };
        // The minimum length counts characters, not bytes. Seven umlauts take 14 bytes in UTF-8
        // and are still too short. The name is checked after trimming, so a blank and a tab count
        // as no name.
        for (const Case& c : std::vector<Case>{{" \t", "long enough", "key name is required"},
                                               {"k", "seven77", "encryption password must be at least 8 characters"},
                                               {"k", "äöüäöüä", "encryption password must be at least 8 characters"}}) {
            auto key = create_key_file(1, {c.name, c.password, std::nullopt});
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error().display(), "pbs command failed: " + c.error);
        }
        // A key file already under the id must block creation, since overwriting it would make
        // backups encrypted with it unreadable.
        write_file(key_file_path(2), "{}");
        auto exists = create_key_file(2, {"k", "long enough", std::nullopt});
        ASSERT_FALSE(exists);
        EXPECT_EQ(exists.error().message(), "encryption key file already exists");
        EXPECT_EQ(world.client_log_text(), "");

        // Eight characters of two bytes each are eight; a blank hint adds no argument.
        auto key = create_key_file(3, {"k", "äöüäöüäö", "   "});
        ASSERT_TRUE(key) << key.error().display();
        // The record keeps the blank hint as it was given, and only the client's argument is left
        // out.
        EXPECT_EQ(key->password_hint, "   ");
        EXPECT_EQ(client_calls(world).back(), (std::vector<std::string>{"key", "create", key_file_path(3).string()}));
    });
}

// Creation normally runs the client on a terminal provided by script and falls back to a direct
// call when no key file appears.
TEST(CreateKeyFileTest, WithoutATerminalTheDirectCallMakesTheKey) {
    in_world([](KeyWorld& world) {
        setenv("KORVANE_STANDIN_KEY_NO_TTY", "1", 1);
        auto key = create_key_file(1, {"k", "direct password", std::nullopt});
        ASSERT_TRUE(key) << key.error().display();
        // One call came through script and the second was the direct attempt.
        EXPECT_EQ(client_calls(world).size(), 2u);
        EXPECT_THAT(world.log_text(), HasSubstr("WARN korvane_core::encryption: script key create did not produce a "
                                                "key file, trying direct PBS call"));
        unsetenv("KORVANE_STANDIN_KEY_NO_TTY");
        // The key from the direct call opens with the same password, so the fallback did hand it
        // over. The variable is unset first because this import needs the terminal again.
        EXPECT_TRUE(import_key_file(2, {"k2", key_file_path(1).string(), "direct password", std::nullopt}));
        EXPECT_THAT(world.outside_texts(), Not(HasSubstr("direct password")));

        // Without script at all, the direct call is the only one.
        detail::set_script_program("/nonexistent/script");
        ASSERT_TRUE(create_key_file(3, {"k3", "direct password", std::nullopt}));
        auto import = import_key_file(4, {"k4", key_file_path(3).string(), "direct password", std::nullopt});
        // Unlike creation, import has no direct fallback: the password check needs the terminal,
        // so a missing script is reported as an error.
        ASSERT_FALSE(import);
        EXPECT_EQ(import.error().message(),
                  "failed to run script for PBS key command: No such file or directory (os error 2)");
        detail::set_script_program(std::nullopt);
    });
}

TEST(CreateKeyFileTest, ADirectCallThatFailsSilentlyAsksForATerminal) {
    in_world([](KeyWorld& world) {
        // This client fails without a word and without a key file. With no text to quote, the
        // error has to tell the user what to do instead.
        write_file(world.root() / "silent-client", "#!/bin/sh\nexit 1\n");
        fs::permissions(world.root() / "silent-client", fs::perms::owner_all);
        setenv("KORVANE_PBS_CLIENT", (world.root() / "silent-client").c_str(), 1);
        auto key = create_key_file(1, {"k", "long enough", std::nullopt});
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().display(),
                  "pbs command failed: could not create encryption key: no TTY — create the key in a terminal and "
                  "use Import");

        setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
        setenv("KORVANE_STANDIN_KEY_FAIL", "disk full", 1);
        key = create_key_file(1, {"k", "long enough", std::nullopt});
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "could not create encryption key: Error: disk full");
        // A failed creation leaves neither key nor password behind. The next attempt uses id 1
        // again and would otherwise stop at the "already exists" refusal.
        EXPECT_FALSE(fs::exists(key_file_path(1)));
        EXPECT_FALSE(fs::exists(encryption_password_file_path(1)));

        setenv("KORVANE_PBS_CLIENT", (world.root() / "absent-client").c_str(), 1);
        // PATH is narrowed to the test directory so that a client installed on the host cannot be
        // found in place of the absent one.
        setenv("PATH", world.root().c_str(), 1);
        key = create_key_file(1, {"k", "long enough", std::nullopt});
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(),
                  "proxmox-backup-client not found — install the PBS client on this host or set KORVANE_PBS_CLIENT "
                  "to its path");
    });
}

// Tries a wrong, an empty and the right password on one protected key, and checks that the source
// file stays as it was throughout.
TEST(ImportKeyFileTest, ThePasswordIsProvenOnAPrivateCopy) {
    in_world([](KeyWorld& world) {
        const fs::path source = world.make_key("protected", "right password");
        const std::string original = read_file(source);

        auto wrong = import_key_file(1, {"k", source.string(), "wrong password", std::nullopt});
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().message(), "encryption password is incorrect");
        // Nothing may be stored before the password is proven, so id 1 is still free for the
        // attempts that follow.
        EXPECT_FALSE(fs::exists(key_file_path(1)));
        EXPECT_FALSE(fs::exists(encryption_password_file_path(1)));

        // An empty password for a protected key is refused without asking the client, which is why
        // just two calls are counted below.
        auto none = import_key_file(1, {"k", source.string(), "", std::nullopt});
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "encryption password is required for this key");

        // The name and the source path are trimmed, while the password is taken as it is.
        auto key = import_key_file(1, {" Imported ", "  " + source.string() + " ", "right password", "the usual"});
        ASSERT_TRUE(key) << key.error().display();
        EXPECT_EQ(key->name, "Imported");
        EXPECT_EQ(key->password_hint, "the usual");
        // The stored key is a byte-for-byte copy of the source, so the check on the temporary copy
        // must not change what gets stored.
        EXPECT_EQ(read_file(key_file_path(1)), original);
        EXPECT_EQ(read_file(source), original);
        EXPECT_EQ(file_mode(key_file_path(1)), 0600u);
        EXPECT_EQ(read_file(encryption_password_file_path(1)), "right password");
        const auto calls = client_calls(world);
        ASSERT_EQ(calls.size(), 2u);
        // Changing the passphrase serves as the test: the client asks for the old password first,
        // and only a correct one leads to the prompt for a new one. Since this command is able to
        // rewrite its file, it is given a copy.
        EXPECT_EQ(calls[1][1], "change-passphrase");
        EXPECT_EQ(fs::path(calls[1][2]).filename(), "korvane-key-verify-1.json");
        // The copy lies in a directory of its own directly below the temporary directory, hence
        // the two parent steps. The emptiness check that follows covers the rejected attempt as
        // well as the accepted one.
        EXPECT_EQ(fs::path(calls[1][2]).parent_path().parent_path(), world.tmpdir());
        EXPECT_TRUE(fs_empty(world.tmpdir()));
        EXPECT_THAT(world.outside_texts(), Not(HasSubstr("right password")));
        EXPECT_THAT(world.outside_texts(), Not(HasSubstr("wrong password")));
    });
}

TEST(ImportKeyFileTest, FilesThatAreNoProtectedKeys) {
    in_world([](KeyWorld& world) {
        // No client is needed for a key without a password.
        setenv("KORVANE_PBS_CLIENT", (world.root() / "absent-client").c_str(), 1);
        // A null kdf, a missing kdf and JSON that is not an object all count as a key without a
        // password. Each is imported unchanged, with no client run and no password stored.
        for (const std::string content : {R"({"kdf":null,"data":"00"})", R"({"data":"00"})", R"([1,2])"}) {
            SCOPED_TRACE(content);
            write_file(world.root() / "plain.json", content);
            // The rounds share id 7, so the key from the previous round has to go first. Removing
            // a file that does not exist is no error here.
            fs::remove(key_file_path(7));
            auto key = import_key_file(7, {"plain", (world.root() / "plain.json").string(), "", std::nullopt});
            ASSERT_TRUE(key) << key.error().display();
            EXPECT_EQ(read_file(key_file_path(7)), content);
            EXPECT_EQ(file_mode(key_file_path(7)), 0600u);
            EXPECT_EQ(lookup_encryption_password(7).value(), std::nullopt);
        }
        struct Case {
            std::string path_text, error;
        };
        write_file(world.root() / "text.json", "not json");
        fs::create_directories(world.root() / "dir.json");
        // In "not json" the parser takes the first letter for the start of null and fails at the
        // second, hence column 2. A directory is reported like a missing file. A path of blanks is
        // trimmed to nothing, so the message ends right after the colon.
        const std::vector<Case> cases = {
            {(world.root() / "text.json").string(), "invalid encryption key JSON: expected ident at line 1 column 2"},
            {(world.root() / "missing.json").string(), "key file not found: " + (world.root() / "missing.json").string()},
            {(world.root() / "dir.json").string(), "key file not found: " + (world.root() / "dir.json").string()},
            {"   ", "key file not found: "},
        };
        for (const Case& c : cases) {
            auto key = import_key_file(8, {"k", c.path_text, "pw", std::nullopt});
            ASSERT_FALSE(key) << c.path_text;
            EXPECT_EQ(key.error().message(), c.error);
            EXPECT_FALSE(fs::exists(key_file_path(8)));
        }
        // The source here is invalid JSON too, yet the complaint is about the name, so the name is
        // checked before the file is read.
        auto blank = import_key_file(8, {"  ", (world.root() / "text.json").string(), "pw", std::nullopt});
        ASSERT_FALSE(blank);
        EXPECT_EQ(blank.error().message(), "key name is required");
        EXPECT_TRUE(fs_empty(world.tmpdir()));
        EXPECT_EQ(world.client_log_text(), "");
    });
}

// Key files without a database row are renamed, not removed, because they may be the only way to
// open old backups. The id becomes free for a new key.
TEST(KeyMaterialTest, OrphansAreSetAsideNeverDeleted) {
    in_world([](KeyWorld& world) {
        write_file(key_file_path(3), "old key");
        write_file(encryption_password_file_path(3), "old password");
        set_aside_orphaned_key_material(3);
        EXPECT_FALSE(fs::exists(key_file_path(3)));
        EXPECT_FALSE(fs::exists(encryption_password_file_path(3)));
        std::vector<std::string> kept;
        // Visits the key directory first and the password directory second, which fixes the order
        // of the two texts compared below. The new names still begin with the id, so a set-aside
        // file can be traced back to its key.
        for (const fs::path& dir : {key_file_path(3).parent_path(), encryption_password_file_path(3).parent_path()}) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                EXPECT_THAT(entry.path().filename().string(), ::testing::StartsWith("3."));
                EXPECT_THAT(entry.path().string(), HasSubstr(".orphaned-"));
                kept.push_back(read_file(entry.path()));
            }
        }
        EXPECT_EQ(kept, (std::vector<std::string>{"old key", "old password"}));
        EXPECT_THAT(world.log_text(), HasSubstr("WARN korvane_core::encryption: key material without a key row set aside"));

        // Nothing under an id: nothing happens.
        set_aside_orphaned_key_material(4);
    });
}

// Follows one key through a failed export, exports to an existing and to a new place, and deletion
// carried out twice.
TEST(KeyMaterialTest, ExportCopiesAndDeleteRemoves) {
    in_world([](KeyWorld& world) {
        EncryptionKeyInfo key;
        key.id = 2;
        key.key_file = stored_key_path(2);
        auto missing = export_key_file(key, world.root() / "out.json");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "encryption key file is missing");

        ASSERT_TRUE(store_encryption_password(2, "password two"));
        fs::create_directories(data_dir() / "encryption-keys");
        ASSERT_TRUE(write_private_file(key_file_path(2), "{\"kdf\":null}"));
        // The target already exists and is longer than the key, so the export has to replace the
        // old content entirely instead of writing over its beginning. It must also end up with
        // mode 0600 whatever its mode was.
        write_file(world.root() / "a/b/out.json", "older and longer content");
        ASSERT_TRUE(export_key_file(key, world.root() / "a/b/out.json"));
        EXPECT_EQ(read_file(world.root() / "a/b/out.json"), "{\"kdf\":null}");
        EXPECT_EQ(file_mode(world.root() / "a/b/out.json"), 0600u);
        // Here the parent directories do not exist yet, and the export has to create them.
        ASSERT_TRUE(export_key_file(key, world.root() / "new/dir/out.json"));
        EXPECT_EQ(file_mode(world.root() / "new/dir/out.json"), 0600u);

        // Deletion takes both the key file and the stored password. Repeating it succeeds, so a
        // caller may retry without first checking what is left.
        ASSERT_TRUE(delete_key_material(key));
        EXPECT_FALSE(fs::exists(key_file_path(2)));
        EXPECT_EQ(lookup_encryption_password(2).value(), std::nullopt);
        EXPECT_TRUE(delete_key_material(key));
    });
}

TEST(ReadKeyFingerprintTest, FromJsonThenFromText) {
    in_world([](KeyWorld& world) {
        const fs::path key = world.make_key("k", "a password");
        auto fingerprint = read_key_fingerprint(key, "a password");
        ASSERT_TRUE(fingerprint) << fingerprint.error().display();
        EXPECT_EQ(*fingerprint, normalize_key_fingerprint(nlohmann::json::parse(read_file(key))["fingerprint"].get<std::string>()));
        // The normalised form has 32 hex digits, which is 16 bytes, with the separators gone.
        EXPECT_EQ(fingerprint->size(), 32u);

        // A client whose JSON says NONE is read again as text; one that finds nothing fails.
        write_file(world.root() / "client",
                   "#!/bin/sh\n"
                   "case \"$*\" in\n"
                   "  *output-format*) echo '{\"fingerprint\":\"NONE\"}';;\n"
                   "  *) [ -n \"$TEXT\" ] && printf '%s\\n' \"$TEXT\"; echo \"$ERR\" >&2;;\n"
                   "esac\n");
        fs::permissions(world.root() / "client", fs::perms::owner_all);
        setenv("KORVANE_PBS_CLIENT", (world.root() / "client").c_str(), 1);
        setenv("TEXT", "Fingerprint: none\nFingerprint: AB:CD", 1);
        // The JSON answer is rejected, then the text parser skips the "none" line and takes AB:CD
        // from the next.
        EXPECT_EQ(read_key_fingerprint(key, "pw").value(), "abcd");
        setenv("TEXT", "Fingerprint: --", 1);
        setenv("ERR", "  unable to read  ", 1);
        // "--" contains no hex digit, so there is no fingerprint, and the error is the client's
        // standard error text, trimmed.
        EXPECT_EQ(read_key_fingerprint(key, "pw").error().message(), "unable to read");
        setenv("ERR", "", 1);
        // With nothing on standard error either, the general message takes over.
        EXPECT_EQ(read_key_fingerprint(key, "pw").error().message(), "could not read encryption key fingerprint");
    });
}

TEST(ApplyEncryptionArgsTest, AddsTheKeyFileAndPasswordOnlyWhenBothAreThere) {
    TempDir root;
    int status = run_in_child([&] {
        // The sandbox has to be entered before key paths are used, because they are derived from
        // the data directory.
        testing::enter_sandbox_home(root.path());
        ProcessOptions command;
        command.argv = {"client", "backup"};

        // Without a key id, or with KeyUse::none, the call succeeds and leaves the command alone.
        // The second case holds even though key 3 has no files yet.
        ASSERT_TRUE(apply_encryption_args(command, std::nullopt, KeyUse::backup));
        ASSERT_TRUE(apply_encryption_args(command, 3, KeyUse::none));
        EXPECT_EQ(command.argv.size(), 2u);
        EXPECT_TRUE(command.env.empty());

        // Neither password nor key file exists at this point, and the password is the one
        // reported, so it is looked up first.
        auto no_password = apply_encryption_args(command, 3, KeyUse::backup);
        ASSERT_FALSE(no_password);
        EXPECT_EQ(no_password.error().display(), "pbs command failed: encryption password not stored for this key");

        ASSERT_TRUE(store_encryption_password(3, "hunter2"));
        const std::string key = key_file_path(3).string();
        auto no_file = apply_encryption_args(command, 3, KeyUse::backup);
        ASSERT_FALSE(no_file);
        EXPECT_EQ(no_file.error().display(), "pbs command failed: encryption key file missing: " + key);
        // A refused call must not leave half of its arguments on the command.
        EXPECT_EQ(command.argv.size(), 2u);

        testing::write_file(key, "{}");
        ASSERT_TRUE(apply_encryption_args(command, 3, KeyUse::backup));
        // The key file and the encrypt mode are appended after the existing arguments. The
        // password travels in the environment, because argument lists are visible to other
        // processes.
        EXPECT_EQ(command.argv,
                  (std::vector<std::string>{"client", "backup", "--keyfile=" + key, "--crypt-mode=encrypt"}));
        ASSERT_EQ(command.env.size(), 1u);
        EXPECT_EQ(command.env[0], (std::pair<std::string, std::string>{"PBS_ENCRYPTION_PASSWORD", "hunter2"}));

        ProcessOptions reading;
        ASSERT_TRUE(apply_encryption_args(reading, 3, KeyUse::read));
        // Reading needs the key file alone; the crypt mode is added just for a backup.
        EXPECT_EQ(reading.argv, std::vector<std::string>{"--keyfile=" + key});
    });
    EXPECT_EQ(status, 0);
}

// Whether a password is required follows from the key file's kdf entry when none is stored.
TEST(ApplyEncryptionArgsTest, AKeyWithoutPasswordIsUsedWithAnEmptyOne) {
    TempDir root;
    int status = run_in_child([&] {
        testing::enter_sandbox_home(root.path());
        const std::string key = key_file_path(5).string();
        for (const std::string content : {R"({"kdf":null})", R"({"data":"00"})"}) {
            write_file(key, content);
            ProcessOptions command;
            ASSERT_TRUE(apply_encryption_args(command, 5, KeyUse::read)) << content;
            EXPECT_EQ(command.argv, std::vector<std::string>{"--keyfile=" + key});
            // The variable is set to an empty value rather than left out, so the client sees a
            // definite password.
            EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{{"PBS_ENCRYPTION_PASSWORD", ""}}));
        }
        // A filled kdf means the key is protected, so a missing password is an error. A file that
        // cannot be parsed is treated the same way instead of being assumed to have no password.
        for (const std::string content : {R"({"kdf":{"n":1024}})", "not json"}) {
            write_file(key, content);
            ProcessOptions command;
            auto refused = apply_encryption_args(command, 5, KeyUse::backup);
            ASSERT_FALSE(refused) << content;
            EXPECT_EQ(refused.error().message(), "encryption password not stored for this key");
        }
    });
    EXPECT_EQ(status, 0);
}

// Pins the exact JSON text, including field order. Absent optionals, empty lists and a false
// password_configured are left out, whereas in_use is written even when false.
TEST(EncryptionKeyInfoTest, JsonFormLeavesOutWhatIsAbsent) {
    EncryptionKeyInfo key;
    key.id = 3;
    key.name = "Main";
    key.key_file = "encryption-keys/3.json";
    key.created_at = parse_rfc3339("2026-12-21T13:51:00Z").value();
    EXPECT_EQ(json::to_compact(key),
              R"({"id":3,"name":"Main","key_file":"encryption-keys/3.json","created_at":"2026-12-21T13:51:00Z",)"
              R"("in_use":false})");
    key.password_hint = "h";
    key.fingerprint = "abcd";
    key.profiles_using = {"Docs"};
    // The three values become profile_name, assigned and encrypted_snapshots in the JSON below.
    key.profile_usage = {{"Docs", true, 2}};
    key.password_configured = true;
    key.in_use = true;
    EXPECT_EQ(json::to_compact(key),
              R"({"id":3,"name":"Main","key_file":"encryption-keys/3.json","password_hint":"h",)"
              R"("created_at":"2026-12-21T13:51:00Z","fingerprint":"abcd","profiles_using":["Docs"],)"
              R"("profile_usage":[{"profile_name":"Docs","assigned":true,"encrypted_snapshots":2}],)"
              R"("password_configured":true,"in_use":true})");
    // An import may carry an empty password, since unprotected keys exist, and a missing hint
    // stays absent. Creation has no such case, so its input without a password field is rejected
    // while it is being read.
    auto input = json::read<ImportEncryptionKeyInput>(R"({"name":"n","source_path":"/k","password":""} )");
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_EQ(input->password, "");
    EXPECT_FALSE(input->password_hint);
    EXPECT_FALSE(json::read<CreateEncryptionKeyInput>(R"({"name":"n"})"));
}

}  // namespace
}  // namespace korvane
