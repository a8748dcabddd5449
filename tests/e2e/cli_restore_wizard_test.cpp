// The guided restore and mount of the built korvane-cli on a pseudo-terminal, over snapshots in
// the stand-in client's datastore: menus walked with keys, what lands on disk, what the client
// was asked to do. Mounts are real FUSE mounts; nothing stays mounted or running.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/app.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/pbs_mount.h"
#include "core/profile.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/mounts.h"
#include "tests/helpers/pty_session.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::PtyEnd;
using testing::PtySession;
using testing::Ran;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The three bytes a terminal sends for the Down arrow, so typing this text moves a menu's
// highlight by one row.
constexpr const char* kDown = "\x1b[B";
// Both times serve as names of snapshot folders and as the start of the rows looked for on the
// screen. in_home also writes them as epoch seconds: 1704153600 is this one and 1709251200 is
// kNew, so a change here needs the matching number there.
constexpr const char* kOld = "2024-01-02T00:00:00Z";
constexpr const char* kNew = "2024-03-01T00:00:00Z";

// Key presses for `count` rows; 0 gives no keys, so adding "\r" then takes the row already
// highlighted.
std::string downs(int count) {
    std::string keys;
    for (int i = 0; i < count; ++i) keys += kDown;
    return keys;
}

// A text to wait for on the screen, then the keys to type.
struct Step {
    // Keys are typed only after this text has been waited for, since an early key could land in
    // the previous prompt.
    std::string shown;
    std::string keys;
};
using Steps = std::vector<Step>;

// Every relative path below root with the content of its files.
std::set<std::string> tree_of(const fs::path& root) {
    // A set, because directory iteration has no fixed order and two trees must compare equal
    // whatever order the file system lists them in.
    std::set<std::string> entries;
    // A missing root counts as an empty tree; without this the directory iterator would throw.
    if (!fs::exists(root)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Relative paths let a restored tree be compared with its source at another place.
        std::string line = entry.path().lexically_relative(root).string();
        // A file becomes its path and content, such as "notes/a.txt a", while a directory is its
        // path alone. Empty directories and changed bytes therefore both show up in a comparison.
        if (entry.is_regular_file()) line += " " + read_file(entry.path());
        entries.insert(line);
    }
    return entries;
}

// The stand-in's manifest of a snapshot written in place.
void write_manifest(const fs::path& snapshot, long time, const std::string& archives, long size) {
    // `archives` is pasted in as raw JSON, so it must already be a valid array. `time` has to
    // agree with the name of the snapshot folder, and `size` is free: it need not match the bytes
    // of the files beside it.
    write_file(snapshot / "index.json", R"({"backup-type": "host", "backup-id": "pc", "backup-time": )" +
                                            std::to_string(time) + R"(, "archives": )" + archives +
                                            R"(, "size": )" + std::to_string(size) +
                                            R"(, "crypt-mode": "none", "encrypted": false})");
}

// Each test gets a fresh fixture object and so its own directory, but the walks within one test
// share that directory, its datastore and the client log.
class CliRestoreWizardTest : public ::testing::Test {
protected:
    // The program and the test share a private home with the stand-in client. Docs backs up
    // <dir>/data as data.pxar: the newer snapshot holds that archive alone, the older one also
    // other.pxar, which no path of the profile names.
    void in_home(const std::function<void()>& body) {
        // This sweeper lives in the parent and goes out of scope after the child has ended, so it
        // still runs when the child died before its own inner sweeper could.
        testing::MountSweeper sweeper(dir_.path());
        // Everything that changes the environment or the home happens in a child process, so
        // nothing leaks into the next test. Failed expectations inside it reach the parent only
        // through the exit status, which must be 0.
        EXPECT_EQ(testing::run_in_child([&] {
                      testing::MountSweeper inner(dir_.path());
                      // The private home has to be entered before Store::open below, as the
                      // database must be created there and not in the home of whoever runs the
                      // tests.
                      testing::enter_sandbox_home(dir_.path());
                      testing::use_standin_client(dir_ / "datastore");
                      setenv("KORVANE_STANDIN_LOG", client_log().c_str(), 1);
                      const fs::path group = dir_ / "datastore/root/host/pc";
                      testing::write_snapshot(dir_ / "datastore", "pc", kNew, "data.pxar", kFiles);
                      // The size given here is what the snapshot menu shows: 0 appears as "0 B",
                      // and the 1536 of the older snapshot as "1.5 KiB" (1536 / 1024). The files
                      // themselves hold only a few bytes.
                      write_manifest(group / kNew, 1709251200, R"([{"filename": "data.pxar", "size": 0}])", 0);
                      testing::write_snapshot(dir_ / "datastore", "pc", kOld, "data.pxar", {{"old.txt", "old"}});
                      // A second archive in the older snapshot makes the wizard ask which one is
                      // meant; the newer snapshot has one and skips that question.
                      write_file(group / kOld / "other.pxar/x.txt", "x");
                      write_manifest(group / kOld, 1704153600,
                                     R"([{"filename": "data.pxar", "size": 1536}, {"filename": "other.pxar", "size": 0}])",
                                     1536);
                      NewProfile p;
                      p.name = "Docs";
                      p.enabled = true;
                      p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
                      p.backup_id = "pc";
                      p.paths = {source().string()};
                      // If opening the store fails, and_then skips the insert and `stored` is
                      // false. The assertion then leaves this lambda, so the body never runs
                      // against a home without a profile.
                      auto stored = Store::open().and_then([&](Store store) { return store.insert_profile(p); });
                      ASSERT_TRUE(stored);
                      // Created empty, so whatever a test later finds in it was put there by a
                      // restore.
                      fs::create_directories(source());
                      body();
                  }),
                  0);
    }

    struct Walked {
        PtyEnd end;
        std::string out;
        std::string screen;
    };
    // The command on a terminal, each step's keys typed once its text shows.
    Walked walk(const std::vector<std::string>& args, const Steps& steps) {
        // Standard output goes to a file while the prompts are drawn on the terminal. This way a
        // test can compare the messages exactly, without cursor movements mixed in.
        PtySession::CliOptions options;
        options.stdout_file = dir_ / "stdout.txt";
        // The last argument is the terminal's width, chosen generously because tests search the
        // screen for rows that contain whole paths.
        PtySession session(PtySession::cli(args, options), 160);
        for (const Step& step : steps) {
            // An expectation rather than an assertion: after a missing text the walk still types
            // on and reaches finish(), and the failure prints the screen as it was at that step.
            EXPECT_TRUE(session.wait_for(step.shown)) << step.shown << "\n" << session.screen();
            session.type(step.keys);
        }
        Walked walked;
        // The screen and the output file are read only after the program has ended, when nothing
        // more can be written to either.
        walked.end = session.finish();
        walked.screen = session.screen();
        walked.out = read_file(dir_ / "stdout.txt");
        return walked;
    }

    // Whether the client was asked to restore since the test began.
    bool client_restored() const {
        // No log means the client was never started. The quotes are part of the search, so a path
        // that merely contains the word, such as one ending in "/restored", is not taken for the
        // command.
        return fs::exists(client_log()) && read_file(client_log()).find("\"restore\"") != std::string::npos;
    }

    fs::path source() const { return dir_ / "data"; }
    fs::path client_log() const { return dir_ / "client.log"; }

    // Two folders and one file at the root, with a folder nested in `reports`. The numbers of Down
    // keys in the tests follow from these entries, so adding one shifts the rows they count.
    const std::vector<std::pair<std::string, std::string>> kFiles = {
        {"top.txt", "top"}, {"notes/a.txt", "a"}, {"reports/2024/q1.pdf", "pdf"}};
    TempDir dir_;
};

TEST_F(CliRestoreWizardTest, RestoresTheNewestSnapshotToAnotherFolder) {
    in_home([&] {
        const fs::path target = dir_ / "restored";
        // Enter alone takes the default of each prompt: the first profile, the newest snapshot,
        // restoring, the entire archive. The single Down picks the other folder as target. The
        // summary below shows that the defaults for overwriting and for metadata are both "no".
        const Walked walked =
            walk({"restore"}, {{"Choose profile", "\r"},
                               {"plain", "\r"},
                               {"What would you like to do?", "\r"},
                               {"Restore scope", "\r"},
                               {"Restore to", std::string(kDown) + "\r"},
                               {"Target directory on disk", target.string() + "\r"},
                               {"Overwrite existing files in " + target.string() + "?", "\r"},
                               {"Preserve owner", "\r"},
                               {"Start restore now?", "\r"}});
        EXPECT_TRUE(walked.end.exited && walked.end.status == 0) << walked.screen;
        // The newest first, and its one archive needs no question.
        const size_t newest = walked.screen.find(std::string(kNew) + " — 0 B — plain");
        EXPECT_NE(newest, std::string::npos) << walked.screen;
        EXPECT_LT(newest, walked.screen.find(std::string(kOld) + " — 1.5 KiB — plain")) << walked.screen;
        // The whole screen history of the walk is searched, since a question that was asked and
        // answered would also be wrong here.
        EXPECT_EQ(walked.screen.find("Choose archive"), std::string::npos);
        // An exact comparison, so a new, missing or reordered message fails the test, as does a
        // prompt that leaks to standard output.
        EXPECT_EQ(walked.out, "\nLoading snapshots from PBS …\n\nResolving archives …\n\nSummary:\n"
                              "  Scope: entire archive\n  Target: " + target.string() +
                                  "\n  Overwrite: no (abort on conflicts)\n"
                                  "  Preserve metadata: no (ignore ownership/permissions/ACLs)\n"
                                  "\nRestore in progress (may take a long time) …\nRestore completed: " +
                                  target.string() + "\n");
        // Compared with the archive's folder in the datastore: nothing may be missing, extra or
        // changed. The target did not exist before the walk.
        EXPECT_EQ(tree_of(target), tree_of(dir_ / "datastore/root/host/pc" / kNew / "data.pxar"));
    });
}

TEST_F(CliRestoreWizardTest, PickedFileLandsAtItsOriginalPlace) {
    // The first Enter chooses Done with nothing selected and is refused. Two Downs then select
    // `notes`; a selected folder takes a single row, so one Down reaches its removal and the count
    // returns to 0. Three Downs open `reports`, two open `2024`, and two select q1.pdf. One Down
    // in each folder leads back up with the count still at 1, and Enter on Done ends the
    // selection.
    in_home([&] {
        // Root: Done, Open notes, Select notes, Open reports, Select reports, Select top.txt.
        const Walked walked = walk(
            {"restore"},
            {{"Choose profile", "\r"},
             {"plain", "\r"},
             {"What would you like to do?", "\r"},
             {"Restore scope", std::string(kDown) + "\r"},
             {"Archive root — selected: 0", "\r"},
             {"Archive root — selected: 0", downs(2) + "\r"},
             {"− Remove folder: notes", std::string(kDown) + "\r"},
             {"Archive root — selected: 0", downs(3) + "\r"},
             {"/reports — selected: 0", downs(2) + "\r"},
             {"/reports/2024 — selected: 0", downs(2) + "\r"},
             {"− Deselect file: q1.pdf", std::string(kDown) + "\r"},
             {"/reports — selected: 1", std::string(kDown) + "\r"},
             {"Archive root — selected: 1", "\r"},
             {"Original path (" + source().string() + ")", "\r"},
             {"Overwrite existing files under " + source().string() + "?", "\r"},
             {"Preserve owner", std::string(kDown) + "\r"},
             {"Start restore now?", "\r"}});
        EXPECT_TRUE(walked.end.exited && walked.end.status == 0) << walked.screen;
        // `notes` was selected and removed again, so q1.pdf alone is counted.
        EXPECT_NE(walked.screen.find("► Done — restore 1 item(s), choose target folder"), std::string::npos);
        EXPECT_NE(walked.screen.find("Archive root — selected: 1"), std::string::npos);
        // The hint and the refusal of an empty selection are plain messages on standard output,
        // not part of a menu.
        EXPECT_NE(walked.out.find("\nSelect files or folders with Enter. Then choose Done.\n"
                                  "No space bar needed — each entry runs an action immediately.\n\n"
                                  "Please select at least one file or folder.\n\n"),
                  std::string::npos)
            << walked.out;
        EXPECT_NE(walked.out.find("  Scope: 1 path(s)/pattern(s)\n  Target: " + source().string() + "\n"),
                  std::string::npos)
            << walked.out;
        // The file comes back under its full path inside the archive with its parent folders
        // created, while `notes` and top.txt stay out. The source folder was empty before, so this
        // is the whole effect of the restore.
        EXPECT_EQ(tree_of(source()), (std::set<std::string>{"reports", "reports/2024", "reports/2024/q1.pdf pdf"}));
    });
}

TEST_F(CliRestoreWizardTest, WaysOutBeforeTheRestore) {
    in_home([&] {
        // One Down moves to the second row, the older snapshot, which is the one with two
        // archives.
        const std::string other_snapshot = std::string(kDown) + "\r";
        // The common way through the first three menus on the newest snapshot, ending where the
        // restore scope is asked.
        const Steps to_scope = {{"Choose profile", "\r"},
                                {"plain", "\r"},
                                {"What would you like to do?", "\r"}};
        struct Case {
            std::string name;
            Steps steps;
            // 0 where the user declines or cancels, 2 where no usable target results.
            int status;
            std::string shown;  // on the screen or on standard output
        };
        // `steps` is taken by value, so extending it leaves to_scope unchanged for the next case.
        const auto then = [&](Steps steps, const Steps& more) {
            steps.insert(steps.end(), more.begin(), more.end());
            return steps;
        };
        const std::vector<Case> cases = {
            {"globs, declined",
             then(to_scope, {{"Restore scope", downs(2) + "\r"},
                             {"Glob patterns", "Documents/**, Pictures/*.jpg ,,\r"},
                             {"Restore to", "\r"},
                             {"Overwrite existing", "\r"},
                             {"Preserve owner", "\r"},
                             {"Start restore now?", "n"}}),
             0, "  Scope: 2 path(s)/pattern(s)\n"},
            {"only a comma",
             then(to_scope, {{"Restore scope", downs(2) + "\r"},
                             {"Glob patterns", ",\r"},
                             {"Restore to", "\r"},
                             {"Overwrite existing", "\r"},
                             {"Preserve owner", "\r"},
                             {"Start restore now?", "n"}}),
             0, "  Scope: entire archive\n"},
            {"blank target",
             then(to_scope, {{"Restore scope", "\r"},
                             {"Restore to", std::string(kDown) + "\r"},
                             {"Target directory on disk", "   \r"}}),
             2, "No target directory specified."},
            {"unknown source path",
             {{"Choose profile", "\r"},
              {"plain", other_snapshot},
              {"Choose archive / backup path", std::string(kDown) + "\r"},
              {"What would you like to do?", "\r"},
              {"Restore scope", "\r"},
              {"Original path (unknown)", "\r"}},
             2, "No target directory specified."},
            {"cancel", {{"Choose profile", "\r"}, {"plain", "\r"}, {"What would you like to do?", downs(3) + "\r"}},
             0, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const Walked walked = walk({"restore"}, c.steps);
            EXPECT_TRUE(walked.end.exited);
            EXPECT_EQ(walked.end.status, c.status) << walked.screen;
            // Either place counts, because the summary is written to standard output while the
            // complaint about a missing target may be on the terminal.
            EXPECT_TRUE(walked.out.find(c.shown) != std::string::npos ||
                        walked.screen.find(c.shown) != std::string::npos)
                << walked.out << walked.screen;
            // The log is shared by all cases and never cleared, so one restore would fail this
            // check for its own case and for each later one.
            EXPECT_FALSE(client_restored());
        }
        // The archive list names the source path of the archive it knows.
        const Walked listed = walk({"restore"}, {{"Choose profile", "\r"},
                                                 {"plain", other_snapshot},
                                                 {"Choose archive", "\x03"}});
        // Ctrl+C in a menu must end the program by the signal, so that a calling shell sees an
        // interrupt and not an ordinary exit.
        EXPECT_EQ(listed.end.signal, SIGINT);
        EXPECT_NE(listed.screen.find(source().string() + "  [data.pxar]"), std::string::npos) << listed.screen;

        // The chosen profile is loaded by its id, never by its name as a PROFILE argument:
        // "1" (id 2) is not the profile with id 1.
        NewProfile named;
        named.name = "1";
        named.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
        // No snapshot exists for this backup id. If the name "1" were read as an id, Docs would be
        // loaded instead and its snapshots listed, so the message below tells the two apart.
        named.backup_id = "elsewhere";
        named.paths = {source().string()};
        ASSERT_TRUE(Store::open().and_then([&](Store store) { return store.insert_profile(named); }));
        // Enter without a Down takes the first row, so this profile must be listed above Docs.
        const Walked by_id = walk({"restore"}, {{"1 (id 2)", "\r"}});
        EXPECT_TRUE(by_id.end.exited);
        EXPECT_EQ(by_id.end.status, 1);
        EXPECT_NE(by_id.screen.find("No snapshots for profile 1."), std::string::npos) << by_id.screen;
    });
}

TEST_F(CliRestoreWizardTest, BrowsesIntoAFolderAndBack) {
    in_home([&] {
        // No item is highlighted at first: the first Down reaches "← Exit".
        const Walked walked = walk({"restore"}, {{"Choose profile", "\r"},
                                                 {"plain", "\r"},
                                                 {"What would you like to do?", downs(2) + "\r"},
                                                 {"Contents of data.pxar", "\r" + downs(2) + "\r"},
                                                 {"Contents of /notes", downs(2) + "\r"},
                                                 {"Contents of data.pxar", std::string(kDown) + "\r"}});
        EXPECT_TRUE(walked.end.exited && walked.end.status == 0) << walked.screen;
        // a.txt can appear only in the list of `notes` and top.txt only in that of the root, so
        // both lists were really drawn.
        EXPECT_NE(walked.screen.find("📄 a.txt"), std::string::npos);
        EXPECT_NE(walked.screen.find("📄 top.txt"), std::string::npos);
    });
}

TEST_F(CliRestoreWizardTest, WizardMountOutlivesItsTerminal) {
    in_home([&] {
        const Walked walked = walk({"mount"}, {{"Choose profile", "\r"},
                                               {"plain", "\r"},
                                               {"Mount archive read-only?", "\r"},
                                               {"Open in file manager?", "n"}});
        EXPECT_TRUE(walked.end.exited && walked.end.status == 0) << walked.screen;
        // walk() has returned, so the wizard's process and its terminal are gone by now; whatever
        // is still mounted lives without them.
        const std::vector<fs::path> mounts = testing::mounts_below(data_dir());
        // An assertion, because mounts[0] is used from here on.
        ASSERT_EQ(mounts.size(), 1U) << walked.out;
        EXPECT_NE(walked.out.find("Mounted at: " + mounts[0].string() + "\n"), std::string::npos) << walked.out;
        // Its terminal has hung up; the client serves on.
        EXPECT_EQ(read_file(mounts[0] / "top.txt"), "top");
        // A separate run of the program has to find and end a mount that it did not make itself.
        EXPECT_EQ(testing::korvane_cli({"unmount-run", "--all"}).status, 0);
        EXPECT_TRUE(testing::mounts_below(data_dir()).empty());

        // From the action menu of `restore`, then opened in the file manager.
        const fs::path opened = dir_ / "xdg-open.log";
        // Set in this process so that the program started next, and the opener started by it,
        // inherit the variable.
        setenv("KORVANE_STANDIN_XDG_OPEN_LOG", opened.c_str(), 1);
        const Walked again = walk({"restore"}, {{"Choose profile", "\r"},
                                                {"plain", "\r"},
                                                {"What would you like to do?", std::string(kDown) + "\r"},
                                                {"Mount archive read-only?", "\r"},
                                                {"Open in file manager?", "\r"}});
        EXPECT_TRUE(again.end.exited && again.end.status == 0) << again.screen;
        // The opener may still be running when the wizard has already exited, so its log is waited
        // for.
        EXPECT_TRUE(testing::eventually([&] { return fs::exists(opened); }));
        // The same archive of the same snapshot is mounted at the same path as before, which is
        // why mounts[0] still names it.
        EXPECT_EQ(read_file(opened), mounts[0].string() + "\n");
        EXPECT_EQ(testing::korvane_cli({"unmount-run", "--all"}).status, 0);
        EXPECT_TRUE(testing::mounts_below(data_dir()).empty());
    });
}

TEST_F(CliRestoreWizardTest, MountWithoutFuseStartsNoClient) {
    in_home([&] {
        // The command line's main function is called directly in the terminal's child process,
        // because the device path is set in memory and a newly executed program would not see it.
        PtySession session([&] {
            detail::set_fuse_device(dir_ / "no-fuse");
            return cli::cli_async_main({"korvane-cli", "mount"});
        });
        // The keys end after the choice of a snapshot: the refusal comes before "Mount archive
        // read-only?" is asked.
        for (const Step& step : Steps{{"Choose profile", "\r"}, {"plain", "\r"}}) {
            EXPECT_TRUE(session.wait_for(step.shown)) << session.screen();
            session.type(step.keys);
        }
        const PtyEnd end = session.finish();
        EXPECT_TRUE(end.exited && end.status == 1) << session.screen();
        EXPECT_NE(session.screen().find("FUSE is not available (install the fuse3 package)."), std::string::npos);
        // The log does exist here, since listing the snapshots already used the client; only the
        // mount command must be absent from it.
        EXPECT_EQ(read_file(client_log()).find("\"mount\""), std::string::npos);
    });
}

TEST_F(CliRestoreWizardTest, GuidedModeRefusals) {
    in_home([&] {
        for (const char* command : {"restore", "mount"}) {
            SCOPED_TRACE(command);
            // With --json the refusal is itself JSON on standard output, so a script that parses
            // the output gets an answer it can read.
            const Ran json = testing::korvane_cli({"--json", command});
            EXPECT_EQ(json.status, 2);
            EXPECT_EQ(json.out, "{\"success\":false,\"message\":\"Guided mode does not support --json.\"}\n");
            // The piped newline would accept the default of a prompt, so a program that read it
            // would go on instead of refusing.
            const Ran piped = testing::korvane_cli({command}, "\n");
            EXPECT_EQ(piped.status, 2);
            EXPECT_EQ(piped.err, "Guided mode requires an interactive terminal.\n");
            PtySession::CliOptions options;
            options.stdout_file = dir_ / "stdout.txt";
            // Input is a terminal but standard error is not, so the menus cannot be drawn. The
            // command must then end as if nothing was chosen, with status 0 and no output.
            options.stderr_to_null = true;
            PtySession session(PtySession::cli({command}, options));
            const PtyEnd end = session.finish();
            EXPECT_TRUE(end.exited && end.status == 0);
            EXPECT_EQ(read_file(dir_ / "stdout.txt"), "");
        }
        // Checked after both commands: none of the six runs got as far as asking the client for
        // anything.
        EXPECT_FALSE(fs::exists(client_log()));
    });
}

}  // namespace
}  // namespace korvane
