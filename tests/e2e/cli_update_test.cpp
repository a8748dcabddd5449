// The built korvane-cli against the releases-API stand-in: check-update, the update notice
// before other commands, and the 8-second bound with a stalled server and a hanging lookup.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/updates/release_check.h"
#include "core/updates/update_state.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/releases_api.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvane {
namespace {

using testing::read_file;
using testing::ReleasesApi;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// Its existence is asserted in in_home before a child is started, so a program that was not built
// fails with its path and not with odd exit codes.
const fs::path kProgram = testing::cli_program_path();

using Env = std::vector<std::pair<std::string, std::string>>;

// The helper's result plus the time the run took. The base comes first when it is built from
// braces, as in korvane_cli below.
struct Ran : testing::Ran {
    std::chrono::steady_clock::duration took{};
};

// korvane-cli with `env` set for this one run, and how long it took.
Ran korvane_cli(const std::vector<std::string>& args, const Env& env = {}) {
    // Runs parallel to `env` by index. An empty optional means the variable was unset, which must
    // be told apart from one set to an empty value when it is put back.
    std::vector<std::optional<std::string>> saved;
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after the setenv that follows.
        saved.push_back(old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    // The steady clock ignores changes of the system time, and only the run itself lies between
    // the two readings.
    const auto started = std::chrono::steady_clock::now();
    Ran ran{testing::korvane_cli(args), {}};
    ran.took = std::chrono::steady_clock::now() - started;
    for (size_t i = 0; i < env.size(); ++i) {
        // Restoring matters most for LD_PRELOAD: left in place, it would affect each later program
        // started by the test.
        if (saved[i]) {
            setenv(env[i].first.c_str(), saved[i]->c_str(), 1);
        } else {
            unsetenv(env[i].first.c_str());
        }
    }
    return ran;
}

std::string releases_json(const std::string& tag, const std::string& deb) {
    // One release in the shape the API gives: an array with an object that holds the tag and,
    // under assets.links, a single package link with its name and address.
    return nlohmann::json::array(
               {{{"tag_name", tag}, {"assets", {{"links", {{{"name", deb}, {"url", "https://h/" + deb}}}}}}}})
        .dump();
}

UpdateAvailability release_1_1_0() {
    // Filled by position, so the order must follow the declaration of UpdateAvailability. Version
    // 1.1.0 is newer than the 1.0.2 that the program reports as installed.
    return {"1.1.0",           "v1.1.0",
            "https://h/k.deb", "korvane_1.1.0_amd64.deb",
            std::nullopt,      "https://releases.example/korvane/app/-/releases/v1.1.0",
            std::nullopt};
}

std::string second_line_for(const std::string& url) {
    // Whether a package can be installed depends on the machine. The expected line asks the same
    // function, so the tests hold on either kind of system.
    return (can_install_package() ? "Install via Korvane (About) or download: " : "See the release page: ") + url;
}

void settings(bool check_automatically) {
    // Replaces the whole settings file, so any other setting in it is gone. The next run of the
    // program reads it afresh.
    write_file(config_dir() / "app-settings.json",
               std::string(R"({"updates":{"check_automatically":)") + (check_automatically ? "true" : "false") + "}}");
}

class CliUpdateTest : public ::testing::Test {
protected:
    void in_home(const std::function<void(ReleasesApi&)>& body) {
        ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
        const int status = run_in_child([&] {
            // First the private home, then the environment: variables from the developer's own
            // session could silence the notice or change how the program behaves. All of this
            // stays in the child.
            testing::enter_sandbox_home(dir_.path());
            setenv("LANGUAGE", "en", 1);
            unsetenv("KORVANE_NO_UPDATE_NOTICE");
            unsetenv("FLATPAK_ID");
            unsetenv("KORVANE_GITLAB_TOKEN");
            // The server lives as long as the body and ends with the child; each test starts with
            // an empty list of requests.
            ReleasesApi api;
            testing::use_releases_api(api.url("/releases"));
            body(api);
        });
        EXPECT_EQ(status, 0);
    }

    TempDir dir_;
};

TEST_F(CliUpdateTest, CheckUpdateReportsItsResultInBothForms) {
    in_home([&](ReleasesApi& api) {
        // An empty list of releases means that there is nothing newer, which counts as being up to
        // date.
        api.serve("/releases", "[]");
        // A recorded release is no reason for a notice before check-update's own output.
        UpdateState recorded;
        recorded.available = release_1_1_0();
        ASSERT_TRUE(save_update_state(recorded));

        Ran json = korvane_cli({"--json", "check-update"});
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(json.out, "{\"installed_version\":\"1.0.2\",\"up_to_date\":true}\n");
        EXPECT_EQ(json.err, "");
        // A check that finds nothing newer drops the recorded release, so it is put back for the
        // text form to start from the same state.
        ASSERT_TRUE(save_update_state(recorded));
        for (const auto& args : {std::vector<std::string>{"check-update"}, {"--no-update-notice", "check-update"}}) {
            Ran text = korvane_cli(args);
            EXPECT_EQ(text.status, 0);
            EXPECT_EQ(text.out, "You are running the latest version (1.0.2).\n");
            EXPECT_EQ(text.err, "");
        }
        // The earlier record must be gone, or other commands would go on announcing a release that
        // the server no longer offers.
        EXPECT_FALSE(load_update_state().available);

        api.serve("/releases", releases_json("v1.1.0", "korvane_1.1.0_amd64.deb"));
        json = korvane_cli({"--json", "check-update"});
        EXPECT_EQ(json.status, 0) << json.err;
        // The address reported is the release's page, made from the project page and the tag, and
        // not the package link in the answer.
        const std::string page = project_page_url() + "/-/releases/v1.1.0";
        EXPECT_EQ(json.out, "{\"available_version\":\"1.1.0\",\"installed_version\":\"1.0.2\",\"release_url\":\"" +
                                page + "\",\"tag\":\"v1.1.0\",\"up_to_date\":false}\n");
        const Ran text = korvane_cli({"check-update"});
        EXPECT_EQ(text.status, 0);
        // The same two lines that other commands print as a notice on standard error are the
        // actual result here, so they belong on standard output.
        EXPECT_EQ(text.out,
                  "korvane-cli: Version 1.1.0 is available (installed: 1.0.2).\n" + second_line_for(page) + "\n");
        EXPECT_EQ(text.err, "");
        EXPECT_EQ(load_update_state().available->tag, "v1.1.0");

        api.route("/releases", R"({"status": 404})");
        const std::string failure =
            "release API error: HTTP status client error (404 Not Found) for url (" + api.url("/releases") + ")";
        const Ran failed = korvane_cli({"check-update"});
        // Status 2 is kept for a failed check; being up to date and finding a newer version both
        // give 0.
        EXPECT_EQ(failed.status, 2);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err, "Update check failed: " + failure + "\n");
        const Ran failed_json = korvane_cli({"--json", "check-update"});
        EXPECT_EQ(failed_json.status, 2);
        // In the JSON form the failure goes to standard output and standard error stays empty, so
        // a script has one place to read.
        EXPECT_EQ(failed_json.out, nlohmann::json({{"error", failure}}).dump() + "\n");
        EXPECT_EQ(failed_json.err, "");
        // The failure is recorded without the "Update check failed: " prefix that the text form
        // adds.
        EXPECT_EQ(load_update_state().last_error, failure);
    });
}

TEST_F(CliUpdateTest, TheNoticeComesFromTheRecordedStateUnlessSkipped) {
    in_home([&](ReleasesApi& api) {
        // With automatic checks off no request is made, so a notice can come from the recorded
        // state alone.
        settings(false);
        // The output without any notice, kept as the measure for the runs that follow.
        const Ran quiet = korvane_cli({"--no-update-notice", "list"});
        ASSERT_EQ(quiet.status, 0) << quiet.err;

        UpdateState state;
        state.available = release_1_1_0();
        ASSERT_TRUE(save_update_state(state));
        // The bytes of the state file, to notice later whether a skipped run rewrote it.
        const std::string file = read_file(update_state_path());
        const std::string notice = "korvane-cli: Version 1.1.0 is available (installed: 1.0.2).\n" +
                                   second_line_for(state.available->release_url) + "\n";
        const Ran shown = korvane_cli({"list"});
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(shown.err, notice);
        // The notice goes to standard error only, so output that is piped elsewhere stays the same
        // with or without it.
        EXPECT_EQ(shown.out, quiet.out);

        struct Skip {
            std::vector<std::string> args;
            Env env;
        };
        // Either option or the variable is enough to skip the notice. The variable counts by being
        // set, so even "0" turns the notice off.
        const std::vector<Skip> skips = {
            {{"--no-update-notice", "list"}, {}},
            {{"--json", "list"}, {}},
            {{"list"}, {{"KORVANE_NO_UPDATE_NOTICE", ""}}},
            {{"status"}, {{"KORVANE_NO_UPDATE_NOTICE", "0"}}},
        };
        settings(true);  // due and on: still no request when skipped
        for (const auto& skip : skips) {
            const Ran ran = korvane_cli(skip.args, skip.env);
            EXPECT_EQ(ran.err, "") << skip.args[0];
        }
        // Skipping covers the check as well as the text: no request went out, and the state file
        // below is unchanged to the byte.
        EXPECT_TRUE(api.requests().empty());
        EXPECT_EQ(read_file(update_state_path()), file);

        // Dismissed: nothing; another tag: announced again.
        settings(false);
        state.dismissed_tag = "v1.1.0";
        ASSERT_TRUE(save_update_state(state));
        EXPECT_EQ(korvane_cli({"list"}).err, "");
        // A dismissal holds for one tag. The recorded release is v1.1.0, so having dismissed
        // v1.0.9 does not silence it.
        state.dismissed_tag = "v1.0.9";
        ASSERT_TRUE(save_update_state(state));
        EXPECT_EQ(korvane_cli({"list"}).err, notice);
        // Not newer than this version: nothing.
        state.available->version = "1.0.2";
        ASSERT_TRUE(save_update_state(state));
        EXPECT_EQ(korvane_cli({"list"}).err, "");

        // The state file may be another user's: its texts cannot drive the terminal.
        state.available->version = "9.9.9\x1b[2J";
        // Holds the start of a terminal hyperlink, a bell and a line break. Unescaped, the break
        // would let "forged" appear as a line of its own.
        state.available->release_url = "https://h/\x1b]8;;evil\x07x\nforged";
        ASSERT_TRUE(save_update_state(state));
        EXPECT_EQ(korvane_cli({"list"}).err, "korvane-cli: Version 9.9.9\\u{1b}[2J is available (installed: 1.0.2).\n" +
                                                 second_line_for("https://h/\\u{1b}]8;;evil\\u{7}x\\nforged") + "\n");
    });
}

TEST_F(CliUpdateTest, ADueCheckRefreshesTheStateBeforeTheNotice) {
    in_home([&](ReleasesApi& api) {
        api.serve("/releases", releases_json("v1.1.0", "korvane_1.1.0_amd64.deb"));
        // No settings file and no recorded check exist yet, so automatic checking is on by default
        // and a check is due.
        const Ran first = korvane_cli({"list"});
        EXPECT_EQ(first.status, 0);
        const std::string page = project_page_url() + "/-/releases/v1.1.0";
        EXPECT_EQ(first.err,
                  "korvane-cli: Version 1.1.0 is available (installed: 1.0.2).\n" + second_line_for(page) + "\n");
        EXPECT_EQ(api.requests().size(), 1u);
        EXPECT_TRUE(load_update_state().last_check_at);

        // Not due any more: the recorded state serves, with no request.
        EXPECT_EQ(korvane_cli({"status"}).err, first.err);
        EXPECT_EQ(api.requests().size(), 1u);

        // Off: a due check is not made.
        settings(false);
        // Without a state file a check would be due again, so only the setting can hold it back
        // here.
        fs::remove(update_state_path());
        EXPECT_EQ(korvane_cli({"list"}).err, "");
        EXPECT_EQ(api.requests().size(), 1u);
    });
}

// ---------------------------------------------------------------------------------------------
// The 8-second bound

// A check that cannot end: check-update gives up at 8 s in both forms, a command whose notice
// checks is delayed by as much and says nothing more, and the state file stays as it was.
// Well past the 8 s bound, so that a loaded machine cannot fail the test, and still well before
// the 20 s that the hanging lookup sleeps (the stalled server never answers at all).
constexpr auto kBoundedRun = 18s;

// Runs the program four times, three of them with a check that cannot finish: check-update in both
// forms and a plain `list`. With --no-update-notice there is no check, which is why the stalled
// server counts three requests.
void expect_bounded(ReleasesApi& api, const Env& env) {
    UpdateState state;
    // Gives the file a content that can be recognised later. With no time of a last check in it,
    // the check before `list` is due.
    state.dismissed_tag = "v1.0.9";
    ASSERT_TRUE(save_update_state(state));
    const std::string file = read_file(update_state_path());

    const Ran text = korvane_cli({"check-update"}, env);
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "Update check failed: Update check timed out.\n");
    // The lower bound shows that the program really waited instead of failing early; it lies 100
    // ms under the 8 s to leave room for timer inaccuracy.
    EXPECT_GE(text.took, 7900ms);
    EXPECT_LT(text.took, kBoundedRun);

    const Ran json = korvane_cli({"--json", "check-update"}, env);
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, "{\"error\":\"Update check timed out.\"}\n");
    EXPECT_EQ(json.err, "");
    EXPECT_LT(json.took, kBoundedRun);

    // The same command without a check, to show that the delayed one prints nothing different in
    // the end.
    const Ran quiet = korvane_cli({"--no-update-notice", "list"}, env);
    const Ran delayed = korvane_cli({"list"}, env);
    EXPECT_EQ(delayed.status, 0);
    EXPECT_EQ(delayed.out, quiet.out);
    // A command that did not ask for an update check must not report that the check timed out.
    EXPECT_EQ(delayed.err, "");
    EXPECT_GE(delayed.took, 7900ms);
    EXPECT_LT(delayed.took, kBoundedRun);

    EXPECT_EQ(read_file(update_state_path()), file);
    // Looks again after a pause, so that anything left running by the abandoned checks would be
    // caught if it wrote the state late.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(read_file(update_state_path()), file);
    (void)api;
}

TEST_F(CliUpdateTest, AStalledServerIsGivenUpAfterEightSeconds) {
    in_home([&](ReleasesApi& api) {
        // The server takes the connection and then never answers, so only the program's own time
        // limit can end the wait.
        api.route("/releases", R"({"stall": "accept"})");
        expect_bounded(api, {});
        EXPECT_EQ(api.requests().size(), 3u);
    });
}

TEST_F(CliUpdateTest, AHangingNameLookupIsGivenUpAfterEightSeconds) {
    ASSERT_TRUE(fs::exists(testing::hanging_lookup_library()));
    in_home([&](ReleasesApi& api) {
        // The server would answer at once, so any delay must come from the name lookup.
        api.serve("/releases", "[]");
        const std::string port = api.url("").substr(api.url("").rfind(':') + 1);
        // A name, so that it is looked up; the preloaded resolver sleeps for 20 s first.
        setenv("KORVANE_RELEASES_API_URL", ("http://releases.korvane.test:" + port + "/releases").c_str(), 1);
        // Passed per run, so the slow resolver is loaded into korvane-cli and removed from the
        // environment afterwards. The sanitizer option is needed because AddressSanitizer
        // otherwise objects to a library loaded ahead of its own runtime.
        expect_bounded(api, {{"LD_PRELOAD", testing::hanging_lookup_library().string()},
                             {"KORVANE_TEST_LOOKUP_SECONDS", "20"},
                             {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        // The lookup never finished, so no connection can have reached the server; this also tells
        // the case apart from the stalled one.
        EXPECT_TRUE(api.requests().empty());
    });
}

TEST_F(CliUpdateTest, RootActingForAUserKeepsTheStateInTheirHomeAndWritesThroughNoLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // The process id keeps parallel runs from using the same account name, and the remainder
    // limits it to five digits and so to a short, valid name.
    testing::TestUser user("kvupd" + std::to_string(getpid() % 100000));
    ASSERT_TRUE(user.created()) << user.error();
    const std::string uid = testing::id_of("-u", user.name());
    in_home([&](ReleasesApi& api) {
        api.serve("/releases", "[]");
        // In the real home of the new user, outside the sandbox, because --user makes the program
        // act on that home.
        const fs::path state = fs::path("/home") / user.name() / ".config/korvane/update-state.json";
        const Ran first = korvane_cli({"--user", user.name(), "check-update"});
        EXPECT_EQ(first.status, 0) << first.err;
        struct stat st {};
        // lstat looks at the entry itself and does not follow a link, which matters for the second
        // check below.
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        // id_of returns the command's output with its line break, hence the one added here.
        EXPECT_EQ(std::to_string(st.st_uid) + "\n", uid);
        // The state may not also appear in the home of root, who ran the command.
        EXPECT_FALSE(fs::exists(update_state_path()));

        // The user points the state at a file of root's: it stays as it was.
        const fs::path roots = dir_ / "roots-file";
        write_file(roots, "precious");
        fs::remove(state);
        // From here on, writing through the path as root would overwrite a file that the user has
        // no right to change.
        fs::create_symlink(roots, state);
        const Ran second = korvane_cli({"--user", user.name(), "check-update"});
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(read_file(roots), "precious");
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        // The link was replaced by a regular file instead of being followed, and the next checks
        // show that the new file is the user's and holds the result of this run.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(std::to_string(st.st_uid) + "\n", uid);
        EXPECT_NE(read_file(state).find("last_check_at"), std::string::npos);
    });
}

}  // namespace
}  // namespace korvane
