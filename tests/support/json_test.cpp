/*
 * Fixes what the JSON layer reads, refuses and writes, down to the exact error text with its line
 * and column. Sample records are described by specialisations of json::Enum and json::Record, and
 * these tables drive both directions: reading takes keys, defaults and positions from them,
 * writing takes order and omission rules. They stand ahead of the tests because a template must be
 * specialised before a use instantiates it. Error cases run through outcome and expect_outcomes as
 * pairs of input and expected text.
 */
#include "core/support/json.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace korvane {
namespace test_records {

enum class Kind { daily, hourly, weekly, custom, on_login };
enum class Context { desktop, host_cli };
enum class When { success, failure, always };

// Unset optionals are left out of the output, so a plain schedule is written as one key. Nothing
// limits weekday beyond its type: 9 is read without error, 300 is not.
struct Schedule {
    Kind type = Kind::daily;
    std::optional<std::string> time;
    std::optional<uint8_t> weekday;
    std::optional<std::string> cron_expr;
};

struct Conditions {
    Context execution_context = Context::desktop;
    bool require_ac_power = false;
    std::vector<std::string> require_network;
    // False here but true in the field table. The difference lets the tests tell a
    // default-constructed Conditions from one read out of an empty object.
    bool require_server_reachable = false;
    std::optional<uint32_t> bandwidth_limit_kib_s;
};

struct Step {
    std::string name;
    std::string command;
    std::optional<std::string> working_dir;
};

struct Hooks {
    bool enabled = false;
    uint32_t timeout_secs = 3600;
    When when = When::success;
    std::vector<Step> steps;
};

struct Job {
    std::string name;
    bool enabled = false;
    // Read and written under the key namespace, a reserved word that cannot name a member.
    std::optional<std::string> ns;
    std::vector<std::string> paths;
    Schedule schedule;
    Conditions conditions;
    std::optional<int64_t> key_id;
    Hooks post;
    bool pinned = false;
};

struct Request {
    int64_t profile_id = 0;
    std::string snapshot;
    std::string archive_name;
    std::string parent_path;
    bool force_refresh = false;
    std::optional<int64_t> encryption_key_id;
};

struct Stamped {
    Timestamp at;
    uint64_t size = 0;
    json::Value extra;
};

}  // namespace test_records

using namespace test_records;

// The words serve reading and writing alike. Matching is exact, so Daily and a daily with a
// leading space are refused, and the refusal lists the words in this order. Reordering or adding
// one changes the expected messages below.
template <>
struct json::Enum<Kind> {
    static constexpr std::array words = {Word{Kind::daily, "daily"}, Word{Kind::hourly, "hourly"},
                                         Word{Kind::weekly, "weekly"}, Word{Kind::custom, "custom"},
                                         Word{Kind::on_login, "on_login"}};
};
template <>
struct json::Enum<Context> {
    static constexpr std::array words = {Word{Context::desktop, "desktop"}, Word{Context::host_cli, "host_cli"}};
};
template <>
struct json::Enum<When> {
    static constexpr std::array words = {Word{When::success, "success"}, Word{When::failure, "failure"},
                                         Word{When::always, "always"}};
};

// The order of the calls matters in three ways: it is the order of keys in the output, of values
// in the positional form and of the search for missing keys. positional_needed(1) lets an array
// stop after type.
template <>
struct json::Record<Schedule> {
    static const Fields<Schedule>& fields() {
        // A function-local static is built on the first call and lives until the program ends, so
        // the returned reference stays valid.
        static const auto f = Fields<Schedule>("Schedule")
                                  .positional_needed(1)
                                  .required("type", &Schedule::type)
                                  .optional("time", &Schedule::time, Omit::when_none)
                                  .optional("weekday", &Schedule::weekday, Omit::when_none)
                                  .optional("cron_expr", &Schedule::cron_expr, Omit::when_none);
        return f;
    }
};

template <>
struct json::Record<Conditions> {
    static const Fields<Conditions>& fields() {
        // Each field has a default, so an array may stop early without a positional_needed call.
        // These defaults apply when a Conditions object is present but lacks the key; with no
        // object at all, the enclosing Job supplies its own default.
        static const auto f =
            Fields<Conditions>("Conditions")
                .defaulted("execution_context", &Conditions::execution_context, Context::desktop)
                .defaulted("require_ac_power", &Conditions::require_ac_power, false)
                .defaulted("require_network", &Conditions::require_network, {}, Omit::when_empty)
                .defaulted("require_server_reachable", &Conditions::require_server_reachable, true)
                .defaulted("bandwidth_limit_kib_s", &Conditions::bandwidth_limit_kib_s, std::nullopt, Omit::when_none);
        return f;
    }
};

template <>
struct json::Record<Step> {
    static const Fields<Step>& fields() {
        // An object may omit name, yet an array must still reach command in second place, hence 2
        // although one field is required.
        static const auto f = Fields<Step>("Step")
                                  .positional_needed(2)
                                  .defaulted("name", &Step::name, "")
                                  .required("command", &Step::command)
                                  .defaulted("working_dir", &Step::working_dir, std::nullopt, Omit::when_none);
        return f;
    }
};

template <>
struct json::Record<Hooks> {
    static const Fields<Hooks>& fields() {
        static const auto f = Fields<Hooks>("Hooks")
                                  .defaulted("enabled", &Hooks::enabled, false)
                                  .defaulted("timeout_secs", &Hooks::timeout_secs, 3600)
                                  .defaulted("when", &Hooks::when, When::success)
                                  .defaulted("steps", &Hooks::steps, {});
        return f;
    }
};

template <>
struct json::Record<Job> {
    static const Fields<Job>& fields() {
        // An array needs five leading values: namespace is third, and its null must be spelled out
        // to reach paths and schedule. From conditions on, values may be left off. Conditions{} is
        // default-constructed, so it carries the member initialisers and not the defaults of the
        // Conditions table.
        static const auto f = Fields<Job>("Job")
                                  .positional_needed(5)
                                  .required("name", &Job::name)
                                  .required("enabled", &Job::enabled)
                                  .optional("namespace", &Job::ns, Omit::when_none)
                                  .required("paths", &Job::paths)
                                  .required("schedule", &Job::schedule)
                                  .defaulted("conditions", &Job::conditions, Conditions{})
                                  .defaulted("key_id", &Job::key_id, std::nullopt, Omit::when_none)
                                  .defaulted("post", &Job::post, Hooks{})
                                  .defaulted("pinned", &Job::pinned, false, Omit::when_false);
        return f;
    }
};

template <>
struct json::Record<Request> {
    static const Fields<Request>& fields() {
        // The required fields come first, so three values make the shortest accepted array. The
        // last field defaults to nullopt but has no omission rule, so the writer puts null.
        static const auto f = Fields<Request>("Request")
                                  .positional_needed(3)
                                  .required("profile_id", &Request::profile_id)
                                  .required("snapshot", &Request::snapshot)
                                  .required("archive_name", &Request::archive_name)
                                  .defaulted("parent_path", &Request::parent_path, "")
                                  .defaulted("force_refresh", &Request::force_refresh, false)
                                  .defaulted("encryption_key_id", &Request::encryption_key_id, std::nullopt);
        return f;
    }
};

template <>
struct json::Record<Stamped> {
    static const Fields<Stamped>& fields() {
        static const auto f = Fields<Stamped>("Stamped")
                                  .required("at", &Stamped::at)
                                  .defaulted("size", &Stamped::size, 0)
                                  .defaulted("extra", &Stamped::extra, nullptr);
        return f;
    }
};

namespace {

// Folds a read into one string: ok on success, otherwise the error text. The value is dropped, so
// tests that care about it call json::read.
template <typename T>
std::string outcome(std::string_view text) {
    auto r = json::read_detailed<T>(text);
    return r ? "ok" : json::json_error_text(r.error());
}

struct Case {
    std::string input;
    std::string expected;
};

template <typename T>
void expect_outcomes(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.input), c.expected) << "input: " << c.input;
}

// Columns here start at 1 and include the character that caused the error. In the third case the
// object takes 16 characters and the space is the 17th, so the stray x is at 18. When the text
// runs out, the column is the number of characters read: 0 for empty text, 15 for the object that
// lacks its brace.
TEST(JsonReadTest, SyntaxErrorsInDocumentOrderWithTheirPositions) {
    expect_outcomes<Schedule>({
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"type\":\"daily\"} x", "trailing characters at line 1 column 18"},
        {"{\"type\":\"daily\"}{}", "trailing characters at line 1 column 17"},
        {"{\"type\":\"daily\"} \n\t\r", "ok"},
        {"{\"type\":\"daily\",}", "trailing comma at line 1 column 17"},
        {"{\"type\" \"daily\"}", "expected `:` at line 1 column 9"},
        {"{\"type\":\"daily\" \"time\":null}", "expected `,` or `}` at line 1 column 17"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"type\":\"daily\"", "EOF while parsing an object at line 1 column 15"},
        {"{\"type\":", "EOF while parsing a value at line 1 column 8"},
        {"{\"type\":\"dai", "EOF while parsing a string at line 1 column 12"},
        {"{\"type\":\"daily\",\"time\":\"1\\q\"}", "invalid escape at line 1 column 27"},
        {"{\"weekday\":01}", "invalid number at line 1 column 13"},
        {"{\"weekday\":tru}", "expected ident at line 1 column 15"},
        {"{\"weekday\":nul", "EOF while parsing a value at line 1 column 14"},
        {"{\"weekday\":x}", "expected value at line 1 column 12"},
        // A raw line break inside a string is counted as the start of the next line.
        {"{\"time\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\n  \"type\": \"daily\",\n  \"weekday\": 300\n}", "invalid value: integer `300`, expected u8 at line 3 column 16"},
        // Positional form: too many values.
        {"[\"daily\",null,null,null,1]", "trailing characters at line 1 column 25"},
        {"[\"daily\",]", "trailing comma at line 1 column 10"},
        {"[\"daily\" null]", "expected `,` or `]` at line 1 column 10"},
        {"[\"daily\"", "EOF while parsing a list at line 1 column 8"},
    });
}

// A hex escape is judged once its four digits are taken: G is at column 7, but the error is at 8.
// A high surrogate must be followed by an escaped low one, so D800 then 0041 fails at the end of
// the second escape, and D800 then x at the x. Invalid UTF-8 is noticed when the string closes:
// the bad byte is at column 3, the report at 4.
TEST(JsonReadTest, StringEscapesAndEncoding) {
    expect_outcomes<std::vector<std::string>>({
        {"[\"\\u12G4\"]", "invalid escape at line 1 column 8"},
        {"[\"\\u1", "EOF while parsing a string at line 1 column 5"},
        {"[\"\\uDC00\"]", "lone leading surrogate in hex escape at line 1 column 8"},
        {"[\"\\uD800x\"]", "unexpected end of hex escape at line 1 column 9"},
        {"[\"\\uD800\\u0041\"]", "lone leading surrogate in hex escape at line 1 column 14"},
        {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
        {"[\"\\", "EOF while parsing a string at line 1 column 3"},
    });
    // D83D DE00 is one pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, a single emoji. The é comes
    // out the same from its escape and from raw bytes.
    auto read = json::read<std::vector<std::string>>(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\uD83D\uDE00", "é", ""])");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<std::string>{"a\"b\\c/d\b\f\n\r\t", "é😀", "é", ""}));
}

// The message shows how a number was held before it met the target type. 9223372036854775808, one
// past the i64 maximum, still fits 64 unsigned bits and is an invalid value. One below the i64
// minimum fits neither form, becomes floating point and is an invalid type. Minus zero is floating
// point too, since an integer would lose the sign. Beyond the range of double, as with 1.8e308,
// the number itself is refused and does not become infinity.
TEST(JsonReadTest, NumbersAndTheirRanges) {
    expect_outcomes<std::vector<int64_t>>({
        {"[-9223372036854775808, 9223372036854775807, 0, -0e0]",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 51"},
        {"[9223372036854775808]", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20"},
        {"[-9223372036854775809]", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 21"},
        {"[7.0]", "invalid type: floating point `7.0`, expected i64 at line 1 column 4"},
        {"[1.5e-7]", "invalid type: floating point `1.5e-7`, expected i64 at line 1 column 7"},
        {"[1e21]", "invalid type: floating point `1e21`, expected i64 at line 1 column 5"},
        {"[0.001]", "invalid type: floating point `0.001`, expected i64 at line 1 column 6"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"[1.8e308]", "number out of range at line 1 column 8"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[1.", "EOF while parsing a value at line 1 column 3"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[-", "EOF while parsing a value at line 1 column 2"},
        {"[\"5\"]", "invalid type: string \"5\", expected i64 at line 1 column 4"},
        {"[true]", "invalid type: boolean `true`, expected i64 at line 1 column 5"},
        {"[null]", "invalid type: null, expected i64 at line 1 column 5"},
        {"[[]]", "invalid type: sequence, expected i64 at line 1 column 1"},
        {"[-0]", "invalid type: floating point `-0.0`, expected i64 at line 1 column 3"},
    });
    // 2^64 - 1 is the last value that stays an integer; 2^64 is reported as floating point. -1
    // remains an integer and fails on range alone.
    expect_outcomes<std::vector<uint64_t>>({
        {"[18446744073709551615]", "ok"},
        {"[18446744073709551616]", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 21"},
        {"[-1]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
    });
    expect_outcomes<std::vector<uint32_t>>({
        {"[4294967295]", "ok"},
        {"[4294967296]", "invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
    });
    auto values = json::read<std::vector<int64_t>>(" [ -9223372036854775808 ,0, 42 ] ");
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0, 42}));
}

// A scalar is consumed before it is judged, so its error falls on its last character: the string
// "true" ends at column 28. A missing field is known when the object closes, so the step without a
// command is reported at its brace, column 30. A duplicate is refused once the key is read, before
// its value: the second type ends at 34. In the case after it, the space behind the key counts
// too, giving 19.
TEST(JsonReadTest, RecordErrorsArePlacedAfterTheElementJustRead) {
    expect_outcomes<Job>({
        {"{}", "missing field `name` at line 1 column 2"},
        {"{\"name\":\"a\"}", "missing field `enabled` at line 1 column 12"},
        {"{\"name\":\"x\",\"enabled\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 28"},
        {"{\"name\":\"x\",\"enabled\":null}", "invalid type: null, expected a boolean at line 1 column 26"},
        // A container is not consumed: the position stays before it.
        {"{\"name\":\"x\",\"enabled\":true,\"paths\":{}}", "invalid type: map, expected a sequence at line 1 column 35"},
        {"{\"schedule\":\"daily\"}", "invalid type: string \"daily\", expected struct Schedule at line 1 column 19"},
        {"{\"schedule\":{}}", "missing field `type` at line 1 column 14"},
        {"{\"schedule\":{\"type\":\"daily\",\"type\":\"hourly\"}}", "duplicate field `type` at line 1 column 34"},
        {"{\"name\":\"a\",\"name\" :\"b\"}", "duplicate field `name` at line 1 column 19"},
        {"{\"post\":{\"when\":\"never\"}}", "unknown variant `never`, expected one of `success`, `failure`, `always` at line 1 column 23"},
        {"{\"conditions\":{\"execution_context\":\"server\"}}",
         "unknown variant `server`, expected `desktop` or `host_cli` at line 1 column 43"},
        {"{\"post\":{\"timeout_secs\":-1}}", "invalid value: integer `-1`, expected u32 at line 1 column 26"},
        {"{\"post\":{\"steps\":[{\"name\":\"n\"}]}}", "missing field `command` at line 1 column 30"},
        {"{\"name\":\"a\",\"namespace\":null,\"key_id\":null,\"enabled\":true,\"paths\":[],\"schedule\":{\"type\":\"daily\"}}", "ok"},
        {"5", "invalid type: integer `5`, expected struct Job at line 1 column 1"},
        {"null", "invalid type: null, expected struct Job at line 1 column 4"},
    });
    expect_outcomes<Schedule>({
        {"{\"type\":\"Daily\"}", "unknown variant `Daily`, expected one of `daily`, `hourly`, `weekly`, `custom`, `on_login` at line 1 column 15"},
        {"{\"type\":\" daily\"}", "unknown variant ` daily`, expected one of `daily`, `hourly`, `weekly`, `custom`, `on_login` at line 1 column 16"},
        {"{\"type\":\"daily\",\"weekday\":9}", "ok"},
        {"{\"weekday\":300,\"type\":\"daily\"}", "invalid value: integer `300`, expected u8 at line 1 column 14"},
        {"{\"weekday\":-0}", "invalid type: floating point `-0.0`, expected u8 at line 1 column 13"},
        {"{\"type\":\"daily\",\"time\":5}", "invalid type: integer `5`, expected a string at line 1 column 24"},
        {"{\"time\":\"a\\nb\",\"type\":1}", "expected value at line 1 column 23"},
    });
    expect_outcomes<Request>({
        {"{\"profile_id\":7.0}", "invalid type: floating point `7.0`, expected i64 at line 1 column 17"},
        {"{\"profile_id\":1,\"snapshot\":\"a\",\"snapshot\":\"b\"}", "duplicate field `snapshot` at line 1 column 41"},
    });
}

// An enumeration may also be an object with one key, the word, whose value must be null. After
// that null just the closing brace is accepted: a second key fails at column 21, the end of the
// null, before the comma is taken.
TEST(JsonReadTest, EnumerationsAsWordsOrSingleKeyObjects) {
    expect_outcomes<Schedule>({
        {"{\"type\":{\"weekly\":null}}", "ok"},
        {"{\"type\":{ \"weekly\" : null } }", "ok"},
        {"{\"type\":{\"daily\":5}}", "invalid type: integer `5`, expected unit at line 1 column 18"},
        {"{\"type\":{\"daily\":null,\"x\":1}}", "expected value at line 1 column 21"},
        {"{\"type\":{\"daily\":null", "EOF while parsing an object at line 1 column 21"},
        {"{\"type\":{\"never\":null}}",
         "unknown variant `never`, expected one of `daily`, `hourly`, `weekly`, `custom`, `on_login` at line 1 column 16"},
        {"{\"type\":{5:null}}", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
        {"{\"type\":{}}", "expected value at line 1 column 10"},
        {"{\"type\":5}", "expected value at line 1 column 9"},
        {"{\"type\":null}", "expected value at line 1 column 9"},
    });
    auto s = json::read<Schedule>("{\"type\":{\"on_login\":null}}");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, Kind::on_login);
}

TEST(JsonReadTest, UnknownKeysAreSkippedButStillChecked) {
    // One call frame per level could exhaust the stack at 100,000 levels. Under an unknown key
    // this depth must pass, although a json::Value of the same depth hits the recursion limit.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Skipping checks the grammar but not the meaning: 1e999 and a lone surrogate pass here,
    // though both are refused where the value is wanted. The unknown x may occur twice, as in the
    // first case. Keys are matched by case, so Type is unknown and does not clash with type.
    expect_outcomes<Schedule>({
        {"{\"x\":[{\"a\":[1,{\"b\":null}]},\"x\",-1.5e3,true,false],\"type\":\"daily\",\"x\":{}}", "ok"},
        {"{\"type\":\"daily\",\"Type\":\"Daily\"}", "ok"},
        {"{\"type\":\"daily\",\"x\":" + deep + "}", "ok"},
        // A skipped value has no trailing-comma check of its own.
        {"{\"type\":\"daily\",\"x\":[1,]}", "expected value at line 1 column 24"},
        {"{\"type\":\"daily\",\"x\":{\"a\":1,}}", "key must be a string at line 1 column 28"},
        {"{\"type\":\"daily\",\"x\":[1 2]}", "expected `,` or `]` at line 1 column 24"},
        {"{\"type\":\"daily\",\"x\":{\"a\" 1}}", "expected `:` at line 1 column 26"},
        {"{\"type\":\"daily\",\"x\":tru}", "expected ident at line 1 column 24"},
        {"{\"type\":\"daily\",\"x\":01}", "invalid number at line 1 column 22"},
        {"{\"type\":\"daily\",\"x\":1.}", "invalid number at line 1 column 23"},
        {"{\"type\":\"daily\",\"x\":\"\\q\"}", "invalid escape at line 1 column 23"},
        {"{\"type\":\"daily\",\"x\":\"\\uDC00\"}", "ok"},
        {"{\"type\":\"daily\",\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
        {"{\"type\":\"daily\",\"x\":[", "EOF while parsing a list at line 1 column 21"},
        {"{\"type\":\"daily\",\"x\":", "EOF while parsing a value at line 1 column 20"},
        {"{\"type\":\"daily\",\"x\":1e999}", "ok"},
    });
    // Unknown keys at depth: inside a nested record and inside list elements.
    auto job = json::read<Job>(
        R"({"zz":1,"name":"n","enabled":true,"paths":[],"schedule":{"type":"daily","zz":[{}]},)"
        R"("post":{"steps":[{"command":"c","zz":null,"zz":2}]}})");
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->post.steps.at(0).command, "c");
}

TEST(JsonReadTest, MissingKeysTakeTheirDeclaredDefaults) {
    auto job = json::read<Job>(R"({"name":"n","enabled":false,"paths":["/a"],"schedule":{"type":"daily"}})");
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->ns);
    EXPECT_FALSE(job->key_id);
    EXPECT_FALSE(job->schedule.time || job->schedule.weekday || job->schedule.cron_expr);
    // A missing record takes the field's default value, not the record's "{}".
    EXPECT_FALSE(job->conditions.require_server_reachable);
    EXPECT_EQ(job->post.timeout_secs, 3600u);
    EXPECT_EQ(job->post.when, When::success);

    // An empty object goes through the Conditions table, where the flag defaults to true. The Job
    // above had no conditions key and got Conditions{}, where it is false.
    auto conditions = json::read<Conditions>("{}");
    ASSERT_TRUE(conditions);
    EXPECT_TRUE(conditions->require_server_reachable);
    EXPECT_EQ(conditions->execution_context, Context::desktop);
    EXPECT_TRUE(conditions->require_network.empty());
    EXPECT_FALSE(conditions->bandwidth_limit_kib_s);

    auto step = json::read<Step>(R"({"command":"ls"})");
    ASSERT_TRUE(step);
    EXPECT_EQ(step->name, "");
    // An explicit null gives the same nullopt as a missing key.
    EXPECT_EQ(json::read<Schedule>(R"({"type":"weekly","time":null,"weekday":null})")->weekday, std::nullopt);
}

TEST(JsonReadTest, PositionalForm) {
    // The length in the message is the index of the first value that is missing and cannot be left
    // off. Surplus values get no such count: six fill the record, and the seventh, at column 23,
    // is reported as trailing characters.
    expect_outcomes<Request>({
        {"[5,\"snap\"]", "invalid length 2, expected struct Request with 6 elements at line 1 column 10"},
        {"[]", "invalid length 0, expected struct Request with 6 elements at line 1 column 2"},
        {"[5,\"s\",\"a\",\"p\",true,9,1]", "trailing characters at line 1 column 23"},
    });
    // An empty array gives 1, not 0: name is missing at index 0 but has a default, so the first
    // real gap is command at index 1.
    expect_outcomes<Step>({{"[]", "invalid length 1, expected struct Step with 3 elements at line 1 column 2"}});
    // An optional value among the needed ones cannot be left off; a defaulted one can.
    expect_outcomes<Job>({
        {"[\"n\",true]", "invalid length 2, expected struct Job with 9 elements at line 1 column 10"},
        {"[\"n\",true,null,[],[\"daily\"]]", "ok"},
    });

    auto request = json::read<Request>(R"([5, "host/pc/2025-01-01T00:00:00Z", "root.pxar"])");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->profile_id, 5);
    EXPECT_EQ(request->archive_name, "root.pxar");
    EXPECT_EQ(request->parent_path, "");
    EXPECT_FALSE(request->force_refresh);
    EXPECT_FALSE(request->encryption_key_id);

    // One value is enough, and the flag is true because the rest comes from the table, as with an
    // empty object.
    auto conditions = json::read<Conditions>("[\"host_cli\"]");
    ASSERT_TRUE(conditions);
    EXPECT_EQ(conditions->execution_context, Context::host_cli);
    EXPECT_TRUE(conditions->require_server_reachable);
}

TEST(JsonReadTest, RawValuesAndTheNestingLimit) {
    // A raw value accepts a repeated key: the last value, 2, wins, but the key keeps its first
    // place ahead of a. Members stay in document order and are not sorted.
    auto value = json::read<json::Value>(R"({"b":1,"a":[true,null,-2,1.5,"x"],"b":2})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json::dump_compact(*value), R"({"b":2,"a":[true,null,-2,1.5,"x"]})");

    // The 128th opening bracket is refused, so 127 nested arrays are the deepest that pass. With
    // 200 the error is at column 128, before a closing bracket is reached.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_EQ(outcome<json::Value>(deep), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(outcome<json::Value>(std::string(127, '[') + std::string(127, ']')), "ok");
}

TEST(JsonReadTest, MapsOfNamedValues) {
    using Words = std::map<std::string, std::string>;
    // Unlike a record, a map lets a repeated key through and keeps the last value, critical. The
    // output order comes from std::map, which compares keys as text, so 10 is ahead of 3.
    auto words = json::read<Words>(R"({"3":"warning","10":"ok","3":"critical"})");
    ASSERT_TRUE(words) << words.error().display();
    EXPECT_EQ(*words, (Words{{"10", "ok"}, {"3", "critical"}}));
    EXPECT_EQ(json::to_compact(*words), R"({"10":"ok","3":"critical"})");
    EXPECT_EQ(json::to_pretty(Words{}), "{}");

    EXPECT_EQ(outcome<Words>(R"(["ok"])"), "invalid type: sequence, expected a map at line 1 column 1");
    EXPECT_EQ(outcome<Words>(R"({"3":7})"), "invalid type: integer `7`, expected a string at line 1 column 6");
}

TEST(JsonReadTest, Timestamps) {
    // The offset is not preserved: 03:00 at one hour ahead of UTC is 02:00 UTC, and the writer
    // ends it with Z.
    auto stamped = json::read<Stamped>(R"({"at":"2025-03-01T03:00:00+01:00","size":7,"extra":{"k":[1]}})");
    ASSERT_TRUE(stamped);
    EXPECT_EQ(format_json_time(stamped->at), "2025-03-01T02:00:00Z");
    EXPECT_EQ(json::to_compact(*stamped), R"({"at":"2025-03-01T02:00:00Z","size":7,"extra":{"k":[1]}})");

    // The parser's own wording serves as the expected text, so it may change without breaking this
    // test. What is fixed is that the reason is passed on with the position; column 12 is the
    // closing quote of nope.
    const auto reason = parse_rfc3339("nope");
    ASSERT_FALSE(reason);
    EXPECT_EQ(outcome<Stamped>(R"({"at":"nope"})"), reason.error() + " at line 1 column 12");
    EXPECT_EQ(outcome<Stamped>(R"({"at":5})"),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 7");
}

TEST(JsonReadTest, ErrorsAreValues) {
    auto bad = json::read<Schedule>("{}");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
    EXPECT_EQ(bad.error().message(), "missing field `type` at line 1 column 2");

    // hourly is not the member default, so getting it back proves that the fallback was returned
    // and not a fresh Schedule. A successful read ignores the fallback.
    Schedule fallback;
    fallback.type = Kind::hourly;
    EXPECT_EQ(json::read_or<Schedule>("{\"type\":", fallback).type, Kind::hourly);
    EXPECT_EQ(json::read_or<Schedule>("{\"type\":\"custom\"}", fallback).type, Kind::custom);
}

TEST(JsonWriteTest, CompactKeepsDeclaredOrderAndOmissionRules) {
    // type is written although daily is its initial value: omission follows the field's rule, not
    // a comparison with the default.
    Schedule schedule;
    EXPECT_EQ(json::to_compact(schedule), R"({"type":"daily"})");
    schedule.type = Kind::weekly;
    schedule.time = "12:00";
    schedule.weekday = 3;
    EXPECT_EQ(json::to_compact(schedule), R"({"type":"weekly","time":"12:00","weekday":3})");

    // require_network is gone because it is empty. The flag is written as false, the member's
    // value; the table's true plays no part in writing.
    EXPECT_EQ(json::to_compact(Conditions{}),
              R"({"execution_context":"desktop","require_ac_power":false,"require_server_reachable":false})");
    Conditions conditions;
    conditions.require_network = {"home"};
    // A set optional holding 0 is written, since when_none looks at presence and not at the
    // number.
    conditions.bandwidth_limit_kib_s = 0;
    EXPECT_EQ(json::to_compact(conditions),
              R"({"execution_context":"desktop","require_ac_power":false,"require_network":["home"],)"
              R"("require_server_reachable":false,"bandwidth_limit_kib_s":0})");

    Job job;
    job.name = "n";
    job.pinned = true;
    job.key_id = -4;
    EXPECT_EQ(json::to_compact(job),
              R"({"name":"n","enabled":false,"paths":[],"schedule":{"type":"daily"},)"
              R"("conditions":{"execution_context":"desktop","require_ac_power":false,"require_server_reachable":false},)"
              R"("key_id":-4,"post":{"enabled":false,"timeout_secs":3600,"when":"success","steps":[]},"pinned":true})");

    // Not omitted: an optional without a rule is written as null.
    Request request;
    EXPECT_EQ(json::to_compact(request),
              R"({"profile_id":0,"snapshot":"","archive_name":"","parent_path":"","force_refresh":false,)"
              R"("encryption_key_id":null})");
}

TEST(JsonWriteTest, WrittenTextReadsBackToTheSameRecord) {
    Job job;
    job.name = "über \"quoted\"\n";
    job.enabled = true;
    job.ns = "ns/a";
    job.paths = {"/home", ""};
    job.schedule.type = Kind::custom;
    job.schedule.cron_expr = "0 3 * * *";
    job.conditions.execution_context = Context::host_cli;
    job.post.steps = {Step{"", "echo \\ \t", "/tmp"}};
    // The records have no equality operator, so the comparison is made on text: write, read, write
    // again, and both texts must match. Keys come out in table order, which makes the texts
    // comparable.
    const std::string text = json::to_compact(job);
    auto back = json::read<Job>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(json::to_compact(*back), text);
    auto pretty_back = json::read<Job>(json::to_pretty(job));
    ASSERT_TRUE(pretty_back);
    EXPECT_EQ(json::to_compact(*pretty_back), text);
}

TEST(JsonWriteTest, PrettyLayout) {
    Hooks hooks;
    // working_dir is unset and omitted, so command must end without a comma.
    hooks.steps = {Step{"a", "b", std::nullopt}};
    EXPECT_EQ(json::to_pretty(hooks),
              "{\n"
              "  \"enabled\": false,\n"
              "  \"timeout_secs\": 3600,\n"
              "  \"when\": \"success\",\n"
              "  \"steps\": [\n"
              "    {\n"
              "      \"name\": \"a\",\n"
              "      \"command\": \"b\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // Braced pairs that start with a string become an object, while the list starting with 1
    // becomes an array. The empty containers are made by name, since empty braces would not say
    // which is meant.
    const json::Value value = {{"list", {1, "x"}}, {"empty_list", json::Value::array()},
                               {"empty_object", json::Value::object()}, {"nested", {{"k", nullptr}}}};
    EXPECT_EQ(json::dump_pretty(value),
              "{\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_object\": {},\n"
              "  \"nested\": {\n"
              "    \"k\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::dump_pretty(json::Value::array()), "[]");
    EXPECT_EQ(json::dump_compact(value), R"({"list":[1,"x"],"empty_list":[],"empty_object":{},"nested":{"k":null}})");
}

TEST(JsonWriteTest, EscapingAndNumbers) {
    // The NUL is added as a separate string because one inside the literal would end it there. On
    // output the slash and 0x7f stay as they are, and control characters without a short form
    // become four-digit hex escapes. The invalid byte 0xff is replaced by EF BF BD, the UTF-8 form
    // of U+FFFD, so bad text is written without an error but does not read back to the same bytes.
    const std::string raw = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f") + "é😀" + "\xff" + std::string(1, '\0');
    EXPECT_EQ(json::dump_compact(json::Value(raw)),
              "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"
              "é😀\xef\xbf\xbd\\u0000\"");
    // Whole doubles keep a .0, so 7.0 reads back as floating point and not as an integer. 1e15 is
    // still written in plain digits, 1e16 with an exponent, and small values switch as well, as
    // 1.5e-7 shows. The largest unsigned 64-bit number keeps its exact digits, which a double
    // could not hold.
    const json::Value numbers = {7.0, 1e21, 0.1, 1.5e-7, 123456.789, -0.0, 1e16, 1e15, -5, uint64_t{18446744073709551615u}};
    EXPECT_EQ(json::dump_compact(numbers),
              "[7.0,1e21,0.1,1.5e-7,123456.789,-0.0,1e16,1000000000000000.0,-5,18446744073709551615]");
}

}  // namespace
}  // namespace korvane
