/*
 * Checks how text printed by a backup client is turned into a progress message, a byte count, a
 * snapshot time, an error text and the cancelled and lock verdicts. Most tests loop over a table
 * of input and expected result, where "nothing found" is nullopt or 0. One test slides the
 * searched words across many offsets, because a search by blocks of bytes can miss a word that
 * straddles two of them.
 */
#include "core/pbs_output.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Text = std::optional<std::string>;

// The result is trimmed from the original text, so its letter case survives although the match
// ignores it: "  UPLOADING index.json  " keeps its capitals. "processed" is not enough by itself,
// as "processed 10 files" gives nothing.
TEST(ProgressMessage, KeepsTheReportingPartOfProgressLines) {
    struct Case {
        std::string line;
        Text expected;
    } cases[] = {
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"root.pxar: processed 1.5 GiB in 10s, uploaded 512 MiB", "processed 1.5 GiB in 10s, uploaded 512 MiB"},
        {"  UPLOADING index.json  ", "UPLOADING index.json"},
        {"a: b:  Create new backup ", "Create new backup"},
        {"Creating backup snapshot", "Creating backup snapshot"},
        {"host: creating backup", "creating backup"},
        // only the part after the last ": " counts
        {"Backup snapshot: host/laptop", std::nullopt},
        {"Starting backup: host/laptop/2025-03-01T10:15:00Z", std::nullopt},
        {"processed 10 files", std::nullopt},
        {"Upload directory '/home' as home.pxar.didx", std::nullopt},
        {"archive:", std::nullopt},
        // lower-casing is Unicode's: the Kelvin sign reads as "k"
        {"x: bac\u212Aup snapshot done", "bac\u212Aup snapshot done"},
        {"\u00dcbersicht: uploading \u2603", "uploading \u2603"},
    };
    for (const Case& c : cases) EXPECT_EQ(progress_message(c.line), c.expected) << c.line;
}

// Units count in steps of 1024 with or without the "i", so 2 KB is 2048. Reports on several lines
// are compared, not added: 1, 3 and 2 MiB give 3 * 1048576 = 3145728. A number without a unit
// counts as nothing.
TEST(ParseUploadedBytes, TakesTheLargestAmountReported) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string text;
        uint64_t expected;
    } cases[] = {
        {"", 0},
        {"uploaded 10 b", 10},
        {"Upload statistics: uploaded 2 KB", 2048},
        {"uploaded many MiB", 0},
        {"uploaded 1 MiB\nuploaded 3 MiB\nuploaded 2 MiB", 3145728},
        {"root.pxar: had to backup 12.5 MiB of 40 MiB (compressed 3 MiB), uploaded 1.5 GiB", 1610612736},
        {"UPLOADED 1 GB", 1073741824},
        {"re-uploaded 1 kib", 1024},
        {"uploaded 1.5e3 Bytes", 1500},
        {"uploaded 1 MiB\r\n", 1048576},
        // an unknown unit tries the next position; a non-number ends the line
        {"uploaded 5 parsecs, uploaded 2 b", 2},
        {"uploaded x, uploaded 2 b", 0},
        {"uploaded x, uploaded 2 b\nuploaded 7 b", 7},
        {"uploaded 1", 0},
        {"transferred 5 MiB", 0},
        // the cast of the product: fraction dropped, negative and NaN 0, overflow saturates
        {"uploaded 0.5 b", 0},
        {"uploaded -5 MiB", 0},
        {"uploaded nan b", 0},
        {"uploaded inf b", kMax},
        {"uploaded 1e30 GiB", kMax},
        {"uploaded 1e400 b", kMax},
        {"uploaded 1e-400 b", 0},
        {"uploaded .5 kb", 512},
        {"uploaded 2. kb", 2048},
        {"uploaded +2 b", 2},
        {"uploaded Infinity b", kMax},
        // numbers outside the grammar stop the line
        {"uploaded 1e b, uploaded 5 b", 0},
        {"uploaded 0x10 b, uploaded 5 b", 0},
        {"uploaded +-1 b, uploaded 5 b", 0},
        {"uploaded infinit b, uploaded 5 b", 0},
        // Unicode white space separates, and the Kelvin sign lower-cases to "k"
        {"uploaded\t2\u00a0kib", 2048},
        {"uploaded 1 \u212AiB", 1024},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_uploaded_bytes(c.text), c.expected) << c.text;
}

// A line counts if it holds the trimmed backup id, and the last such line wins: the April time of
// "other" is passed over, and laptop's 2025-03-02 replaces its 2025-03-01. A blank id matches no
// line. A missing final "Z" is added.
TEST(ExtractSnapshotTime, TakesTheLastTimeOnALineNamingTheBackup) {
    struct Case {
        std::string text;
        std::string backup_id;
        Text expected;
    } cases[] = {
        {"Starting backup: host/laptop/2025-03-01T10:15:00Z", "laptop", "2025-03-01T10:15:00Z"},
        {"snapshot laptop 2025-03-01T10:15:00", "laptop", "2025-03-01T10:15:00Z"},
        {"host/desktop/2025-03-01T10:15:00Z", "laptop", std::nullopt},
        {"Starting backup: host/laptop/2025-03-01T10:15:00Z", "  ", std::nullopt},
        {"Starting backup: host/laptop/2025-03-01T10:15:00Z", " laptop\t", "2025-03-01T10:15:00Z"},
        {"laptop 2025-03-01T10:15:00Z\nother 2025-04-01T00:00:00Z\nlaptop [2025-03-02T11:00:00Z done",
         "laptop", "2025-03-02T11:00:00Z"},
        {"laptop:2025-03-01T10:15:00Z", "laptop", std::nullopt},  // a colon does not cut
        {"laptop 2025-03-01T10:15", "laptop", std::nullopt},
        {"laptop 2025-03-01T10:15:00ZZ", "laptop", "2025-03-01T10:15:00ZZ"},
        {"laptop/2025-03-01T10:15:00.123Z", "laptop", "2025-03-01T10:15:00.123Z"},
        {"laptop x025-03-01T10:15:00Z", "laptop", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_snapshot_time(c.text, c.backup_id), c.expected) << c.text;
}

// The whole-text searches screen blocks of bytes; a word must be found wherever it sits
// against their edges, in either case, and a near miss nowhere.
TEST(Interpreters, FindTheirWordsAtEveryOffset) {
    // Seventy consecutive pads put the word's first byte at each offset of a block of up to 64
    // bytes, so words split between two blocks come up as well.
    for (size_t pad = 0; pad < 70; ++pad) {
        for (size_t tail : {0, 1, 17}) {
            const std::string before(pad, 'x');
            const std::string after(tail, 'y');
            SCOPED_TRACE("pad " + std::to_string(pad) + ", tail " + std::to_string(tail));
            // The space keeps the "y" bytes of the tail from becoming part of the unit; with no
            // tail the text ends right at the unit.
            EXPECT_EQ(parse_uploaded_bytes(before + "UPLOADED 3 b" + (tail ? " " + after : "")), 3u);
            EXPECT_EQ(parse_uploaded_bytes(before + "uploadeX 3 b " + after), 0u);
            EXPECT_TRUE(is_lock_contention(before + "Acquire Backup Group LOCK" + after));
            EXPECT_FALSE(is_lock_contention(before + "acquire backup group loc" + after));
            // The line break is needed because "Error:" counts at the start of a line; straight
            // behind the padding it would be passed over.
            EXPECT_EQ(first_error_line(before + "\nError: e" + after), "e" + after);
            // Without the space before the tail, the "y" bytes would count as part of the time, as
            // the "ZZ" row above shows.
            EXPECT_EQ(extract_snapshot_time(before + " laptop/2025-03-01T10:15:00Z " + after, "laptop"),
                      "2025-03-01T10:15:00Z");
            EXPECT_EQ(progress_message("a: " + before + "Creating Backup" + after), before + "Creating Backup" + after);
            EXPECT_EQ(progress_message("a: " + before + "creating backu"), std::nullopt);
        }
    }
}

// Either sign of cancellation is enough: 143 or 130 with empty text, or the phrase with 0. The
// phrase must match in case, whereas the lock text is also found in capitals.
TEST(ClientOutcome, CancellationAndLockContention) {
    EXPECT_TRUE(is_cancelled_outcome("", 143));
    EXPECT_TRUE(is_cancelled_outcome("", 130));
    EXPECT_TRUE(is_cancelled_outcome("Error: backup cancelled by user\n", 0));
    EXPECT_FALSE(is_cancelled_outcome("Cancelled By User", 1));
    EXPECT_FALSE(is_cancelled_outcome("", -1));

    EXPECT_TRUE(is_lock_contention("Error: unable to acquire backup group lock"));
    EXPECT_TRUE(is_lock_contention("x\nUNABLE TO ACQUIRE BACKUP GROUP LOCK - busy"));
    EXPECT_FALSE(is_lock_contention("unable to acquire backup lock"));
}

// Blank space may stand before "Error:", but no other character. An error with a blank text is
// passed over, so the next one, "second", is returned.
TEST(FirstErrorLine, FirstErrorWithAText) {
    struct Case {
        std::string text;
        Text expected;
    } cases[] = {
        {"Error: connection refused", "connection refused"},
        {"progress\n  Error:   late  \r\nError: later", "late"},
        {"Error:   \r\nError: second\n", "second"},
        {"xError: not at the start\nerror: lower case", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(first_error_line(c.text), c.expected) << c.text;
}

// The lock message gives nothing even beside "Error: boom". Without an error line the trimmed
// output itself is used, but not when it holds the "Starting backup:" line.
TEST(SummarizeStderr, ShortErrorTextOfAFailedRun) {
    const std::string long_line(120, 'x');
    const std::string three_lines = "\n  first line " + long_line + "\nsecond " + long_line + "\nthird";
    // Keeps the row on the long-text path: 14 + 120 + 8 + 120 + 6 = 268 characters. Such a text is
    // reduced to its first non-blank line, while the short two-line row is returned whole.
    ASSERT_GT(three_lines.size(), 200u);
    struct Case {
        std::string text;
        Text expected;
    } cases[] = {
        {"  \n ", std::nullopt},
        {"Error: connection refused", "connection refused"},
        {"Error: unable to acquire backup group lock", std::nullopt},
        {"Error: boom\nunable to acquire backup group lock", std::nullopt},
        {"permission denied\n", "permission denied"},
        {three_lines, "first line " + long_line},
        {std::string(250, 'y'), std::string(250, 'y')},
        {" short\ntwo lines ", "short\ntwo lines"},
        {"Starting backup: host/laptop/2025-03-01T10:15:00Z\nsomething odd", std::nullopt},
        {"Client name: laptop\nError: boom", "boom"},
    };
    for (const Case& c : cases) EXPECT_EQ(summarize_stderr(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace korvane
