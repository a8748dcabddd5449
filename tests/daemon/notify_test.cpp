// Notification texts and the notify-send command line, with a notify-send of the test's own
// that records its arguments.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/backup_run.h"
#include "daemon/notify.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

using korvane::testing::read_file;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// A word counts only when it is digits, with an optional plus, and a final percent sign. In the
// fourth case "-5%", "3.5%", "%", "+%" and "-%" are each passed over before 12 is taken. A number
// too large for 32 bits is passed over as well, so "4294967296% 9%" gives 9. Values above 100 come
// back as they are: 250 stays 250 here.
TEST(NotifyTest, PercentagesComeFromTheFirstWholeNumberWord) {
    const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
        {"root.pxar: uploading 37% done", 37},
        {"250%", 250},
        {"+7% of it", 7},
        {"-5% 3.5% % +% -% then 12%", 12},
        {"4294967296% 9%", 9},
        {"no percentage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(progress_percentage(body), expected) << body;
}

// Surrounding blanks and a leading plus are accepted, since the id arrives as printed text with
// its newline. 4294967295 is the largest value that fits; one more has to be refused, not wrapped
// round to 0.
TEST(NotifyTest, PrintedIdsAreUnsigned32BitNumbers) {
    const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
        {"+7", 7}, {" 7\n", 7}, {"abc", std::nullopt}, {"4294967296", std::nullopt},
        {"4294967295", 4294967295u}, {"", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& [printed, expected] : cases) EXPECT_EQ(parse_notification_id(printed), expected) << printed;
}

// A line beginning with "Error:" is preferred over an earlier plain line and loses its prefix and
// blanks. Without one, the first line that is not blank can serve. The "Client name:" text and the
// backup group lock error give no summary at all, which leaves the choice of words to the caller.
TEST(NotifyTest, ErrorSummariesAndBodyMessages) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> summaries = {
        {std::nullopt, std::nullopt},
        {"  \n\t", std::nullopt},
        {"starting\nError:   datastore is full  \nmore", "datastore is full"},
        {"short failure", "short failure"},
        {"Client name: pc\nsomething else", std::nullopt},
        {"Error: unable to acquire backup group lock", std::nullopt},
        {"\nfirst line of many\n" + std::string(250, 'x') + "\n", "first line of many"},
    };
    for (const auto& [text, expected] : summaries) EXPECT_EQ(pbs_error_summary(text), expected) << text.value_or("-");

    // For a failed run the summary comes first. If there is none, the raw text is used, as with
    // "Client name: pc". The flag supplies the "already running" sentence when there is no text,
    // and it does not displace the text of a cancelled run.
    EXPECT_EQ(notification_message(RunStatus::failed, "Error: disk full", false), "disk full");
    EXPECT_EQ(notification_message(RunStatus::failed, std::nullopt, true),
              "Another backup is already running for this backup target.");
    EXPECT_EQ(notification_message(RunStatus::failed, "Client name: pc", false), "Client name: pc");
    EXPECT_EQ(notification_message(RunStatus::failed, std::nullopt, false), std::nullopt);
    EXPECT_EQ(notification_message(RunStatus::cancelled, "Backup cancelled", true), "Backup cancelled");
    EXPECT_EQ(notification_message(RunStatus::success, std::nullopt, false), std::nullopt);

    // With no message, a failed or skipped run gets a stock body, while a running one gets an
    // empty body.
    EXPECT_EQ(backup_result_texts("Docs", RunStatus::failed, std::nullopt),
              (std::pair<std::string, std::string>{"Backup «Docs» failed", "unknown error"}));
    EXPECT_EQ(backup_result_texts("Docs", RunStatus::skipped, std::nullopt),
              (std::pair<std::string, std::string>{"Backup skipped: Docs", "Skipped by preflight"}));
    EXPECT_EQ(backup_result_texts("Docs", RunStatus::running, std::nullopt),
              (std::pair<std::string, std::string>{"Backup «Docs»", ""}));
}

// The key tells whether two profiles write to the same backup group, so spelling differences that
// do not change the group must not change the key.
TEST(NotifyTest, GroupKeysIgnoreBlanksSecretsAndAMissingNamespace) {
    Profile a;
    a.repository = "backup@pbs@pbs.lan!korvane=first-secret@store1";
    a.backup_id = "pc";
    Profile b = a;
    b.repository = "  backup@pbs@pbs.lan!korvane=second-secret@store1\t";
    b.namespace_ = "";
    b.backup_id = "pc ";
    EXPECT_EQ(backup_group_key(a), backup_group_key(b));
    // Both repositories carry a token containing this word, so finding it in the key would mean
    // that the token had been copied there.
    EXPECT_EQ(backup_group_key(a).find("secret"), std::string::npos) << backup_group_key(a);
    // The two bars enclose the empty namespace: an unset one and an empty string both leave
    // nothing between them.
    EXPECT_TRUE(backup_group_key(a).ends_with("||pc")) << backup_group_key(a);

    // Namespace and letter case do make a different group, so the key must not be folded to one
    // case.
    Profile other_ns = a;
    other_ns.namespace_ = "team";
    Profile other_case = a;
    other_case.backup_id = "PC";
    EXPECT_NE(backup_group_key(a), backup_group_key(other_ns));
    EXPECT_NE(backup_group_key(a), backup_group_key(other_case));
}

TEST(NotifyTest, TextsThatLookLikeOptionsStayTexts) {
    // With id 0 the command asks for the new id with -p; with id 7 the second call passes -r 7 and
    // no -p.
    const std::vector<std::string> plain = notify_send_argv("Backup «Docs»", "Preparing", false, 0, 0, {});
    EXPECT_EQ(plain, (std::vector<std::string>{"notify-send", "-a", "Korvane", "-i", "qz.brumewick.korvane", "-t",
                                               "0", "-p", "Backup «Docs»", "Preparing"}));
    // The body starts with two dashes. The "--" before the title ends option parsing, so
    // notify-send shows the body instead of reading it as an application name.
    const std::vector<std::string> hostile =
        notify_send_argv("Backup «Docs» failed", "--app-name=Evil", true, 7, 10000, {{"int:value", "5"}});
    EXPECT_EQ(hostile, (std::vector<std::string>{"notify-send", "-a", "Korvane", "-i", "qz.brumewick.korvane", "-t",
                                                 "10000", "-r", "7", "-h", "int:value:5", "--",
                                                 "Backup «Docs» failed", "--app-name=Evil"}));
}

// A notify-send that appends its arguments, one per line, and a blank line.
void fake_notify_send(const TempDir& dir, const std::string& prints) {
    // The text in prints becomes the format of the shell's printf, inside single quotes. A caller
    // therefore writes "+7\\n" in C++ to have the script print +7 and a newline, and must not pass
    // a single quote.
    write_file(dir / "bin/notify-send",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + (dir / "calls").string() +
                   "\"; done\necho >> \"" + (dir / "calls").string() + "\"\nprintf '" + prints + "'\n");
    chmod((dir / "bin/notify-send").c_str(), 0755);
    // The directory goes in front of the old PATH, so this script is found first while the shell
    // can still find other programs. Callers do this inside run_in_child, which keeps the change
    // out of the test process.
    setenv("PATH", ((dir / "bin").string() + ":" + getenv("PATH")).c_str(), 1);
}

TEST(NotifyTest, UpdatesAreThrottledAndCarryOneValueHint) {
    TempDir dir;
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir.path());
        fake_notify_send(dir, "+7\\n");
        std::optional<ProgressNotification> opened = begin_progress_notification("Backup «Docs»", "Running");
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->id, 7u);
        // Later times are counted from this stamp and passed in, so the throttle is tested without
        // sleeping.
        const auto start = opened->last_update;
        using std::chrono::milliseconds;
        // 1500 ms after the last update is too soon: nothing is sent and the body stays as it was.
        // Exactly 2000 ms, in the next call, is enough.
        update_progress_notification(*opened, "a.pxar: uploading 37% done", start + milliseconds(1500));
        EXPECT_EQ(opened->body, "Running");
        update_progress_notification(*opened, "  a.pxar: uploading 37% done ", start + milliseconds(2000));
        EXPECT_EQ(opened->body, "a.pxar: uploading 37% done");
        // A blank body is dropped without moving last_update. Had it moved to 9000 ms, the next
        // call at 4000 ms would be refused.
        update_progress_notification(*opened, "   ", start + milliseconds(9000));
        // The hint is capped at 100 although the text still says 250%.
        update_progress_notification(*opened, "250% done", start + milliseconds(4000));
        update_progress_notification(*opened, "no number", start + milliseconds(6000));
        (void)replace_progress_notification(*opened, "Backup completed: Docs", std::string(501, 'x'));
        (void)replace_progress_notification(*opened, "Backup completed: Docs", std::string(500, 'y'));

        // These arguments begin each call. The timeout comes next: 0 for the progress
        // notification, 10000 for the closing one.
        const std::string head = "-a\nKorvane\n-i\nqz.brumewick.korvane\n-t\n";
        // The two dropped updates leave no record. Of the closing bodies, 501 characters are cut
        // to 500 plus an ellipsis, while exactly 500 pass whole.
        EXPECT_EQ(read_file(dir / "calls"),
                  head + "0\n-p\nBackup «Docs»\nRunning\n\n" +                                         //
                      head + "0\n-r\n7\n-h\nint:value:37\nBackup «Docs»\na.pxar: uploading 37% done\n\n" +  //
                      head + "0\n-r\n7\n-h\nint:value:100\nBackup «Docs»\n250% done\n\n" +              //
                      head + "0\n-r\n7\nBackup «Docs»\nno number\n\n" +                                  //
                      head + "10000\n-r\n7\nBackup completed: Docs\n" + std::string(500, 'x') + "…\n\n" +  //
                      head + "10000\n-r\n7\nBackup completed: Docs\n" + std::string(500, 'y') + "\n\n");
    });
    EXPECT_EQ(status, 0);
}

TEST(NotifyTest, AFailingOrSilentNotifySendOpensNoProgressNotification) {
    // The script ends with success in both cases, so it is the printed text alone that is
    // unusable: one is no number, the other is one past the 32-bit range.
    for (const std::string& prints : {std::string("abc"), std::string("4294967296")}) {
        TempDir dir;
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir.path());
            fake_notify_send(dir, prints);
            EXPECT_FALSE(begin_progress_notification("t", "b")) << prints;
        });
        EXPECT_EQ(status, 0);
    }
    TempDir dir;
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir.path());
        // This directory is never created, so no notify-send can be found. Both calls must then
        // report failure by their return value.
        setenv("PATH", (dir / "empty").c_str(), 1);
        EXPECT_FALSE(begin_progress_notification("t", "b"));
        EXPECT_FALSE(send_simple_notification("t", "b"));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::daemon
