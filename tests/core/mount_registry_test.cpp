/*
 * Checks the file that records active mounts: its exact text, which entries the reader accepts,
 * how entries replace each other, locking between processes, and the comparison with what is
 * really mounted. The test bodies run in a child process with a sandbox home, and the registry
 * path is looked up there. Most data comes from entry(), which places mount points under the
 * mounts folder, because the reader drops entries outside it. Where a test saves or registers
 * first, it then reads back either the raw text or the parsed list, depending on whether format or
 * content matters.
 */
#include "core/mount_registry.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/support/log.h"
#include "tests/helpers/mounts.h"
#include "tests/helpers/reap_orphans.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::BindMount;
using testing::MountSweeper;
using testing::run_in_child;
using testing::TempDir;

// Hands the root to the body for files that belong outside the mounts folder. The outer sweeper is
// declared after the TempDir and so is destroyed before it, while the root still exists.
void in_sandbox(const std::function<void(const fs::path& root)>& body) {
    TempDir root;
    MountSweeper sweeper(root.path());
    EXPECT_EQ(run_in_child([&] {
                  testing::enter_sandbox_home(root.path());
                  MountSweeper inner(root.path());
                  body(root.path());
              }),
              0);
}

// A function and not a constant, so that the data directory is looked up after the child has
// entered its sandbox home.
fs::path mounts_root() { return data_dir() / "mounts"; }

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
Timestamp at(const std::string& text) { return *parse_rfc3339(text); }

// The mount point is given relative to the mounts folder. The profile id stays 3 even for paths
// such as 1/s/a; the registry accepts entries where the two differ.
ActiveMount entry(const std::string& id, const std::string& mount_point, Timestamp started = at("2026-03-01T12:00:05Z")) {
    ActiveMount m;
    m.id = id;
    m.profile_id = 3;
    m.profile_name = "Docs";
    m.snapshot = "host/pc/2026-01-01T00:00:00Z";
    m.archive_name = "root.pxar";
    m.source_label = "/root";
    m.mount_point = (mounts_root() / mount_point).string();
    m.started_at = started;
    return m;
}

std::string registry_text() { return testing::read_file(mount_registry_path()); }

TEST(MountRegistryTest, TheFileIsWrittenPrettyWithTheShortestExactFraction) {
    in_sandbox([](const fs::path&) {
        ASSERT_TRUE(save_mount_registry({}).has_value());
        // An empty list is still a full document, with no newline at the end.
        EXPECT_EQ(registry_text(), "{\n  \"mounts\": []\n}");

        ASSERT_TRUE(save_mount_registry({entry("3|host/pc/2026-01-01T00:00:00Z|root.pxar", "3/host_pc_2026-01-01T00:00:00Z/root")})
                        .has_value());
        const std::string mount_point = (mounts_root() / "3/host_pc_2026-01-01T00:00:00Z/root").string();
        // Compares the whole text, so key order, indentation and the missing final newline are all
        // part of the format.
        EXPECT_EQ(registry_text(), "{\n"
                                   "  \"mounts\": [\n"
                                   "    {\n"
                                   "      \"id\": \"3|host/pc/2026-01-01T00:00:00Z|root.pxar\",\n"
                                   "      \"profile_id\": 3,\n"
                                   "      \"profile_name\": \"Docs\",\n"
                                   "      \"snapshot\": \"host/pc/2026-01-01T00:00:00Z\",\n"
                                   "      \"archive_name\": \"root.pxar\",\n"
                                   "      \"source_label\": \"/root\",\n"
                                   "      \"mount_point\": \"" +
                                       mount_point +
                                       "\",\n"
                                       "      \"started_at\": \"2026-03-01T12:00:05Z\"\n"
                                       "    }\n"
                                       "  ]\n"
                                       "}");
        // Fractions are written with 0, 3, 6 or 9 digits, whichever is the shortest that loses
        // nothing, and in UTC: 13:00:05.5+01:00 becomes 12:00:05.500Z.
        for (const auto& [given, written] :
             {std::pair<std::string, std::string>{"2026-03-01T12:00:05.120Z", "2026-03-01T12:00:05.120Z"},
              {"2026-03-01T12:00:05.123456Z", "2026-03-01T12:00:05.123456Z"},
              {"2026-03-01T12:00:05.123456789Z", "2026-03-01T12:00:05.123456789Z"},
              {"2026-03-01T13:00:05.5+01:00", "2026-03-01T12:00:05.500Z"}}) {
            ASSERT_TRUE(save_mount_registry({entry("a", "1/s/a", at(given))}).has_value());
            EXPECT_THAT(registry_text(), HasSubstr("\"started_at\": \"" + written + "\"")) << given;
            // Reading back has to give the same instant, down to the nanosecond.
            EXPECT_EQ(load_mount_registry().at(0).started_at, at(given));
        }
    });
}

TEST(MountRegistryTest, TheReaderKeepsOnlyWholeEntriesOfTheMountsFolder) {
    in_sandbox([](const fs::path& root) {
        // Warnings go to a temporary file, so that each case can check what the reader logged as
        // well as what it returned.
        std::FILE* log_file = std::tmpfile();
        log::install(log::Filter::parse("warn"), log_file, false);
        EXPECT_THAT(load_mount_registry(), IsEmpty());  // no file

        const std::string good = (mounts_root() / "1/s/a").string();
        auto document = [&](const std::string& entries) { return "{\"mounts\":[" + entries + "]}"; };
        // The extra text lands between mount_point and started_at, which allows adding an unknown
        // key or repeating a known one without breaking the JSON.
        auto object = [&](const std::string& mount_point, const std::string& extra) {
            return "{\"id\":\"i\",\"profile_id\":1,\"profile_name\":\"n\",\"snapshot\":\"s\",\"archive_name\":\"a.pxar\","
                   "\"source_label\":\"l\",\"mount_point\":\"" +
                   mount_point + "\"" + extra + ",\"started_at\":\"2026-01-01T00:00:00Z\"}";
        };
        struct Case {
            std::string text;
            size_t entries;
            // Empty means that nothing at all may be logged, not that the log is left unchecked.
            std::string warning;
        };
        // An unknown key is accepted silently, but a repeated or missing one is a parse failure.
        // The path check works entry by entry: of the four in the last document only the good one
        // stays, since / lies outside, 1/s is one level short and 1/../x/y contains a dot-dot
        // step.
        const Case cases[] = {
            {document(object(good, "")), 1, ""},
            {document(object(good, ",\"extra\":[1,2]")), 1, ""},
            {document(object(good, ",\"id\":\"again\"")), 0, "could not parse mount registry"},
            {"{\"mounts\":[{\"id\":\"i\",\"profile_id\":1,\"profile_name\":\"n\",\"snapshot\":\"s\",\"archive_name\":"
             "\"a\",\"source_label\":\"l\",\"mount_point\":\"" + good + "\"}]}",
             0, "missing field `started_at`"},
            {"{}", 0, "missing field `mounts`"},
            {"not json", 0, "could not parse mount registry"},
            {document(object("/", "") + "," + object(good, "") + "," + object((mounts_root() / "1/s").string(), "") +
                      "," + object((mounts_root() / "1/../x/y").string(), "")),
             1, "ignored mount registry entry outside the mounts folder"},
        };
        for (const Case& c : cases) {
            testing::write_file(mount_registry_path(), c.text);
            // Rewinding before the truncation makes the next warning start at offset 0; otherwise
            // it would land past the new end and leave a gap of zero bytes before it.
            std::rewind(log_file);
            ASSERT_EQ(ftruncate(fileno(log_file), 0), 0);
            EXPECT_EQ(load_mount_registry().size(), c.entries) << c.text;
            // A stream open for both writing and reading must be flushed or repositioned between
            // the two.
            std::fflush(log_file);
            std::rewind(log_file);
            std::string logged;
            char buffer[4096];
            while (size_t n = std::fread(buffer, 1, sizeof buffer, log_file)) logged.append(buffer, n);
            if (c.warning.empty()) {
                EXPECT_EQ(logged, "") << c.text;
            } else {
                EXPECT_THAT(logged, HasSubstr(c.warning)) << c.text;
            }
        }
        // The unknown key is not written back.
        testing::write_file(mount_registry_path(), document(object(good, ",\"extra\":1")));
        // No entry has this id, yet the call still rewrites the file, and that rewrite is what
        // removes the extra key.
        unregister_mount("other");
        EXPECT_THAT(registry_text(), ::testing::Not(HasSubstr("extra")));
        EXPECT_EQ(load_mount_registry().size(), 1u);
        // The logger has to let go of the file before it is closed.
        log::uninstall();
        std::fclose(log_file);
        (void)root;
    });
}

TEST(MountRegistryTest, RegisteringReplacesByIdAndMountPointAndUnregisteringRemoves) {
    in_sandbox([](const fs::path&) {
        // Works without a file and leaves an empty registry behind.
        unregister_mount("nothing");
        EXPECT_EQ(registry_text(), "{\n  \"mounts\": []\n}");

        register_mount(entry("a", "1/s/a"));
        register_mount(entry("b", "1/s/b"));
        register_mount(entry("c", "1/s/a"));  // a's mount point: a goes, c comes last
        register_mount(entry("b", "1/s/d"));  // b's id: replaced
        // Traced through the four calls, the list is a, then a b, then b c, then c b: a replaced
        // entry moves to the end and does not keep its old place.
        std::vector<std::string> ids;
        for (const ActiveMount& m : load_mount_registry()) ids.push_back(m.id);
        EXPECT_THAT(ids, ElementsAre("c", "b"));

        EXPECT_EQ(registered_mount_point("b"), (mounts_root() / "1/s/d").string());
        // A path: id is answered from its own text, without being registered, and a bare prefix
        // gives an empty string, not nullopt.
        EXPECT_EQ(registered_mount_point("path:/x/y"), "/x/y");
        EXPECT_EQ(registered_mount_point("path:"), "");
        // A well-formed id that is not registered gives nothing; no path is worked out from its
        // parts here.
        EXPECT_EQ(registered_mount_point("3|a|b"), std::nullopt);

        // Removes b by its current mount point and then c by its id, so both ways of removal are
        // covered.
        unregister_mount_point((mounts_root() / "1/s/d").string());
        unregister_mount("c");
        EXPECT_THAT(load_mount_registry(), IsEmpty());
    });
}

// Registering from many processes at once loses no entry: each change holds the registry lock.
TEST(MountRegistryTest, ConcurrentRegistrationsFromManyProcessesAreAllKept) {
    in_sandbox([](const fs::path&) {
        // Six processes with eight entries each must leave 48. A change that read the file before
        // another process had written it would overwrite that entry and lower the count.
        constexpr int kProcesses = 6, kEach = 8;
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t child = fork();
            if (child == 0) {
                for (int i = 0; i < kEach; ++i) {
                    // Id and mount point are unique across all processes, so the replacement rule
                    // can never remove an entry and explain a lower count.
                    const std::string name = std::to_string(p) + "-" + std::to_string(i);
                    register_mount(entry(name, "1/s/" + name));
                }
                // Leaves at once, so the forked copy does not run the destructors that sweep
                // mounts and delete the directory its siblings still use.
                _exit(0);
            }
            children.push_back(child);
        }
        // All children must have finished before the count, or it could miss late entries.
        for (pid_t child : children) waitpid(child, nullptr, 0);
        EXPECT_EQ(load_mount_registry().size(), static_cast<size_t>(kProcesses * kEach));
    });
}

TEST(MountRegistryTest, ReconciliationKeepsMountedEntriesAndAdoptsSnapshotDirectories) {
    in_sandbox([](const fs::path& root) {
        testing::write_file(root / "src" / "file", "x");
        const fs::path m = mounts_root();
        // Only mounts exactly three levels deep under a numeric profile folder may be adopted. The
        // first two and the dead one qualify; abc is not a number, 8/s is too shallow and 9/s/a/b
        // too deep.
        BindMount adopted(root / "src", m / "7" / "host_pc_2026-01-01T00:00:00Z" / "etc");
        BindMount underscore(root / "src", m / "7" / "host_my_pc_2026-01-01T00:00:00Z" / "data.pxar");
        BindMount registered(root / "src", m / "1" / "s" / "a");
        BindMount dead(root / "src", m / "2" / "s" / "z");
        BindMount not_a_number(root / "src", m / "abc" / "s" / "a");
        BindMount two_levels(root / "src", m / "8" / "s");
        BindMount four_levels(root / "src", m / "9" / "s" / "a" / "b");
        for (BindMount* mount : {&adopted, &underscore, &registered, &dead, &not_a_number, &two_levels, &four_levels}) {
            ASSERT_TRUE(mount->started());
        }
        // Killed only after every mount has started. A mount whose server is dead must still be
        // listed, since it has to be released later.
        dead.kill_server();
        // The directory exists but nothing is mounted on it, so its registry entry has to go.
        fs::create_directories(m / "1" / "s" / "gone");
        ASSERT_TRUE(save_mount_registry({entry("kept", "1/s/a"), entry("gone", "1/s/gone")}).has_value());

        const std::vector<ActiveMount> reconciled = reconcile_mount_registry();
        std::vector<std::string> mount_points;
        for (const ActiveMount& mount : reconciled) mount_points.push_back(mount.mount_point);
        // The result is in path order: host_my comes before host_pc because m sorts before p.
        EXPECT_THAT(mount_points, ElementsAre((m / "1/s/a").string(), (m / "2/s/z").string(),
                                              (m / "7/host_my_pc_2026-01-01T00:00:00Z/data.pxar").string(),
                                              (m / "7/host_pc_2026-01-01T00:00:00Z/etc").string()));
        // A registered mount keeps its recorded entry, while the adopted ones get details derived
        // from their path.
        EXPECT_EQ(reconciled.at(0).id, "kept");
        const ActiveMount& etc = reconciled.at(3);
        // The path cannot be turned back into the original names with certainty, so an adopted
        // mount gets an id that holds the path itself.
        EXPECT_EQ(etc.id, "path:" + (m / "7/host_pc_2026-01-01T00:00:00Z/etc").string());
        EXPECT_EQ(etc.profile_id, 7);
        EXPECT_EQ(etc.profile_name, "Profil 7");
        EXPECT_EQ(etc.snapshot, "host/pc/2026-01-01T00:00:00Z");
        // The directory name etc gives the archive etc.pxar and the label /etc. A name that
        // already ends in .pxar is not extended again, as data.pxar shows below.
        EXPECT_EQ(etc.archive_name, "etc.pxar");
        EXPECT_EQ(etc.source_label, "/etc");
        // Every underscore turns into a slash, so an underscore that was part of the host name is
        // not recovered: host_my_pc reads as host/my/pc.
        EXPECT_EQ(reconciled.at(2).snapshot, "host/my/pc/2026-01-01T00:00:00Z");
        EXPECT_EQ(reconciled.at(2).archive_name, "data.pxar");
        // The reconciled list is also saved, not just returned.
        EXPECT_EQ(load_mount_registry(), reconciled);
    });
}

}  // namespace
}  // namespace korvane
