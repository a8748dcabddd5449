// The release check over the bus: CheckForUpdates against the releases API stand-in, the state it
// records, and the dismissal of a recorded release.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/releases_api.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

using testing::BusClient;
using testing::DaemonOnBus;
using testing::PrivateBus;

// Drives the daemon's update methods over a private bus, in a child process with its own home,
// while the test decides what the releases API answers. One check finds v1.1.0, that release is
// dismissed, a second check still reports it, and a third is made to fail. Later steps read the
// state that earlier ones recorded, so their order matters. The reply built here is an array with
// one release, whose single asset link carries the package name and its address.
std::string releases_json(const std::string& tag, const std::string& deb) {
    return nlohmann::json::array(
               {{{"tag_name", tag}, {"assets", {{"links", {{{"name", deb}, {"url", "https://h/" + deb}}}}}}}})
        .dump();
}

GVariant* text_arg(const std::string& text) { return g_variant_new("(s)", text.c_str()); }

TEST(UpdateMethodsTest, ACheckOnRequestRecordsItsOutcomeAndADismissalKeepsTheRelease) {
    testing::TempDir dir;
    const int status = testing::run_in_child([&] {
        testing::enter_sandbox_home(dir.path());
        // Both variables go before the daemon starts, so an environment inherited from the shell
        // that runs the tests cannot change the outcome.
        unsetenv("FLATPAK_ID");
        unsetenv("KORVANE_GITLAB_TOKEN");
        testing::ReleasesApi api;
        testing::use_releases_api(api.url("/releases"));
        PrivateBus bus;
        DaemonOnBus daemon(bus);
        BusClient& client = daemon.client();

        EXPECT_EQ(client.call_text("GetUpdateState"), "{}");
        EXPECT_FALSE(client.call_error("DismissAvailableUpdate")) << "nothing to dismiss is no failure";

        api.serve("/releases", releases_json("v1.1.0", "korvane_1.1.0_amd64.deb"));
        // Only "beta" exactly is the beta channel: "Beta" checks the stable one.
        const auto found = nlohmann::json::parse(client.call_text("CheckForUpdates", text_arg("Beta")));
        // Reading a missing key of a const JSON object is undefined, so another kind has to stop
        // the body here.
        ASSERT_EQ(found["kind"], "update_available") << found.dump();
        EXPECT_EQ(found["availability"]["tag"], "v1.1.0");
        auto state = nlohmann::json::parse(client.call_text("GetUpdateState"));
        EXPECT_TRUE(state.contains("last_check_at")) << state.dump();
        EXPECT_EQ(state["available"]["tag"], "v1.1.0");

        EXPECT_FALSE(client.call_error("DismissAvailableUpdate"));
        EXPECT_EQ(nlohmann::json::parse(client.call_text("GetUpdateState"))["dismissed_tag"], "v1.1.0");
        EXPECT_EQ(nlohmann::json::parse(client.call_text("CheckForUpdates", text_arg("")))["kind"], "update_available")
            << "a dismissed release is still available";

        api.route("/releases", R"({"status": 500})");
        const auto failed = nlohmann::json::parse(client.call_text("CheckForUpdates", text_arg("stable")));
        EXPECT_EQ(failed["kind"], "error") << failed.dump();
        EXPECT_FALSE(failed["message"].get<std::string>().empty());
        state = nlohmann::json::parse(client.call_text("GetUpdateState"));
        // The state keeps the same text the caller was given, so both can be shown without
        // differing.
        EXPECT_EQ(state["last_error"], failed["message"]);
        EXPECT_EQ(state["available"]["tag"], "v1.1.0") << "an earlier release stays recorded";
        EXPECT_EQ(state["dismissed_tag"], "v1.1.0");
    });
    // The expectations ran in the child, so its exit status carries their outcome to this process.
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvane::daemon
