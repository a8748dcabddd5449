/*
 * Checks how profile records are read from JSON and written back as compact JSON, and how a host
 * name and the state of a stored API token are worked into a profile. Reading tests compare whole
 * error texts through read_error, or compare a parsed record with one built in C++. Writing tests
 * compare literal output, and sample_profile gives them and the token test a common starting
 * record. Tests that depend on environment variables set them inside run_in_child and then require
 * status 0, so those settings stay out of the test process.
 */
#include "core/profile.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// The seven keys a NewProfile cannot do without.
const std::string kMinimalProfile =
    R"({"name":"n","enabled":true,"repository":"r","backup_id":"b","paths":["/home"],"excludes":[],)"
    R"("schedule":{"type":"daily"}})";

// Turns both outcomes into text so that a table can be checked with one EXPECT_EQ. If the input is
// accepted after all, the marker text matches no expected message and the case fails with the
// marker shown.
template <typename T>
std::string read_error(const std::string& text) {
    auto result = json::read<T>(text);
    if (result) return "(read without error)";
    EXPECT_EQ(result.error().kind(), ErrorKind::Json);
    return result.error().message();
}

// The expected error includes the position, so adding or removing a character in text usually
// moves the column that error must name.
struct ErrorCase {
    std::string text;
    std::string error;
};

// A position names the last character consumed when the problem is known. In
// {"name":"a","enabled":"true"} the wrong value fills columns 23 to 28, so 28 is reported. A
// missing field is known only at the closing brace, which is column 12 in {"name":"a"}. A
// duplicate is reported at the end of the second key, column 18, before its value is read. A
// newline starts the column count again.
TEST(ProfileReadTest, NewProfileErrorsNameReasonAndPosition) {
    // The array form goes by position: seven elements stop short of schedule, the eighth, so the
    // reported length is 7. Text after a complete record is an error too: the minimal text has 120
    // characters, the space takes column 121 and the stray x stands at 122.
    const std::vector<ErrorCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "missing field `name` at line 1 column 2"},
        {R"({"name":"a"})", "missing field `enabled` at line 1 column 12"},
        {R"({"name":"a","enabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 28"},
        {R"({"name":"a","enabled":null})", "invalid type: null, expected a boolean at line 1 column 26"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a",)" "\n" R"("enabled":1})", "invalid type: integer `1`, expected a boolean at line 2 column 11"},
        {R"({"name":"n","enabled":true,"repository":"r","backup_id":"b","paths":[],"schedule":{"type":"daily"}})",
         "missing field `excludes` at line 1 column 99"},
        {R"({"name":"n","enabled":true,"repository":"r","backup_id":"b","paths":{},"excludes":[]})",
         "invalid type: map, expected a sequence at line 1 column 68"},
        {R"({"name":"n","enabled":true,"repository":"r","backup_id":"b","paths":[],"excludes":[],"schedule":"daily"})",
         "invalid type: string \"daily\", expected struct Schedule at line 1 column 103"},
        {R"({"name":"n","encryption_key_id":7.0})", "invalid type: floating point `7.0`, expected i64 at line 1 column 35"},
        {R"(["n",true,"r",null,"b",[],[]])", "invalid length 7, expected struct NewProfile with 14 elements at line 1 column 29"},
        {kMinimalProfile + " x", "trailing characters at line 1 column 122"},
        {R"(["n")", "EOF while parsing a list at line 1 column 4"},
        {R"({"name":"n")", "EOF while parsing an object at line 1 column 11"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<NewProfile>(c.text), c.error) << c.text;
}

// An integer outside the range of its field is an invalid value, while a fraction or a quoted
// number is an invalid type. Variant names must match exactly, so a capital letter or a leading
// blank makes them unknown. Two allowed names are joined by "or"; longer lists start with "one
// of".
TEST(ProfileReadTest, SubRecordErrors) {
    const std::vector<ErrorCase> schedule_cases = {
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"Daily"})",
         "unknown variant `Daily`, expected one of `daily`, `hourly`, `weekly`, `custom`, `on_login` at line 1 column 15"},
        {R"({"type":" daily"})",
         "unknown variant ` daily`, expected one of `daily`, `hourly`, `weekly`, `custom`, `on_login` at line 1 column 16"},
        {R"({"type":"daily","weekday":300})", "invalid value: integer `300`, expected u8 at line 1 column 29"},
        {R"({"type":"daily","weekday":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 28"},
        {R"({"type":"daily","weekday":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 29"},
        {R"({"type":"daily","type":"hourly"})", "duplicate field `type` at line 1 column 22"},
    };
    for (const auto& c : schedule_cases) EXPECT_EQ(read_error<Schedule>(c.text), c.error) << c.text;

    EXPECT_EQ(read_error<BackupConditions>(R"({"execution_context":"Desktop"})"),
              "unknown variant `Desktop`, expected `desktop` or `host_cli` at line 1 column 30");
    EXPECT_EQ(read_error<BackupConditions>(R"({"require_server_reachable":null})"),
              "invalid type: null, expected a boolean at line 1 column 32");
    // 4294967296 is 2 to the power of 32, one more than a u32 can hold, so this case sits right on
    // the upper edge.
    EXPECT_EQ(read_error<BackupConditions>(R"({"bandwidth_limit_kib_s":4294967296})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 35");
    EXPECT_EQ(read_error<HookStep>(R"({"name":"x"})"), "missing field `command` at line 1 column 12");
    // The name of a step has a default and may be absent, so the first element that is really
    // missed is command at index 1. That is why an empty array is reported as length 1 and not 0.
    EXPECT_EQ(read_error<HookStep>("[]"), "invalid length 1, expected struct HookStep with 3 elements at line 1 column 2");
    EXPECT_EQ(read_error<PreBackupConfig>(R"({"timeout_secs":-1})"),
              "invalid value: integer `-1`, expected u32 at line 1 column 18");
    // Column 22 is the brace that closes the inner step, not the end of the text at column 24: the
    // error comes from the nested record.
    EXPECT_EQ(read_error<PreBackupConfig>(R"({"steps":[{"name":"a"}]})"),
              "missing field `command` at line 1 column 22");
    EXPECT_EQ(read_error<PostBackupConfig>(R"({"when":"never"})"),
              "unknown variant `never`, expected one of `success`, `failure`, `always` at line 1 column 15");
    EXPECT_EQ(read_error<HealthCheck>(R"({"warn_after_days":"2"})"),
              "invalid type: string \"2\", expected u32 at line 1 column 22");
}

TEST(ProfileReadTest, MinimalNewProfileTakesDefaultsAndConditionsWithoutServerCheck) {
    auto read = json::read<NewProfile>(kMinimalProfile);
    ASSERT_TRUE(read) << read.error().display();
    NewProfile expected;
    expected.name = "n";
    expected.enabled = true;
    expected.repository = "r";
    expected.backup_id = "b";
    expected.paths = {"/home"};
    // Compares the whole record, so a field that picks up an unexpected value fails here even
    // though it has no check of its own.
    EXPECT_EQ(*read, expected);
    EXPECT_FALSE(read->conditions.require_server_reachable);
    // The expected record above is built from the same struct defaults, so it would follow a
    // change to them unnoticed. The literals here and in the next two checks fix the actual
    // numbers.
    EXPECT_EQ(read->health_check, (HealthCheck{2, 5}));
    EXPECT_EQ(read->pre_backup, (PreBackupConfig{false, 3600, true, true, {}}));
    EXPECT_EQ(read->post_backup, (PostBackupConfig{false, 3600, false, PostBackupWhen::success, {}}));
}

// Once a conditions object is present, a missing require_server_reachable reads as true. That is
// the opposite of leaving out the whole object, as the test before this one does.
TEST(ProfileReadTest, EmptyConditionsObjectRequiresTheServer) {
    std::string text = kMinimalProfile;
    // Inserting at size() - 1 puts the new key just before the closing brace, so the text stays
    // one valid object.
    text.insert(text.size() - 1, R"(,"conditions":{})");
    auto read = json::read<NewProfile>(text);
    ASSERT_TRUE(read) << read.error().display();
    BackupConditions expected;
    expected.require_server_reachable = true;
    EXPECT_EQ(read->conditions, expected);

    // Reading the object on its own gives the same result, so the rule belongs to the reader of
    // BackupConditions and not to that of NewProfile.
    auto alone = json::read<BackupConditions>("{}");
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, expected);
}

// Unknown keys are skipped at the top level and inside schedule, whatever their value, and "zzz"
// may even appear twice although a repeated known key is an error. An explicit null in an optional
// field reads as no value. The repository is taken as plain text here, without checking its form.
TEST(ProfileReadTest, FullNewProfileNullsUnknownKeysAndPositionalForm) {
    const std::string text = R"({
  "zzz": [{"deep": [1, {"x": null}]}],
  "name": "Home", "enabled": false, "repository": "u@pbs!t:s@host:store",
  "namespace": null, "backup_id": "pc1", "paths": ["/a", "/b"], "excludes": ["*.tmp"],
  "schedule": {"type": "weekly", "time": "02:30", "weekday": 9, "cron_expr": null, "extra": true},
  "conditions": {"execution_context": {"host_cli": null}, "require_network": ["Home Wi-Fi"],
                 "require_server_reachable": false, "bandwidth_limit_kib_s": 512},
  "health_check": {"critical_after_days": 9},
  "encryption_key_id": null, "server_fingerprint": "aa:bb",
  "pre_backup": {"enabled": true, "steps": [{"command": "dump"}, ["db", "pg_dump", "/srv"]]},
  "post_backup": {"when": "always", "fail_on_error": true},
  "zzz": 1
})";
    auto read = json::read<NewProfile>(text);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->namespace_, std::nullopt);
    // Weekday 9 is kept as given: the reader enforces the range of a u8, not the days of a week.
    EXPECT_EQ(read->schedule, (Schedule{ScheduleType::weekly, "02:30", 9, std::nullopt}));
    // An enum value may also be written as an object with one key and null, so {"host_cli": null}
    // equals "host_cli".
    EXPECT_EQ(read->conditions,
              (BackupConditions{ExecutionContext::host_cli, false, {"Home Wi-Fi"}, false, false, 512}));
    EXPECT_EQ(read->health_check, (HealthCheck{2, 9}));
    EXPECT_EQ(read->encryption_key_id, std::nullopt);
    EXPECT_EQ(read->server_fingerprint, "aa:bb");
    // Steps may mix the object and the array form in one list. The first one gives no name, which
    // becomes an empty string rather than an error.
    EXPECT_EQ(read->pre_backup.steps,
              (std::vector<HookStep>{{"", "dump", std::nullopt}, {"db", "pg_dump", "/srv"}}));
    EXPECT_TRUE(read->pre_backup.fail_on_error);
    EXPECT_EQ(read->post_backup.when, PostBackupWhen::always);
    EXPECT_TRUE(read->post_backup.fail_on_error);

    // Eight elements are the shortest array accepted, because schedule is the last field without a
    // default. The other six of the fourteen take their defaults, so the server check stays off
    // here as well.
    auto positional = json::read<NewProfile>(R"(["n",true,"r",null,"b",[],[],{"type":"hourly"}])");
    ASSERT_TRUE(positional) << positional.error().display();
    EXPECT_EQ(positional->schedule.type, ScheduleType::hourly);
    EXPECT_EQ(positional->conditions, BackupConditions{});
}

// Optional values are left out when unset, and so is an empty require_network, while an empty
// steps list is written as []. A zero in bandwidth_limit_kib_s or timeout_secs is a real value and
// is written.
TEST(ProfileWriteTest, CompactColumnsGolden) {
    EXPECT_EQ(serialize_schedule_compact(Schedule{}), R"({"type":"daily"})");
    EXPECT_EQ(serialize_schedule_compact({ScheduleType::on_login, "02:05", 7, "0 2 * * *"}),
              R"({"type":"on_login","time":"02:05","weekday":7,"cron_expr":"0 2 * * *"})");
    EXPECT_EQ(serialize_backup_conditions_compact(BackupConditions{}),
              R"({"execution_context":"desktop","require_ac_power":false,"require_vpn":false,)"
              R"("require_server_reachable":false})");
    EXPECT_EQ(serialize_backup_conditions_compact({ExecutionContext::host_cli, true, {"a", "b\"c"}, true, true, 0}),
              R"({"execution_context":"host_cli","require_ac_power":true,"require_network":["a","b\"c"],)"
              R"("require_vpn":true,"require_server_reachable":true,"bandwidth_limit_kib_s":0})");
    EXPECT_EQ(serialize_health_check_compact({}), R"({"warn_after_days":2,"critical_after_days":5})");
    EXPECT_EQ(serialize_pre_backup_compact({}),
              R"({"enabled":false,"timeout_secs":3600,"fail_on_error":true,"include_staging_in_backup":true,"steps":[]})");
    PreBackupConfig pre;
    // An empty step name is still written, unlike an unset working_dir. Quotes and line breaks are
    // escaped, but the ü goes out as plain UTF-8.
    pre.steps = {{"", "echo \"hi\"\n", std::nullopt}, {"ü", "ls", "/tmp"}};
    EXPECT_EQ(serialize_pre_backup_compact(pre),
              R"({"enabled":false,"timeout_secs":3600,"fail_on_error":true,"include_staging_in_backup":true,"steps":[)"
              R"({"name":"","command":"echo \"hi\"\n"},{"name":"ü","command":"ls","working_dir":"/tmp"}]})");
    EXPECT_EQ(serialize_post_backup_compact({true, 0, true, PostBackupWhen::failure, {}}),
              R"({"enabled":true,"timeout_secs":0,"fail_on_error":true,"when":"failure","steps":[]})");
}

TEST(ProfileWriteTest, ColumnsReadBackAsWritten) {
    // The stored conditions must keep a false server check: it is always written.
    const BackupConditions conditions{ExecutionContext::desktop, false, {}, false, false, std::nullopt};
    // A missing require_server_reachable would read back as true, so a writer that dropped false
    // values would switch the check on for stored profiles.
    EXPECT_EQ(json::read<BackupConditions>(serialize_backup_conditions_compact(conditions)), conditions);
    // Weekday 0 is a value and must come back as 0, not as unset, while the unset time must stay
    // unset.
    const Schedule schedule{ScheduleType::custom, std::nullopt, 0, "*/5 * * * *"};
    EXPECT_EQ(json::read<Schedule>(serialize_schedule_compact(schedule)), schedule);
    const PostBackupConfig post{true, 10, true, PostBackupWhen::always, {{"n", "c", "/w"}}};
    EXPECT_EQ(json::read<PostBackupConfig>(serialize_post_backup_compact(post)), post);
}

// The optional fields are left unset so that callers fill in what they test. The two times differ
// by 250 milliseconds, which makes the golden text show a time without a fraction beside one
// ending in .250Z.
Profile sample_profile() {
    Profile p;
    p.id = 42;
    p.name = "Home";
    p.enabled = true;
    p.repository = "r";
    p.backup_id = "pc1";
    p.paths = {"/home/a"};
    p.created_at = Timestamp{} + std::chrono::seconds(1740794400);  // 2025-03-01T02:00:00Z
    p.updated_at = p.created_at + std::chrono::milliseconds(250);
    return p;
}

TEST(ProfileWriteTest, ProfileGoldenLeavesOutNoneAndFalseToken) {
    EXPECT_EQ(serialize_profile_compact(sample_profile()),
              R"({"id":42,"name":"Home","enabled":true,"repository":"r","backup_id":"pc1","paths":["/home/a"],)"
              R"("excludes":[],"schedule":{"type":"daily"},)"
              R"("conditions":{"execution_context":"desktop","require_ac_power":false,"require_vpn":false,)"
              R"("require_server_reachable":false},"health_check":{"warn_after_days":2,"critical_after_days":5},)"
              R"("pre_backup":{"enabled":false,"timeout_secs":3600,"fail_on_error":true,"include_staging_in_backup":true,)"
              R"("steps":[]},"post_backup":{"enabled":false,"timeout_secs":3600,"fail_on_error":false,"when":"success",)"
              R"("steps":[]},"created_at":"2025-03-01T02:00:00Z","updated_at":"2025-03-01T02:00:00.250Z"})");

    // Fills the fields that the first golden text leaves out. The searches below cover just the
    // neighbourhood of the new keys, which is enough to pin their names, their values and their
    // place in the order.
    Profile p = sample_profile();
    p.api_token_configured = true;
    p.namespace_ = "ns/a";
    p.encryption_key_id = -3;
    p.server_fingerprint = "ab:cd";
    const std::string json = serialize_profile_compact(p);
    EXPECT_NE(json.find(R"("repository":"r","api_token_configured":true,"namespace":"ns/a","backup_id":"pc1")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("health_check":{"warn_after_days":2,"critical_after_days":5},)"
                        R"("encryption_key_id":-3,"server_fingerprint":"ab:cd","pre_backup")"),
              std::string::npos)
        << json;
}

// The optional fields are all filled, and the nested records differ from their defaults, so a
// field forgotten in the copy shows up as a mismatch. The id, the two times and the token flag
// have no counterpart in NewProfile.
TEST(ProfileTest, NewProfileFromProfileCopiesTheWritableFields) {
    Profile p = sample_profile();
    p.api_token_configured = true;
    p.namespace_ = "ns";
    p.excludes = {"*.o"};
    p.schedule = {ScheduleType::weekly, "01:00", 3, std::nullopt};
    p.conditions = {ExecutionContext::host_cli, true, {"w"}, true, true, 9};
    p.health_check = {1, 4};
    p.encryption_key_id = 5;
    p.server_fingerprint = "f";
    p.pre_backup = {true, 1, false, false, {{"a", "b", std::nullopt}}};
    p.post_backup = {true, 2, true, PostBackupWhen::always, {{"c", "d", "/"}}};

    const NewProfile expected{"Home",      true,           "r",      "ns", "pc1", {"/home/a"}, {"*.o"},
                              p.schedule, p.conditions, p.health_check, 5, "f",   p.pre_backup, p.post_backup};
    EXPECT_EQ(new_profile_from_profile(p), expected);
}

// An unset optional means that the variable or the file does not exist. An empty string means that
// it exists but is blank, which can lead to another result.
struct HostnameCase {
    const char* label;
    std::optional<std::string> upper;  // HOSTNAME
    std::optional<std::string> lower;  // hostname
    std::optional<std::string> file;   // content of the hostname file; none = absent
    std::string expected;
};

// A HOSTNAME that is set but blank skips hostname and goes straight to the file, whereas an unset
// or undecodable one gives hostname its turn. File content loses its outer blanks and then its
// quotes: ' ""box"" ' becomes '""box""' and then 'box'. If nothing is left, or the file cannot be
// decoded, the answer is localhost.
TEST(LocalHostnameTest, VariablesThenFileThenLocalhost) {
    const std::vector<HostnameCase> cases = {
        {"HOSTNAME trimmed", " \tpc1 \n", "other", "filehost", "pc1"},
        {"hostname when HOSTNAME unset", std::nullopt, " pc3 ", "filehost", "pc3"},
        {"file with quotes", std::nullopt, std::nullopt, "\"nas-01\"\n", "nas-01"},
        {"file with doubled quotes", std::nullopt, std::nullopt, " \"\"box\"\" ", "box"},
        {"blank HOSTNAME skips hostname", "   ", "pc2", "filehost\n", "filehost"},
        {"blank HOSTNAME, no file", "   ", "pc2", std::nullopt, "localhost"},
        {"blank hostname falls to file", std::nullopt, "", "filehost", "filehost"},
        {"undecodable HOSTNAME uses hostname", "\xff\xfe", "pc4", "filehost", "pc4"},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "localhost"},
        {"blank file", std::nullopt, std::nullopt, " \n", "localhost"},
        {"only quotes", std::nullopt, std::nullopt, "\"\"\n", "localhost"},
        {"undecodable file", std::nullopt, std::nullopt, "nas\xff", "localhost"},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps a hostname file written by an earlier case from
        // being found by one that expects none.
        TempDir dir;
        const auto file = dir / "hostname";
        if (c.file) write_file(file, *c.file);
        const int status = run_in_child([&] {
            // Both variables are set or removed explicitly, because the child would otherwise
            // inherit whatever the machine running the tests has defined.
            if (c.upper) setenv("HOSTNAME", c.upper->c_str(), 1); else unsetenv("HOSTNAME");
            if (c.lower) setenv("hostname", c.lower->c_str(), 1); else unsetenv("hostname");
            EXPECT_EQ(local_hostname_from(file), c.expected) << c.label;
        });
        EXPECT_EQ(status, 0) << c.label;
    }
    // A directory is passed where a file is expected, so the path exists but cannot be read as
    // text. That must end in localhost too.
    TempDir not_a_file;
    EXPECT_EQ(run_in_child([&] {
                  unsetenv("HOSTNAME");
                  unsetenv("hostname");
                  EXPECT_EQ(local_hostname_from(not_a_file.path()), "localhost");
              }),
              0);
}

// Blankness is judged without the surrounding blanks, but an id that is kept is not trimmed: "
// pc1 " comes back with its spaces. The name check shows that the rest of the record passes
// through.
TEST(LocalHostnameTest, EnsureBackupIdReplacesOnlyBlankIds) {
    const int status = run_in_child([] {
        setenv("HOSTNAME", "host-x", 1);
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"", "host-x"}, {" \t ", "host-x"}, {"  pc1 ", "  pc1 "}, {"pc1", "pc1"}};
        for (const auto& [given, expected] : cases) {
            NewProfile p;
            p.name = "keep";
            p.backup_id = given;
            const NewProfile out = ensure_backup_id(p);
            EXPECT_EQ(out.backup_id, expected) << "[" << given << "]";
            EXPECT_EQ(out.name, "keep");
        }
    });
    EXPECT_EQ(status, 0);
}

// Each case runs in a child with its own configuration directory and the secret-tool stand-in
// first on PATH, holding no secrets unless the case puts one there.
struct TokenCase {
    const char* label;
    std::string repository;
    std::optional<std::string> mirror;     // tokens/7.secret
    std::optional<std::string> keyring;    // the stand-in's entry for profile 7
    // True when the mirror or the keyring holds a token. One that stands only in the repository
    // text does not count.
    bool expected_configured;
    std::string expected_repository;
};

TEST(AttachTokenStatusTest, ReportsStoredTokenAndBlanksTokenInRepository) {
    const std::string uuid = "0b6c1a9e-4c4e-4e8f-9d3a-2f6f2d1b7c11";
    const std::string with_token =
        R"({"user":"backup@pbs","host":"pbs.lan","token":"tok=)" + uuid + R"(","datastore":"store1"})";
    // The secret goes, the token's name stays with the user.
    const std::string blanked = R"({"user":"backup@pbs!tok","host":"pbs.lan","token":"","datastore":"store1"})";
    // Stored without a secret, spaced as no writer of ours would: must come back untouched.
    const std::string no_secret = R"( { "datastore":"store1", "user":"backup@pbs", "host":"pbs.lan", "token":"" } )";
    // The typed form with a token comes back as the JSON record, with the secret blanked. Text
    // without a secret keeps even its odd spacing, so it is not parsed and written anew. The last
    // case shows that the two results are independent: a repository that cannot be parsed is
    // returned as it is, and the stored token is still reported.
    const std::vector<TokenCase> cases = {
        {"token in repository, none stored", with_token, std::nullopt, std::nullopt, false, blanked},
        {"typed form with token", "backup@pbs@pbs.lan!tok=" + uuid + "@store1", std::nullopt, std::nullopt, false,
         blanked},
        {"mirror holds token", no_secret, " " + uuid + "\n", std::nullopt, true, no_secret},
        {"keyring holds token", no_secret, std::nullopt, uuid, true, no_secret},
        {"blank mirror", no_secret, " \n", std::nullopt, false, no_secret},
        {"unreadable mirror counts as none", with_token, "\xff\xfe", std::nullopt, false, blanked},
        {"unparsable repository kept", "   ", uuid, std::nullopt, true, "   "},
    };
    for (const auto& c : cases) {
        TempDir home;
        if (c.mirror) write_file(home / "config/korvane/tokens/7.secret", *c.mirror);
        // The directory is created even when the case has no keyring entry, so a lookup then meets
        // an empty store rather than a missing one.
        std::filesystem::create_directories(home / "keyring");
        if (c.keyring) write_file(home / "keyring/xdg:service=qz.brumewick.korvane,xdg:profile=7", *c.keyring);
        const int status = run_in_child([&] {
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("HOME", home.path().c_str(), 1);
            setenv("KORVANE_TEST_SECRETS_DIR", (home / "keyring").c_str(), 1);
            const std::string path = std::string(KORVANE_SOURCE_DIR) + "/tests/standins:/usr/bin:/bin";
            setenv("PATH", path.c_str(), 1);

            Profile p = sample_profile();
            // The id must be 7, because the mirror file and the keyring entry above carry that
            // number in their names.
            p.id = 7;
            p.repository = c.repository;
            const Profile out = attach_token_status(p);
            EXPECT_EQ(out.api_token_configured, c.expected_configured) << c.label;
            EXPECT_EQ(out.repository, c.expected_repository) << c.label;
            // Puts back the two fields that may change, so that one comparison proves the rest of
            // the profile untouched.
            Profile rest = out;
            rest.api_token_configured = false;
            rest.repository = p.repository;
            EXPECT_EQ(rest, p) << c.label;
        });
        EXPECT_EQ(status, 0) << c.label;
    }
}

}  // namespace
}  // namespace korvane
