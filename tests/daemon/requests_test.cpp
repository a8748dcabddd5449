// The readers of the daemon's JSON arguments: their errors as the caller sees them, and what
// a document that reads fills in.
#include <functional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "daemon/requests.h"

namespace korvane::daemon {
namespace {

// The reader's error text, or "" when the document reads.
template <typename T>
std::string error_of(std::string_view text) {
    // Only the failure text is kept; the value that was read is dropped, so checks on filled-in
    // fields call read_request directly.
    auto read = read_request<T>(text);
    return read ? std::string() : read.error();
}

// kRequired concatenates this string while it is initialised, and objects of one source file are
// initialised in the order they are written, so this one must stay first.
const std::string kSchedule = R"("schedule":{"type":"daily"})";
// The closing brace is left off on purpose: a test appends "}" alone, or more keys and then "}".
const std::string kRequired =
    R"({"name":"n","enabled":true,"repository":"r","backup_id":"b","paths":[],"excludes":[],)" + kSchedule;

// One row of the table below: the document goes through the reader and the answer is compared with
// the whole expected text.
struct ErrorCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* what;
    // A std::function over the common signature lets readers of different request types share one
    // table.
    std::function<std::string(std::string_view)> reader;
    std::string document;
    std::string expected;  // "" = reads
};

class RequestErrors : public ::testing::TestWithParam<ErrorCase> {};

// The comparison is exact, position included, so a change in wording or in column counting fails
// here. The document is printed on failure.
TEST_P(RequestErrors, AnswerTheReadersTextAlone) {
    const ErrorCase& c = GetParam();
    EXPECT_EQ(c.reader(c.document), c.expected) << c.document;
}

// Each of these constants points at one instantiation of error_of, so a table row can name its
// reader in one word.
const auto profile = error_of<NewProfile>;
const auto credentials = error_of<CredentialVerifyInput>;
const auto catalog = error_of<ListCatalogRequest>;
const auto restore = error_of<RestoreArchiveRequest>;
const auto mount = error_of<MountSnapshotRequest>;
const auto create_key = error_of<CreateEncryptionKeyInput>;
const auto import_key = error_of<ImportEncryptionKeyInput>;

// Columns count from 1 and mostly name the last character consumed. In weekday_300 the digits of
// 300 end at column 42; in snapshot_twice the second key's closing quote is column 41. A value is
// checked as soon as it is met, while a missing field shows only at the closing brace, so
// weekday_300 reports the number although `name` is absent too. Trailing text is reported at the
// first extra character: `x` is column 19. An empty document has no character to name and gives
// column 0.
INSTANTIATE_TEST_SUITE_P(
    EightReaders, RequestErrors,
    ::testing::Values(
        ErrorCase{"empty_object", profile, "{}", "missing field `name` at line 1 column 2"},
        ErrorCase{"name_only", profile, R"({"name":"a"})", "missing field `enabled` at line 1 column 12"},
        ErrorCase{"required_only", profile, kRequired + "}", ""},
        ErrorCase{"weekday_300", profile,
                  R"({"schedule":{"type":"weekly","weekday":300}})",
                  "invalid value: integer `300`, expected u8 at line 1 column 42"},
        ErrorCase{"timeout_negative", profile, R"({"pre_backup":{"timeout_secs":-1}})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 32"},
        ErrorCase{"enabled_as_string", profile, R"({"name":"a","enabled":"true"})",
                  "invalid type: string \"true\", expected a boolean at line 1 column 28"},
        ErrorCase{"unknown_when", profile, R"({"post_backup":{"when":"never"}})",
                  "unknown variant `never`, expected one of `success`, `failure`, `always` at line 1 column 30"},
        ErrorCase{"unknown_context", profile, R"({"conditions":{"execution_context":"server"}})",
                  "unknown variant `server`, expected `desktop` or `host_cli` at line 1 column 43"},
        // The fourth value is the namespace, so a positional profile cannot leave it out.
        ErrorCase{"positional_without_namespace", profile, R"(["n",true,"r","b",[],[],{"type":"daily"}])",
                  "invalid type: sequence, expected a string at line 1 column 18"},
        ErrorCase{"trailing_text", credentials, R"({"repository":"r"}x)", "trailing characters at line 1 column 19"},
        ErrorCase{"trailing_blanks", credentials, "{\"repository\":\"r\"}  \n", ""},
        ErrorCase{"credentials_positional_empty", credentials, "[]",
                  "invalid length 0, expected struct CredentialVerifyInput with 3 elements at line 1 column 2"},
        ErrorCase{"float_id", catalog, R"({"profile_id":7.0})",
                  "invalid type: floating point `7.0`, expected i64 at line 1 column 17"},
        ErrorCase{"extra_key_skipped", catalog,
                  R"({"profile_id":1,"x":[{"a":[1,{"b":null}]}],"snapshot":"s","archive_name":"a"})", ""},
        ErrorCase{"snapshot_twice", catalog, R"({"profile_id":1,"snapshot":"a","snapshot":"b"})",
                  "duplicate field `snapshot` at line 1 column 41"},
        ErrorCase{"positional_short", catalog, R"([5,"s"])",
                  "invalid length 2, expected struct ListCatalogRequest with 6 elements at line 1 column 7"},
        ErrorCase{"positional_too_long", catalog, R"([5,"s","a","",false,null,1])",
                  "trailing characters at line 1 column 26"},
        ErrorCase{"restore_without_overwrite", restore,
                  R"({"profile_id":1,"snapshot":"s","archive_name":"a","target_dir":"/t"})",
                  "missing field `overwrite` at line 1 column 68"},
        ErrorCase{"source_label_null", mount,
                  R"({"profile_id":1,"snapshot":"s","archive_name":"a","source_label":null})",
                  "invalid type: null, expected a string at line 1 column 69"},
        ErrorCase{"key_without_password", create_key, R"({"name":"k"})",
                  "missing field `password` at line 1 column 12"},
        ErrorCase{"import_positional_short", import_key, R"(["k","/p"])",
                  "invalid length 2, expected struct ImportEncryptionKeyInput with 4 elements at line 1 column 10"},
        ErrorCase{"empty_argument", profile, "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"empty_argument_key", import_key, "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"not_json", restore, "{profile_id:1}", "key must be a string at line 1 column 2"}),
    [](const auto& info) { return std::string(info.param.what); });

// Absent keys are checked by comparing whole requests with ones built by hand, so a default that
// changes in any compared member shows up.
TEST(RequestReaders, AbsentKeysTakeTheirDefaults) {
    const NewProfile read = read_request<NewProfile>(kRequired + "}").value();
    // Only the keys present in kRequired are assigned below; everything else keeps the struct's
    // own default, the daily schedule included.
    NewProfile expected;
    expected.name = "n";
    expected.enabled = true;
    expected.repository = "r";
    expected.backup_id = "b";
    EXPECT_EQ(read, expected);
    // Leaving `conditions` out gives false here, whereas an empty `conditions` object gives true
    // below; the two must not be merged into one default.
    EXPECT_FALSE(read.conditions.require_server_reachable);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(read.health_check, (HealthCheck{2, 5}));

    // An empty conditions object asks for the server; a null key id is no key.
    const NewProfile with_conditions =
        read_request<NewProfile>(kRequired + R"(,"conditions":{},"encryption_key_id":null})").value();
    BackupConditions server_checked;
    server_checked.require_server_reachable = true;
    EXPECT_EQ(with_conditions.conditions, server_checked);
    EXPECT_EQ(with_conditions.encryption_key_id, std::nullopt);

    // The reader checks the range of the integer type, not the days of a week: 9 fits a u8 and is
    // kept as it is, while 300 in the table above does not fit and is refused.
    const NewProfile weekday_nine =
        read_request<NewProfile>(R"({"name":"n","enabled":true,"repository":"r","backup_id":"b","paths":[],)"
                                 R"("excludes":[],"schedule":{"type":"weekly","weekday":9}})")
            .value();
    EXPECT_EQ(weekday_nine.schedule.weekday, 9);

    // Three of the six positional values are enough, and the other three take defaults. With two,
    // as in positional_short, the read fails.
    EXPECT_EQ(read_request<ListCatalogRequest>(R"([5,"s","a"])").value(),
              (ListCatalogRequest{5, "s", "a", "", false, std::nullopt}));
    // The keys stand in the reverse of the member order, which shows that an object is matched by
    // name and not by position.
    EXPECT_EQ(read_request<RestoreArchiveRequest>(
                  R"({"overwrite":true,"target_dir":"/t","archive_name":"a","snapshot":"s","profile_id":2})")
                  .value(),
              (RestoreArchiveRequest{2, "s", "a", "/t", true, {}, std::nullopt, false}));
    EXPECT_EQ(read_request<MountSnapshotRequest>(R"({"profile_id":1,"snapshot":"s","archive_name":"a"})").value(),
              (MountSnapshotRequest{1, "s", "a", "", std::nullopt}));
    // A null hint reads as no hint, unlike the null source_label in the table, which is an error.
    const auto created = read_request<CreateEncryptionKeyInput>(R"({"name":"k","password":"p","password_hint":null})");
    // Dereferencing a failed read is undefined, so the test has to stop here instead of going on.
    ASSERT_TRUE(created);
    EXPECT_EQ(std::tie(created->name, created->password, created->password_hint),
              std::make_tuple("k", "p", std::nullopt));
    // All four values are given by position, so this also pins the order of the members.
    const auto imported = read_request<ImportEncryptionKeyInput>(R"(["k","/p","pw","hint"])");
    ASSERT_TRUE(imported);
    EXPECT_EQ(std::tie(imported->name, imported->source_path, imported->password, imported->password_hint),
              std::make_tuple("k", "/p", "pw", "hint"));
    // The third member is absent from the document and stays unset.
    EXPECT_EQ(read_request<CredentialVerifyInput>(R"({"repository":"r","namespace":"ns"})").value(),
              (CredentialVerifyInput{"r", "ns", std::nullopt}));
}

}  // namespace
}  // namespace korvane::daemon
