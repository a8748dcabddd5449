/*
 * Checks the code that runs the backup client: its error text, archive names and environment, and
 * the probe and credential check that start it as a process. The process tests put a recording
 * shell script in the client's place, steer it through environment variables and then compare its
 * log with the expected calls. They run in child processes, which keeps those variables from
 * reaching other tests. A credential check first asks for the version, then tries one "list" call
 * after another until one succeeds, a time-out ends it or the attempts run out.
 */
#include "core/pbs.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/support/log.h"
#include "tests/helpers/reap_orphans.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;
using Clock = std::chrono::steady_clock;

using Text = std::optional<std::string>;

// ---- client error text and archives ------------------------------------------------------

TEST(ClientErrorText, CondensesTheErrorOutput) {
    // Error lines lose their "Error:" prefix, are trimmed and are joined by a dash with the
    // "Caused by:" and "- " lines. A "Usage:" line ends the reading, so "Error: hidden" behind it
    // does not appear. If no piece was collected, the first non-blank line is returned instead,
    // which is why a lone "Error:" comes back as it is.
    struct Case {
        std::string text;
        Text expected;
    } cases[] = {
        {"Error: permission check failed\nCaused by: token expired\nUsage: list [OPTIONS]\nError: hidden",
         "permission check failed \u2014 Caused by: token expired"},
        {"\r\n  Error: x \r\n- 'ns': invalid\n", "x \u2014 - 'ns': invalid"},
        {"", std::nullopt},
        {" \n\t\n", std::nullopt},
        {"\n  some output \nsecond line", "some output"},
        {"Usage: list\n", "Usage: list"},
        // a bare "Error:" adds no empty piece
        {"Error:\nCaused by: x", "Caused by: x"},
        {"Error:\n", "Error:"},
    };
    for (const Case& c : cases) EXPECT_EQ(client_error_text(c.text), c.expected) << c.text;
}

// The last path component becomes the name if it has nothing but ASCII letters, digits, "_" and
// "-". Anything else, such as a dot, a space or "ä", gives "path" plus the index, which keeps
// several such paths apart. A trailing slash or "/." is ignored, while ".." is not resolved and
// falls back to the index.
TEST(Archives, NamesAndSpecs) {
    struct Case {
        std::string path;
        size_t index;
        std::string expected;
    } cases[] = {
        {"/var/lib/db", 0, "db.pxar"},
        {"/srv/data.old", 2, "path2.pxar"},
        {"/", 3, "path3.pxar"},
        {"", 6, "path6.pxar"},
        {"/etc/", 0, "etc.pxar"},
        {"/srv/x/.", 0, "x.pxar"},
        {"/srv/x/..", 4, "path4.pxar"},
        {"/home/\u00e4", 5, "path5.pxar"},
        {"backup_dir-2", 0, "backup_dir-2.pxar"},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_name(c.path, c.index), c.expected) << c.path;
    EXPECT_EQ(archive_spec("/home/user/Documents", 0), "Documents.pxar:/home/user/Documents");
    EXPECT_EQ(archive_spec("/home/user/My Files", 1), "path1.pxar:/home/user/My Files");
}

// ---- client environment -------------------------------------------------------------------

TEST(ServerFingerprint, UpperCasePairs) {
    // Characters that are not hex digits are dropped before pairing, so the separators in the
    // input do not matter: "ab cd:EF 01" is read as ABCDEF01. An odd last digit stands alone, and
    // input without a hex digit gives nothing.
    EXPECT_EQ(format_server_fingerprint("ab cd:EF 01"), "AB:CD:EF:01");
    EXPECT_EQ(format_server_fingerprint("abc"), "AB:C");
    EXPECT_EQ(format_server_fingerprint(" : xyz "), std::nullopt);
    const std::string sha256 = std::string(64, 'a');
    auto formatted = format_server_fingerprint(sha256);
    ASSERT_TRUE(formatted);
    // 64 digits make 32 pairs of two characters with 31 colons between them, 95 characters in all.
    EXPECT_EQ(formatted->size(), 32u * 2 + 31);
}

TEST(ApplyPbsEnv, SetsTheConnectionVariablesInOrder) {
    using Env = std::vector<std::pair<std::string, std::string>>;
    PbsCredentials v6{"backup@pbs", "[fe80::1]:8443", "korvane=secret", "store1"};
    ProcessOptions command;
    // An entry set beforehand must survive in front, which shows that the variables are appended
    // and not assigned as a new list.
    command.env = {{"KEPT", "1"}};
    apply_pbs_env(command, v6, "repo-string", "the-secret", std::string("ab cd"));
    EXPECT_EQ(command.env, (Env{{"KEPT", "1"},
                                {"PBS_PASSWORD", "the-secret"},
                                {"PBS_REPOSITORY", "repo-string"},
                                {"PBS_HOST", "[fe80::1]"},
                                {"PBS_PORT", "8443"},
                                {"PBS_DATASTORE", "store1"},
                                {"PBS_FINGERPRINT", "AB:CD"}}));

    PbsCredentials plain{"backup@pbs", "pbs.example.org", "", "store1"};
    // An absent fingerprint and one without hex digits must behave the same: PBS_FINGERPRINT is
    // left out instead of being set to an empty value. The host has no port here, so PBS_PORT
    // takes 8007.
    for (const std::optional<std::string>& fingerprint : {std::optional<std::string>(), std::optional<std::string>("::")}) {
        ProcessOptions bare;
        apply_pbs_env(bare, plain, "r", "s", fingerprint);
        EXPECT_EQ(bare.env, (Env{{"PBS_PASSWORD", "s"},
                                 {"PBS_REPOSITORY", "r"},
                                 {"PBS_HOST", "pbs.example.org"},
                                 {"PBS_PORT", "8007"},
                                 {"PBS_DATASTORE", "store1"}}));
    }
}

// An empty secret has to leave the text alone, since an empty pattern would match at each
// position.
TEST(RedactSecret, ReplacesEveryOccurrence) {
    EXPECT_EQ(redact_secret("a s3cr3t b s3cr3t", "s3cr3t"), "a *** b ***");
    EXPECT_EQ(redact_secret("nothing here", "s3cr3t"), "nothing here");
    EXPECT_EQ(redact_secret("kept", ""), "kept");
}

// ---- the client: probe and credential check -----------------------------------------------

constexpr const char* kSecret = "8f14e45f-ceea-467f-a0e6-3a1b2c3d4e5f";

// A client that records every call (arguments and PBS_* values) in calls.log and answers the
// n-th "list" as the n-th word of STANDIN_PLAN says.
constexpr const char* kRecordingClient = R"(#!/bin/sh
log="$STANDIN_DIR/calls.log"
{
  printf 'argv:'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'
  printf 'env: PBS_PASSWORD=%s PBS_REPOSITORY=%s PBS_HOST=%s PBS_PORT=%s PBS_DATASTORE=%s PBS_FINGERPRINT=%s\n' \
    "${PBS_PASSWORD-<unset>}" "${PBS_REPOSITORY-<unset>}" "${PBS_HOST-<unset>}" "${PBS_PORT-<unset>}" \
    "${PBS_DATASTORE-<unset>}" "${PBS_FINGERPRINT-<unset>}"
} >> "$log"
if [ "$1" = version ]; then
  [ -n "$STANDIN_NOEXEC_AFTER_VERSION" ] && chmod a-x "$0"
  exit "${STANDIN_VERSION_STATUS-0}"
fi
n=$(grep -c '^argv: \[list\]' "$log")
step=$(echo "${STANDIN_PLAN-}" | awk -v n="$n" '{print $n}')
case "$step" in
  ok) exit 0 ;;
  silent) exit 1 ;;
  hang) echo $$ > "$STANDIN_DIR/hung.pid"; exec sleep 30 ;;
  echo-secret) echo "Error: token $PBS_PASSWORD rejected" >&2; exit 1 ;;
  *) printf 'Error: refused attempt %s\nUsage: list [OPTIONS]\n' "$n" >&2; exit 1 ;;
esac
)";

// Puts the recording script in a temporary directory and points the tested code at it through the
// environment. dir has to be declared first, because members are initialised in declaration order
// and the two paths are built from it.
struct Client {
    TempDir dir;
    fs::path program = dir / "client";
    fs::path calls = dir / "calls.log";

    // Call in a child process: it changes the environment.
    explicit Client(const std::string& plan) {
        write_file(program, kRecordingClient);
        // The execute bit is what lets the script be started. The script itself removes it again
        // when STANDIN_NOEXEC_AFTER_VERSION is set.
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        setenv("KORVANE_PBS_CLIENT", program.c_str(), 1);
        setenv("STANDIN_DIR", dir.path().c_str(), 1);
        setenv("STANDIN_PLAN", plan.c_str(), 1);
        // Clears a sandbox marker inherited from the surroundings, so a test that needs FLATPAK_ID
        // must set it after constructing the Client.
        unsetenv("FLATPAK_ID");
    }
    // The log does not exist until the script has run once, so a missing file reads as empty text
    // instead of an error.
    std::string log() const { return fs::exists(calls) ? read_file(calls) : std::string(); }
    size_t list_calls() const {
        std::string text = log();
        size_t count = 0;
        // Moving on by one from each hit is what ends the loop, as a search from the same position
        // would find the same entry again.
        for (size_t pos = 0; (pos = text.find("argv: [list]", pos)) != std::string::npos; ++pos) ++count;
        return count;
    }
};

// The values are pasted in without escaping, so they must not contain quotes or backslashes.
std::string repository_json(const std::string& host, const std::string& token, const std::string& user = "backup@pbs") {
    return R"({"user":")" + user + R"(","host":")" + host + R"(","token":")" + token + R"(","datastore":"store1"})";
}

const std::string kToken = std::string("korvane=") + kSecret;

// Both attempts carry the same variables and differ in their arguments: first the whole repository
// string, then the separate auth-id, server, datastore and port.
TEST(VerifyPbsCredentials, TriesEachCandidateWithItsArgumentsAndEnvironment) {
    EXPECT_EQ(run_in_child([] {
                  // "fail" is no keyword of the script and so reaches its default branch, which
                  // prints a numbered refusal. The number counts the "list" entries in the log,
                  // and the current call has already been written there, so the second attempt
                  // reports 2.
                  Client client("fail fail");
                  auto outcome = verify_pbs_credentials(repository_json("pbs.example.org:8443", kToken),
                                                        std::string("site/a"), std::string("aa bb cc"));
                  EXPECT_EQ(outcome, (CredentialVerifyOutcome{false, "refused attempt 2"}))
                      << "only the last attempt's error is reported";
                  const std::string env = std::string("env: PBS_PASSWORD=") + kSecret +
                                          " PBS_REPOSITORY=backup@pbs!korvane@pbs.example.org:8443:store1"
                                          " PBS_HOST=pbs.example.org PBS_PORT=8443 PBS_DATASTORE=store1"
                                          " PBS_FINGERPRINT=AA:BB:CC\n";
                  // Comparing the whole log fixes the number and order of calls as well as their
                  // content. The version call must see none of the PBS_* values, since those
                  // belong to the attempts.
                  EXPECT_EQ(client.log(),
                            "argv: [version]\nenv: PBS_PASSWORD=<unset> PBS_REPOSITORY=<unset> PBS_HOST=<unset>"
                            " PBS_PORT=<unset> PBS_DATASTORE=<unset> PBS_FINGERPRINT=<unset>\n"
                            "argv: [list] [--repository=backup@pbs!korvane@pbs.example.org:8443:store1]"
                            " [--ns=site/a]\n" +
                                env +
                                "argv: [list] [--auth-id=backup@pbs!korvane] [--server=pbs.example.org]"
                                " [--datastore=store1] [--port=8443] [--ns=site/a]\n" +
                                env);
              }),
              0);
}

// With port 8007 the --port option is left out, although the port still appears in the repository
// string and in PBS_PORT. An empty namespace adds no --ns.
TEST(VerifyPbsCredentials, DefaultPortAndEmptyNamespaceAddNoOption) {
    EXPECT_EQ(run_in_child([] {
                  Client client("fail silent");
                  // The second attempt fails without output, so the general message is reported
                  // and the first attempt's "refused attempt 1" is not brought back.
                  auto outcome = verify_pbs_credentials(repository_json("pbs.example.org:8007", kToken),
                                                        std::string(""), std::nullopt);
                  EXPECT_EQ(outcome, (CredentialVerifyOutcome{false, "pbs authentication failed"}));
                  // The line break at the end of the expected text proves that no further option
                  // follows.
                  EXPECT_THAT(client.log(), HasSubstr("argv: [list] [--repository=backup@pbs!korvane@pbs.example.org:"
                                                      "8007:store1]\n"));
                  EXPECT_THAT(client.log(), HasSubstr("argv: [list] [--auth-id=backup@pbs!korvane] "
                                                      "[--server=pbs.example.org] [--datastore=store1]\n"));
                  EXPECT_THAT(client.log(), HasSubstr("PBS_PORT=8007 "));
                  EXPECT_THAT(client.log(), HasSubstr("PBS_FINGERPRINT=<unset>"));
              }),
              0);
}

TEST(VerifyPbsCredentials, OutcomesAndWhenTheCheckStops) {
    // The last column tells how far the check got. A success stops it, so "ok" needs one call,
    // while an unreadable repository, a bad namespace or a missing secret is reported before any
    // "list" is started.
    struct Case {
        std::string name;
        std::string plan;
        std::string repository;
        std::optional<std::string> ns;
        CredentialVerifyOutcome expected;
        size_t list_calls;
    } cases[] = {
        {"first attempt succeeds", "ok", repository_json("pbs", kToken), std::nullopt, {true, std::nullopt}, 1},
        {"second attempt succeeds", "fail ok", repository_json("pbs", kToken), std::nullopt, {true, std::nullopt}, 2},
        {"silent refusals", "silent silent", repository_json("pbs", kToken), std::nullopt,
         {false, "pbs authentication failed"}, 2},
        {"empty repository", "ok", "{}", std::nullopt, {false, "repository string is empty"}, 0},
        {"namespace with slashes", "ok", repository_json("pbs", kToken), std::string("/"),
         {false, "namespace must not start or end with '/' (or leave the field empty)"}, 0},
        {"no token", "ok", repository_json("pbs", ""), std::nullopt,
         {false, "API token secret is required (UUID from PBS)"}, 0},
    };
    for (const Case& c : cases) {
        // Each row gets its own child and its own Client, so the log starts empty and the call
        // count belongs to that row alone.
        EXPECT_EQ(run_in_child([&] {
                      Client client(c.plan);
                      EXPECT_EQ(verify_pbs_credentials(c.repository, c.ns, std::nullopt), c.expected);
                      EXPECT_EQ(client.list_calls(), c.list_calls);
                  }),
                  0)
            << c.name;
    }
}

// A time-out is final: the second attempt would succeed by plan, yet it must not be started.
TEST(VerifyPbsCredentials, ATimeOutEndsTheCheckAndLeavesTheClientRunning) {
    EXPECT_EQ(run_in_child([] {
                  Client client("hang ok");
                  // 1.5 seconds is well below the script's 30-second sleep, so the attempt runs
                  // into the limit without making the test wait long.
                  detail::set_credential_attempt_timeout(1500ms);
                  auto outcome = verify_pbs_credentials(repository_json("pbs", kToken), std::nullopt, std::nullopt);
                  EXPECT_EQ(outcome, (CredentialVerifyOutcome{false, "credential check timed out"}));
                  EXPECT_EQ(client.list_calls(), 1u);
                  const fs::path pid_file = client.dir / "hung.pid";
                  // The script writes its process id on its own schedule, so the test polls for
                  // the file for up to 10 seconds instead of expecting it at once.
                  for (auto until = Clock::now() + 10s; !fs::exists(pid_file) && Clock::now() < until;) {
                      std::this_thread::sleep_for(20ms);
                  }
                  ASSERT_TRUE(fs::exists(pid_file));
                  // stoi stops at the line break behind the number. The id still belongs to the
                  // sleeping process, because the script replaces itself through exec, which keeps
                  // the id.
                  pid_t pid = std::stoi(read_file(pid_file));
                  // Signal 0 delivers nothing and just reports whether the process exists.
                  EXPECT_EQ(kill(pid, 0), 0) << "the client was killed";
                  // The check leaves the client running, so the test has to end it; otherwise it
                  // would sleep on for the rest of its 30 seconds.
                  kill(pid, SIGKILL);
              }),
              0);
}

TEST(VerifyPbsCredentials, AClientThatCannotStartGivesTheSystemError) {
    EXPECT_EQ(run_in_child([] {
                  Client client("ok");
                  // The version call still succeeds but takes away the script's execute bit, so
                  // the probe passes and the following "list" cannot be started. The bit is
                  // removed for all users, which makes the start fail for root as well.
                  setenv("STANDIN_NOEXEC_AFTER_VERSION", "1", 1);
                  auto outcome = verify_pbs_credentials(repository_json("pbs", kToken), std::nullopt, std::nullopt);
                  EXPECT_EQ(outcome, (CredentialVerifyOutcome{false, "Permission denied (os error 13)"}));
              }),
              0);
}

// The script prints the secret back in its error text, the way a real client might quote it. The
// test then looks for it in the returned message, in the arguments and in the log.
TEST(VerifyPbsCredentials, TheSecretTravelsOnlyInPbsPassword) {
    EXPECT_EQ(run_in_child([] {
                  Client client("echo-secret echo-secret");
                  const fs::path log_path = client.dir / "events.log";
                  std::FILE* events = std::fopen(log_path.c_str(), "w");
                  // ASSERT returns from the enclosing function, here the lambda, so the rest of
                  // the child's test is skipped if the file could not be opened.
                  ASSERT_NE(events, nullptr);
                  // The "trace" filter lets the most detailed events through, so a secret in a
                  // low-level event would show up as well.
                  log::install(log::Filter::parse("trace"), events, false);

                  auto outcome = verify_pbs_credentials(repository_json("pbs", kToken), std::nullopt, std::nullopt);
                  // The log has to let go of the stream before it is closed, and closing it writes
                  // out buffered text so that the later read sees it.
                  log::uninstall();
                  std::fclose(events);

                  ASSERT_TRUE(outcome.message);
                  EXPECT_EQ(*outcome.message, "token *** rejected");
                  const std::string calls = client.log();
                  EXPECT_THAT(calls, HasSubstr(std::string("PBS_PASSWORD=") + kSecret + " "));
                  size_t argv_lines = 0;
                  for (size_t pos = 0; (pos = calls.find("argv:", pos)) != std::string::npos; ++pos) {
                      // Cuts out a single argv line, because the env lines are supposed to contain
                      // the secret and would fail the check.
                      std::string line = calls.substr(pos, calls.find('\n', pos) - pos);
                      EXPECT_THAT(line, Not(HasSubstr(kSecret)));
                      ++argv_lines;
                  }
                  // One version call and two attempts. Without this count the loop would also pass
                  // if it had found no line at all.
                  EXPECT_EQ(argv_lines, 3u);
                  const std::string logged = read_file(log_path);
                  EXPECT_THAT(logged, HasSubstr("verifying pbs credentials (--repository)"));
                  EXPECT_THAT(logged, HasSubstr("pbs credential verification failed"));
                  EXPECT_THAT(logged, Not(HasSubstr(kSecret)));
                  // Looks for the first group of the secret too, so that a shortened form in the
                  // log is noticed.
                  EXPECT_THAT(logged, Not(HasSubstr("8f14e45f")));
              }),
              0);
}

TEST(VerifyPbsCredentials, TheBundledStandInAcceptsOnlyItsToken) {
    const fs::path standin = fs::path(KORVANE_SOURCE_DIR) / "tests/standins/proxmox-backup-client";
    if (!fs::exists(standin)) GTEST_SKIP() << "no stand-in client";
    // The two tokens share the name and differ in the first four digits of the secret, so the
    // different outcomes come from the secret alone.
    for (const auto& [token, expected] :
         {std::pair{kToken, CredentialVerifyOutcome{true, std::nullopt}},
          std::pair{std::string("korvane=0000e45f-ceea-467f-a0e6-3a1b2c3d4e5f"),
                    CredentialVerifyOutcome{false, "authentication failed - invalid credentials"}}}) {
        EXPECT_EQ(run_in_child([&] {
                      setenv("KORVANE_PBS_CLIENT", standin.c_str(), 1);
                      setenv("KORVANE_STANDIN_TOKEN", kSecret, 1);
                      // The name in the token and the user in the repository text combine to
                      // exactly this id, "backup@pbs!korvane".
                      setenv("KORVANE_STANDIN_AUTH_ID", "backup@pbs!korvane", 1);
                      unsetenv("FLATPAK_ID");
                      EXPECT_EQ(verify_pbs_credentials(repository_json("pbs.example.org", token), std::nullopt,
                                                       std::nullopt),
                                expected);
                  }),
                  0)
            << token;
    }
}

// A flatpak-spawn stand-in on PATH that records its arguments and exits with `status`.
void put_flatpak_spawn(const TempDir& bin, int status) {
    // The arguments are appended on one line per call, joined by spaces, so a second call would
    // show as a second line.
    write_file(bin / "flatpak-spawn", "#!/bin/sh\necho \"$@\" >> \"" + (bin / "spawned").string() + "\"\nexit " +
                                          std::to_string(status) + "\n");
    fs::permissions(bin / "flatpak-spawn", fs::perms::owner_all);
}

// Looks in system directories where a real program would be found, since some of the probe rows
// keep /usr/bin on PATH.
bool found_outside_path(const char* name) {
    return fs::exists(fs::path("/usr/bin") / name) || fs::exists(fs::path("/usr/local/bin") / name);
}

// The client is asked directly first. If that fails and FLATPAK_ID is set, even to an empty text,
// the same version call goes through flatpak-spawn to the host, and its exit status decides.
// Without FLATPAK_ID a failure is final.
TEST(ProbePbsClient, DirectAndThroughTheFlatpakHost) {
    if (found_outside_path("proxmox-backup-client") || found_outside_path("flatpak-spawn")) {
        GTEST_SKIP() << "a real client or flatpak-spawn is installed";
    }
    struct Case {
        std::string name;
        std::optional<int> client_version_status;  // none: no client at all
        std::optional<std::string> flatpak_id;
        int spawn_status;
        bool expected;
        std::string spawned;
    } cases[] = {
        {"client answers", 0, std::nullopt, 0, true, ""},
        {"client fails outside a sandbox", 3, std::nullopt, 0, false, ""},
        {"no client outside a sandbox", std::nullopt, std::nullopt, 0, false, ""},
        {"no client, empty FLATPAK_ID, host client answers", std::nullopt, std::string(""), 0, true,
         "--host proxmox-backup-client version\n"},
        {"client fails in a sandbox, host fails too", 3, std::string("app"), 1, false,
         "--host proxmox-backup-client version\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_in_child([&] {
                      TempDir bin;
                      put_flatpak_spawn(bin, c.spawn_status);
                      // Replacing PATH by the temporary directory hides installed programs, so the
                      // rows without a client really have none.
                      setenv("PATH", bin.path().c_str(), 1);
                      if (c.client_version_status) {
                          Client client("ok");
                          setenv("STANDIN_VERSION_STATUS", std::to_string(*c.client_version_status).c_str(), 1);
                          // The temporary directory stands in front, so its flatpak-spawn is the
                          // first to be found.
                          setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
                          // Has to follow the Client, whose constructor removes FLATPAK_ID.
                          if (c.flatpak_id) setenv("FLATPAK_ID", c.flatpak_id->c_str(), 1);
                          EXPECT_EQ(probe_pbs_client(), c.expected);
                      } else {
                          // A client path inherited from the surroundings would otherwise supply a
                          // client to the rows that must have none.
                          unsetenv("KORVANE_PBS_CLIENT");
                          unsetenv("FLATPAK_ID");
                          if (c.flatpak_id) setenv("FLATPAK_ID", c.flatpak_id->c_str(), 1);
                          EXPECT_EQ(probe_pbs_client(), c.expected);
                          // Without a client and without a sandbox the credential check ends with
                          // its own message before any attempt. The sandbox row is left out,
                          // because there the host's client answers the probe.
                          if (!c.flatpak_id) {
                              EXPECT_EQ(verify_pbs_credentials(repository_json("pbs", kToken), std::nullopt,
                                                               std::nullopt),
                                        (CredentialVerifyOutcome{false, "proxmox-backup-client not found"}));
                          }
                      }
                      const fs::path spawned = bin / "spawned";
                      // A missing file means that flatpak-spawn was not run, which the table
                      // writes as an empty text.
                      EXPECT_EQ(fs::exists(spawned) ? read_file(spawned) : "", c.spawned);
                  }),
                  0)
            << c.name;
    }
}

}  // namespace
}  // namespace korvane

