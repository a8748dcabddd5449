// The stand-in of the backup client, run as the library runs it: backups really copy the tree
// into the datastore directory, the output has the shapes that are read from it, and the
// switches that make it fail, hang or flood do so.
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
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
const std::string kRepository = "backup@pbs!ci@pbs.example:8007:store1";
const std::string kToken = "0f9a6c1e-1b2c-4d3e-8f00-123456789abc";

// Everything the stand-in reads, so that nothing of the test's own environment leaks in.
const std::vector<std::string> kReadVariables = {
    "PBS_PASSWORD", "PBS_REPOSITORY", "PBS_FINGERPRINT", "PBS_ENCRYPTION_PASSWORD",
    "KORVANE_STANDIN_DATASTORE", "KORVANE_STANDIN_TOKEN", "KORVANE_STANDIN_AUTH_ID",
    "KORVANE_STANDIN_SERVER", "KORVANE_STANDIN_DATASTORE_NAME", "KORVANE_STANDIN_FINGERPRINT",
    "KORVANE_STANDIN_UNREACHABLE", "KORVANE_STANDIN_FAIL", "KORVANE_STANDIN_LOCKED",
    "KORVANE_STANDIN_HANG", "KORVANE_STANDIN_FLOOD", "KORVANE_STANDIN_LOG", "KORVANE_STANDIN_KEY_FAIL",
    "KORVANE_STANDIN_KEY_NO_TTY"};

// Named in lower case so that `ctest -R standin` selects the suite.
class standin : public ::testing::Test {
protected:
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

    ProcessResult run(const std::vector<std::string>& args, const Env& extra = {}) const {
        auto result = run_process(options(args, extra));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
        return result ? *result : ProcessResult{};
    }

    fs::path datastore() const { return dir / "datastore"; }

    // Finished snapshots (those with a manifest) below the datastore, as relative paths.
    std::set<std::string> snapshots() const {
        std::set<std::string> found;
        if (!fs::exists(datastore())) return found;
        for (const auto& entry : fs::recursive_directory_iterator(datastore()))
            if (entry.path().filename() == "index.json")
                found.insert(entry.path().parent_path().lexically_relative(datastore()).string());
        return found;
    }

    TempDir dir;
};

// Relative path -> content of every file below root ("-> target" for a symbolic link).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = entry.path().lexically_relative(root).string();
        if (entry.is_symlink())
            files[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[relative] = read_file(entry.path());
    }
    return files;
}

std::string snapshot_of(const std::string& stderr_text) {
    std::smatch match;
    std::regex line(R"((?:^|\n)Starting backup: host/[^/\n]+/(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\n)");
    return std::regex_search(stderr_text, match, line) ? match[1].str() : "";
}

TEST_F(standin, BackupCopiesTheTreeWithoutWhatIsExcluded) {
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
        std::vector<std::string> args = {"backup", "--backup-id=case" + std::to_string(i),
                                         "src.pxar:" + (dir / "src").string()};
        for (const auto& pattern : cases[i].excludes) args.push_back("--exclude=" + pattern);
        ProcessResult result = run(args);
        ASSERT_EQ(result.exit_code, 0) << result.stderr_text;

        auto expected = tree(dir / "src");
        for (const auto& path : cases[i].gone) expected.erase(path);
        fs::path snapshot = datastore() / "root/host" / ("case" + std::to_string(i)) /
                            snapshot_of(result.stderr_text);
        EXPECT_EQ(tree(snapshot / "src.pxar"), expected);
    }
}

TEST_F(standin, BackupReportsSnapshotProgressAndUploadedAmount) {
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
    EXPECT_LT(time, snapshot_of(second.stderr_text)) << "a second backup within the second is later";
    EXPECT_EQ(snapshots(), (std::set<std::string>{"site/a/host/laptop/" + time,
                                                  "site/a/host/laptop/" + snapshot_of(second.stderr_text)}));
    EXPECT_THAT(first.stderr_text, StartsWith("Starting backup: host/laptop/" + time + "\n"));

    for (const char* shape : {R"(\ndocs\.pxar: processed \d+ files \([^)]*\), uploaded [\d.]+ \w+\n)",
                              R"(\npath1\.pxar: processed \d+ files \([^)]*\), uploaded [\d.]+ \w+\n)",
                              R"(\nDuration: [\d.]+s\n)", R"(\nEnd Time: [^\n]+\n$)"})
        EXPECT_TRUE(std::regex_search(first.stderr_text, std::regex(shape))) << shape << "\n" << first.stderr_text;

    std::smatch amount;
    ASSERT_TRUE(std::regex_search(first.stderr_text, amount,
                                  std::regex(R"(\nUpload statistics: uploaded ([\d.]+) MiB\n)")));
    const double copied = (3 << 20) + (100 << 10);
    EXPECT_NEAR(std::stod(amount[1]) * (1 << 20), copied, copied / 100);

    auto manifest = nlohmann::json::parse(read_file(datastore() / "site/a/host/laptop" / time / "index.json"));
    EXPECT_EQ(manifest["archives"], nlohmann::json::parse(R"([{"filename":"docs.pxar","size":3145728},
                                                              {"filename":"path1.pxar","size":102400}])"));
    EXPECT_EQ(manifest["encrypted"], false);
    EXPECT_FALSE(manifest.contains("fingerprint"));
}

TEST_F(standin, EncryptedBackupRecordsTheKeyAndLogsNoSecret) {
    write_file(dir / "src/a.txt", "alpha");
    write_file(dir / "key.json", R"({"fingerprint":"aa:bb:cc"})");
    const std::vector<std::string> args = {"backup", "--repository=" + kRepository, "--backup-id=pc",
                                           "src.pxar:" + (dir / "src").string(),
                                           "--keyfile=" + (dir / "key.json").string(), "--crypt-mode=encrypt"};
    ProcessResult result = run(args, {{"PBS_ENCRYPTION_PASSWORD", "key-password"},
                                      {"KORVANE_STANDIN_LOG", (dir / "argv.log").string()}});
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;

    auto manifest = nlohmann::json::parse(
        read_file(datastore() / "root/host/pc" / snapshot_of(result.stderr_text) / "index.json"));
    EXPECT_EQ(manifest["encrypted"], true);
    EXPECT_EQ(manifest["fingerprint"], "aa:bb:cc");

    const std::string log = read_file(dir / "argv.log");
    auto entry = nlohmann::json::parse(log);
    EXPECT_EQ(entry["argv"], nlohmann::json(args));
    EXPECT_EQ(entry["env"], nlohmann::json::parse(R"(["PBS_ENCRYPTION_PASSWORD","PBS_PASSWORD","PBS_REPOSITORY"])"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr(kToken)));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("key-password")));
}

TEST_F(standin, FailureSwitchesWriteNoSnapshot) {
    write_file(dir / "src/a.txt", "alpha");
    write_file(dir / "key.json", R"({"kdf":{"n":1024,"r":8,"p":1,"salt":"00"}})");
    const std::vector<std::string> backup = {"backup", "--backup-id=pc", "src.pxar:" + (dir / "src").string()};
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
        EXPECT_EQ(tree(datastore() / "root/host/pc"), (std::map<std::string, std::string>{{".lock", ""}}));
    }
}

TEST_F(standin, FloodFillsBothStreams) {
    ProcessResult result = run({"version"}, {{"KORVANE_STANDIN_FLOOD", "20000"}});
    EXPECT_EQ(result.exit_code, 0);
    auto count = [](const std::string& text, const std::string& prefix) {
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
            EXPECT_TRUE(std::regex_match(result.stderr_text, std::regex("Error: [^\n]+\n"))) << result.stderr_text;
        }
    }
}

}  // namespace
}  // namespace korvane
