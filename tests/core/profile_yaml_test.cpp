/*
 * Checks the path of a profile through YAML: parse_profile_yaml turns text into a ProfileYaml,
 * new_profile_from_yaml validates that against a Store and gives a NewProfile, and
 * export_profile_yaml writes a stored profile as text again. The parser tests need no store and
 * edit kMinimal to build their cases. The ProfileYamlStore tests run in a child process with a
 * home and a store of their own. An export leaves out the token, so a test that reads one back
 * must first put a token into the repository line.
 */
#include "core/profile_yaml.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/pbs_repository.h"
#include "core/secrets.h"
#include "core/support/yaml.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using testing::run_in_child;
using testing::TempDir;

constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";
// The typed form: user, host, then the token as name=secret after the exclamation mark, then the
// datastore. It is built from kSecret so that tests can search an export for exactly the secret
// that went in.
const std::string kRepository = std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1";

const std::string kMinimal = "name: Docs\n"
                             "repository: " + kRepository + "\n"
                             "backup_id: docs\n"
                             "paths:\n"
                             "- /home/u/Documents\n"
                             "schedule:\n"
                             "  type: daily\n";

// Changes the first match only. A missing match is recorded as a failure and the text comes back
// unchanged, so a case whose pattern no longer fits kMinimal cannot quietly test the unedited
// document.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Returns the displayed form, which carries the "yaml error: " prefix, or a marker that equals no
// expected error if the text was read after all.
std::string yaml_error(const std::string& text) {
    auto read = parse_profile_yaml(text);
    if (read) return "(read)";
    EXPECT_EQ(read.error().kind(), ErrorKind::Yaml);
    return read.error().display();
}

// The document is more lenient than the JSON form of NewProfile: enabled and excludes may be left
// out here, and a missing enabled means true.
TEST(ParseProfileYaml, AMinimalDocumentTakesTheDocumentDefaults) {
    auto doc = parse_profile_yaml(kMinimal);
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(doc->name, "Docs");
    EXPECT_TRUE(doc->enabled);
    EXPECT_EQ(doc->repository, kRepository);
    EXPECT_TRUE(doc->excludes.empty());
    EXPECT_EQ(doc->conditions, BackupConditions{});
    EXPECT_FALSE(doc->conditions.require_server_reachable);
    EXPECT_EQ(doc->health_check, (HealthCheck{2, 5}));
    EXPECT_EQ(doc->encryption_key_name, std::nullopt);
    EXPECT_EQ(doc->server_fingerprint, std::nullopt);
    EXPECT_EQ(doc->pre_backup, PreBackupConfig{});
    EXPECT_EQ(doc->post_backup, PostBackupConfig{});

    // As in JSON, a conditions key that is present but says nothing about the server check turns
    // it on, while leaving the key out keeps it off.
    auto empty_conditions = parse_profile_yaml(kMinimal + "conditions: {}\n");
    ASSERT_TRUE(empty_conditions);
    EXPECT_TRUE(empty_conditions->conditions.require_server_reachable);
    // A key with nothing after it counts as an empty mapping, so it gives the same result as {}.
    auto empty_value = parse_profile_yaml(kMinimal + "conditions:\n");
    ASSERT_TRUE(empty_value);
    EXPECT_TRUE(empty_value->conditions.require_server_reachable);
}

// Each case pairs a text with a check of its own, since the cases look at different fields of the
// document.
TEST(ParseProfileYaml, ReadingRules) {
    struct Case {
        std::string text;
        std::function<void(const ProfileYaml&)> check;
    };
    // Plain scalars keep their spelling when a text is wanted: 3:05 stays "3:05" and 2024 becomes
    // "2024". Unknown keys are skipped at the top and inside schedule, even with a nested value.
    // An excludes key without a value gives an empty list.
    const std::vector<Case> cases = {
        {kMinimal + "enabled: false\n", [](const ProfileYaml& d) { EXPECT_FALSE(d.enabled); }},
        {"comment: [any, {thing: 1}]\n" + replaced(kMinimal, "  type: daily\n", "  comment: x\n  type: daily\n"),
         [](const ProfileYaml& d) { EXPECT_EQ(d.schedule.type, ScheduleType::daily); }},
        {replaced(kMinimal, "  type: daily\n", "  type: daily\n  time: 3:05\n"),
         [](const ProfileYaml& d) { EXPECT_EQ(d.schedule.time, "3:05"); }},
        {replaced(kMinimal, "backup_id: docs", "backup_id: 2024"),
         [](const ProfileYaml& d) { EXPECT_EQ(d.backup_id, "2024"); }},
        {kMinimal + "namespace: ~\nencryption_key_name: null\nserver_fingerprint:\n",
         [](const ProfileYaml& d) {
             // Covers three ways to write no value: a tilde, the word null, and nothing after the
             // colon.
             EXPECT_EQ(d.namespace_, std::nullopt);
             EXPECT_EQ(d.encryption_key_name, std::nullopt);
             EXPECT_EQ(d.server_fingerprint, std::nullopt);
         }},
        {kMinimal + "excludes:\n", [](const ProfileYaml& d) { EXPECT_TRUE(d.excludes.empty()); }},
        {kMinimal + "pre_backup:\n  enabled: true\n  steps:\n  - command: |\n      a\n      b\n",
         [](const ProfileYaml& d) {
             // ASSERT leaves the lambda when the size is wrong, so the lines below never index an
             // empty list. The block text keeps its final line break, hence "a\nb\n".
             ASSERT_EQ(d.pre_backup.steps.size(), 1u);
             EXPECT_EQ(d.pre_backup.steps[0].command, "a\nb\n");
             EXPECT_EQ(d.pre_backup.steps[0].name, "");
             EXPECT_EQ(d.pre_backup.timeout_secs, 3600u);
         }},
    };
    for (const auto& c : cases) {
        auto doc = parse_profile_yaml(c.text);
        // A text that fails to parse ends the whole test here, before the check could use a
        // document that does not exist. The error is asked for only on failure, when there is one.
        ASSERT_TRUE(doc) << c.text << doc.error().display();
        c.check(*doc);
    }
}

// A missing field is reported where its mapping starts, not where it ends as in JSON, and the
// first one in field order wins: without name and paths, name is reported. A wrong value is
// reported at its own first character: in "  type: monthly" that is column 9.
TEST(ParseProfileYaml, ErrorsNameTheKeyAndThePlace) {
    const std::string without_name = replaced(kMinimal, "name: Docs\n", "");
    // An empty schedule value and an explicit null differ. "schedule:" alone is an empty mapping
    // that lacks type, reported at column 10 just behind the colon, while "schedule: ~" is a null
    // of the wrong type, reported at the tilde in column 11. "Name" with a capital is merely an
    // unknown key, so name still counts as missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "yaml error: missing field `name` at line 1 column 1"},
        {without_name, "yaml error: missing field `name` at line 1 column 1"},
        {replaced(without_name, "paths:\n- /home/u/Documents\n", ""), "yaml error: missing field `name` at line 1 column 1"},
        {"Name: Docs\n" + without_name, "yaml error: missing field `name` at line 1 column 1"},
        {"name: x\n", "yaml error: missing field `repository` at line 1 column 1"},
        {replaced(kMinimal, "backup_id: docs\n", ""), "yaml error: missing field `backup_id` at line 1 column 1"},
        {replaced(kMinimal, "schedule:\n  type: daily\n", ""), "yaml error: missing field `schedule` at line 1 column 1"},
        {kMinimal + "paths: [/b]\n", "yaml error: duplicate field `paths` at line 8 column 1"},
        {replaced(kMinimal, "  type: daily\n", ""), "yaml error: missing field `type` at line 6 column 10"},
        {replaced(kMinimal, "schedule:\n  type: daily\n", "schedule: ~\n"),
         "yaml error: invalid type: null, expected struct Schedule at line 6 column 11"},
        {replaced(kMinimal, "type: daily", "type: monthly"),
         "yaml error: unknown variant `monthly`, expected one of `daily`, `hourly`, `weekly`, `custom`, `on_login` at "
         "line 7 column 9"},
        {kMinimal + "conditions:\n  execution_context: Host_CLI\n",
         "yaml error: unknown variant `Host_CLI`, expected `desktop` or `host_cli` at line 9 column 22"},
        {kMinimal + "health_check:\n  warn_after_days: -1\n",
         "yaml error: invalid value: integer `-1`, expected u32 at line 9 column 20"},
        {"- " + kMinimal.substr(0, kMinimal.find('\n') + 1) + "- other\n",
         "yaml error: invalid type: sequence, expected struct ProfileYaml at line 1 column 1"},
        {"just text\n", "yaml error: invalid type: string \"just text\", expected struct ProfileYaml at line 1 column 1"},
        {"[name]: x\n", "yaml error: invalid type: sequence, expected field identifier at line 1 column 1"},
        {kMinimal + "---\n" + kMinimal, "yaml error: more than one document at line 8 column 1"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(yaml_error(text), expected) << text;
}

// ---------------------------------------------------------------------------------------------
// With a store and the secret store

class ProfileYamlStore : public ::testing::Test {
protected:
    // Runs the body in a child process, so that the changed home and HOSTNAME end with it. The
    // home is entered before the store is opened, and that order must stay. The store lives only
    // as long as the lambda, so a body must not keep the reference. HOSTNAME is fixed because
    // blank backup ids are filled from it.
    void in_sandbox(const std::function<void(Store&)>& body) {
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(root_.path());
            setenv("HOSTNAME", "testhost", 1);
            auto store = Store::open();
            // On failure this returns from the lambda, so the body never runs without a store.
            ASSERT_TRUE(store) << store.error().display();
            body(*store);
        });
        EXPECT_EQ(status, 0);
    }

    static int64_t add_key(Store& store, const std::string& name) {
        // A fingerprint already stored keeps the key reads away from the client.
        auto inserted = store.connection().execute(
            "INSERT INTO encryption_keys (name, key_file, created_at, fingerprint) "
            "VALUES (?1, 'k.json', '2026-01-01T00:00:00+00:00', 'aa:bb')",
            {name});
        EXPECT_TRUE(inserted);
        // The row id is that of the latest insert on this connection, so no other insert may come
        // between the two calls.
        return store.connection().last_insert_rowid();
    }

    // Uses EXPECT because ASSERT needs a function that returns void. If the profile is refused,
    // the failure is recorded and the caller gets an empty NewProfile.
    static NewProfile from_yaml(Store& store, const std::string& text) {
        auto doc = parse_profile_yaml(text);
        EXPECT_TRUE(doc) << doc.error().display();
        auto profile = new_profile_from_yaml(std::move(*doc), store);
        EXPECT_TRUE(profile) << profile.error().display();
        return profile.value_or(NewProfile{});
    }

    // The text has to parse, so the error returned comes from the validation step and not from the
    // YAML reader.
    static std::string import_error(Store& store, const std::string& text) {
        auto doc = parse_profile_yaml(text);
        EXPECT_TRUE(doc) << doc.error().display();
        auto profile = new_profile_from_yaml(std::move(*doc), store);
        return profile ? "(imported)" : profile.error().display();
    }

    // Reads the profile back by id before exporting, so the text reflects what the database holds
    // and not the object that was inserted.
    static std::string export_of(Store& store, int64_t id) {
        auto profile = store.get_profile(id);
        EXPECT_TRUE(profile) << profile.error().display();
        auto text = export_profile_yaml(store, *profile);
        EXPECT_TRUE(text) << text.error().display();
        return text.value_or("");
    }

    TempDir root_;
};

// Some texts break two rules at once to pin which is reported first: a blank name comes before
// missing paths, and the pre-backup hook before the post-backup one.
TEST_F(ProfileYamlStore, ValidationInItsOrder) {
    in_sandbox([&](Store& store) {
        const std::string no_paths = replaced(kMinimal, "paths:\n- /home/u/Documents\n", "paths: []\n");
        const std::string hooks_on = kMinimal + "pre_backup:\n  enabled: true\npost_backup:\n  enabled: true\n";
        // The repository cases each break a different part of the typed form. In "!!korvane" the
        // token has a name but no secret, which is refused for a new profile. The unknown key name
        // is quoted back with its blanks, hence the two spaces after the colon.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {replaced(no_paths, "name: Docs", "name: '   '"), "pbs command failed: profile name is required"},
            {no_paths, "pbs command failed: at least one backup path is required"},
            {replaced(kMinimal, kRepository, "''"), "pbs command failed: repository string is empty"},
            {replaced(kMinimal, kRepository, "backup@pbs@pbs.lan"), "pbs command failed: missing datastore after '@'"},
            {replaced(kMinimal, kRepository, "backup@pbs@!x=y@store1"), "pbs command failed: missing PBS hostname"},
            {replaced(kMinimal, kRepository, "backup@pbs@pbs.lan!!korvane@store1"),
             "pbs command failed: repository must include an API token (user@host!token@datastore)"},
            {hooks_on, "pbs command failed: pre-backup is enabled but no commands are configured"},
            {kMinimal + "post_backup:\n  enabled: true\n",
             "pbs command failed: post-backup is enabled but no commands are configured"},
            {kMinimal + "encryption_key_name: ' Nope '\n", "pbs command failed: encryption key not found:  Nope "},
        };
        for (const auto& [text, expected] : cases) EXPECT_EQ(import_error(store, text), expected) << text;
    });
}

// Blanks are treated differently by field. A backup id made of blanks becomes the host name, but '
// d ' and the name ' Docs ' keep theirs.
TEST_F(ProfileYamlStore, BackupIdsAndKeyNames) {
    in_sandbox([&](Store& store) {
        // With two keys in the table, the lookup has to pick the right row by name, not just
        // return the one row there is.
        const int64_t home = add_key(store, "Home Key");
        add_key(store, "Other");
        EXPECT_EQ(from_yaml(store, replaced(kMinimal, "backup_id: docs", "backup_id: '  '")).backup_id, "testhost");
        EXPECT_EQ(from_yaml(store, replaced(kMinimal, "backup_id: docs", "backup_id: ''")).backup_id, "testhost");
        EXPECT_EQ(from_yaml(store, replaced(kMinimal, "backup_id: docs", "backup_id: ' d '")).backup_id, " d ");
        // Key names are compared without outer blanks and without regard to case, so ' hOME kEY '
        // finds "Home Key". A name of blanks alone means no key and is not an error.
        EXPECT_EQ(from_yaml(store, kMinimal + "encryption_key_name: ' hOME kEY '\n").encryption_key_id, home);
        EXPECT_EQ(from_yaml(store, kMinimal + "encryption_key_name: '   '\n").encryption_key_id, std::nullopt);
        EXPECT_EQ(from_yaml(store, replaced(kMinimal, "name: Docs", "name: ' Docs '")).name, " Docs ");
        // The bytes c2 a0 are a no-break space in UTF-8. It does not count as an ordinary space,
        // so this name does not match "Home Key".
        EXPECT_EQ(resolve_encryption_key_name(store, std::string("home\xc2\xa0key")).error().display(),
                  "pbs command failed: encryption key not found: home\xc2\xa0key");
    });
}

TEST_F(ProfileYamlStore, GoldenExportOfAMinimalProfile) {
    in_sandbox([&](Store& store) {
        const int64_t id = store.insert_profile(from_yaml(store, kMinimal)).value().id;
        const std::string exported = export_of(store, id);
        // Unset optional fields and the untouched hook sections are left out, while the defaults
        // of conditions and health_check are spelled out. Writing the false server check matters,
        // since a conditions mapping without it would read back as true. Of the token, only the
        // exclamation mark remains.
        EXPECT_EQ(exported,
                  "name: Docs\n"
                  "enabled: true\n"
                  "repository: backup@pbs@pbs.lan!@store1\n"
                  "backup_id: docs\n"
                  "paths:\n"
                  "- /home/u/Documents\n"
                  "excludes: []\n"
                  "schedule:\n"
                  "  type: daily\n"
                  "conditions:\n"
                  "  execution_context: desktop\n"
                  "  require_ac_power: false\n"
                  "  require_vpn: false\n"
                  "  require_server_reachable: false\n"
                  "health_check:\n"
                  "  warn_after_days: 2\n"
                  "  critical_after_days: 5\n");
        // The exported text names no token: it must be given one before it is read again.
        EXPECT_EQ(import_error(store, exported), "pbs command failed: missing datastore after '@'");
    });
}

// Fills the fields that the minimal export leaves out. The key appears by name instead of by its
// row id. The disabled post_backup is still written, because its step and its "when" would
// otherwise be lost.
TEST_F(ProfileYamlStore, GoldenExportOfAFullProfile) {
    in_sandbox([&](Store& store) {
        const int64_t key = add_key(store, "Home Key");
        NewProfile p = from_yaml(store, kMinimal);
        p.enabled = false;
        p.namespace_ = "lab/pc";
        p.excludes = {"*.tmp", "/home/u/Documents/cache"};
        p.schedule = Schedule{ScheduleType::weekly, "21:30", 5, std::nullopt};
        p.conditions = BackupConditions{ExecutionContext::host_cli, true, {"Home Wi-Fi"}, true, true, 2048};
        p.health_check = HealthCheck{1, 3};
        p.encryption_key_id = key;
        p.server_fingerprint = "aa:bb:cc";
        p.pre_backup = PreBackupConfig{true, 600, false, false, {HookStep{"dump", "pg_dump -f /tmp/db", "/var/tmp"}}};
        p.post_backup = PostBackupConfig{false, 3600, false, PostBackupWhen::always, {HookStep{"", "notify", std::nullopt}}};
        const int64_t id = store.insert_profile(p).value().id;
        // '*.tmp' is quoted because a leading asterisk starts an alias in YAML. The time is quoted
        // as well, although the reader would take the plain form as text.
        EXPECT_EQ(export_of(store, id),
                  "name: Docs\n"
                  "enabled: false\n"
                  "repository: backup@pbs@pbs.lan!@store1\n"
                  "namespace: lab/pc\n"
                  "backup_id: docs\n"
                  "paths:\n"
                  "- /home/u/Documents\n"
                  "excludes:\n"
                  "- '*.tmp'\n"
                  "- /home/u/Documents/cache\n"
                  "schedule:\n"
                  "  type: weekly\n"
                  "  time: '21:30'\n"
                  "  weekday: 5\n"
                  "conditions:\n"
                  "  execution_context: host_cli\n"
                  "  require_ac_power: true\n"
                  "  require_network:\n"
                  "  - Home Wi-Fi\n"
                  "  require_vpn: true\n"
                  "  require_server_reachable: true\n"
                  "  bandwidth_limit_kib_s: 2048\n"
                  "health_check:\n"
                  "  warn_after_days: 1\n"
                  "  critical_after_days: 3\n"
                  "encryption_key_name: Home Key\n"
                  "server_fingerprint: aa:bb:cc\n"
                  "pre_backup:\n"
                  "  enabled: true\n"
                  "  timeout_secs: 600\n"
                  "  fail_on_error: false\n"
                  "  include_staging_in_backup: false\n"
                  "  steps:\n"
                  "  - name: dump\n"
                  "    command: pg_dump -f /tmp/db\n"
                  "    working_dir: /var/tmp\n"
                  "post_backup:\n"
                  "  enabled: false\n"
                  "  timeout_secs: 3600\n"
                  "  fail_on_error: false\n"
                  "  when: always\n"
                  "  steps:\n"
                  "  - name: ''\n"
                  "    command: notify\n");

        // A key row that is gone only leaves the name out.
        ASSERT_TRUE(store.connection().execute_batch("PRAGMA foreign_keys = OFF; DELETE FROM encryption_keys;"));
        // Foreign key checks are off for the delete, so the profile can go on pointing at a key
        // row that no longer exists. The export must still succeed without the name.
        EXPECT_EQ(export_of(store, id).find("encryption_key_name"), std::string::npos);
    });
}

TEST_F(ProfileYamlStore, NoExportCarriesASecret) {
    in_sandbox([&](Store& store) {
        const int64_t id = store.insert_profile(from_yaml(store, kMinimal)).value().id;
        // A row written before tokens moved out keeps its secret in the column.
        const std::string legacy = R"({"user":"backup@pbs","host":"pbs.lan","token":"korvane=)" + std::string(kSecret) +
                                   R"(","datastore":"store1"})";
        ASSERT_TRUE(store.connection().execute("UPDATE profiles SET repository = ?1 WHERE id = ?2", {legacy, id}));
        auto profile = store.get_profile(id).value();
        // Sets the field directly, so the export is handed the text with the secret whatever
        // reading the row gave back.
        profile.repository = legacy;
        // The order matters: the first round exports while a token is stored, the second after it
        // has been cleared, and nothing stores it again.
        for (bool stored : {true, false}) {
            if (!stored) {
                ASSERT_TRUE(clear_api_token(id));
            }
            auto text = export_profile_yaml(store, profile);
            ASSERT_TRUE(text) << text.error().display();
            EXPECT_EQ(text->find(kSecret), std::string::npos) << *text;
            // Finding the repository line shows that the secret was taken out of it, and not that
            // the whole line was dropped.
            EXPECT_NE(text->find("repository: backup@pbs@pbs.lan!"), std::string::npos) << *text;
        }

        profile.repository = "";
        EXPECT_EQ(export_profile_yaml(store, profile).error().display(), "pbs command failed: repository string is empty");
    });
}

TEST_F(ProfileYamlStore, AwkwardTextsSurviveExportImportAndExportAgain) {
    in_sandbox([&](Store& store) {
        // Unquoted, many of these would be read as something else: "~" and "null" as no value, "a:
        // b" as a mapping, "- x" as a list, "#x" as a comment. Others would lose blanks or line
        // breaks at the edges or inside. The same list goes through excludes and require_network.
        const std::vector<std::string> awkward = {"",     "~",          "yes",          "123",   "3:5", "a: b", "#x",
                                                  "- x",  " edge blanks ", "\xc3\x84rger \xe2\x82\xac", "null", "'q'",
                                                  "tab\there", "line\nbreak"};
        NewProfile p = from_yaml(store, kMinimal);
        p.name = " Docs: \"all\" ";
        p.backup_id = "123";
        // If this tilde were exported without quotes it would read back as no namespace, and the
        // second export would lack that line.
        p.namespace_ = "~";
        p.paths = {"/home/\xc3\xa9t\xc3\xa9", "- x"};
        p.excludes = awkward;
        p.schedule = Schedule{ScheduleType::custom, std::nullopt, std::nullopt, "0 3 * * *"};
        p.conditions.require_network = awkward;
        p.server_fingerprint = "a: b";
        p.pre_backup.enabled = true;
        p.pre_backup.steps = {HookStep{"yes", "set -e\nfor f in *; do\n  echo \"$f\" # done\ndone\n", " edge "}};
        const int64_t first = store.insert_profile(p).value().id;
        const std::string exported = export_of(store, first);

        // The export must be given a token part before it is read again.
        const std::string with_token = replaced(exported, "!@store1", std::string("!korvane=") + kSecret + "@store1");
        NewProfile again = from_yaml(store, with_token);
        again.name = " Docs: \"all\" ";
        EXPECT_EQ(again.excludes, awkward);
        EXPECT_EQ(again.pre_backup.steps, p.pre_backup.steps);
        ASSERT_TRUE(store.delete_profile(first));
        const int64_t second = store.insert_profile(again).value().id;
        // Comparing the two exports also covers fields without a check of their own, such as the
        // paths, the schedule and the fingerprint. The new row has another id, but the id is not
        // part of the text.
        EXPECT_EQ(export_of(store, second), exported);
    });
}

TEST_F(ProfileYamlStore, AReplacingDocumentKeepsTheStoredTokenAndItsName) {
    in_sandbox([&](Store& store) {
        const int64_t id = store.insert_profile(from_yaml(store, kMinimal)).value().id;

        // A repository that brings its own secret is returned unchanged, in the typed form it came
        // in.
        EXPECT_EQ(resolve_repository_token(id, kRepository), kRepository);
        // Here the token has a name but no secret, so the one kept for this profile since the
        // insert is filled in.
        auto filled = resolve_repository_token(id, "backup@pbs@pbs.lan!!korvane@store1");
        ASSERT_TRUE(filled) << filled.error().display();
        const PbsCredentials credentials = parse_repository(*filled).value();
        // A filled repository comes back in the form serialize_credentials writes, so parsing and
        // writing it again changes nothing. The token's name ends up in the user part, as
        // "backup@pbs!korvane", and the secret is held apart from it.
        EXPECT_EQ(*filled, serialize_credentials(credentials));
        EXPECT_EQ(credentials.user, "backup@pbs!korvane");
        EXPECT_EQ(api_token_secret(credentials), kSecret);
        EXPECT_EQ(auth_id(credentials), "backup@pbs!korvane");
        EXPECT_EQ(resolve_repository_token(id, "x@").error().display(), "pbs command failed: missing datastore after '@'");
        // Nothing was stored under the next id, so the same text that worked above fails. Tokens
        // are looked up by profile and are not shared between them.
        EXPECT_EQ(resolve_repository_token(id + 1, "backup@pbs@pbs.lan!!korvane@store1").error().display(),
                  "pbs command failed: repository in YAML has no API token and none is stored for this profile");

        const std::string without_secret = replaced(kMinimal, kRepository, "backup@pbs@pbs.lan!!korvane@store1");
        auto doc = parse_profile_yaml(replaced(without_secret, "name: Docs", "name: Renamed"));
        ASSERT_TRUE(doc);
        // A plain import refuses this repository for lack of a secret, but a replacement may
        // borrow the one stored for the profile it replaces. The document is passed without a
        // move, so it can be changed and used again below.
        auto replacing = new_profile_replacing_from_yaml(*doc, store, id);
        ASSERT_TRUE(replacing) << replacing.error().display();
        EXPECT_EQ(replacing->name, "Renamed");
        EXPECT_EQ(api_token_secret(parse_repository(replacing->repository).value()), kSecret);

        // The name and the paths are still checked first.
        doc->name = " ";
        // Both the name and the id are wrong now. Getting the error about the name shows that it
        // is checked before the stored token is looked up.
        EXPECT_EQ(new_profile_replacing_from_yaml(*doc, store, id + 1).error().display(),
                  "pbs command failed: profile name is required");
    });
}

}  // namespace
}  // namespace korvane
