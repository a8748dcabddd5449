// The stand-in of the backup client, run as the library runs it: backups really copy the tree
// into the datastore directory, listings, catalogs and restores read it back, the output has the
// shapes that are read from it, and the switches that make it fail, hang or flood do so.
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/support/process.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kClient = std::string(KORVANE_SOURCE_DIR) + "/tests/standins/proxmox-backup-client";
// The parts are user and realm `backup@pbs`, token name `ci`, host `pbs.example`, port 8007 and
// datastore `store1`. The credential cases change these one at a time.
const std::string kRepository = "backup@pbs!ci@pbs.example:8007:store1";
const std::string kToken = "0f9a6c1e-1b2c-4d3e-8f00-123456789abc";

// Everything the stand-in reads, so that nothing of the test's own environment leaks in.
const std::vector<std::string> kReadVariables = {
    "PBS_PASSWORD", "PBS_REPOSITORY", "PBS_FINGERPRINT", "PBS_ENCRYPTION_PASSWORD",
    "KORVANE_STANDIN_DATASTORE", "KORVANE_STANDIN_TOKEN", "KORVANE_STANDIN_AUTH_ID",
    "KORVANE_STANDIN_SERVER", "KORVANE_STANDIN_DATASTORE_NAME", "KORVANE_STANDIN_FINGERPRINT",
    "KORVANE_STANDIN_UNREACHABLE", "KORVANE_STANDIN_FAIL", "KORVANE_STANDIN_LOCKED",
    "KORVANE_STANDIN_HANG", "KORVANE_STANDIN_FLOOD", "KORVANE_STANDIN_LOG", "KORVANE_STANDIN_KEY_FAIL",
    "KORVANE_STANDIN_KEY_NO_TTY", "KORVANE_STANDIN_NO_CATALOG", "KORVANE_STANDIN_CATALOG_STDERR",
    "KORVANE_STANDIN_OLD_CLIENT", "KORVANE_STANDIN_OUTCOMES", "KORVANE_STANDIN_OUTCOMES_FOR", "PBS_LOG"};

// Named in lower case so that `ctest -R standin` selects the suite.
class standin : public ::testing::Test {
protected:
    // Each name in kReadVariables is dropped from the inherited environment, then the three
    // defaults are set. `extra` goes last because tests repeat a name there to override a default:
    // the credential cases pass a second PBS_PASSWORD and rely on the later entry winning.
    ProcessOptions options(const std::vector<std::string>& args, const Env& extra = {}) const {
        ProcessOptions opts;
        opts.argv = {kClient};
        opts.argv.insert(opts.argv.end(), args.begin(), args.end());
        opts.env_remove = kReadVariables;
        opts.env = {{"KORVANE_STANDIN_DATASTORE", datastore().string()},
                    {"PBS_REPOSITORY", kRepository},
                    {"PBS_PASSWORD", kToken}};
        opts.env.insert(opts.env.end(), extra.begin(), extra.end());
        return opts;
    }

    // A client that cannot be started is recorded as a failure, and a default result is returned,
    // so callers can read the fields without checking first.
    ProcessResult run(const std::vector<std::string>& args, const Env& extra = {}) const {
        auto result = run_process(options(args, extra));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
        return result ? *result : ProcessResult{};
    }

    fs::path datastore() const { return dir / "datastore"; }

    // Finished snapshots (those with a manifest) below the datastore, as relative paths.
    std::set<std::string> snapshots() const {
        std::set<std::string> found;
        // The fixture does not create the datastore, and iterating over a missing directory would
        // throw, so a datastore that no run has made counts as empty.
        if (!fs::exists(datastore())) return found;
        // The manifest's parent directory names the snapshot, for example `root/host/pc/<time>`. A
        // snapshot directory without index.json is not counted, which is how tests tell an
        // abandoned backup from a finished one.
        for (const auto& entry : fs::recursive_directory_iterator(datastore()))
            if (entry.path().filename() == "index.json")
                found.insert(entry.path().parent_path().lexically_relative(datastore()).string());
        return found;
    }

    // GoogleTest builds a new fixture object for each test, so each test starts with an empty
    // directory and no datastore.
    TempDir dir;
};

// Relative path -> content of every file below root ("-> target" for a symbolic link).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = entry.path().lexically_relative(root).string();
        // The link check has to come first, because is_regular_file() follows links and would
        // record the target's content. Directories get no entry, so an empty one can be seen only
        // through metadata() or names_below().
        if (entry.is_symlink())
            files[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[relative] = read_file(entry.path());
    }
    return files;
}

std::string snapshot_of(const std::string& stderr_text) {
    std::smatch match;
    // The capture is the time alone: `Starting backup: host/pc/2024-05-01T10:00:00Z` gives
    // `2024-05-01T10:00:00Z`. Callers put the group in front themselves. The match has to start at
    // the beginning of a line.
    std::regex line(R"((?:^|\n)Starting backup: host/[^/\n]+/(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\n)");
    return std::regex_search(stderr_text, match, line) ? match[1].str() : "";
}

TEST_F(standin, BackupCopiesTheTreeWithoutWhatIsExcluded) {
    // `sub/keep/cache` is a regular file with the name of the excluded directories. It must
    // survive the pattern `cache/`, whose trailing slash limits it to directories.
    const std::map<std::string, std::string> source = {
        {"a.txt", "alpha"},           {"b.tmp", "scratch"},          {"notes/c.txt", "gamma"},
        {"notes/d.tmp", "delta"},     {"cache/e.bin", "epsilon"},    {"sub/cache/f.bin", "phi"},
        {"sub/keep/cache", "a file"}, {"logs/2024/g.log", "log"},    {"logs/h.log", "top log"}};
    for (const auto& [path, content] : source) write_file(dir / "src" / path, content);
    fs::create_symlink("a.txt", dir / "src/link");

    struct Case {
        std::vector<std::string> excludes;
        std::set<std::string> gone;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"*.tmp"}, {"b.tmp", "notes/d.tmp"}},
        {{"*.tmp", "?.txt"}, {"b.tmp", "notes/d.tmp", "a.txt", "notes/c.txt"}},
        {{"cache/"}, {"cache/e.bin", "sub/cache/f.bin"}},
        {{"/cache"}, {"cache/e.bin"}},
        {{"sub/cache"}, {"sub/cache/f.bin"}},
        {{"logs/**/*.log"}, {"logs/2024/g.log", "logs/h.log"}},
        {{"[ab].*"}, {"a.txt", "b.tmp"}},
        {{"link"}, {"link"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // Each case gets a backup id of its own, so its snapshot lies in a separate group and
        // cannot be confused with that of an earlier case.
        std::vector<std::string> args = {"backup", "--backup-id=case" + std::to_string(i),
                                         "src.pxar:" + (dir / "src").string()};
        for (const auto& pattern : cases[i].excludes) args.push_back("--exclude=" + pattern);
        ProcessResult result = run(args);
        ASSERT_EQ(result.exit_code, 0) << result.stderr_text;

        auto expected = tree(dir / "src");
        for (const auto& path : cases[i].gone) expected.erase(path);
        // A backup without `--ns` is stored below `root`; one with a namespace is stored below
        // that namespace's path instead, such as `site/a/host/laptop`.
        fs::path snapshot = datastore() / "root/host" / ("case" + std::to_string(i)) /
                            snapshot_of(result.stderr_text);
        EXPECT_EQ(tree(snapshot / "src.pxar"), expected);
    }
}

TEST_F(standin, BackupReportsSnapshotProgressAndUploadedAmount) {
    // These are 3145728 and 102400 bytes, the exact sizes that the manifest check below expects.
    write_file(dir / "docs/big.bin", std::string(3 << 20, 'x'));
    write_file(dir / "etc/small.conf", std::string(100 << 10, 'y'));
    const std::vector<std::string> args = {
        "backup", "--repository=" + kRepository, "--backup-id=laptop", "--ns=site/a",
        "docs.pxar:" + (dir / "docs").string(), "path1.pxar:" + (dir / "etc").string(),
        "--rate=2048KiB/s"};

    ProcessResult first = run(args);
    ProcessResult second = run(args);
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    ASSERT_EQ(second.exit_code, 0) << second.stderr_text;

    const std::string time = snapshot_of(first.stderr_text);
    ASSERT_FALSE(time.empty()) << first.stderr_text;
    // The times have a fixed width and run from year to second, so comparing them as strings
    // compares them in time. The two runs follow each other directly and may fall within one
    // second, yet must not share a snapshot directory.
    EXPECT_LT(time, snapshot_of(second.stderr_text)) << "a second backup within the second is later";
    EXPECT_EQ(snapshots(), (std::set<std::string>{"site/a/host/laptop/" + time,
                                                  "site/a/host/laptop/" + snapshot_of(second.stderr_text)}));
    EXPECT_THAT(first.stderr_text, StartsWith("Starting backup: host/laptop/" + time + "\n"));

    // The newline at the start of each shape requires the text to begin a line of its own. The
    // last shape also ends the output, so nothing may follow the end time.
    for (const char* shape : {R"(\ndocs\.pxar: processed \d+ files \([^)]*\), uploaded [\d.]+ \w+\n)",
                              R"(\npath1\.pxar: processed \d+ files \([^)]*\), uploaded [\d.]+ \w+\n)",
                              R"(\nDuration: [\d.]+s\n)", R"(\nEnd Time: [^\n]+\n$)"})
        EXPECT_TRUE(std::regex_search(first.stderr_text, std::regex(shape))) << shape << "\n" << first.stderr_text;

    std::smatch amount;
    ASSERT_TRUE(std::regex_search(first.stderr_text, amount,
                                  std::regex(R"(\nUpload statistics: uploaded ([\d.]+) MiB\n)")));
    // The sum is 3248128 bytes, about 3.098 MiB. A printed 3.10 converts back to some 3250586
    // bytes, well inside the one percent allowed for rounding, which is about 32481 bytes.
    const double copied = (3 << 20) + (100 << 10);
    EXPECT_NEAR(std::stod(amount[1]) * (1 << 20), copied, copied / 100);

    auto manifest = nlohmann::json::parse(read_file(datastore() / "site/a/host/laptop" / time / "index.json"));
    EXPECT_EQ(manifest["archives"], nlohmann::json::parse(R"([{"filename":"docs.pxar","size":3145728},
                                                              {"filename":"path1.pxar","size":102400}])"));
    EXPECT_EQ(manifest["encrypted"], false);
    // An unencrypted manifest has no fingerprint key at all, not one with a null value.
    EXPECT_FALSE(manifest.contains("fingerprint"));
}

TEST_F(standin, EncryptedBackupRecordsTheKeyAndLogsNoSecret) {
    write_file(dir / "src/a.txt", "alpha");
    write_file(dir / "key.json", R"({"fingerprint":"aa:bb:cc"})");
    const std::vector<std::string> args = {"backup", "--repository=" + kRepository, "--backup-id=pc",
                                           "src.pxar:" + (dir / "src").string(),
                                           "--keyfile=" + (dir / "key.json").string(), "--crypt-mode=encrypt"};
    // The password and the log are both switched on here, so that the log has a secret it could
    // leak.
    ProcessResult result = run(args, {{"PBS_ENCRYPTION_PASSWORD", "key-password"},
                                      {"KORVANE_STANDIN_LOG", (dir / "argv.log").string()}});
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;

    auto manifest = nlohmann::json::parse(
        read_file(datastore() / "root/host/pc" / snapshot_of(result.stderr_text) / "index.json"));
    EXPECT_EQ(manifest["encrypted"], true);
    EXPECT_EQ(manifest["fingerprint"], "aa:bb:cc");

    const std::string log = read_file(dir / "argv.log");
    // parse() rejects text after the first JSON value, so this also proves that the one run wrote
    // exactly one entry.
    auto entry = nlohmann::json::parse(log);
    EXPECT_EQ(entry["argv"], nlohmann::json(args));
    EXPECT_EQ(entry["env"], nlohmann::json::parse(R"(["PBS_ENCRYPTION_PASSWORD","PBS_PASSWORD","PBS_REPOSITORY"])"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(kToken)));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("key-password")));
}

TEST_F(standin, FailureSwitchesWriteNoSnapshot) {
    write_file(dir / "src/a.txt", "alpha");
    // The `kdf` section makes the key need a password. options() has removed
    // PBS_ENCRYPTION_PASSWORD, so the case that uses this key must fail for want of one.
    write_file(dir / "key.json", R"({"kdf":{"n":1024,"r":8,"p":1,"salt":"00"}})");
    const std::vector<std::string> backup = {"backup", "--backup-id=pc", "src.pxar:" + (dir / "src").string()};
    // `args` is taken by value, so `backup` stays unchanged for the other cases.
    auto with = [](std::vector<std::string> args, const std::string& more) {
        args.push_back(more);
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        Env env;
        int code;
        std::string error_text;  // all of standard error
    };
    // Status 255 marks a command that was understood but failed; 2 marks a command line that could
    // not be accepted: an option without its value, a source whose archive name has no `.pxar`, an
    // unknown command or none. The texts are compared whole, so an extra line on standard error
    // fails the case.
    const std::vector<Case> cases = {
        {backup, {{"KORVANE_STANDIN_FAIL", "upload refused"}}, 255, "Error: upload refused\n"},
        {backup, {{"KORVANE_STANDIN_LOCKED", "1"}}, 255, "Error: unable to acquire backup group lock\n"},
        {backup, {{"KORVANE_STANDIN_UNREACHABLE", "1"}}, 255,
         "Error: error trying to connect: tcp connect error: Connection refused (os error 111)\n"},
        {with(backup, "--keyfile=" + (dir / "key.json").string()), {}, 255,
         "Error: no password input mechanism available\n"},
        {with(backup, "--keyfile=" + (dir / "missing.json").string()), {}, 255,
         "Error: unable to read key file '" + (dir / "missing.json").string() + "' - No such file or directory\n"},
        {with(backup, "--exclude"), {}, 2, "Error: missing value for option '--exclude'\n"},
        {{"backup", "--backup-id=pc", "src:" + (dir / "src").string()}, {}, 2,
         "Error: unable to parse backup source specification 'src:" + (dir / "src").string() + "'\n"},
        {{"frobnicate", "--now"}, {}, 2, "Error: unknown command\n"},
        {{}, {}, 2, "Error: unknown command\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProcessResult result = run(c.args, c.env);
        EXPECT_EQ(result.exit_code, c.code);
        EXPECT_EQ(result.stderr_text, c.error_text);
        // The cases share one datastore, so a snapshot left by an earlier case would show up here
        // as well.
        EXPECT_EQ(snapshots(), std::set<std::string>{});
    }
}

TEST_F(standin, SignalsEndAHangingBackupAndItsLock) {
    write_file(dir / "src/a.txt", "alpha");
    const std::vector<std::string> args = {"backup", "--backup-id=pc", "src.pxar:" + (dir / "src").string()};
    for (auto [signo, code] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
        SCOPED_TRACE(code);
        ProcessOptions opts = options(args, {{"KORVANE_STANDIN_HANG", "1"}});
        Child* hanging = nullptr;  // lines arrive only in wait(), after the spawn has set it
        ProcessResult contender;
        // The order inside matters. The contender runs to its end while the first backup still
        // hangs with the lock, and the signal is sent only afterwards; the other way round, the
        // lock could be free by the time the contender asks for it. The contender is started
        // without the hang switch, so it ends by itself.
        opts.on_stderr_line = [&](std::string_view line) {
            if (line.rfind("Starting backup:", 0) != 0) return;
            contender = run(args);  // the hanging backup holds the group's lock
            hanging->signal(signo);
        };
        auto child = spawn_process(opts);
        ASSERT_TRUE(child.has_value());
        hanging = child->get();
        ProcessResult result = (*child)->wait();
        EXPECT_EQ(result.exit_code, code) << result.stderr_text;
        EXPECT_EQ(contender.stderr_text, "Error: unable to acquire backup group lock\n");
        EXPECT_EQ(snapshots(), std::set<std::string>{});
        // The lock file stays behind, empty. The second round starts a backup in the same group
        // and so proves that the file alone does not keep the group locked.
        EXPECT_EQ(tree(datastore() / "root/host/pc"), (std::map<std::string, std::string>{{".lock", ""}}));
    }
}

TEST_F(standin, FloodFillsBothStreams) {
    // At 17 and 16 characters or more a line, this is at least 340000 bytes on standard output and
    // 320000 on standard error. That is more than a pipe holds by default on Linux, so a reader
    // that drained one stream before the other would leave the client blocked.
    ProcessResult result = run({"version"}, {{"KORVANE_STANDIN_FLOOD", "20000"}});
    EXPECT_EQ(result.exit_code, 0);
    auto count = [](const std::string& text, const std::string& prefix) {
        // The prefix counts only at the start of a line. A match ends before the next newline,
        // which leaves that newline for the following match, so adjacent lines are all counted.
        std::regex line("(^|\n)" + prefix);
        return std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
    };
    EXPECT_THAT(result.stdout_text, StartsWith("client version: 3."));
    EXPECT_EQ(count(result.stdout_text, "flood output line"), 20000);
    EXPECT_EQ(count(result.stderr_text, "flood error line"), 20000);
}

TEST_F(standin, CredentialCheckAcceptsOnlyTheConfiguredLogin) {
    const Env server = {{"KORVANE_STANDIN_TOKEN", kToken},
                        {"KORVANE_STANDIN_AUTH_ID", "backup@pbs!ci"},
                        {"KORVANE_STANDIN_SERVER", "pbs.example"},
                        {"KORVANE_STANDIN_DATASTORE_NAME", "store1"}};
    // The server's settings go in front, and options() puts its defaults before them, so what a
    // case passes in `more` comes last and overrides both.
    auto env = [&](Env more) {
        more.insert(more.begin(), server.begin(), server.end());
        return more;
    };
    const std::vector<std::string> components = {"list", "--auth-id=backup@pbs!ci", "--server=pbs.example",
                                                 "--datastore=store1"};
    struct Case {
        std::vector<std::string> args;
        Env env;
        bool accepted;
    };
    // The accepted rows give the same login in different ways. A repository without a port is
    // accepted while port 8443 is refused, so a missing port counts as 8007. Most refused rows
    // change one part: password, token name, host, datastore or port. The last three rows leave
    // out the server settings; then a token is not compared with a configured one, but the login
    // must still name a token after the `!`.
    const std::vector<Case> cases = {
        {{"list", "--repository=" + kRepository}, env({}), true},
        {{"list", "--repository=" + kRepository, "--ns=site/a"}, env({}), true},
        {{"list"}, env({}), true},  // the repository from PBS_REPOSITORY
        {components, env({}), true},
        {{"list", "--repository=backup@pbs!ci@pbs.example:store1"}, env({}), true},
        {{"list", "--repository=" + kRepository}, env({{"PBS_PASSWORD", "wrong"}}), false},
        {{"list", "--repository=backup@pbs!other@pbs.example:8007:store1"}, env({}), false},
        {{"list", "--repository=backup@pbs!ci@elsewhere:8007:store1"}, env({}), false},
        {{"list", "--repository=backup@pbs!ci@pbs.example:8007:store2"}, env({}), false},
        {{"list", "--repository=backup@pbs!ci@pbs.example:8443:store1"}, env({}), false},
        {{"list", "--repository=" + kRepository}, env({{"KORVANE_STANDIN_UNREACHABLE", "1"}}), false},
        {{"list", "--repository=" + kRepository}, env({{"KORVANE_STANDIN_FAIL", "permission check failed"}}), false},
        {{components[0], components[1], components[2], components[3], "--port=8443"}, env({}), false},
        {{"list", "--repository=" + kRepository}, {{"PBS_PASSWORD", "any-token"}}, true},
        {{"list", "--repository=" + kRepository}, {{"PBS_PASSWORD", ""}}, false},
        {{"list", "--repository=backup@pbs@pbs.example:store1"}, {}, false},  // no token name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
        ProcessResult result = run(c.args, c.env);
        if (c.accepted) {
            EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
            EXPECT_EQ(result.stderr_text, "");
        } else {
            EXPECT_EQ(result.exit_code, 255);
            // regex_match has to cover the whole text, so a refusal is exactly one line, with
            // nothing before or after it.
            EXPECT_TRUE(std::regex_match(result.stderr_text, std::regex("Error: [^\n]+\n"))) << result.stderr_text;
        }
    }
}

// Entries below root: "d 0750 uid:gid mtime" for a directory, "f ..." for a file, "l uid:gid -> target"
// for a symbolic link (whose own mode and time nothing sets).
std::map<std::string, std::string> metadata(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        // lstat describes a link itself; stat would report the target and fail on a dangling link.
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        std::string owner = std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
        std::string& line = entries[entry.path().lexically_relative(root).string()];
        if (S_ISLNK(status.st_mode)) {
            line = "l " + owner + " -> " + fs::read_symlink(entry.path()).string();
            continue;
        }
        char mode[8];
        // The mask keeps the permission, set-id and sticky bits, at most four octal digits, so the
        // buffer has room for them and the terminator.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        // Seconds and nanoseconds are joined without padding. The text serves for comparing two
        // trees for equality and is not a decimal number.
        line = std::string(S_ISDIR(status.st_mode) ? "d " : "f ") + mode + " " + owner + " " +
               std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    }
    return entries;
}

std::set<std::string> names_below(const fs::path& root) {
    std::set<std::string> names;
    // A restore that selects nothing may leave no target directory; that counts as an empty set
    // instead of throwing.
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(entry.path().lexically_relative(root).string());
    return names;
}

mode_t current_umask() {
    // The mask can be read only by replacing it, so it is set to 0 for a moment and put back at
    // once. It belongs to the whole process, not to the calling thread.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::set<std::string> lines_of(const std::string& text) {
    // The set drops order and repeated lines, so a listing can be compared without fixing the
    // order in which a directory is walked.
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

class standin_read : public standin {
protected:
    // Backs up dir/src as host/<id> and returns the snapshot's name.
    std::string backup(const std::string& id, const std::vector<std::string>& more = {}, const Env& extra = {}) {
        std::vector<std::string> args = {"backup", "--backup-id=" + id, "src.pxar:" + (dir / "src").string()};
        args.insert(args.end(), more.begin(), more.end());
        ProcessResult result = run(args, extra);
        EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
        // This is the form that the snapshot, catalog and restore commands take: type, id and
        // time, without the namespace or the datastore path.
        return "host/" + id + "/" + snapshot_of(result.stderr_text);
    }

    ProcessResult restore(const std::string& snapshot, const fs::path& target, std::vector<std::string> more = {},
                          const Env& extra = {}) {
        // The archive name matches the one backup() writes. The exit status is left to the caller,
        // since many tests expect the restore to fail.
        std::vector<std::string> args = {"restore", snapshot, "src.pxar", target.string()};
        args.insert(args.end(), more.begin(), more.end());
        return run(args, extra);
    }
};

TEST_F(standin_read, ListingsCatalogAndRestoreGiveBackTheTree) {
    // The three files hold 5, 10 and 6 bytes, which makes the 21 that the listings below report.
    write_file(dir / "src/a.txt", "alpha");
    write_file(dir / "src/bin/run.sh", "#!/bin/sh\n");
    // The double quote in the name makes the catalog put that path in single quotes, which a
    // reader of the dump has to handle.
    write_file(dir / "src/d/q\"uote.txt", "quoted");
    fs::create_directories(dir / "src/sub/empty");
    fs::create_symlink("a.txt", dir / "src/link");
    // The modes are set explicitly because those of new files depend on the umask. The empty
    // directory gets one too, so its metadata must come back without any file in it.
    fs::permissions(dir / "src/a.txt", fs::perms(0640));
    fs::permissions(dir / "src/bin/run.sh", fs::perms(0755));
    fs::permissions(dir / "src/sub/empty", fs::perms(0700));
    fs::permissions(dir / "src/d", fs::perms(0750));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown((dir / "src/a.txt").c_str(), 65534, 65534), 0);  // another owner
    }

    const std::string snapshot = backup("pc");
    auto listed = nlohmann::json::parse(run({"snapshot", "list", "host/pc", "--output-format=json"}).stdout_text);
    ASSERT_EQ(listed.size(), 1u) << listed;
    // The time is copied from the listing itself, so its value is not checked here. The comparison
    // covers the whole object, so an extra key, such as a fingerprint on this unencrypted
    // snapshot, would fail it.
    EXPECT_EQ(listed[0], nlohmann::json({{"backup-type", "host"},
                                         {"backup-id", "pc"},
                                         {"backup-time", listed[0]["backup-time"].get<int64_t>()},
                                         {"size", 21},
                                         {"files", {"src.pxar", "index.json.blob", "catalog.pcat1.didx"}}}));
    // A group without snapshots is an empty list, not an error.
    EXPECT_EQ(nlohmann::json::parse(run({"snapshot", "list", "host/other", "--output-format=json"}).stdout_text),
              nlohmann::json::array());
    EXPECT_EQ(nlohmann::json::parse(run({"snapshot", "files", snapshot, "--output-format=json"}).stdout_text),
              nlohmann::json::parse(R"([{"filename":"src.pxar","size":21},{"filename":"index.json.blob","size":0},
                                        {"filename":"catalog.pcat1.didx","size":0}])"));

    ProcessResult dump = run({"catalog", "dump", snapshot});
    ASSERT_EQ(dump.exit_code, 0) << dump.stderr_text;
    std::set<std::string> catalog;
    for (const std::string& line : lines_of(dump.stdout_text))  // sizes kept, times cut off
        catalog.insert(line[0] == 'f' ? line.substr(0, line.rfind(' ')) : line);
    EXPECT_EQ(catalog, (std::set<std::string>{
                           R"(d "./src.pxar.didx/")", R"(f "./src.pxar.didx/a.txt" 5)", R"(d "./src.pxar.didx/bin")",
                           R"(f "./src.pxar.didx/bin/run.sh" 10)", R"(d "./src.pxar.didx/d")",
                           R"(f './src.pxar.didx/d/q"uote.txt' 6)", R"(l "./src.pxar.didx/link")",
                           R"(d "./src.pxar.didx/sub")", R"(d "./src.pxar.didx/sub/empty")"}));
    EXPECT_TRUE(std::regex_search(dump.stdout_text, std::regex(R"(\nf "\./src\.pxar\.didx/a\.txt" 5 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)")));

    // Neither `out` nor `out/new` exists yet, so the restore has to create the parent directory as
    // well.
    ProcessResult restored = restore(snapshot, dir / "out/new");
    ASSERT_EQ(restored.exit_code, 0) << restored.stderr_text;
    EXPECT_EQ(tree(dir / "out/new"), tree(dir / "src"));
    auto source = metadata(dir / "src");
    if (!root) source.erase("link");  // only root's copies keep a link's owner
    auto back = metadata(dir / "out/new");
    if (!root) back.erase("link");
    EXPECT_EQ(back, source);

    // With these flags the content still comes back, but modes come from the umask and the owner
    // is the user running the restore. Under umask 022 the file gets 0644 and the directory 0755,
    // unlike the 0640 and 0700 in the source.
    ProcessResult plain = restore(snapshot, dir / "plain",
                                  {"--ignore-ownership=true", "--ignore-permissions=true", "--ignore-acls=true"});
    ASSERT_EQ(plain.exit_code, 0) << plain.stderr_text;
    EXPECT_EQ(tree(dir / "plain"), tree(dir / "src"));
    struct stat file {}, folder {};
    ASSERT_EQ(::lstat((dir / "plain/a.txt").c_str(), &file), 0);
    ASSERT_EQ(::lstat((dir / "plain/sub/empty").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0666 & ~current_umask());
    EXPECT_EQ(folder.st_mode & 07777, 0777 & ~current_umask());
    EXPECT_EQ(file.st_uid, ::geteuid());
}

TEST_F(standin_read, RestoreIntoAnExistingTargetReplacesOnlyWhatItMayAndNeverFollowsALink) {
    write_file(dir / "src/a.txt", "alpha");
    write_file(dir / "src/sub/b.txt", "beta");
    const std::string snapshot = backup("pc");
    const std::string eexist = "File exists (os error 17)";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::vector<std::string> flags;
        std::string error;  // a part of standard error, empty for success
        std::map<std::string, std::string> after;  // tree() of the target
    };
    const fs::path outside = dir / "outside";
    // The first case shows that an existing target is accepted but an existing subdirectory is
    // not, and that files restored before the error stay. Replacing a file takes its own flag
    // besides the one for directories. Those two flags still refuse a link in a directory's place,
    // while `--overwrite=true` replaces the link itself with a real directory or file.
    const std::vector<Case> cases = {
        {"existing directory", [](const fs::path& t) { fs::create_directories(t / "sub"); }, {}, eexist,
         {{"a.txt", "alpha"}}},
        {"existing directory allowed", [](const fs::path& t) { fs::create_directories(t / "sub"); },
         {"--allow-existing-dirs=true"}, "", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}},
        {"existing file", [](const fs::path& t) { write_file(t / "a.txt", "old"); }, {"--allow-existing-dirs=true"},
         eexist, {{"a.txt", "old"}}},
        {"existing file replaced", [](const fs::path& t) { write_file(t / "sub/b.txt", "old"); },
         {"--allow-existing-dirs=true", "--overwrite-files=true"}, "", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}},
        {"link where a directory goes", [&](const fs::path& t) { fs::create_directories(t), fs::create_directory_symlink(outside, t / "sub"); },
         {"--allow-existing-dirs=true", "--overwrite-files=true"}, eexist,
         {{"a.txt", "alpha"}, {"sub", "-> " + outside.string()}}},
        {"link where a directory goes, overwrite", [&](const fs::path& t) { fs::create_directories(t), fs::create_directory_symlink(outside, t / "sub"); },
         {"--overwrite=true"}, "", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}},
        {"link where a file goes, overwrite", [&](const fs::path& t) { fs::create_directories(t), fs::create_symlink(outside / "victim", t / "a.txt"); },
         {"--overwrite=true"}, "", {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The directory the links point to is rebuilt for each case, so damage done in one case
        // cannot show up in the next.
        fs::remove_all(outside);
        write_file(outside / "victim", "untouched");
        const fs::path target = dir / ("target" + std::to_string(i));
        cases[i].prepare(target);
        ProcessResult result = restore(snapshot, target, cases[i].flags);
        if (cases[i].error.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
        } else {
            EXPECT_EQ(result.exit_code, 255);
            EXPECT_THAT(result.stderr_text, HasSubstr(cases[i].error));
        }
        EXPECT_EQ(tree(target), cases[i].after);
        // This holds for failed and successful restores alike: nothing may be written or removed
        // through a link.
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"victim", "untouched"}}));
    }
}

TEST_F(standin_read, PatternsSelectFromTheArchiveRoot) {
    for (const char* path : {"a.txt", "d/x.txt", "d/e/y.txt", "other/z.txt"}) write_file(dir / "src" / path, path);
    fs::create_directories(dir / "src/d/empty");
    const std::string snapshot = backup("pc");
    const std::set<std::string> d = {"d", "d/x.txt", "d/e", "d/e/y.txt", "d/empty"};
    struct Case {
        std::vector<std::string> patterns;
        std::set<std::string> restored;
    };
    const std::vector<Case> cases = {
        {{"a.txt"}, {"a.txt"}},
        {{"d/**"}, d},
        {{"d"}, d},
        {{"d/e/y.txt"}, {"d", "d/e", "d/e/y.txt"}},
        {{"/other/z.txt", "a.txt"}, {"a.txt", "other", "other/z.txt"}},
        {{"d/*.txt"}, {"d", "d/x.txt"}},
        {{"**"}, names_below(dir / "src")},
        {{"missing"}, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(cases[i].patterns));
        std::vector<std::string> flags;
        for (const auto& pattern : cases[i].patterns) flags.push_back("--pattern=" + pattern);
        const fs::path target = dir / ("target" + std::to_string(i));
        ProcessResult result = restore(snapshot, target, flags);
        EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
        EXPECT_EQ(names_below(target), cases[i].restored);
    }
}

TEST_F(standin_read, EncryptedSnapshotsReadOnlyWithTheirKey) {
    write_file(dir / "src/a.txt", "alpha");
    // The object is left open on purpose; each file adds its own fingerprint and the closing
    // brace. Both keys need a password, so the two files differ in the fingerprint alone.
    const std::string sealed = R"({"kdf":{"n":1024,"r":8,"p":1,"salt":"00"},"fingerprint":)";
    write_file(dir / "key.json", sealed + R"("aa:bb:cc"})");
    write_file(dir / "other.json", sealed + R"("dd:ee:ff"})");
    const Env password = {{"PBS_ENCRYPTION_PASSWORD", "pw"}};
    const std::string snapshot = backup("pc", {"--keyfile=" + (dir / "key.json").string()}, password);

    auto listed = nlohmann::json::parse(run({"snapshot", "list", "host/pc", "--output-format=json"}).stdout_text);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["fingerprint"], "aa:bb:cc");
    EXPECT_EQ(listed[0]["crypt-mode"], "encrypt");
    // Listing snapshots and their files works without the key; the catalog and the archive need
    // it.
    EXPECT_EQ(run({"snapshot", "files", snapshot, "--output-format=json"}).exit_code, 0);

    struct Case {
        std::string key;
        Env env;
        std::string error;  // empty: the read succeeds
    };
    // The case that succeeds has to stay last. All cases restore into the same directory, and a
    // file left there by a success would break the check that a failed read restores nothing.
    const std::vector<Case> cases = {
        {"", password, "Error: snapshot is encrypted with key aa:bb:cc - no key file given\n"},
        {"other.json", password, "Error: wrong key: snapshot is encrypted with key aa:bb:cc, key file has dd:ee:ff\n"},
        {"key.json", {}, "Error: no password input mechanism available\n"},
        {"key.json", password, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " " + c.error);
        std::vector<std::string> key;
        if (!c.key.empty()) key.push_back("--keyfile=" + (dir / c.key).string());
        std::vector<std::string> dump_args = {"catalog", "dump", snapshot};
        dump_args.insert(dump_args.end(), key.begin(), key.end());
        ProcessResult dump = run(dump_args, c.env);
        ProcessResult restored = restore(snapshot, dir / "out", key, c.env);
        for (const ProcessResult* result : {&dump, &restored}) {
            EXPECT_EQ(result->exit_code, c.error.empty() ? 0 : 255);
            EXPECT_EQ(result->stderr_text, c.error);
        }
        EXPECT_EQ(dump.stdout_text.empty(), !c.error.empty());
        EXPECT_EQ(fs::exists(dir / "out/a.txt"), c.error.empty());
    }
}

TEST_F(standin_read, UnknownSnapshotsAreErrors) {
    write_file(dir / "src/a.txt", "alpha");
    const std::string snapshot = backup("pc");
    std::string upper = snapshot;
    upper.replace(upper.find("/pc/"), 4, "/PC/");
    std::string lower_time = snapshot;
    lower_time.back() = 'z';
    // Names must match exactly, including case. The list holds a changed id, a lower-case `z`, a
    // well-formed time that was never backed up, a group without a time, another backup type and a
    // trailing slash. `host/pc/` is 8 characters long, so substr(8) leaves the time alone.
    const std::vector<std::string> names = {upper,     lower_time, "host/pc/2000-01-01T00:00:00Z",
                                            "host/pc", "vm/pc/" + snapshot.substr(8), snapshot + "/"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"snapshot", "files", name, "--output-format=json"},
              std::vector<std::string>{"catalog", "dump", name},
              std::vector<std::string>{"restore", name, "src.pxar", (dir / "out").string()}}) {
            ProcessResult result = run(args);
            EXPECT_EQ(result.exit_code, 255);
            EXPECT_EQ(result.stderr_text, "Error: snapshot '" + name + "' does not exist\n");
        }
    }
    // A refused restore must not even create its target directory.
    EXPECT_FALSE(fs::exists(dir / "out"));
    ProcessResult archive = run({"restore", snapshot, "other.pxar", (dir / "out").string()});
    EXPECT_EQ(archive.stderr_text, "Error: archive 'other.pxar' does not exist in snapshot '" + snapshot + "'\n");
}

TEST_F(standin_read, SwitchesForCatalogsOldClientsAndScriptedOutcomes) {
    write_file(dir / "src/a.txt", "alpha");
    const std::string snapshot = backup("pc");
    const Env none = {{"KORVANE_STANDIN_NO_CATALOG", "1"}};
    EXPECT_EQ(nlohmann::json::parse(run({"snapshot", "list", "host/pc", "--output-format=json"}, none).stdout_text)[0]["files"],
              nlohmann::json({"src.pxar", "index.json.blob"}));
    // A snapshot without a catalog dumps as nothing, with status 0, so the exit code does not tell
    // it from a normal dump.
    ProcessResult empty = run({"catalog", "dump", snapshot}, none);
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.stdout_text + empty.stderr_text, "");
    ProcessResult on_stderr = run({"catalog", "dump", snapshot}, {{"KORVANE_STANDIN_CATALOG_STDERR", "1"}});
    EXPECT_EQ(on_stderr.stdout_text, "");
    EXPECT_THAT(on_stderr.stderr_text, HasSubstr("\nf \"./src.pxar.didx/a.txt\" 5 "));

    const Env old = {{"KORVANE_STANDIN_OLD_CLIENT", "1"}};
    // The old client refuses the command at the first option it does not know, so the message
    // names `ignore-ownership` alone. Without these options the same restore works.
    ProcessResult rejected = restore(snapshot, dir / "old", {"--ignore-ownership=true", "--ignore-permissions=true"}, old);
    EXPECT_EQ(rejected.exit_code, 255);
    EXPECT_EQ(rejected.stderr_text, "Error: parameter verification failed - 'ignore-ownership': schema does not "
                                    "allow additional properties.\n");
    EXPECT_EQ(restore(snapshot, dir / "old", {}, old).exit_code, 0);

    // Each restore takes the next entry: exit with 3 and a message, die of signal 15, then `{}`,
    // which means a normal run. The fourth restore finds the list used up and also runs normally.
    write_file(dir / "outcomes.json", R"([{"status":3,"stderr":"first\n"},{"signal":15},{}])");
    const Env scripted = {{"KORVANE_STANDIN_OUTCOMES", (dir / "outcomes.json").string()},
                          {"KORVANE_STANDIN_OUTCOMES_FOR", "restore"}};
    struct Run {
        int exit_code;
        int signal;
        std::string error;
        bool restored;
    };
    const std::vector<Run> runs = {{3, 0, "first\n", false}, {-1, SIGTERM, "", false}, {0, 0, "", true}, {0, 0, "", true}};
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        // A dump comes before each restore. If it took an entry too, the restores would get the
        // wrong outcomes from the first round on.
        EXPECT_EQ(run({"catalog", "dump", snapshot}, scripted).exit_code, 0) << "dumps take no outcome";
        const fs::path target = dir / ("scripted" + std::to_string(i));
        ProcessResult result = restore(snapshot, target, {}, scripted);
        EXPECT_EQ(result.exit_code, runs[i].exit_code);
        EXPECT_EQ(result.signal, runs[i].signal);
        EXPECT_EQ(result.stderr_text, runs[i].error);
        EXPECT_EQ(fs::exists(target / "a.txt"), runs[i].restored);
    }

    // The log gives the value of PBS_LOG in a field of its own, while `env` still lists names
    // only.
    run({"catalog", "dump", snapshot}, {{"KORVANE_STANDIN_LOG", (dir / "filter.log").string()}, {"PBS_LOG", "off"}});
    auto entry = nlohmann::json::parse(read_file(dir / "filter.log"));
    EXPECT_EQ(entry["pbs_log"], "off");
    EXPECT_EQ(entry["env"], nlohmann::json({"PBS_LOG", "PBS_PASSWORD", "PBS_REPOSITORY"}));
}

TEST_F(standin_read, RestoreAsAnotherUserFailsOnOwnershipBeforeMovingAFileIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    write_file(dir / "src/a.txt", "alpha");  // root's
    const std::string snapshot = backup("pc");
    // mkdtemp makes the directory accessible to its owner alone, so the other user could not reach
    // the datastore or the target without this.
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path target = dir / "target";
    fs::create_directories(target);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    // The refused restore runs first and must leave the target empty, so the second one starts
    // from the same state.
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        std::vector<std::string> args = {"restore", snapshot, "src.pxar", target.string()};
        if (ignore) args.insert(args.end(), {"--ignore-ownership=true", "--ignore-permissions=true"});
        ProcessOptions opts = options(args);
        opts.identity = ChildIdentity{65534, 65534, {}};
        auto result = run_process(opts);
        ASSERT_TRUE(result.has_value());
        if (ignore) {
            EXPECT_EQ(result->exit_code, 0) << result->stderr_text;
            EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
        } else {
            EXPECT_EQ(result->exit_code, 255);
            EXPECT_EQ(result->stderr_text, "Error: failed to set ownership of '" + (target / "a.txt").string() +
                                               "': Operation not permitted (os error 1)\n");
            // The error names the final path, yet nothing is there: ownership is set before the
            // file is moved into place, and no temporary file is left behind.
            EXPECT_EQ(names_below(target), std::set<std::string>{});
        }
    }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// What the stand-in's mount refuses before it hands over to bindfs; the mounts themselves are
// exercised by the mount tests.
TEST_F(standin, MountRefusesWhatItCannotServe) {
    write_file(dir / "src/a.txt", "alpha");
    write_file(dir / "key.json", R"({"fingerprint":"aa:bb:cc"})");
    write_file(dir / "other.json", R"({"fingerprint":"dd:ee:ff"})");
    ProcessResult made = run({"backup", "--repository=" + kRepository, "--backup-id=pc", "src.pxar:" + (dir / "src").string(),
                              "--keyfile=" + (dir / "key.json").string()},
                             {{"PBS_ENCRYPTION_PASSWORD", "pw"}});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    const std::string snapshot = "host/pc/" + snapshot_of(made.stderr_text);
    fs::create_directories(dir / "mnt");
    const std::string mount_point = (dir / "mnt").string();
    const std::string repository = "--repository=" + kRepository;
    // The rows show the order of the checks. The unknown snapshot is reported although no key is
    // given, so the snapshot is looked up before the key. Both rows with a bad archive name pass
    // the right key and so get beyond the key check. `../../src.pxar` ends in the name of a real
    // archive but must not be found, since an archive is named without a path.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"mount", snapshot, "src.pxar", mount_point, repository}, "Error: missing key"},
        {{"mount", snapshot, "src.pxar", mount_point, repository, "--keyfile=" + (dir / "other.json").string()},
         "Error: wrong key"},
        {{"mount", snapshot, "none.pxar", mount_point, repository, "--keyfile=" + (dir / "key.json").string()},
         "Error: unable to find archive 'none.pxar'"},
        {{"mount", snapshot, "../../src.pxar", mount_point, repository, "--keyfile=" + (dir / "key.json").string()},
         "Error: unable to find archive"},
        {{"mount", "host/pc/2020-01-01T00:00:00Z", "src.pxar", mount_point, repository}, "Error: snapshot"},
    };
    for (const auto& [args, error] : cases) {
        ProcessResult result = run(args, {{"PBS_ENCRYPTION_PASSWORD", "pw"}});
        EXPECT_NE(result.exit_code, 0) << args[2];
        EXPECT_THAT(result.stderr_text, StartsWith(error)) << args[2];
    }
    // No refused mount may leave anything in the mount point.
    EXPECT_TRUE(fs::is_empty(dir / "mnt"));
}

}  // namespace
}  // namespace korvane
