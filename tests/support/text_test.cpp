/*
 * Checks the text helpers on raw bytes: trimming and splitting at Unicode white space, UTF-8
 * repair and counting, strict decimal parsing, lower-casing, control escaping, search and line
 * iteration. Most tests loop over a table or a small grid and compare with an exact result. Broken
 * UTF-8 appears beside whole sequences, because the helpers must give a defined answer for both.
 * No test leaves state behind, so they can run in any order.
 */
#include "core/support/text.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TrimTest, RemovesEveryUnicodeWhiteSpaceCharacterAtBothEnds) {
    // The encodings are one, two and three bytes long. U+2000 and U+200A stand for the run between
    // them.
    const char* white[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                           "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                           "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* w : white) {
        // Two copies in front show that trimming repeats, and the space plus w in the middle must
        // survive. With a tab as w, trim leaves a, space, tab, b.
        const std::string text = std::string(w) + w + "a " + w + "b" + w;
        EXPECT_EQ(trim(text), std::string("a ") + w + "b") << "white space bytes of length " << strlen(w);
        EXPECT_EQ(trim_start(text), std::string("a ") + w + "b" + w);
        EXPECT_EQ(trim_end(text), std::string(w) + w + "a " + w + "b");
    }
}

TEST(TrimTest, KeepsCharactersThatAreNotWhiteSpace) {
    // Zero-width space, BOM, Mongolian vowel separator: not White_Space.
    for (const char* kept : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E"}) {
        // U+200B is E2 80 8B, just one past U+200A in its last byte, so a check that stops at the
        // shared prefix E2 80 would fail here.
        const std::string text = std::string(kept) + "x" + kept;
        EXPECT_EQ(trim(text), text);
    }
    EXPECT_EQ(trim(""), "");
    // With nothing but white space the cuts from both ends meet, and the result is empty.
    EXPECT_EQ(trim(" \t\r\n "), "");
}

TEST(TrimTest, StopsAtInvalidBytes) {
    // A lone continuation byte A0 is not U+00A0, and a truncated sequence is not a space.
    EXPECT_EQ(trim("\xA0x\xA0"), "\xA0x\xA0");
    // Only the plain spaces at the ends go. E2 80 begins several white space characters and C2
    // begins U+0085 and U+00A0, but here neither sequence is completed.
    EXPECT_EQ(trim(" \xE2\x80 x \xC2 "), "\xE2\x80 x \xC2");
}

TEST(SplitWhiteSpaceTest, SplitsAtRunsOfEveryWhiteSpaceCharacter) {
    using Words = std::vector<std::string_view>;
    // Leading and trailing runs yield no empty words.
    EXPECT_EQ(split_white_space("  0 3\t* *\n\n5 "), (Words{"0", "3", "*", "*", "5"}));
    // The literal is broken before b and c because a hex escape swallows every hex digit that
    // follows it.
    EXPECT_EQ(split_white_space("a\xc2\xa0" "b\xe3\x80\x80" "c"), (Words{"a", "b", "c"}));
    // An invalid byte is an ordinary part of a word: it neither splits nor disappears.
    EXPECT_EQ(split_white_space("\xff x\xc3\xa9"), (Words{"\xff", "x\xc3\xa9"}));
    EXPECT_EQ(split_white_space(" \t "), Words{});
}

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const std::string R = kReplacement;
    // One replacement covers the longest prefix that could still have begun a valid sequence. E2
    // 82 lacks only its third byte and gives one. After E0 the second byte must be A0 to BF, so in
    // E0 80 80 the lead fails alone and each 80 fails as a lone continuation, which gives three.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xE2\x82", "a" + R},                  // truncated 3-byte sequence at the end
        {"\xE2\x82" "b", R + "b"},                // truncated, followed by ASCII
        {"\xF0\x9F\x98", R},                      // truncated 4-byte sequence
        {"\xC0\x80", R + R},                      // overlong NUL
        {"\xE0\x80\x80", R + R + R},              // overlong 3-byte form
        {"\xED\xA0\x80", R + R + R},              // surrogate U+D800
        {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\x80\xBF", R + R},                      // lone continuation bytes
        {"\xC3" "\xC3\xA4", R + "\xC3\xA4"},      // a lead byte cut short by another lead byte
        {"\xF1\x80\x80\xE1\x80\xC0", R + R + R},  // the Unicode standard's example, shortened
        {"\xFF", R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << testing::PrintToString(c.bytes);
        // Validity follows from the table: a text is valid exactly when repair leaves it
        // unchanged.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << testing::PrintToString(c.bytes);
    }
}

TEST(CharCountTest, CountsScalarValuesAndEachInvalidByte) {
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("abc"), 3u);
    EXPECT_EQ(char_count("\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(char_count("e\xCC\x81"), 2u);  // e + combining acute: two scalar values
    // Unlike utf8_lossy, which turns E2 82 into one replacement, the count takes each invalid byte
    // by itself: a, E2, 82, b make 4. The count is therefore not the length of the repaired text.
    EXPECT_EQ(char_count("a\xE2\x82" "b"), 4u);
    EXPECT_EQ(char_count("\xED\xA0\x80"), 3u);
}

TEST(ParseIntegerTest, FollowsTheDecimalGrammar) {
    struct Case {
        const char* text;
        std::optional<uint32_t> u32;
        std::optional<uint64_t> u64;
        std::optional<int64_t> i64;
    };
    const auto none = std::nullopt;
    // The grammar is one optional sign and then ASCII digits up to the end of the text. The
    // unsigned parsers refuse any minus, even in -0, and leading zeros do not mean octal. Limits
    // come in pairs: 4294967295 fits u32, while 4294967296 is none there but still a number for
    // the 64-bit parsers. Overflow must give none, not a wrapped value.
    const Case cases[] = {
        {"0", 0u, 0u, 0},
        {"5", 5u, 5u, 5},
        {"+5", 5u, 5u, 5},
        {"007", 7u, 7u, 7},
        {"-0", none, none, 0},
        {"-5", none, none, -5},
        {"", none, none, none},
        {"+", none, none, none},
        {"-", none, none, none},
        {"++5", none, none, none},
        {"+-5", none, none, none},
        {" 5", none, none, none},
        {"5 ", none, none, none},
        {"5\n", none, none, none},
        {"1 000", none, none, none},
        {"1_000", none, none, none},
        {"0x10", none, none, none},
        {"1e3", none, none, none},
        {"1.0", none, none, none},
        {"\xD9\xA5", none, none, none},  // ARABIC-INDIC DIGIT FIVE
        {"4294967295", 4294967295u, 4294967295u, 4294967295},
        {"4294967296", none, 4294967296u, 4294967296},
        {"18446744073709551615", none, UINT64_MAX, none},
        {"18446744073709551616", none, none, none},
        {"9223372036854775807", none, 9223372036854775807u, INT64_MAX},
        {"9223372036854775808", none, 9223372036854775808u, none},
        {"-9223372036854775808", none, none, INT64_MIN},
        {"-9223372036854775809", none, none, none},
        {"99999999999999999999999", none, none, none},
    };
    for (const auto& c : cases) {
        // The quotes in the message make a leading or trailing blank visible.
        EXPECT_EQ(parse_u32(c.text), c.u32) << '"' << c.text << '"';
        EXPECT_EQ(parse_u64(c.text), c.u64) << '"' << c.text << '"';
        EXPECT_EQ(parse_i64(c.text), c.i64) << '"' << c.text << '"';
    }
}

TEST(LowerCaseTest, UnicodeLowerMapsEveryAlphabet) {
    EXPECT_EQ(unicode_lower("Home ÄÖÜ ÉÈ ΑΒΓ АБВ"), "home äöü éè αβγ абв");
    EXPECT_EQ(unicode_lower("ß ǅ"), "ß ǆ");
    EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");  // KELVIN SIGN
    EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");
}

TEST(LowerCaseTest, CapitalSigmaTakesItsFinalFormOnlyAtTheEndOfAWord) {
    // Sigma is final when a letter precedes it and none follows, looking past case-ignorable
    // characters on both sides. In the last row the apostrophe is skipped, the next letter is
    // found, and the sigma keeps its ordinary form.
    EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(unicode_lower("ΟΔΟΣ ΣΑΣ"), "οδος σας");
    EXPECT_EQ(unicode_lower("Σ"), "σ");           // no letter before it
    EXPECT_EQ(unicode_lower("ΑΣ'"), "ας'");       // a case-ignorable character after it
    EXPECT_EQ(unicode_lower("Α'Σ"), "α'ς");       // and before it
    EXPECT_EQ(unicode_lower("ΑΣ'Α"), "ασ'α");
}

TEST(LowerCaseTest, KeepsInvalidBytesAndAsciiLowerTouchesOnlyAscii) {
    // The cut-off sequence E2 82 must not swallow the Z after it, which is still lowered.
    EXPECT_EQ(unicode_lower("A\xFF\xE2\x82Z"), "a\xFF\xE2\x82z");
    EXPECT_EQ(ascii_lower("ABC Äx"), "abc Äx");
    EXPECT_TRUE(equals_ignore_ascii_case("VPN", "vpn"));
    EXPECT_FALSE(equals_ignore_ascii_case("Ä", "ä"));
    EXPECT_FALSE(equals_ignore_ascii_case("vpn", "vpn "));
}

TEST(EscapeControlsTest, ControlCharactersBecomeVisibleAndNothingElseChanges) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // A backslash in the input stays single, so the shown form cannot be turned back: a newline
    // and a typed backslash with n look alike. The NUL row passes its length, since the text would
    // otherwise end at the NUL.
    const Case cases[] = {
        {"plain Büro \\ \"quoted\"", "plain Büro \\ \"quoted\""},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"\x1b[2J\x07" "bell", "\\u{1b}[2J\\u{7}bell"},
        {std::string("nul\0x", 5), "nul\\u{0}x"},
        {"del\x7f", "del\\u{7f}"},
        {"csi\xc2\x9b" "31m \xc2\xa0nbsp", "csi\\u{9b}31m \xc2\xa0nbsp"},  // C1 escaped, U+00A0 kept
        {"lone \xc2", "lone \xc2"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.text), c.shown) << c.shown;
}

// The searches screen blocks of 16 bytes; a word must be found wherever it sits against
// their edges, and a near miss nowhere.
TEST(SearchTest, FindsWordsAtEveryOffsetAndOnlyThere) {
    // Pads up to 69 run through every offset modulo 16 at least four times. Counting blocks from
    // the start of the text, the ten-byte word crosses an edge at offsets 7 to 15.
    for (size_t pad = 0; pad < 70; ++pad) {
        // The word ends flush with the text, one byte before its end, or more than a block before
        // it.
        for (size_t tail : {0, 1, 17}) {
            SCOPED_TRACE("pad " + std::to_string(pad) + ", tail " + std::to_string(tail));
            const std::string before(pad, 'x');
            const std::string after(tail, 'y');
            const std::string text = before + "Group LOCK" + after;
            EXPECT_EQ(find_ignore_ascii_case(text, "group lock"), pad);
            // The third argument is the first position where a match may start, so one step past
            // the word finds nothing.
            EXPECT_EQ(find_ignore_ascii_case(text, "group lock", pad + 1), std::string_view::npos);
            EXPECT_EQ(find_ignore_ascii_case(before + "group loc" + after, "group lock"), std::string_view::npos);
            EXPECT_EQ(find_bytes(text, "Group LOCK"), pad);
            EXPECT_EQ(find_bytes(text, "group lock"), std::string_view::npos);
        }
    }
    EXPECT_TRUE(contains_ignore_ascii_case("Unable To ACQUIRE", "acquire"));
    // 84 and A4 differ by 20 hex, just as ASCII cases do, so folding that bit without a letter
    // check would match them.
    EXPECT_FALSE(contains_ignore_ascii_case("\xC3\x84", "\xC3\xA4")) << "only ASCII letters fold";
    EXPECT_TRUE(has_ignore_ascii_case_at("an Upload", 3, "upload"));
    EXPECT_FALSE(has_ignore_ascii_case_at("an Uploa", 3, "upload"));
    // An offset past the end is a plain mismatch, not an error.
    EXPECT_FALSE(has_ignore_ascii_case_at("ab", 3, "a"));
    // An empty needle matches at the start position itself.
    EXPECT_EQ(find_bytes("abc", "", 1), 1u);
    EXPECT_TRUE(is_ascii("plain text\n"));
    EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
}

TEST(SearchTest, LinesDropOneCarriageReturnBeforeAFeed) {
    auto lines_of = [](std::string_view text) {
        std::vector<std::string> lines;
        for_each_line(text, [&](std::string_view line) {
            // Copies each line, so the collected results own their text.
            lines.emplace_back(line);
            return true;
        });
        return lines;
    };
    using Lines = std::vector<std::string>;
    EXPECT_EQ(lines_of(""), Lines{});
    // Only a return directly before a feed is dropped, and only one: b keeps its first, and c
    // keeps its own because no feed follows.
    EXPECT_EQ(lines_of("a\r\n\nb\r\r\nc\r"), (Lines{"a", "", "b\r", "c\r"}));
    // A final feed ends the last line and does not open an empty one.
    EXPECT_EQ(lines_of("a\n"), Lines{"a"});
    size_t seen = 0;
    // Returning false stops the walk: the second call gives 2 < 2, so c is never visited.
    for_each_line("a\nb\nc", [&](std::string_view) { return ++seen < 2; });
    EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace korvane
