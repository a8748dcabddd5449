/*
 * Drives the YAML reader and writer through a record type made up for these tests and through
 * free-form JSON values. The record's field tables are the ones of the JSON layer, so names,
 * defaults and error wording have one source for both directions. Reader tests vary a small
 * document and check either the value or the full message with its position. Writer tests compare
 * exact text, and the cases that are easy to get wrong are also read back and compared with the
 * value they came from.
 */
#include "core/support/yaml.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace yaml_records {

enum class Color { red, green };

// Has one required, one defaulted and one optional field, and is used both as a single nested
// record and as a list element.
struct Inner {
    std::string command;
    bool fast = false;
    std::optional<std::string> dir;
};

// Covers the kinds of field a record can have: text, flag, optional, list, nested record, list of
// records, unsigned, signed and enum. The initializers serve objects built in code. For a key
// missing from a document the default in the field table counts: a plain Sample has an empty
// inner.command, but one read without inner gets "none".
struct Sample {
    std::string name;
    bool enabled = true;
    std::optional<std::string> note;
    std::vector<std::string> items;
    Inner inner;
    std::vector<Inner> steps;
    uint32_t count = 0;
    std::optional<int64_t> offset;
    Color color = Color::red;
};

}  // namespace yaml_records

namespace json {

// Specializations must be declared before the first use that needs them, so this block stands
// ahead of the tests.
template <>
struct Enum<yaml_records::Color> {
    // Words match by exact case, so Red is refused. The error text lists them in this order.
    static constexpr std::array words = {Word<yaml_records::Color>{yaml_records::Color::red, "red"},
                                         Word<yaml_records::Color>{yaml_records::Color::green, "green"}};
};
template <>
struct Record<yaml_records::Inner> {
    static const Fields<yaml_records::Inner>& fields() {
        using I = yaml_records::Inner;
        // Built once, on the first call, and shared by later ones. The name given here appears in
        // messages such as "expected struct Inner". A none in dir leaves the key out when writing.
        static const auto f = Fields<I>("Inner")
                                  .required("command", &I::command)
                                  .defaulted("fast", &I::fast, false)
                                  .optional("dir", &I::dir, Omit::when_none);
        return f;
    }
};
template <>
struct Record<yaml_records::Sample> {
    static const Fields<yaml_records::Sample>& fields() {
        using S = yaml_records::Sample;
        // The order of the entries is the order in which keys are written, and when several
        // required fields are missing the first one is reported. A default applies only when the
        // key is absent. An empty "inner:" counts as present, so it does not get the "none" record
        // and fails for lack of command.
        static const auto f = Fields<S>("Sample")
                                  .required("name", &S::name)
                                  .defaulted("enabled", &S::enabled, true)
                                  .optional("note", &S::note, Omit::when_none)
                                  .required("items", &S::items)
                                  .defaulted("inner", &S::inner, yaml_records::Inner{"none", false, std::nullopt})
                                  .defaulted("steps", &S::steps, {})
                                  .defaulted("count", &S::count, 0u)
                                  .optional("offset", &S::offset, Omit::when_none)
                                  .defaulted("color", &S::color, yaml_records::Color::red);
        return f;
    }
};

}  // namespace json

namespace {

using yaml_records::Color;
using yaml_records::Sample;

// Returns the message, or "(read)" when the text was accepted, so an unexpected success shows up
// as an ordinary mismatch in the caller's comparison. Also checks that the error is of the YAML
// kind.
std::string read_error(const std::string& text) {
    auto result = yaml::read<Sample>(text);
    if (result) return "(read)";
    EXPECT_EQ(result.error().kind(), ErrorKind::Yaml);
    return result.error().message();
}

TEST(YamlRead, AMinimalDocumentTakesEveryDefault) {
    // Gives only the two required keys, so the other values come from the field table.
    auto s = yaml::read<Sample>("name: a\nitems: [x]\n");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->name, "a");
    EXPECT_TRUE(s->enabled);
    EXPECT_EQ(s->note, std::nullopt);
    EXPECT_EQ(s->items, std::vector<std::string>{"x"});
    EXPECT_EQ(s->inner.command, "none");
    EXPECT_TRUE(s->steps.empty());
    EXPECT_EQ(s->color, Color::red);
}

TEST(YamlRead, ScalarsResolveByTheCoreRulesAndTextsTakeThemAsWritten) {
    struct Case {
        std::string line;
        // Each row looks at a different field, so it brings its own check.
        std::function<void(const Sample&)> check;
    };
    // The target field decides what a plain scalar means. A text field takes 2024, 3:05 and yes as
    // written, but an optional one reads ~, null, NULL or nothing as none unless quotes or !!str
    // mark a text. Numbers may be hex or octal: 0x1F is 31 and 0o17 is 8 + 7 = 15. The block
    // scalar keeps its final line feed, which the loop appends.
    const std::vector<Case> cases = {
        {"note: ~", [](const Sample& s) { EXPECT_EQ(s.note, std::nullopt); }},
        {"note: null", [](const Sample& s) { EXPECT_EQ(s.note, std::nullopt); }},
        {"note: NULL", [](const Sample& s) { EXPECT_EQ(s.note, std::nullopt); }},
        {"note:", [](const Sample& s) { EXPECT_EQ(s.note, std::nullopt); }},
        {"note: '~'", [](const Sample& s) { EXPECT_EQ(s.note, "~"); }},
        {"note: ''", [](const Sample& s) { EXPECT_EQ(s.note, ""); }},
        {"note: !!str null", [](const Sample& s) { EXPECT_EQ(s.note, "null"); }},
        {"note: 3:05", [](const Sample& s) { EXPECT_EQ(s.note, "3:05"); }},
        {"note: 2024", [](const Sample& s) { EXPECT_EQ(s.note, "2024"); }},
        {"note: yes", [](const Sample& s) { EXPECT_EQ(s.note, "yes"); }},
        {"note: \"tab\\there \\u00e9\"", [](const Sample& s) { EXPECT_EQ(s.note, "tab\there \xc3\xa9"); }},
        {"note: |\n  two\n  lines", [](const Sample& s) { EXPECT_EQ(s.note, "two\nlines\n"); }},
        {"enabled: False", [](const Sample& s) { EXPECT_FALSE(s.enabled); }},
        {"enabled: TRUE", [](const Sample& s) { EXPECT_TRUE(s.enabled); }},
        {"count: 0x1F", [](const Sample& s) { EXPECT_EQ(s.count, 31u); }},
        {"count: 0o17", [](const Sample& s) { EXPECT_EQ(s.count, 15u); }},
        {"count: +42", [](const Sample& s) { EXPECT_EQ(s.count, 42u); }},
        {"offset: -9223372036854775808", [](const Sample& s) { EXPECT_EQ(s.offset, INT64_MIN); }},
        {"offset:", [](const Sample& s) { EXPECT_EQ(s.offset, std::nullopt); }},
        {"color: green", [](const Sample& s) { EXPECT_EQ(s.color, Color::green); }},
    };
    for (const auto& c : cases) {
        // The required keys come first, so a row can fail only through its own line.
        auto s = yaml::read<Sample>("name: a\nitems: []\n" + c.line + "\n");
        ASSERT_TRUE(s) << c.line << ": " << s.error().display();
        c.check(*s);
    }
}

TEST(YamlRead, ErrorsCarryTheJsonReadersTextsAndThePosition) {
    // Lines and columns count from 1. A wrong type or value points at the value: "count: " is
    // seven characters long, so -1 stands in column 8. A duplicate points at the second key, and a
    // missing field at the start of its map or, in an empty document, at the end of the input. An
    // empty "inner:" is read as a record without fields and lacks command, while an explicit ~ is
    // a null of the wrong type. An unclosed quote names two places: where the input ended and
    // where the quote opened.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "missing field `name` at line 1 column 1"},
        {"# only a comment\n", "missing field `name` at line 2 column 1"},
        {"---\n", "missing field `name` at line 2 column 1"},
        {"items: []\n", "missing field `name` at line 1 column 1"},
        {"Name: a\nitems: []\n", "missing field `name` at line 1 column 1"},
        {"name: a\nitems: []\nname: b\n", "duplicate field `name` at line 3 column 1"},
        {"name: a\nitems: []\ninner:\n  command: x\n  command: y\n", "duplicate field `command` at line 5 column 3"},
        {"name: a\nitems: []\ninner:\n", "missing field `command` at line 3 column 7"},
        {"name: a\nitems: []\ninner: ~\n", "invalid type: null, expected struct Inner at line 3 column 8"},
        {"name: a\nitems: []\ninner: [x]\n", "invalid type: sequence, expected struct Inner at line 3 column 8"},
        {"name: a\nitems: []\ninner: x\n", "invalid type: string \"x\", expected struct Inner at line 3 column 8"},
        {"name: a\nitems: ~\n", "invalid type: null, expected a sequence at line 2 column 8"},
        {"name: a\nitems: x\n", "invalid type: string \"x\", expected a sequence at line 2 column 8"},
        {"name: [a]\nitems: []\n", "invalid type: sequence, expected a string at line 1 column 7"},
        {"name: a\nitems: []\nenabled: yes\n", "invalid type: string \"yes\", expected a boolean at line 3 column 10"},
        {"name: a\nitems: []\nenabled: 'true'\n",
         "invalid type: string \"true\", expected a boolean at line 3 column 10"},
        {"name: a\nitems: []\ncount: -1\n", "invalid value: integer `-1`, expected u32 at line 3 column 8"},
        {"name: a\nitems: []\ncount: 1.5\n", "invalid type: floating point `1.5`, expected u32 at line 3 column 8"},
        {"name: a\nitems: []\ncount: '5'\n", "invalid type: string \"5\", expected u32 at line 3 column 8"},
        {"name: a\nitems: []\ncount: 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 at line 3 column 8"},
        {"name: a\nitems: []\ncolor: Red\n", "unknown variant `Red`, expected `red` or `green` at line 3 column 8"},
        {"[a, b]: x\n", "invalid type: sequence, expected field identifier at line 1 column 1"},
        {"name: a\n? {k: v}\n: x\n", "invalid type: map, expected field identifier at line 2 column 3"},
        {"- name: a\n", "invalid type: sequence, expected struct Sample at line 1 column 1"},
        {"hello\n", "invalid type: string \"hello\", expected struct Sample at line 1 column 1"},
        {"name: a\nitems: []\n---\nname: b\n", "more than one document at line 3 column 1"},
        {"name: &n a\nitems: [*n]\n", "aliases are not supported at line 2 column 9"},
        {"name: a\n  items: []\n", "mapping values are not allowed in this context at line 2 column 8"},
        {"name: \"a\n", "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 "
                        "column 7"},
        {"name: \xff\n", "invalid leading UTF-8 octet at line 1 column 7"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_error(text), expected) << text;
}

TEST(YamlRead, UnknownKeysAreSkippedWithWhateverTheyHoldAtEveryLevel) {
    // An unknown key must be skipped with its whole subtree, or reading would not resume at the
    // right next key. Flow and block collections stand before, between and inside the known
    // fields, down to the record within steps.
    auto s = yaml::read<Sample>(
        "comment: {a: [1, {b: c}], d: ~}\n"
        "name: a\n"
        "extra:\n  - - deep\n    - x: y\n"
        "items: [x]\n"
        "inner:\n  command: run\n  comment: [1, 2]\n"
        "steps:\n- command: s\n  other: {z: 1}\n");
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->inner.command, "run");
    // Must stop the test on a wrong size, because the next line indexes the first element.
    ASSERT_EQ(s->steps.size(), 1u);
    EXPECT_EQ(s->steps[0].command, "s");
}

TEST(YamlRead, DeepNestingFailsCleanly) {
    const std::string flow = "name: a\nitems: []\nextra: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
    // The first bracket stands in column 8, so column 135 is the 128th. The reader has to give up
    // there, since following all 100000 levels by recursion could exhaust the stack.
    EXPECT_EQ(read_error(flow), "recursion limit exceeded at line 3 column 135");
    std::string block = "name: a\nitems: []\nextra:\n";
    // Each key is indented two more than the last, which nests 200 maps without any closing marks.
    // Only the start of the message is compared, so the exact position is left open here.
    for (int i = 0; i < 200; ++i) block += std::string(2 * i + 2, ' ') + "k:\n";
    EXPECT_NE(read_error(block).find("recursion limit exceeded at line "), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(YamlWrite, BlockLayoutWithSequencesAtTheirKeysIndentation) {
    // offset stays unset and its key is missing from the output, as is dir in the first step.
    // Fields with a default are written even when they hold it, as enabled: true and fast: false
    // show.
    Sample s;
    s.name = "Nightly Docs";
    s.note = "12:00";
    s.items = {"/home/u/Documents", "/srv/a b"};
    s.inner = {"echo hi", true, "/tmp"};
    s.steps = {{"a", false, std::nullopt}, {"b", true, "/"}};
    s.count = 7;
    s.color = Color::green;
    // Dashes stand in the same column as the key that owns the list, while the fields of a nested
    // record move in by two. The first field of a list element shares the line with its dash.
    EXPECT_EQ(yaml::to_yaml(s),
              "name: Nightly Docs\n"
              "enabled: true\n"
              "note: '12:00'\n"
              "items:\n"
              "- /home/u/Documents\n"
              "- /srv/a b\n"
              "inner:\n"
              "  command: echo hi\n"
              "  fast: true\n"
              "  dir: /tmp\n"
              "steps:\n"
              "- command: a\n"
              "  fast: false\n"
              "- command: b\n"
              "  fast: true\n"
              "  dir: /\n"
              "count: 7\n"
              "color: green\n");
}

TEST(YamlWrite, EmptyCollectionsAndNestedSequences) {
    json::Value v = json::Value::object();
    v["list"] = json::Value::array();
    v["map"] = json::Value::object();
    // The inner list begins on the line of the outer dash, which gives "- - 1", and its next item
    // lines up below. A null in a free-form value is written out, unlike an empty optional field
    // of a record.
    v["nested"] = json::Value::array({json::Value::array({1, 2}), json::Value::object({{"k", nullptr}})});
    v["deep"] = json::Value::object({{"a", json::Value::object({{"b", json::Value::array({"x"})}})}});
    EXPECT_EQ(yaml::write(v),
              "list: []\n"
              "map: {}\n"
              "nested:\n"
              "- - 1\n"
              "  - 2\n"
              "- k: null\n"
              "deep:\n"
              "  a:\n"
              "    b:\n"
              "    - x\n");
    // Block style has no way to show an empty collection, so the flow form is used, also for a
    // whole document.
    EXPECT_EQ(yaml::write(json::Value::object()), "{}\n");
}

TEST(YamlWrite, TextsArePlainOnlyWhereEveryReaderKeepsThemTexts) {
    // Texts stay plain unless some reader could take them for something else. A colon matters only
    // before a space or at the end, and a hash only after a space, so a:b and a#b stay plain.
    // 12:00 is quoted because older YAML rules read it as a base-60 number; 03:00 starts with a
    // zero and does not match that form. Single quotes suffice for most, with inner ones doubled.
    // Control characters, line breaks and the separators U+0085 and U+2028 need double quotes,
    // where backslashes and quotes are escaped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain words", "plain words"},
        {"/home/u/My Docs", "/home/u/My Docs"},
        {"\xc3\x84rger \xe2\x82\xac", "\xc3\x84rger \xe2\x82\xac"},
        {"a:b", "a:b"},
        {"a#b", "a#b"},
        {"-x", "-x"},
        {"", "''"},
        {"~", "'~'"},
        {"null", "'null'"},
        {"yes", "'yes'"},
        {"Off", "'Off'"},
        {"y", "'y'"},
        {"123", "'123'"},
        {"-5", "'-5'"},
        {"0o17", "'0o17'"},
        {"0x1f", "'0x1f'"},
        {"1_000", "'1_000'"},
        {"1.5", "'1.5'"},
        {"1e3", "'1e3'"},
        {".inf", "'.inf'"},
        {"3:5", "'3:5'"},
        {"03:00", "03:00"},
        {"12:00", "'12:00'"},
        {"2024-01-05", "'2024-01-05'"},
        {"<<", "'<<'"},
        {"a: b", "'a: b'"},
        {"a #b", "'a #b'"},
        {"end:", "'end:'"},
        {"#x", "'#x'"},
        {"- x", "'- x'"},
        {"-", "'-'"},
        {"? x", "'? x'"},
        {"---", "'---'"},
        {"*star", "'*star'"},
        {"&a", "'&a'"},
        {"!tag", "'!tag'"},
        {"%x", "'%x'"},
        {"@x", "'@x'"},
        {"[x]", "'[x]'"},
        {"{x}", "'{x}'"},
        {"'q'", "'''q'''"},
        {"\"dq\"", "'\"dq\"'"},
        {" lead", "' lead'"},
        {"trail ", "'trail '"},
        {"it's", "it's"},
        {"a\tb", "\"a\\tb\""},
        {"line1\nline2", "\"line1\\nline2\""},
        {"bell\x07\x7f", "\"bell\\a\\x7F\""},
        {"nel\xc2\x85", "\"nel\\N\""},
        {"ls\xe2\x80\xa8", "\"ls\\L\""},
        {"back\\slash\n\"q\"", "\"back\\\\slash\\n\\\"q\\\"\""},
    };
    for (const auto& [text, written] : cases) {
        json::Value v = json::Value::object({{"t", text}});
        const std::string yaml_text = yaml::write(v);
        // The exact form is checked first. Reading back then shows that the quoting has the
        // intended effect.
        EXPECT_EQ(yaml_text, "t: " + written + "\n") << text;
        auto back = yaml::read<json::Value>(yaml_text);
        ASSERT_TRUE(back) << text << ": " << back.error().display();
        // A free-form value has no field type to lean on, so an unquoted 123 would come back as a
        // number and fail here.
        EXPECT_EQ((*back)["t"], text) << yaml_text;
        // The same text as a sequence item.
        json::Value list = json::Value::object({{"l", json::Value::array({text})}});
        // A list item follows a dash instead of a key, so it is tested as well, but only by
        // reading it back.
        auto item = yaml::read<json::Value>(yaml::write(list));
        ASSERT_TRUE(item) << text;
        EXPECT_EQ((*item)["l"][0], text) << yaml::write(list);
    }
}

TEST(YamlWrite, ALongNumericTextIsQuotedWithoutRunningAway) {
    // A matcher that recursed once per character to test for a number could exhaust the stack at
    // this length.
    const std::string digits(200000, '7');
    const std::string written = yaml::write(json::Value::object({{"t", digits}}));
    EXPECT_EQ(written, "t: '" + digits + "'\n");
    auto back = yaml::read<json::Value>(written);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["t"], digits);
}

// Found by fuzzing: a key longer than 1024 characters was written as "key:", which no reader
// takes for a key, so the document did not read back.
TEST(YamlWrite, KeysPastTheImplicitKeyLimitAreWrittenExplicitlyAndReadBack) {
    // YAML allows a key in the short "key:" form up to 1024 characters. These two lengths sit on
    // either side of that limit, so the first stays short and the second needs the "? key" form
    // with its value after a colon on a line of its own.
    const std::string at_limit(1024, 'k');
    const std::string past(1025, 'k');
    // The tab forces double quotes, so this tests a long key that is also escaped.
    const std::string quoted_past = "a\t" + std::string(1100, 'b');  // double-quoted when written
    // Each accented letter takes two bytes, so the loop ends at 1500 bytes but only 750
    // characters. The key is past the limit in bytes and within it in characters; the test asks
    // only that it reads back.
    std::string accented;
    while (accented.size() < 1500) accented += "\xc3\xa9";
    EXPECT_EQ(yaml::write(json::Value::object({{at_limit, 1}})), at_limit + ": 1\n");
    EXPECT_EQ(yaml::write(json::Value::object({{past, 1}})), "? " + past + "\n: 1\n");
    // Within a nested map the question mark and the colon share the map's indentation, and a list
    // value starts on the line after the colon.
    EXPECT_EQ(yaml::write(json::Value::object({{"m", json::Value::object({{past, json::Value::array({1})}})}})),
              "m:\n  ? " + past + "\n  :\n  - 1\n");

    // Places long keys where the layout around them matters: before a sibling, above and inside a
    // nested map, above a list and within its items. A wrong indentation would move the following
    // key or value to another level.
    const std::vector<json::Value> values = {
        json::Value::object({{past, "v"}, {"next", 1}}),
        json::Value::object({{quoted_past, json::Value::object({{"a", 1}, {past, nullptr}})}}),
        json::Value::object({{accented, json::Value::array({1, json::Value::object({{accented, 2}})})}}),
        json::Value::array({json::Value::object({{past, json::Value::array({"x", "y"})}, {"z", 3}})}),
    };
    for (const json::Value& v : values) {
        const std::string written = yaml::write(v);
        auto back = yaml::read<json::Value>(written);
        // Shows only the first 200 characters, since a written document here runs to more than a
        // thousand.
        ASSERT_TRUE(back) << back.error().display() << "\n" << written.substr(0, 200);
        // Compares the whole value, so a sibling that was lost or moved is noticed too.
        EXPECT_EQ(*back, v);
    }
}

}  // namespace
}  // namespace korvane
