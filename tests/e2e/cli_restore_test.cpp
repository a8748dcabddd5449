// The built korvane-cli browsing a backup made with the stand-in client and bringing it back:
// snapshots, archives and catalog folders as tables and JSON, restores that give back the same
// tree, and the guard that refuses to overwrite.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "core/encryption.h"
#include "core/profile.h"
#include "core/support/process.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using ::testing::HasSubstr;
using testing::korvane_cli;
using testing::Ran;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// Relative path -> "d|f|l", mode, owner and content or link target, of every entry below root.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> entries;
    // A missing root gives an empty set, because recursive_directory_iterator would throw on it. A
    // restore that created nothing therefore shows up as a difference between two sets.
    if (!fs::exists(root)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself, not what it points to. The iterator doesn't descend into
        // linked directories by default either, so nothing outside root enters the set.
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        // The path is taken relative to root so that trees in two different places compare equal.
        // A file report.txt owned by uid 1000 with mode 0640 becomes "report.txt 1000 416
        // quarterly": the mode is printed in decimal, and 0640 is 416.
        std::string line = entry.path().lexically_relative(root).string() + " " + std::to_string(status.st_uid);
        if (S_ISLNK(status.st_mode)) {
            // A link is recorded by its target text and without a mode, so a dangling link can be
            // listed too.
            line += " -> " + fs::read_symlink(entry.path()).string();
        } else {
            line += " " + std::to_string(status.st_mode & 07777);
            if (S_ISREG(status.st_mode)) line += " " + read_file(entry.path());
        }
        entries.insert(line);
    }
    return entries;
}

std::set<std::string> names_of(const fs::path& root) {
    std::set<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(entry.path().lexically_relative(root).string());
    return names;
}

// The client commands the stand-in logged since the last call, each as its first two words.
class ClientLog {
public:
    explicit ClientLog(fs::path path) : path_(std::move(path)) {}
    // Reads the whole log and parses only what lies beyond the offset of the previous call. Each
    // line must be a JSON object with an argv array. Calling it and dropping the result skips
    // everything logged so far.
    std::vector<std::string> since_last() {
        std::vector<std::string> commands;
        std::string text = fs::exists(path_) ? read_file(path_) : "";
        std::istringstream lines(text.substr(read_));
        read_ = text.size();
        for (std::string line; std::getline(lines, line);) {
            auto argv = nlohmann::json::parse(line)["argv"];
            std::string command = argv[0];
            // An argv starting with "catalog", "dump" becomes "catalog dump", whatever follows. A
            // restore is kept as the bare word, so its arguments never reach the expected lists.
            if (command != "restore" && argv.size() > 1) command += " " + argv[1].get<std::string>();
            commands.push_back(command);
        }
        return commands;
    }

private:
    fs::path path_;
    // Byte offset in the log up to which commands have been returned. It starts at 0, which is
    // also valid for a log that doesn't exist yet.
    size_t read_ = 0;
};

// Each test hands its whole body to in_home(). The helpers backup() and use_key() depend on the
// store and the members that in_home() fills just before it calls the body, so they belong inside
// that body.
class CliRestoreTest : public ::testing::Test {
protected:
    // The program and this test share a private home, the stand-in client and its datastore;
    // Docs backs up home/Documents.
    void in_home(const std::function<void()>& body) {
        // Checked before the child is started: a failed ASSERT returns from in_home() at once,
        // with the program's path as the message.
        ASSERT_TRUE(fs::exists(testing::cli_program_path())) << testing::cli_program_path();
        const int status = run_in_child([&] {
            // The private home, the client and its log are set up before the store is opened, so
            // that the profile is written to the private home and the commands run by the body are
            // logged.
            testing::enter_sandbox_home(dir_.path());
            testing::use_standin_client(dir_ / "datastore");
            setenv("KORVANE_STANDIN_LOG", (dir_ / "client.log").c_str(), 1);
            NewProfile p;
            p.name = "Docs";
            p.enabled = true;
            p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
            // The process id becomes part of the backup id. With process 42, the snapshot names
            // begin with "host/docs-42/".
            p.backup_id = "docs-" + std::to_string(getpid());
            p.paths = {documents().string()};
            p.schedule.type = ScheduleType::daily;
            auto store = Store::open();
            // An ASSERT in this lambda returns from the lambda alone, so body() is skipped when
            // the store can't be opened or the profile can't be inserted.
            ASSERT_TRUE(store) << store.error().display();
            auto inserted = store->insert_profile(p);
            ASSERT_TRUE(inserted);
            // The full profile is kept because use_key() changes one field and then writes the
            // whole profile back under profile_id_.
            profile_ = p;
            profile_id_ = inserted->id;
            backup_id_ = p.backup_id;
            body();
        });
        EXPECT_EQ(status, 0);
    }

    // Backs Docs up and returns the snapshot's name.
    std::string backup() {
        // The checks here are EXPECTs because an ASSERT needs a function returning void. The name
        // is taken from the first entry of the listing, which is unambiguous as each test backs up
        // once; an empty listing gives an empty string.
        const Ran backup = korvane_cli({"backup", "Docs"});
        EXPECT_EQ(backup.status, 0) << backup.err;
        const Ran listed = korvane_cli({"--json", "snapshots", "Docs"});
        auto snapshots = nlohmann::json::parse(listed.out);
        return snapshots.empty() ? "" : snapshots[0]["path"].get<std::string>();
    }

    // The source folder, used both as the profile's only path and by the tests to create files.
    // The archive name the tests expect, Documents.pxar, follows its last component.
    fs::path documents() const { return dir_ / "home/Documents"; }

    // Gives Docs the stored key of that name.
    void use_key(const std::string& name) {
        // value() throws if the store or its keys can't be read. A name that matches no key leaves
        // the profile's key as it was.
        auto store = Store::open().value();
        const auto keys = store.list_encryption_keys().value();
        for (const auto& key : keys)
            if (key.name == name) profile_.encryption_key_id = key.id;
        ASSERT_TRUE(store.update_profile(profile_id_, profile_));
    }

    TempDir dir_;
    NewProfile profile_;
    int64_t profile_id_ = 0;
    std::string backup_id_;
};

TEST_F(CliRestoreTest, ListingsAndARestoreGiveBackTheSameTree) {
    in_home([&] {
        write_file(documents() / "report.txt", "quarterly");
        write_file(documents() / "notes/todo.txt", "call back");
        write_file(documents() / "bin/run.sh", "#!/bin/sh\n");
        write_file(documents() / "shared.txt", "of another owner");
        // An empty directory has no file below it that would bring it back, so it is restored only
        // if directories are archived as entries of their own.
        fs::create_directories(documents() / "empty");
        // The link target is relative, so the same text is correct in both the source and the
        // restored tree.
        fs::create_symlink("report.txt", documents() / "latest");
        // Three different modes are set explicitly, so the comparison doesn't depend on the umask
        // under which the files were created.
        fs::permissions(documents() / "report.txt", fs::perms(0640));
        fs::permissions(documents() / "bin/run.sh", fs::perms(0755));
        fs::permissions(documents() / "empty", fs::perms(0700));
        // Giving a file to another owner needs root. For other users shared.txt keeps the tester's
        // own uid, and the ownership checks below hold without telling the two kinds of restore
        // apart.
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::lchown((documents() / "shared.txt").c_str(), 65534, 65534), 0);
        }
        const std::string snapshot = backup();
        ASSERT_THAT(snapshot, ::testing::StartsWith("host/" + backup_id_ + "/"));

        const Ran snapshots = korvane_cli({"snapshots", "Docs"});
        EXPECT_EQ(snapshots.status, 0) << snapshots.err;
        // MatchesRegex must match the whole output, so this also proves that there is exactly one
        // row. The runs of spaces and dashes are left open because the column width depends on the
        // length of the process id.
        EXPECT_THAT(snapshots.out, ::testing::MatchesRegex("Snapshot +Size +Encryption +Archives *\n-+  -+  -+  -+ *\n" +
                                                           snapshot + " +[0-9]+ +plain +Documents.pxar *\n"));
        auto listed = nlohmann::json::parse(korvane_cli({"--json", "snapshots", "Docs"}).out);
        EXPECT_EQ(listed[0]["archives"], nlohmann::json({"Documents.pxar"}));
        EXPECT_EQ(listed[0]["encrypted"], false);

        // Drops the leading "host/", so "host/docs-42/T" becomes "docs-42/T". Both forms must find
        // the snapshot, and the JSON answer repeats the name in the form it was given.
        const std::string tail = snapshot.substr(snapshot.find('/') + 1);
        for (const std::string& name : {snapshot, tail}) {
            SCOPED_TRACE(name);
            const Ran archives = korvane_cli({"--json", "archives", "Docs", name});
            EXPECT_EQ(archives.status, 0) << archives.err;
            auto document = nlohmann::json::parse(archives.out);
            EXPECT_EQ(document["archives"], nlohmann::json({"Documents.pxar"}));
            EXPECT_EQ(document["snapshot"], name);
            EXPECT_EQ(korvane_cli({"archives", "Docs", name}).out, "Archive       \n--------------\nDocuments.pxar\n");
        }

        const Ran top = korvane_cli({"files", "Docs", snapshot, "Documents.pxar"});
        EXPECT_EQ(top.status, 0) << top.err;
        // Directories come before files, each group sorted by name, and the link "latest" is
        // listed as a file. Columns are padded to their longest cell, here the ten characters of
        // report.txt.
        EXPECT_EQ(top.out,
                  "Path        Type  Name      \n"
                  "----------  ----  ----------\n"
                  "bin         dir   bin       \n"
                  "empty       dir   empty     \n"
                  "notes       dir   notes     \n"
                  "latest      file  latest    \n"
                  "report.txt  file  report.txt\n"
                  "shared.txt  file  shared.txt\n");
        // The slashes around the path are dropped: "/notes/" is answered as "notes". The output is
        // compared as text, so the order of the JSON keys is checked as well.
        const Ran notes = korvane_cli({"--json", "files", "Docs", snapshot, "Documents.pxar", "--path", "/notes/", "--refresh"});
        EXPECT_EQ(notes.out, R"({"parent_path":"notes","entries":[{"name":"todo.txt","path":"notes/todo.txt","is_dir":false,)"
                             R"("archive":"Documents.pxar"}],"archives":["Documents.pxar"],"suggested_archive":"Documents.pxar"})"
                             "\n");
        // A folder that isn't in the archive is an empty answer with status 0, not an error.
        const Ran missing = korvane_cli({"files", "Docs", snapshot, "Documents.pxar", "--path", "gone"});
        EXPECT_EQ(missing.status, 0);
        EXPECT_EQ(missing.out, "No entries under 'gone' in " + snapshot + "/Documents.pxar.\n");

        const fs::path target = dir_ / "restored";
        const Ran restored = korvane_cli({"restore-run", "Docs", snapshot, "Documents.pxar", target.string(),
                                          "--preserve-metadata"});
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_EQ(restored.out, "Restore completed: " + target.string() + "\n");
        // diff -r below compares names, contents and link targets but not owners or modes; those
        // are covered only by tree_of().
        EXPECT_EQ(tree_of(target), tree_of(documents()));
        ProcessOptions diff;
        diff.argv = {"diff", "-r", "--no-dereference", documents().string(), target.string()};
        auto compared = run_process(diff);
        ASSERT_TRUE(compared);
        EXPECT_EQ(compared->exit_code, 0) << compared->stdout_text;

        const Ran plain = korvane_cli({"--json", "restore-run", "Docs", snapshot, "Documents.pxar", (dir_ / "plain").string()});
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out, "{\"ok\":true,\"message\":null}\n");
        // Under root, shared.txt belongs to 65534 in the source, so finding the tester's uid here
        // shows that the owner was left out.
        struct stat shared {};
        ASSERT_EQ(::lstat((dir_ / "plain/shared.txt").c_str(), &shared), 0);
        EXPECT_EQ(shared.st_uid, ::geteuid()) << "without --preserve-metadata the owners are not applied";
    });
}

TEST_F(CliRestoreTest, TheGuardRefusesToOverwriteAndSelectionsRestoreWhatTheyName) {
    in_home([&] {
        write_file(documents() / "report.txt", "quarterly");
        write_file(documents() / "notes/todo.txt", "call back");
        write_file(documents() / "notes/old/done.txt", "done");
        write_file(documents() / "Documents/inner.txt", "named like the archive");
        // With the four files above, these make the 60004 files that the refusal below counts.
        for (int i = 0; i < 60000; ++i) write_file(documents() / "big" / ("f" + std::to_string(i)), "");
        ClientLog log(dir_ / "client.log");
        const std::string snapshot = backup();
        // Discards the commands of the backup, so that the next call returns only those of the
        // restore.
        log.since_last();
        const fs::path target = dir_ / "restored";
        ASSERT_EQ(korvane_cli({"restore-run", "Docs", snapshot, "Documents.pxar", target.string()}).status, 0);
        // The guard reads the catalog before the restore even when the target doesn't exist yet.
        EXPECT_EQ(log.since_last(), (std::vector<std::string>{"snapshot list", "catalog dump", "restore"}));

        // The changed text lets the later overwrite be recognised. The guard itself goes by
        // existence: the files left unchanged are counted as conflicts too.
        write_file(target / "report.txt", "changed");
        const Ran refused = korvane_cli({"restore-run", "Docs", snapshot, "Documents.pxar", target.string()});
        EXPECT_EQ(refused.status, 1);
        const std::string restored = target.string();
        // The summary names the first five paths in byte order, so "Documents" precedes "big" and
        // f10 precedes f2, then an ellipsis. The Conflict lines that follow go further: report.txt
        // is not among the five but has its own line.
        EXPECT_THAT(refused.err, ::testing::StartsWith("60004 file(s) already exist at the restore target. Enable "
                                                       "overwrite or choose another folder.\n" +
                                                       restored + "/Documents/inner.txt\n" + restored + "/big/f0\n" +
                                                       restored + "/big/f1\n" + restored + "/big/f10\n" + restored +
                                                       "/big/f100\n\u2026\n  Conflict: " + restored + "/Documents/inner.txt\n"));
        EXPECT_THAT(refused.err, HasSubstr("\n  Conflict: " + (target / "report.txt").string() + "\n"));
        EXPECT_THAT(refused.err, HasSubstr("\n  Conflict: " + (target / "Documents/inner.txt").string() + "\n"));
        const Ran as_json = korvane_cli({"--json", "restore-run", "Docs", snapshot, "Documents.pxar", target.string(),
                                         "--pattern", "notes/"});
        EXPECT_EQ(as_json.status, 1);
        auto result = nlohmann::json::parse(as_json.out);
        // The pattern narrows the guard as well as the restore. Only the two files below notes/
        // are reported, and the existing directory notes/old is no conflict.
        EXPECT_EQ(result["conflicts"], nlohmann::json({(target / "notes/old/done.txt").string(),
                                                       (target / "notes/todo.txt").string()}));
        EXPECT_EQ(result["ok"], false);
        // Covers both refused runs, since the log was last read before the first of them.
        for (const auto& command : log.since_last()) EXPECT_NE(command, "restore") << "the guard runs no restore";

        const Ran overwrite = korvane_cli({"restore-run", "Docs", snapshot, "Documents.pxar", target.string(), "--overwrite"});
        EXPECT_EQ(overwrite.status, 0) << overwrite.err;
        EXPECT_EQ(read_file(target / "report.txt"), "quarterly");
        EXPECT_EQ(log.since_last(), (std::vector<std::string>{"snapshot list", "restore"})) << "no catalog is read";

        struct Case {
            std::vector<std::string> patterns;
            std::set<std::string> restored;
        };
        std::set<std::string> big = {"big"};
        for (int i = 0; i < 60000; ++i) big.insert("big/f" + std::to_string(i));
        // Each expected set includes the parent directories. "Documents/inner.txt" exists in the
        // archive under that very path and is taken literally, while "Documents/report.txt" does
        // not, so its first part is read as the archive's name and report.txt is restored.
        const std::vector<Case> cases = {
            {{"notes/todo.txt"}, {"notes", "notes/todo.txt"}},
            {{"notes/"}, {"notes", "notes/todo.txt", "notes/old", "notes/old/done.txt"}},
            {{"notes/**"}, {"notes", "notes/todo.txt", "notes/old", "notes/old/done.txt"}},
            {{"Documents/inner.txt"}, {"Documents", "Documents/inner.txt"}},
            {{"Documents/report.txt"}, {"report.txt"}},
            {{"big/"}, big},
        };
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(::testing::PrintToString(cases[i].patterns));
            // A new folder for each case keeps the guard from finding conflicts and keeps one
            // case's names out of the next.
            const fs::path selected = dir_ / ("selected" + std::to_string(i));
            std::vector<std::string> args = {"restore-run", "Docs", snapshot, "Documents.pxar", selected.string()};
            for (const auto& pattern : cases[i].patterns) args.insert(args.end(), {"--pattern", pattern});
            const Ran ran = korvane_cli(args);
            EXPECT_EQ(ran.status, 0) << ran.err;
            EXPECT_EQ(names_of(selected), cases[i].restored);
        }

        std::string other_case = snapshot;
        // The name now differs from the real one in its last character only, so a lookup that
        // ignored case would wrongly find the snapshot.
        other_case.back() = 'z';
        for (const std::string& name : {other_case, "host/" + backup_id_ + "/2000-01-01T00:00:00Z"}) {
            const Ran unknown = korvane_cli({"restore-run", "Docs", name, "Documents.pxar", (dir_ / "none").string()});
            // An unknown snapshot ends with status 2, whereas a refusal by the guard ends with 1.
            // The check after the loop shows that the target folder isn't even created.
            EXPECT_EQ(unknown.status, 2);
            EXPECT_EQ(unknown.err, "snapshot not found: " + name + "\n");
        }
        EXPECT_FALSE(fs::exists(dir_ / "none"));
    });
}

TEST_F(CliRestoreTest, AnEncryptedSnapshotIsReadWithTheKeyOfItsFingerprint) {
    in_home([&] {
        write_file(documents() / "report.txt", "quarterly");
        // Each key gets its own password, passed as a line on standard input, for example
        // "password of Old".
        for (const std::string name : {"Old", "New"}) {
            const Ran made = korvane_cli({"key", "create", "--name", name, "--password-stdin"}, "password of " + name + "\n");
            ASSERT_EQ(made.status, 0) << made.err;
        }
        // The key must be set before the backup, as the snapshot is encrypted with the key the
        // profile has at that moment.
        use_key("Old");
        const std::string snapshot = backup();
        EXPECT_THAT(korvane_cli({"snapshots", "Docs"}).out, HasSubstr(snapshot + "  "));
        EXPECT_THAT(korvane_cli({"snapshots", "Docs"}).out, HasSubstr(" encrypted "));

        // The profile's key is not the snapshot's any more; the snapshot's is found by its
        // fingerprint, else the client would refuse the other key.
        use_key("New");
        const Ran files = korvane_cli({"files", "Docs", snapshot, "Documents.pxar"});
        EXPECT_EQ(files.status, 0) << files.err;
        EXPECT_THAT(files.out, HasSubstr("report.txt  file  report.txt"));
        const Ran restored = korvane_cli({"restore-run", "Docs", snapshot, "Documents.pxar", (dir_ / "back").string()});
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_EQ(read_file(dir_ / "back/report.txt"), "quarterly");

        // This stays set for the rest of the child process, so it has to come after all steps that
        // need the client. The client's own error text is then expected behind the program's
        // prefix, with status 2.
        setenv("KORVANE_STANDIN_UNREACHABLE", "1", 1);
        const Ran unreachable = korvane_cli({"snapshots", "Docs"});
        EXPECT_EQ(unreachable.status, 2);
        EXPECT_EQ(unreachable.err,
                  "pbs command failed: Error: error trying to connect: tcp connect error: Connection refused (os error "
                  "111)\n");
    });
}

}  // namespace
}  // namespace korvane
