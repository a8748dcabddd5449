// The profile methods end to end: the built daemon on a private bus, called as the desktop
// calls it, with the store and the secret store read back by the test.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/db.h"
#include "core/profile.h"
#include "core/secrets.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane {
namespace {

using testing::BusClient;
using testing::DaemonOnBus;
using testing::PrivateBus;
using testing::run_in_child;
using testing::TempDir;

// The token is placed in each test repository, so searching for it in a reply, a row or an output
// shows whether it went anywhere besides the secret store and its mirror file.
constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";
// The exit status by which a child tells the parent to skip, since GTEST_SKIP in the child would
// not mark the parent's test. It must differ from 0, which means success.
constexpr int kSkipStatus = 77;

// The extra text is pasted in front of the closing brace, so it has to begin with its own comma.
// Neither argument is escaped. The blank backup_id is deliberate: CreateProfile replaces it with
// the host name.
std::string profile_json(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name +
           R"(","enabled":true,"repository":"backup@pbs@pbs.lan!korvane=)" + kSecret +
           R"(@store1","backup_id":"  ","paths":["/srv"],"excludes":[],"schedule":{"type":"daily","time":"09:00"})" +
           extra + "}";
}

// g_variant_new returns a floating reference, so these helpers are called right inside the
// argument list and the tests do not unref the result.
GVariant* text_arg(const std::string& text) { return g_variant_new("(s)", text.c_str()); }
// The "x" format reads a 64-bit value from the variable arguments, so a narrower integer passed
// without a cast would be read wrongly.
GVariant* id_arg(int64_t id) { return g_variant_new("(x)", static_cast<gint64>(id)); }

// A reply that cannot be parsed, or that has no id, gives 0, which the tests can tell from a real
// profile id.
int64_t id_in(const std::string& json) {
    return json::read_or<json::Value>(json, json::Value::object()).value("id", int64_t{0});
}

// Returns the message of a refused call. A call that succeeds gives "(no error)", so the caller's
// comparison fails with a readable text. The error name is checked here for each refusal, which
// leaves the tests to compare messages only.
std::string failure(BusClient& client, const std::string& method, GVariant* args) {
    auto error = client.call_error(method, args);
    if (!error) return "(no error)";
    EXPECT_EQ(error->name, "org.freedesktop.DBus.Error.Failed") << method;
    return error->message;
}

// Each test gets a new fixture and so its own directory. The daemon runs inside a child process,
// where environment changes cannot reach the other tests.
class ProfileMethodsTest : public ::testing::Test {
protected:
    void with_daemon(const std::function<void(DaemonOnBus&)>& body) {
        const int status = run_in_child([&] {
            testing::enter_sandbox_home(dir_.path());
            // Set before the daemon starts, so that it inherits the value. It is the "testhost"
            // that later replaces a blank backup_id.
            setenv("HOSTNAME", "testhost", 1);
            // The bus is declared before the daemon and is therefore destroyed after it; the
            // daemon never outlives its bus within this scope.
            PrivateBus bus;
            DaemonOnBus daemon(bus);
            body(daemon);
        });
        EXPECT_EQ(status, 0);
    }
    TempDir dir_;
};

TEST_F(ProfileMethodsTest, ATokenGoesToTheSecretStoreAndIntoNoReply) {
    with_daemon([](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        const std::string created = client.call_text("CreateProfile", text_arg(profile_json("Docs")));
        const int64_t id = id_in(created);
        ASSERT_GT(id, 0) << created;
        // The token's place in the repository is empty; the flag follows it.
        EXPECT_NE(created.find(R"(\"token\":\"\",\"datastore\":\"store1\"}","api_token_configured":true,)"),
                  std::string::npos)
            << created;
        // The document sent two blanks as its backup_id, and the host name took their place.
        EXPECT_NE(created.find(R"("backup_id":"testhost")"), std::string::npos) << created;

        const std::string listed = client.call_text("ListProfiles");
        const std::string loaded = client.call_text("GetProfile", id_arg(id));
        // All three methods must give the same JSON for a profile, so the list of one is the
        // GetProfile reply in brackets.
        EXPECT_EQ(listed, "[" + loaded + "]");
        EXPECT_EQ(loaded, created);

        // The test opens the same database itself, to see the stored row and not only what the
        // daemon chooses to reply.
        auto store = Store::open().value();
        const std::string row = store.connection()
                                    .query_row<std::string>("SELECT repository FROM profiles WHERE id = ?1", {id},
                                                            [](const sqlite::Row& r) { return r.get_text(0); })
                                    .value();
        EXPECT_EQ(lookup_api_token(id).value(), kSecret);
        struct stat mirror {};
        ASSERT_EQ(stat(api_token_file_path(id).c_str(), &mirror), 0);
        // The mask drops the file type bits and leaves the permissions: the mirror holds the token
        // in a file, so only its owner may read or write it.
        EXPECT_EQ(mirror.st_mode & 0777, 0600u);
        // The token must be absent from the replies, from the database row and from both output
        // streams of the daemon.
        for (const std::string& text : {created, listed, loaded, row, daemon.process().output(),
                                        daemon.process().errors()}) {
            EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        }
    });
}

TEST_F(ProfileMethodsTest, RefusedDocumentsStoreNothing) {
    with_daemon([](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // A step whose command is blank counts as no command, so these steps are refused just like
        // a missing list.
        const std::string bad_pre = R"(,"pre_backup":{"enabled":true,"steps":[{"command":"  "}]})";
        const std::string bad_post = R"(,"post_backup":{"enabled":true})";
        // Both hooks are wrong here and the pre-backup one is reported. The next call drops that
        // error and so reaches the post-backup check.
        EXPECT_EQ(failure(client, "CreateProfile", text_arg(profile_json("A", bad_pre + bad_post))),
                  "pbs command failed: pre-backup is enabled but no commands are configured");
        EXPECT_EQ(failure(client, "CreateProfile", text_arg(profile_json("A", bad_post))),
                  "pbs command failed: post-backup is enabled but no commands are configured");
        EXPECT_EQ(client.call_text("ListProfiles"), "[]");

        // One name twice: two profiles.
        const int64_t first = id_in(client.call_text("CreateProfile", text_arg(profile_json("Same"))));
        const int64_t second = id_in(client.call_text("CreateProfile", text_arg(profile_json("Same"))));
        EXPECT_NE(first, second);

        // The document is judged before the id.
        EXPECT_EQ(failure(client, "UpdateProfile", g_variant_new("(xs)", gint64{77}, "{}")),
                  "missing field `name` at line 1 column 2");
        // Id 77 does not exist, yet the hook error is reported. Only the valid document in the
        // call after this one gets as far as "profile not found".
        EXPECT_EQ(failure(client, "UpdateProfile",
                          g_variant_new("(xs)", gint64{77}, profile_json("B", bad_post).c_str())),
                  "pbs command failed: post-backup is enabled but no commands are configured");
        EXPECT_EQ(failure(client, "UpdateProfile", g_variant_new("(xs)", gint64{77}, profile_json("B").c_str())),
                  "profile not found: 77");
        const std::string updated = client.call_text(
            "UpdateProfile", g_variant_new("(xs)", static_cast<gint64>(first), profile_json("Renamed").c_str()));
        EXPECT_NE(updated.find(R"("name":"Renamed")"), std::string::npos) << updated;
        EXPECT_EQ(client.call_text("ListProfiles").find("pre_backup\":{\"enabled\":true"), std::string::npos);
    });
}

TEST_F(ProfileMethodsTest, CloneEnableDeleteAndDefaults) {
    with_daemon([](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // With no profiles stored the call succeeds and reports 0 instead of an error.
        EXPECT_EQ(client.call_count("ApplyGlobalDefaultsToProfiles"), 0u);
        const int64_t id = id_in(client.call_text("CreateProfile", text_arg(profile_json("Docs"))));

        // A name of blanks counts as no name, so the copy is named after its source. The copy also
        // has a token configured.
        const std::string copy =
            client.call_text("CloneProfile", g_variant_new("(xs)", static_cast<gint64>(id), " \t"));
        // The raw string needs its own delimiter x, because the text contains a parenthesis
        // followed by a quote, which would end a plain one.
        EXPECT_NE(copy.find(R"x("name":"Docs (copy)")x"), std::string::npos) << copy;
        EXPECT_NE(copy.find(R"("api_token_configured":true)"), std::string::npos) << copy;
        // Blanks are trimmed and case is ignored when names are compared, so " docs " collides
        // with "Docs". CreateProfile, in contrast, accepts the same name twice.
        EXPECT_EQ(failure(client, "CloneProfile", g_variant_new("(xs)", static_cast<gint64>(id), " docs ")),
                  "pbs command failed: A profile named \"docs\" already exists");
        EXPECT_EQ(failure(client, "CloneProfile", g_variant_new("(xs)", gint64{99}, "x")), "profile not found: 99");

        const std::string disabled =
            client.call_text("SetProfileEnabled", g_variant_new("(xb)", static_cast<gint64>(id), FALSE));
        EXPECT_NE(disabled.find(R"("name":"Docs","enabled":false,)"), std::string::npos) << disabled;
        EXPECT_EQ(failure(client, "SetProfileEnabled", g_variant_new("(xb)", gint64{99}, TRUE)),
                  "profile not found: 99");

        // Defaults from the settings into all three profiles; the rest stays.
        const int64_t third = id_in(client.call_text("CreateProfile", text_arg(profile_json("Third"))));
        AppSettings settings;
        settings.migrated_from_profiles_v1 = true;
        settings.conditions.require_vpn = true;
        settings.conditions.require_network = {"office"};
        settings.health_check = HealthCheck{3, 8};
        // The settings are saved while the daemon is already running, so the call has to work with
        // the values as they now are on disk.
        ASSERT_TRUE(save_app_settings(settings));
        auto store = Store::open().value();
        const std::vector<Profile> before = store.list_profiles().value();
        EXPECT_EQ(client.call_count("ApplyGlobalDefaultsToProfiles"), 3u);
        const std::vector<Profile> after = store.list_profiles().value();
        ASSERT_EQ(after.size(), 3u);
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].conditions, settings.conditions);
            EXPECT_EQ(after[i].health_check, settings.health_check);
            EXPECT_EQ(new_profile_from_profile(after[i]).schedule, before[i].schedule);
            // Putting the old conditions and health check back must give the old profile again.
            // This catches a change to any other field that NewProfile carries.
            NewProfile rest = new_profile_from_profile(after[i]);
            rest.conditions = before[i].conditions;
            rest.health_check = before[i].health_check;
            EXPECT_EQ(rest, new_profile_from_profile(before[i]));
        }

        EXPECT_FALSE(client.call_error("DeleteProfile", id_arg(third)));
        EXPECT_EQ(failure(client, "GetProfile", id_arg(third)), "profile not found: " + std::to_string(third));
        EXPECT_EQ(failure(client, "DeleteProfile", id_arg(third)), "profile not found: " + std::to_string(third));
        // Deleting the profile removes its token too. The lookup itself succeeds and returns an
        // empty result.
        EXPECT_FALSE(lookup_api_token(third).value());
    });
}

TEST_F(ProfileMethodsTest, ASlowSecretLookupHoldsUpNoOtherCall) {
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir_.path());
        const std::filesystem::path lookups = dir_ / "lookups";
        auto store = Store::open().value();
        NewProfile profile = json::read<NewProfile>(profile_json("Docs")).value();
        // The profile is inserted directly, not through CreateProfile, so the test replaces the
        // blank backup_id itself.
        profile.backup_id = "pc";
        const int64_t id = store.insert_profile(profile).value().id;

        PrivateBus bus;
        DaemonOnBus daemon(bus, {{"KORVANE_TEST_SECRET_TOOL_DELAY", "8"},
                                 {"KORVANE_TEST_SECRET_TOOL_LOG", lookups.string()}});
        // Written by the slow thread and read by this one while both run, hence atomic.
        std::atomic<bool> loaded = false;
        std::thread slow([&] {
            // The blocking call gets a connection of its own, so that any waiting seen on the
            // other client comes from the daemon.
            BusClient caller(bus.address());
            EXPECT_NE(caller.call_text("GetProfile", id_arg(id)).find(R"("api_token_configured":true)"),
                      std::string::npos);
            loaded = true;
        });
        // The lookup is under way once the stand-in has logged it.
        for (int i = 0; i < 1000 && testing::read_file(lookups).find("lookup") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(testing::read_file(lookups).find("lookup"), std::string::npos);

        const std::string statuses = daemon.client().call_text("ListStatuses");
        EXPECT_NE(statuses.find(R"("profile_name":"Docs")"), std::string::npos) << statuses;
        auto [pong, error] = daemon.client().call("Ping", nullptr, "org.freedesktop.DBus.Peer");
        EXPECT_FALSE(error);
        // The reply is a reference owned by the test and may be null if the call failed.
        if (pong != nullptr) g_variant_unref(pong);
        // This is what gives the two answers above their meaning: if GetProfile had already
        // finished, they would not show that the daemon stayed responsive.
        EXPECT_FALSE(loaded) << "answered while the lookup still waits";
        // The thread uses the bus and local variables by reference, so it has to end before they
        // go out of scope.
        slow.join();
        EXPECT_TRUE(loaded);
        // ListStatuses asked the secret store nothing.
        const std::string asked = testing::read_file(lookups);
        // The first and the last "lookup" are at the same place, so the log holds just the one
        // made by GetProfile.
        EXPECT_EQ(asked.find("lookup"), asked.rfind("lookup")) << asked;
    });
    EXPECT_EQ(status, 0);
}

// A token that the secret store takes its time to keep holds up no other call either: the
// row is written and read back under the db lock, the secret in between.
TEST_F(ProfileMethodsTest, ASlowSecretStoreHoldsUpNoOtherCall) {
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir_.path());
        const std::filesystem::path calls = dir_ / "calls";
        PrivateBus bus;
        // Here it is the storing of a secret that waits, so CreateProfile is held halfway.
        DaemonOnBus daemon(bus, {{"KORVANE_TEST_SECRET_TOOL_STORE_DELAY", "4"},
                                 {"KORVANE_TEST_SECRET_TOOL_LOG", calls.string()}});
        std::atomic<bool> created = false;
        std::thread slow([&] {
            BusClient caller(bus.address());
            EXPECT_NE(caller.call_text("CreateProfile", text_arg(profile_json("Docs"))).find(R"("name":"Docs")"),
                      std::string::npos);
            created = true;
        });
        for (int i = 0; i < 1000 && testing::read_file(calls).find("store") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(testing::read_file(calls).find("store"), std::string::npos);
        const std::string statuses = daemon.client().call_text("ListStatuses");
        // The new profile is listed although its CreateProfile call has not returned: the row is
        // written before the secret is stored.
        EXPECT_NE(statuses.find(R"("profile_name":"Docs")"), std::string::npos) << statuses;
        // The stand-in keeps the secret only when its wait is over: none kept yet means that
        // ListStatuses was answered while the store still waited.
        const std::filesystem::path kept = std::getenv("KORVANE_TEST_SECRETS_DIR");
        // A missing directory and an empty one both mean that no secret has been kept yet. The
        // existence check comes first because is_empty throws on a missing path.
        EXPECT_TRUE(!std::filesystem::exists(kept) || std::filesystem::is_empty(kept))
            << "ListStatuses waited for the secret store";
        slow.join();
        EXPECT_TRUE(created);
    });
    EXPECT_EQ(status, 0);
}

// The real secret-tool, against gnome-keyring on the test's bus.
TEST_F(ProfileMethodsTest, TheRealSecretServiceKeepsTheToken) {
    const int status = run_in_child([&] {
        testing::enter_sandbox_home(dir_.path());
        const std::filesystem::path runtime = dir_ / "run";
        std::filesystem::create_directories(runtime);
        // A runtime directory has to be accessible to its owner alone.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        unsetenv("DISPLAY");
        PrivateBus bus;
        // Set for this process, so that the keyring and the test's own lookup_api_token both join
        // the private bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ProcessOptions keyring;
        keyring.argv = {"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"};
        // With --unlock the keyring daemon reads the password from its standard input.
        keyring.stdin_mode = StdinMode::Pipe;
        keyring.stdin_data = "korvane-test-password";
        keyring.stdout_mode = OutputMode::Null;
        keyring.stderr_mode = OutputMode::Null;
        auto unlocked = run_process(keyring);
        BusClient watcher(bus.address());
        // A successful start is not enough: the keyring can be used only once it owns its name on
        // the bus.
        if (!unlocked || !unlocked->success() || !watcher.wait_for_owner("org.freedesktop.secrets")) {
            // _exit runs no destructors and flushes no streams, so buffered output is written out
            // first.
            std::fflush(nullptr);
            _exit(kSkipStatus);
        }
        // The bus is asked for the process that owns the name, because the keyring goes on in the
        // background after the started command has returned.
        const pid_t keyring_pid = watcher.owner_pid("org.freedesktop.secrets");

        {
            DaemonOnBus daemon(bus);
            const int64_t id = id_in(daemon.client().call_text("CreateProfile", text_arg(profile_json("Docs"))));
            // The mirror gone, the keyring alone answers.
            std::filesystem::remove(api_token_file_path(id));
            const std::string loaded = daemon.client().call_text("GetProfile", id_arg(id));
            EXPECT_NE(loaded.find(R"("api_token_configured":true)"), std::string::npos) << loaded;
            EXPECT_EQ(lookup_api_token(id).value(), kSecret);
        }
        // Zero or a negative pid would make kill signal a whole group of processes. The korvane
        // daemon has already stopped at the end of the inner scope, so it never loses the keyring
        // while running.
        if (keyring_pid > 0) kill(keyring_pid, SIGTERM);
    });
    // The skip is declared here, in the parent, where the test framework records the result.
    if (status == kSkipStatus) GTEST_SKIP() << "gnome-keyring-daemon could not start on a private session bus";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane
