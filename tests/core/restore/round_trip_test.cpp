// Backups made by the stand-in client, browsed and restored through the library.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/backup_client.h"
#include "core/restore/catalog.h"
#include "core/restore/restore.h"
#include "core/restore/snapshots.h"
#include "tests/helpers/fake_pbs_client.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;
using ::testing::ElementsAre;

// Each test makes one backup and works on it within the same child process. dir_ belongs to the
// fixture, so source, datastore and restored trees share one temporary root.
class RoundTripTest : public ::testing::Test {
protected:
    // In a child with a private home and datastore: backs up `source` and hands the profile and
    // the snapshot's name to the body.
    void after_backup_of(const std::function<void(const fs::path& source)>& make_tree,
                         const std::function<void(const Profile&, const std::string&)>& body) {
        EXPECT_EQ(run_in_child([&] {
                      // The home, client and datastore are set before the first library call, so
                      // no call can reach the real ones.
                      testing::enter_sandbox_home(dir_ / "home");
                      setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
                      setenv("KORVANE_STANDIN_DATASTORE", (dir_ / "datastore").c_str(), 1);
                      // The last component names the archive, Documents.pxar. A test can then put
                      // a folder of the same name inside it.
                      const fs::path source = dir_ / "src/Documents";
                      fs::create_directories(source);
                      make_tree(source);
                      Profile profile = testing::FakePbsClient::profile();
                      profile.backup_id = "round-trip-" + std::to_string(getpid());
                      profile.paths = {source.string()};
                      const BackupClientRun backup = run_backup_client(profile, profile.paths);
                      ASSERT_FALSE(backup.error) << backup.error->display();
                      ASSERT_EQ(backup.exit_code, 0);
                      auto snapshots = list_pbs_snapshots(profile);
                      ASSERT_TRUE(snapshots) << snapshots.error().display();
                      // The datastore is new, so one backup must give exactly one snapshot, and
                      // taking the first entry below is enough.
                      ASSERT_EQ(snapshots->size(), 1u);
                      body(profile, (*snapshots)[0].path);
                  }),
                  0);
    }
    // No patterns means the whole archive, the false leaves the check for existing files on, and
    // the final true asks for owners and modes to be kept.
    static RestoreArchiveRequest whole(const std::string& snapshot, const fs::path& target) {
        return RestoreArchiveRequest{7, snapshot, "Documents.pxar", target.string(), false, {}, {}, true};
    }
    static int diff(const fs::path& a, const fs::path& b) {
        ProcessOptions options;
        // --no-dereference compares the links themselves, not the files they point to. diff looks
        // at names and contents but not at owners or modes, so the test checks those on its own.
        options.argv = {"diff", "-r", "--no-dereference", a.string(), b.string()};
        auto result = run_process(options);
        EXPECT_TRUE(result);
        EXPECT_EQ(result->stdout_text, "");
        return result ? result->exit_code : -1;
    }
    TempDir dir_;
};

TEST_F(RoundTripTest, AnArchiveComesBackWholeAndSelectionsBringBackWhatTheyName) {
    after_backup_of(
        [](const fs::path& src) {
            write_file(src / "a.txt", "alpha");
            write_file(src / "bin/run.sh", "#!/bin/sh\n");
            fs::permissions(src / "bin/run.sh", fs::perms(0750));
            // The name holds blanks and a lone "d", the letter that marks a folder in a catalog
            // dump line, and must still come back as one file.
            write_file(src / "notes d 2024.txt", "notes");
            write_file(src / "Documents/inner.txt", "inner");
            write_file(src / "other.txt", "other");
            // Gives the file an owner other than root, so that a kept owner can be told from one
            // that is merely the restoring user. Changing the owner this way needs root.
            ASSERT_EQ(::chown((src / "other.txt").c_str(), 1, 1), 0);
            fs::create_symlink("a.txt", src / "link");
            fs::create_directories(src / "empty");
        },
        [&](const Profile& profile, const std::string& snapshot) {
            const fs::path src = dir_ / "src/Documents";
            auto archives = resolve_snapshot_archives(profile, snapshot);
            ASSERT_TRUE(archives) << archives.error().display();
            EXPECT_THAT(*archives, ElementsAre("Documents.pxar"));
            auto listing = list_archive_entries(profile, CatalogListRequest{snapshot, "Documents.pxar", "", {}, false});
            ASSERT_TRUE(listing) << listing.error().display();
            std::vector<std::string> names;
            for (const CatalogEntry& e : listing->entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
            // Folders come first, and letter case is ignored within each group: byte order would
            // put "Documents/" before "bin/".
            EXPECT_THAT(names, ElementsAre("bin/", "Documents/", "empty/", "a.txt", "link", "notes d 2024.txt", "other.txt"));

            const fs::path out = dir_ / "out";
            auto restored = restore_archive(profile, whole(snapshot, out));
            ASSERT_TRUE(restored) << restored.error().display();
            ASSERT_TRUE(restored->ok) << restored->message.value_or("");
            EXPECT_EQ(diff(src, out), 0);
            struct stat info {};
            ASSERT_EQ(::stat((out / "other.txt").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 1u);
            ASSERT_EQ(::stat((out / "bin/run.sh").c_str(), &info), 0);
            // The mask drops the file type bits and keeps the permission bits along with setuid,
            // setgid and sticky.
            EXPECT_EQ(info.st_mode & 07777, 0750u);
            EXPECT_EQ(fs::read_symlink(out / "link"), "a.txt");

            // Again without overwrite: refused, nothing touched; with it, a changed file is mended.
            write_file(out / "a.txt", "changed");
            auto refused = restore_archive(profile, whole(snapshot, out));
            ASSERT_TRUE(refused);
            EXPECT_FALSE(refused->ok);
            // Five files and the link, which counts because its target was restored too. Folders
            // that already exist are not conflicts, though the tree has three.
            EXPECT_EQ(refused->conflicts.size(), 6u);
            EXPECT_EQ(read_file(out / "a.txt"), "changed");
            RestoreArchiveRequest overwrite = whole(snapshot, out);
            overwrite.overwrite = true;
            auto mended = restore_archive(profile, overwrite);
            ASSERT_TRUE(mended && mended->ok) << (mended ? mended->message.value_or("") : mended.error().display());
            EXPECT_EQ(read_file(out / "a.txt"), "alpha");

            // A folder named like the archive's stem keeps its name; "bin/" brings its files.
            RestoreArchiveRequest picked = whole(snapshot, dir_ / "picked");
            // Three ways to name something: a path that begins like the archive's stem but exists
            // as written, a folder, and a path with a leading slash.
            picked.patterns = {"Documents/inner.txt", "bin/", "/notes d 2024.txt"};
            auto selected = restore_archive(profile, picked);
            ASSERT_TRUE(selected && selected->ok) << (selected ? selected->message.value_or("") : "");
            std::vector<std::string> found;
            for (const auto& entry : fs::recursive_directory_iterator(dir_ / "picked")) {
                if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), dir_ / "picked").string());
            }
            // Directory iteration has no fixed order, so the names are sorted first; byte order
            // puts the capital "D" ahead of the small letters.
            std::sort(found.begin(), found.end());
            EXPECT_THAT(found, ElementsAre("Documents/inner.txt", "bin/run.sh", "notes d 2024.txt"));
        });
}

// Long names make a few thousand files pass the bound of the pattern arguments.
std::string long_name(int i) { return "file-" + std::to_string(i) + "-" + std::string(150, 'n') + ".txt"; }

// With its folder, each path is about 175 characters long, so 4,000 separate patterns would come
// to some 700,000 characters. The restore must send the folder as one pattern and still bring back
// each file.
TEST_F(RoundTripTest, AFolderWhoseFilesWouldFloodTheCommandLineRestoresAsOnePattern) {
    constexpr int kFiles = 4000;
    after_backup_of(
        [](const fs::path& src) {
            fs::create_directories(src / "many/files");
            for (int i = 0; i < kFiles; ++i) write_file(src / "many/files" / long_name(i), "x");
            write_file(src / "left-out.txt", "no");
        },
        [&](const Profile& profile, const std::string& snapshot) {
            // Set after the backup, so the log holds the commands of this part and none from the
            // backup.
            setenv("KORVANE_STANDIN_LOG", (dir_ / "client.log").c_str(), 1);
            RestoreArchiveRequest request = whole(snapshot, dir_ / "out");
            request.patterns = {"many/"};
            request.preserve_metadata = false;
            auto restored = restore_archive(profile, request);
            ASSERT_TRUE(restored) << restored.error().display();
            ASSERT_TRUE(restored->ok) << restored->message.value_or("");
            EXPECT_FALSE(fs::exists(dir_ / "out/left-out.txt"));
            size_t count = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "out/many/files")) ++count;
            EXPECT_EQ(count, static_cast<size_t>(kFiles));
            const std::string log = read_file(dir_ / "client.log");
            // The quotes are part of the searched text, so the logged argument must end right
            // after "**". The next check rules out that single files were sent as well.
            EXPECT_THAT(log, ::testing::HasSubstr(R"("--pattern=many/**")"));
            EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("--pattern=many/files/")));

            // The guard still looks at every one of them.
            fs::remove(dir_ / "out/many/files" / long_name(0));
            auto refused = restore_archive(profile, request);
            ASSERT_TRUE(refused);
            EXPECT_FALSE(refused->ok);
            EXPECT_EQ(refused->conflicts.size(), static_cast<size_t>(kFiles - 1));
        });
}

}  // namespace
}  // namespace korvane
