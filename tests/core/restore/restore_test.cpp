/*
 * Exercises restoring from a backup, from the text helpers up to a real client run under another
 * user. The first tests give a fixed catalog dump and literal strings to the selection, message
 * and path functions and start no client. The RestoreRunTest cases queue answers on a fake client,
 * call the restore functions, then compare the result with the command lines the fake recorded; an
 * answer has to be queued before the call that uses it. The last test backs up as root and
 * restores through a wrapper script that switches to an ordinary user.
 */
#include "core/restore/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/backup_client.h"
#include "core/encryption.h"
#include "core/restore/snapshots.h"
#include "core/support/log.h"
#include "core/support/text.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/fake_pbs_client.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::FakeClientCall;
using testing::FakeOutcome;
using testing::FakePbsClient;
using testing::run_in_child;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Written out in full because the argument lists are compared whole. It has to agree with the
// repository of the profile that FakePbsClient::profile() returns.
constexpr const char* kRepositoryArg = "--repository=backup@pbs!korvane@pbs.lan:8007:store1";

// The entries are chosen to collide. "docs-old" starts with the same letters as "docs" and must
// stay out of a "docs/" selection, "empty" is a folder with no file below it, and root.pxar holds
// a folder that is itself called "root", so a path starting with "root/" can be read in two ways.
std::string catalog_dump_text() {
    return "d './root.pxar.didx/etc'\n"
           "f './root.pxar.didx/etc/hosts'\n"
           "d './root.pxar.didx/root'\n"
           "f './root.pxar.didx/root/x'\n"
           "f './root.pxar.didx/docs/a.txt'\n"
           "f './root.pxar.didx/docs/sub/b.txt'\n"
           "l './root.pxar.didx/docs/sub/link'\n"
           "f './root.pxar.didx/docs-old/c.txt'\n"
           "d './root.pxar.didx/empty'\n"
           "f './Documents.pxar.didx/Documents/x.txt'\n"
           "f './Documents.pxar.didx/y.txt'\n";
}

// Parsed under the name root.pxar, yet the Documents.pxar lines stay usable: the selection cases
// below query both archives from this one dump.
CatalogDump catalog() { return parse_catalog_dump(catalog_dump_text(), "root.pxar"); }

TEST(RestoreSelection, SelectionsNameTheFilesTheCatalogHasForThem) {
    struct Case {
        const char* archive;
        std::vector<std::string> selected;
        std::vector<std::string> files;
        std::vector<std::string> patterns;
    } cases[] = {
        {"root.pxar", {"docs/"}, {"docs/a.txt", "docs/sub/b.txt", "docs/sub/link"}, {"docs/a.txt", "docs/sub/b.txt", "docs/sub/link"}},
        {"root.pxar", {" /docs/sub/** "}, {"docs/sub/b.txt", "docs/sub/link"}, {"docs/sub/b.txt", "docs/sub/link"}},
        {"root.pxar", {"empty/", "nothing/**"}, {}, {"empty/**", "nothing/**"}},
        {"root.pxar", {"/etc/hosts", "missing.txt"}, {"etc/hosts", "missing.txt"}, {"etc/hosts", "missing.txt"}},
        {"root.pxar", {"docs/", "docs/a.txt"}, {"docs/a.txt", "docs/sub/b.txt", "docs/sub/link"}, {"docs/a.txt", "docs/sub/b.txt", "docs/sub/link"}},
        {"root.pxar", {"  ", ""}, {}, {}},
        // a leading "<stem>/" goes only when the catalog lacks the path as written
        {"root.pxar", {"root/etc/hosts"}, {"etc/hosts"}, {"etc/hosts"}},
        {"root.pxar", {"root/x"}, {"root/x"}, {"root/x"}},
        {"root.pxar", {"root/"}, {"root/x"}, {"root/x"}},
        {"root.pxar", {"root/etc/"}, {"etc/hosts"}, {"etc/hosts"}},
        {"Documents.pxar", {"Documents/x.txt", "/Documents/y.txt"}, {"Documents/x.txt", "y.txt"}, {"Documents/x.txt", "y.txt"}},
        {"Documents.pxar", {"Documents/"}, {"Documents/x.txt"}, {"Documents/x.txt"}},
        {"Documents.pxar", {}, {"Documents/x.txt", "y.txt"}, {}},
        {"", {"docs/sub/"}, {"docs/sub/b.txt", "docs/sub/link"}, {"docs/sub/b.txt", "docs/sub/link"}},
    };
    const CatalogDump dump = catalog();
    for (const Case& c : cases) {
        EXPECT_EQ(restore_target_files(dump, c.archive, c.selected), c.files) << ::testing::PrintToString(c.selected);
        EXPECT_EQ(restore_include_patterns(dump, c.archive, c.selected), c.patterns)
            << ::testing::PrintToString(c.selected);
    }
}

TEST(RestoreSelection, AHugeFolderGoesToTheClientAsOnePatternWhileEveryFileIsChecked) {
    std::string text = "d './root.pxar.didx/big'\nf './root.pxar.didx/picked.txt'\n";
    for (int i = 0; i < 60000; ++i) text += "f './root.pxar.didx/big/sub/file-" + std::to_string(i) + ".txt'\n";
    const CatalogDump dump = parse_catalog_dump(text, "root.pxar");
    EXPECT_THAT(restore_include_patterns(dump, "root.pxar", {"big/", "picked.txt"}), ElementsAre("big/**", "picked.txt"));
    // The 60,000 files plus picked.txt. The path list is not shortened with the patterns, because
    // the check for existing files needs each path.
    EXPECT_EQ(restore_target_files(dump, "root.pxar", {"big/", "picked.txt"}).size(), 60001u);
    // The size of the surrounding folder plays no part when a single file in it is picked.
    EXPECT_EQ(restore_include_patterns(dump, "root.pxar", {"big/sub/file-7.txt"}), std::vector<std::string>{"big/sub/file-7.txt"});
}

TEST(RestoreSelection, SelectedFoldersAndArchiveSubpaths) {
    const std::pair<const char*, std::optional<std::string>> folders[] = {
        {"docs/", "docs"}, {"docs/**", "docs"}, {"/docs/sub/", "docs/sub"}, {" a/**/ ", "a"}, {"docs", std::nullopt},
        {"  ", std::nullopt}, {"/", std::nullopt}, {"/**", std::nullopt}, {"//**", std::nullopt}, {"a//**", "a"},
    };
    for (const auto& [selection, folder] : folders) EXPECT_EQ(selected_directory(selection), folder) << selection;

    // The archive's stem is dropped only as a complete first component followed by a slash:
    // "root/etc/hosts" becomes "etc/hosts", while "rootx/a" and a bare "root" stay whole. "root/"
    // leaves an empty path. The archive ".pxar" has an empty stem, so nothing is cut from "a/b".
    const std::tuple<const char*, const char*, const char*> subpaths[] = {
        {"root/etc/hosts", "root.pxar", "etc/hosts"}, {" //root/etc ", "root.pxar", "etc"}, {"root", "root.pxar", "root"},
        {"root/", "root.pxar", ""}, {"rootx/a", "root.pxar", "rootx/a"}, {"a/b", ".pxar", "a/b"},
        {"data/x", "data", "x"}, {"x/y", "", "x/y"},
    };
    for (const auto& [path, archive, expected] : subpaths) EXPECT_EQ(archive_subpath(path, archive), expected) << path;
}

TEST(RestoreTexts, ConflictMessagesAndTheClientsErrorClasses) {
    // Seven paths are more than the message lists: it states the full count, shows the first five
    // and ends with an ellipsis line.
    std::vector<std::string> seven;
    for (int i = 1; i <= 7; ++i) seven.push_back("/t/" + std::to_string(i));
    EXPECT_EQ(existing_files_error(seven),
              "7 file(s) already exist at the restore target. Enable overwrite or choose another folder.\n"
              "/t/1\n/t/2\n/t/3\n/t/4\n/t/5\n\u2026");
    // Exactly five is the boundary. They all fit, so the text must end with the last path and
    // carry no ellipsis.
    seven.resize(5);
    EXPECT_THAT(existing_files_error(seven), ::testing::EndsWith("/t/5"));
    EXPECT_EQ(existing_files_error({}), "0 file(s) already exist at the restore target. Enable overwrite or choose another folder.");

    // The flags after each text are the expected ownership and rejected-flag answers. "Operation
    // not permitted" counts as an ownership error only if ownership is mentioned too, and letter
    // case does not matter. Naming an ignore flag is not enough for a rejection:
    // "ignore-permissions: set ownership failed" is an ownership error. No text may fall in both
    // classes, since each leads to a different retry.
    const std::tuple<const char*, bool, bool> texts[] = {
        {"failed to set ownership of 'a': Operation not permitted (os error 1)", true, false},
        {"Could not SET OWNERSHIP", true, false},
        {"OPERATION NOT PERMITTED while changing Ownership", true, false},
        {"Operation not permitted (os error 1)", false, false},
        {"Unknown parameter 'ignore-ownership'", false, true},
        {"parameter verification failed - 'ignore_ownership': schema does not allow additional properties", false, true},
        {"invalid value for --ignore-acls", false, true},
        {"ignore-permissions: set ownership failed", true, false},
        {"unknown parameter 'overwrite'", false, false},
        {"", false, false},
    };
    for (const auto& [text, ownership, rejected] : texts) {
        EXPECT_EQ(is_ownership_error(text), ownership) << text;
        EXPECT_EQ(is_flag_rejected(text), rejected) << text;
    }
}

TEST(RestoreLocations, ArchivesMapBackToTheirSourcePaths) {
    // Positions matter, counted from zero: "path1.pxar" means the second entry, and the blank
    // third entry keeps its place, so "path2.pxar" finds nothing instead of sliding on to "/etc/".
    // Two entries end in "Documents", and the first one wins.
    const std::vector<std::string> paths = {" /home/user/Documents ", "/srv/my data", " ", "/etc/", "/srv/Documents"};
    const std::pair<const char*, std::optional<std::string>> sources[] = {
        {"Documents.pxar", "/home/user/Documents"}, {" path1.pxar ", "/srv/my data"}, {"my data.pxar", "/srv/my data"},
        {"etc.pxar", "/etc/"}, {"path2.pxar", std::nullopt}, {"data.pxar", std::nullopt}, {"", std::nullopt},
        {"my data", "/srv/my data"},
    };
    for (const auto& [archive, source] : sources) EXPECT_EQ(source_path_for_archive(paths, archive), source) << archive;
    EXPECT_EQ(source_path_for_archive({}, "etc.pxar"), std::nullopt);

    // A file maps to the folder that held it, but an item ending in a slash maps to that folder
    // itself. The slash in the expected value counts, because fs::path equality treats it as one
    // more, empty, element.
    const std::pair<const char*, std::optional<fs::path>> locations[] = {
        {"/reports/2024/q1.pdf", "/home/user/Documents/reports/2024"},
        {"reports/2024/", "/home/user/Documents/reports/2024/"},
        {"q1.pdf", "/home/user/Documents"},
        {" / ", "/home/user/Documents"},
    };
    for (const auto& [item, location] : locations) {
        EXPECT_EQ(original_location_for_restore(paths, "Documents.pxar", item), location) << item;
    }
    EXPECT_EQ(original_location_for_restore(paths, "other.pxar", "a"), std::nullopt);
}

// ---- restores through a scripted client ---------------------------------------------------

bool has_ignore_flags(const FakeClientCall& call) {
    // One flag stands for the group here; the full command line in the guard test shows that the
    // three ignore flags are sent together.
    return std::find(call.argv.begin(), call.argv.end(), "--ignore-ownership=true") != call.argv.end();
}

class RestoreRunTest : public ::testing::Test {
protected:
    void in_client(const std::function<void(FakePbsClient&)>& body) { in_client(dir_.path(), body); }
    // Taking the root as a parameter lets the ladder test give each row its own directory, so that
    // no row sees what an earlier one left behind.
    static void in_client(const fs::path& root, const std::function<void(FakePbsClient&)>& body) {
        EXPECT_EQ(testing::run_with_fake_client(root, body), 0);
    }
    // The fields are positional: standard output, error text, exit code, then the signal, and last
    // the value the time-out test sets to keep the client running past its deadline.
    static FakeOutcome fails(std::string text) { return FakeOutcome{"", std::move(text), 1, {}, {}}; }
    static FakeOutcome succeeds(std::string out = "") { return FakeOutcome{std::move(out), "", 0, {}, {}}; }
    // The final false is preserve_metadata, so a request from here starts with the ignore flags on
    // its first attempt unless the test changes that field.
    RestoreArchiveRequest request(bool overwrite) const {
        return RestoreArchiveRequest{7, "host/laptop/t", "root.pxar", (dir_ / "target").string(), overwrite, {}, {}, false};
    }
    TempDir dir_;
};

// These two texts steer the retries. The first must count as an ownership error and the second as
// a rejected flag; if either wording stopped matching, the ladder would end after one run.
constexpr const char* kOwnership = "failed to set ownership of '/t/a': Operation not permitted (os error 1)";
constexpr const char* kRejected = "Error: parameter verification failed - 'ignore-ownership': unknown parameter";

// With metadata preserved, the first run has no ignore flags, and an ownership failure earns one
// more run with them. Without it, the first run has the flags, a rejection earns a run without
// them, and an ownership failure of that run earns a third with them again. The row marked "BC"
// walks that whole path: true, false, true. Any other failure ends the ladder at once, and the
// message reported is the one from the last run.
TEST_F(RestoreRunTest, TheAttemptLadderRetriesOnlyWhereItCanHelp) {
    struct Row {
        bool preserve;
        std::vector<FakeOutcome> outcomes;
        std::vector<bool> ignore_flags;  // of each run made
        std::string warnings;            // A, B, C in the order logged
        bool ok;
        std::optional<std::string> message;
    };
    const std::vector<Row> rows = {
        {true, {succeeds()}, {false}, "", true, std::nullopt},
        {true, {fails(kOwnership), succeeds()}, {false, true}, "A", true, std::nullopt},
        {true, {fails("Operation not permitted (os error 1)")}, {false}, "", false, "Operation not permitted (os error 1)"},
        {true, {fails(kOwnership), fails("No space left on device")}, {false, true}, "A", false, "No space left on device"},
        {false, {succeeds()}, {true}, "", true, std::nullopt},
        {false, {fails(kOwnership)}, {true}, "", false, kOwnership},
        {false, {fails(kRejected), succeeds()}, {true, false}, "B", true, std::nullopt},
        {false, {fails(kRejected), fails("boom")}, {true, false}, "B", false, "boom"},
        {false, {fails(kRejected), fails(kOwnership), succeeds()}, {true, false, true}, "BC", true, std::nullopt},
        {false, {fails(kRejected), fails(kOwnership), fails("again")}, {true, false, true}, "BC", false, "again"},
        {false, {FakeOutcome{"", "", 0, SIGKILL, {}}}, {true}, "", false, "exit code -1"},
    };
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        const TempDir root;
        in_client(root.path(), [&](FakePbsClient& client) {
            const fs::path log_path = root / "warnings";
            std::FILE* log_file = std::fopen(log_path.c_str(), "w");
            // Only warnings are wanted in the file, as the retries are told apart by their warning
            // texts.
            log::install(log::Filter::parse("warn"), log_file, false);
            // Run numbers start at 1, hence the shift from the vector index.
            for (size_t i = 0; i < row.outcomes.size(); ++i) client.answer(static_cast<int>(i + 1), row.outcomes[i]);
            // Serves any run beyond the scripted ones, so one attempt too many shows up as an
            // extra entry in the flags and as this message.
            client.answer(fails("no run was scripted for this"));

            // Overwriting with no selection needs no catalog dump, so the first scripted answer
            // goes to the first restore attempt.
            RestoreArchiveRequest req = request(true);
            req.preserve_metadata = row.preserve;
            auto result = restore_archive(FakePbsClient::profile(), req);
            // The logger has to let go of the file before it is closed, and the close flushes the
            // text that is read back below.
            log::uninstall();
            std::fclose(log_file);

            // A client that fails still gives a value here, with ok false and a message; the error
            // side is for restores that could not be carried through, such as a time-out.
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(result->ok, row.ok) << "row " << r;
            EXPECT_EQ(result->message, row.message) << "row " << r;
            EXPECT_THAT(result->conflicts, IsEmpty());
            std::vector<bool> flags;
            for (const FakeClientCall& call : client.calls()) flags.push_back(has_ignore_flags(call));
            EXPECT_EQ(flags, row.ignore_flags) << "row " << r;

            std::string warnings;
            const std::string logged = testing::read_file(log_path);
            const std::pair<char, const char*> texts[] = {
                {'A', "restore could not set ownership, retrying with --ignore-ownership and related flags"},
                {'B', "proxmox-backup-client rejected --ignore-* restore flags, retrying without"},
                {'C', "restore failed on ownership, retrying with --ignore-* flags"}};
            // Letters are added in the order of this table and at most once each, so the string
            // tells which warnings appeared, not when or how often.
            for (const auto& [letter, text] : texts) {
                if (logged.find(text) != std::string::npos) warnings += letter;
            }
            EXPECT_EQ(warnings, row.warnings) << "row " << r << ": " << logged;
        });
    }
}

TEST_F(RestoreRunTest, TheGuardListsExistingFilesAndRunsNoRestore) {
    in_client([&](FakePbsClient& client) {
        const fs::path target = dir_ / "target";
        testing::write_file(target / "etc/hosts", "old");
        testing::write_file(target / "docs/a.txt", "old");
        fs::create_directories(target / "docs/sub");
        fs::create_symlink(dir_ / "nowhere", target / "docs/sub/link");  // dangling: not there
        // Given without a run number, this answer serves the dump and also the later restore,
        // whose output does not matter here.
        client.answer(succeeds(catalog_dump_text()));

        RestoreArchiveRequest req = request(false);
        auto refused = restore_archive(FakePbsClient::profile(), req);
        ASSERT_TRUE(refused) << refused.error().display();
        EXPECT_FALSE(refused->ok);
        // Expected in path order, not in the order of the dump, where etc/hosts comes first.
        const std::vector<std::string> conflicts = {(target / "docs/a.txt").string(), (target / "etc/hosts").string()};
        EXPECT_EQ(refused->conflicts, conflicts);
        EXPECT_EQ(refused->message, existing_files_error(conflicts));

        // A selection checks only what it names; the catalog now comes from the cache.
        req.patterns = {"docs/sub/"};
        auto selected = restore_archive(FakePbsClient::profile(), req);
        ASSERT_TRUE(selected);
        EXPECT_TRUE(selected->ok);

        const auto calls = client.calls();
        // One dump and one restore for two requests: the refused request started no restore, and
        // the second request started no new dump.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].argv[0], "catalog");
        // Without overwrite none of the three overwrite flags may appear. The selected folder is
        // small enough to be sent file by file.
        EXPECT_THAT(calls[1].argv, ElementsAre("restore", "host/laptop/t", "root.pxar", target.string(), kRepositoryArg,
                                               "--ignore-ownership=true", "--ignore-permissions=true",
                                               "--ignore-acls=true", "--pattern=docs/sub/b.txt",
                                               "--pattern=docs/sub/link"));
    });
}

TEST_F(RestoreRunTest, OverwritingTheWholeArchiveReadsNoCatalog) {
    in_client([&](FakePbsClient& client) {
        FakePbsClient::store_key(3, "pw");
        Profile profile = FakePbsClient::profile();
        profile.namespace_ = "team";
        RestoreArchiveRequest req = request(true);
        // Preserving metadata keeps the ignore flags out, which leaves a command line with just
        // the overwrite, namespace and key arguments to compare.
        req.preserve_metadata = true;
        req.encryption_key_id = 3;
        client.answer(succeeds());
        auto result = restore_archive(profile, req);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(*result, (RestoreRunResult{true, std::nullopt, {}}));
        const auto calls = client.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_THAT(calls[0].argv,
                    ElementsAre("restore", "host/laptop/t", "root.pxar", req.target_dir, kRepositoryArg,
                                "--overwrite=true", "--overwrite-files=true", "--allow-existing-dirs=true",
                                "--ns=team", "--keyfile=" + key_file_path(3).string()));
        // The key's password travels in the environment; the command line carries just the path of
        // the key file.
        EXPECT_EQ(calls[0].env.at("PBS_ENCRYPTION_PASSWORD"), "pw");
    });
}

TEST_F(RestoreRunTest, AFailedCatalogEndsTheRestoreBeforeAnyClientRestore) {
    in_client([&](FakePbsClient& client) {
        // Exit code 0 with nothing but white space still counts as a failed dump, because without
        // a file list the guard could not tell what would be overwritten.
        client.answer(succeeds(" \n"));
        auto result = restore_archive(FakePbsClient::profile(), request(false));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "catalog dump returned no data (snapshot may have no file catalog)");
        // Overwriting needs no guard, but a selection still has to be turned into patterns with
        // the catalog, so this request fails on its dump as well. That it asks for a second dump
        // shows the failed one was not kept in the cache.
        RestoreArchiveRequest req = request(true);
        req.patterns = {"docs/"};
        EXPECT_FALSE(restore_archive(FakePbsClient::profile(), req));
        EXPECT_EQ(client.calls().size(), 2u) << "two dumps, no restore";
    });
}

TEST_F(RestoreRunTest, ATimedOutRestoreIsAnError) {
    in_client([&](FakePbsClient& client) {
        // Shortens the wait to 200 ms while the message keeps the nominal limit of 1440 minutes.
        // The override outlives the call, which is why it is cleared at the end.
        detail::set_pbs_deadline_override(std::chrono::milliseconds(200));
        client.answer(FakeOutcome{"", "", 0, {}, 600});
        // The patterns also show the clean-up on this lower level: " a " is trimmed and the blank
        // one is dropped.
        auto result = run_pbs_restore(FakePbsClient::profile(), "s", "root.pxar", "/t", {" a ", " "}, false, false, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "pbs command failed: pbs command timed out after 1440 minutes");
        EXPECT_THAT(client.calls()[0].argv, ElementsAre("restore", "s", "root.pxar", "/t", kRepositoryArg, "--pattern=a"));
        detail::set_pbs_deadline_override(std::nullopt);
    });
}

// A real ownership failure: the stand-in client runs as an unprivileged user (through setpriv)
// and restores files that a backup as root recorded with root as their owner.
TEST(RestoreOwnership, AnUnprivilegedRestoreOfRootsFilesRetriesWithoutOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the user and own the files";
    testing::TestUser user("kvrst" + std::to_string(getpid()));
    ASSERT_TRUE(user.created()) << user.error();
    const std::string uid = std::string(trim(testing::id_of("-u", user.name())));
    const std::string gid = std::string(trim(testing::id_of("-g", user.name())));
    const TempDir dir;
    // The unprivileged client has to pass through this directory to reach the datastore and the
    // target.
    fs::permissions(dir.path(), fs::perms(0755));
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir / "home");
        const fs::path standin = testing::standins_dir() / "proxmox-backup-client";
        setenv("KORVANE_PBS_CLIENT", standin.c_str(), 1);
        setenv("KORVANE_STANDIN_DATASTORE", (dir / "datastore").c_str(), 1);
        testing::write_file(dir / "src/docs/a.txt", "alpha");
        testing::write_file(dir / "src/b.txt", "beta");
        for (const char* path : {"src", "src/docs"}) fs::permissions(dir / path, fs::perms(0755));

        Profile profile = FakePbsClient::profile();
        profile.backup_id = "owners-" + std::to_string(getpid());
        profile.paths = {(dir / "src").string()};
        const BackupClientRun backup = run_backup_client(profile, profile.paths);
        ASSERT_FALSE(backup.error) << backup.error->display();
        ASSERT_EQ(backup.exit_code, 0);
        auto snapshots = list_pbs_snapshots(profile);
        ASSERT_TRUE(snapshots && snapshots->size() == 1u);

        const fs::path wrapper = dir / "client-as-user";
        // "$@" in quotes hands each argument on unchanged, even with spaces in it, and exec lets
        // the client replace the shell, so its exit code is the one seen.
        testing::write_file(wrapper, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + uid + " --regid=" + gid +
                                         " --clear-groups " + standin.string() + " \"$@\"\n");
        fs::permissions(wrapper, fs::perms(0755));
        setenv("KORVANE_PBS_CLIENT", wrapper.c_str(), 1);
        const fs::path target = dir / "target";
        fs::create_directories(target);
        // The directory was made by root; unless it is handed over, the client could not write
        // into it and would fail for a reason other than ownership.
        ASSERT_EQ(::chown(target.c_str(), static_cast<uid_t>(std::stoul(uid)), static_cast<gid_t>(std::stoul(gid))), 0);

        std::FILE* log_file = std::fopen((dir / "warnings").c_str(), "w");
        log::install(log::Filter::parse("warn"), log_file, false);
        // The last field asks for metadata to be preserved, so the first attempt tries to set root
        // as owner and fails. The target exists but is empty, so the guard finds no conflict.
        auto result = restore_archive(profile, RestoreArchiveRequest{profile.id, (*snapshots)[0].path, "src.pxar",
                                                                     target.string(), false, {}, {}, true});
        log::uninstall();
        std::fclose(log_file);
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_TRUE(result->ok) << result->message.value_or("");
        EXPECT_THAT(testing::read_file(dir / "warnings"),
                    ::testing::HasSubstr("restore could not set ownership, retrying with --ignore-ownership"));
        EXPECT_EQ(testing::read_file(target / "docs/a.txt"), "alpha");
        struct stat info {};
        ASSERT_EQ(::stat((target / "b.txt").c_str(), &info), 0);
        // The restored file belongs to the user who ran the client, so the retry left the recorded
        // owner aside.
        EXPECT_EQ(std::to_string(info.st_uid), uid);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane
