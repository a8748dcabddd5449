// The update monitor against the releases API stand-in, the real notify-send and a recording
// notification server: when a tick asks the API, what it logs and what it shows.
#include "daemon/update_monitor.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_settings.h"
#include "core/updates/update_state.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/log_capture.h"
#include "tests/helpers/notification_server.h"
#include "tests/helpers/releases_api.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/task_clock.h"
#include "tests/helpers/test_env.h"

namespace korvane::daemon {
namespace {

using namespace std::chrono_literals;
using korvane::testing::Notified;

// Runs the update monitor in a child process and looks at what it leaves behind: requests to the
// releases API, log lines, notifications and the recorded check time. in_world builds the
// surroundings and hands them to the test body as a World. The table test then saves settings and
// a state and runs a single tick, while the loop test drives the monitor with a manual clock. The
// check times in the table are chosen relative to this noon, so moving it changes which cases are
// due.
const Timestamp kNow = *parse_rfc3339("2025-06-15T12:00:00Z");

// substr(1) drops the leading v, so v1.1.0 gives korvane_1.1.0_amd64.deb. An empty tag would
// throw.
std::string releases_json(const std::string& tag) {
    const std::string deb = "korvane_" + tag.substr(1) + "_amd64.deb";
    return nlohmann::json::array(
               {{{"tag_name", tag}, {"assets", {{"links", {{{"name", deb}, {"url", "https://h/" + deb}}}}}}}})
        .dump();
}

// These refer to objects on the stack of in_world, so a body must not keep them beyond its own
// call.
struct World {
    korvane::testing::ReleasesApi& api;
    korvane::testing::NotificationServer& notifications;
    korvane::testing::LogCapture& log;
};

// In a child with a private home and bus, the releases API stand-in serving `reply` (a status
// when it is a number), the log captured and the wall clock at kNow.
void in_world(const std::string& reply, const std::function<void(World&)>& body) {
    korvane::testing::TempDir dir;
    const int status = korvane::testing::run_in_child([&] {
        korvane::testing::enter_sandbox_home(dir.path());
        unsetenv("FLATPAK_ID");
        unsetenv("KORVANE_GITLAB_TOKEN");
        setenv("LANGUAGE", "en", 1);
        korvane::testing::ReleasesApi api;
        korvane::testing::use_releases_api(api.url("/releases"));
        // A reply that begins like an array is served as the body; other text is pasted into the
        // route as the status, so 500 becomes {"status": 500}.
        if (reply.starts_with("[")) {
            api.serve("/releases", reply);
        } else {
            api.route("/releases", R"({"status": )" + reply + "}");
        }
        korvane::testing::PrivateBus bus;
        // Notifications find the session bus through this variable; without it they could end up
        // on the desktop of whoever runs the tests.
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        korvane::testing::NotificationServer server(bus.address());
        ASSERT_TRUE(server.ready());
        korvane::testing::LogCapture log;
        ScopedFixedClock clock(kNow);
        World world{api, server, log};
        body(world);
    });
    EXPECT_EQ(status, 0);
}

// Joins summary and body into one string, so that cases compare plain text, and checks the
// application name and the timeout in milliseconds for each notification in passing.
std::vector<std::string> shown(korvane::testing::NotificationServer& server) {
    std::vector<std::string> out;
    for (const Notified& n : server.seen()) {
        EXPECT_EQ(n.app_name, "Korvane");
        EXPECT_EQ(n.timeout, 10000);
        out.push_back(n.summary + " / " + n.body);
    }
    return out;
}

// Compared as a whole line: level, target, message and field. The version has no v, although the
// tag does.
const std::string kAvailable = "INFO korvane_daemon::update_monitor: application update available version=1.1.0";
const std::string kShown = "Update available / Version 1.1.0 is available.";

TEST(UpdateMonitorTest, ATickChecksOnlyWhenDueAndNotifiesOnlyOfANewRelease) {
    // The defaults describe a successful tick: one request, one log line, one notification. A case
    // names just the fields in which it departs from that.
    struct Case {
        std::string name = {};
        bool automatic = true;
        bool notify = true;
        bool notifications = true;  // the general switches, which play no part here
        std::string state = {};  // update-state.json; empty: none
        std::string reply = releases_json("v1.1.0");
        size_t requests = 1;
        std::vector<std::string> log = {kAvailable};
        std::vector<std::string> shown = {kShown};
    };
    // The object lacks its closing brace; a case appends further fields and closes it.
    const std::string two_days_ago = R"({"last_check_at":"2025-06-13T12:00:00Z")";
    // A check is due after a full day: one made at 12:00:01 the day before is 86399 seconds old
    // and too recent, one made at 12:00:00 is 86400 seconds old and due. A recorded time ahead of
    // the clock counts as due too, so a clock that was once wrong cannot hold the checks back.
    const std::vector<Case> cases = {
        {.name = "due: no check recorded"},
        {.name = "checks off", .automatic = false, .requests = 0, .log = {}, .shown = {}},
        {.name = "not due", .state = R"({"last_check_at":"2025-06-14T12:00:01Z"})", .requests = 0, .log = {},
         .shown = {}},
        {.name = "a day ago to the second", .state = R"({"last_check_at":"2025-06-14T12:00:00Z"})"},
        {.name = "a check in the future", .state = R"({"last_check_at":"2025-06-15T13:00:00Z"})"},
        {.name = "dismissed", .state = two_days_ago + R"(,"dismissed_tag":"v1.1.0"})", .shown = {}},
        {.name = "another tag dismissed", .state = two_days_ago + R"(,"dismissed_tag":"v1.0.9"})"},
        {.name = "notify off", .notify = false, .shown = {}},
        {.name = "general notification switches off", .notifications = false},
        {.name = "up to date",
         .reply = releases_json("v1.0.2"),
         .log = {"INFO korvane_daemon::update_monitor: no application update available version=1.0.2"},
         .shown = {}},
        {.name = "error",
         .state = two_days_ago + R"(,"available":{"version":"1.1.0","tag":"v1.1.0","download_url":"",)"
                                 R"("package_filename":"","release_url":""}})",
         .reply = "500",
         .log = {"WARN korvane_daemon::update_monitor: update check returned error msg=\"release API error: "
                 "HTTP status server error ("},
         .shown = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_world(c.reply, [&](World& world) {
            AppSettings settings = load_app_settings();
            settings.updates.check_automatically = c.automatic;
            settings.updates.notify_when_available = c.notify;
            settings.notifications.enabled = c.notifications;
            settings.notifications.notify_on_update = c.notifications;
            // The tick takes no arguments, so the switches and the state have to be on disk before
            // it is called.
            ASSERT_TRUE(save_app_settings(settings));
            if (!c.state.empty()) korvane::testing::write_file(update_state_path(), c.state);

            update_monitor_tick();

            EXPECT_EQ(world.api.requests().size(), c.requests);
            std::vector<std::string> log = world.log.lines();
            // The rest of the error names the stand-in's address, on a port of its own.
            if (c.reply == "500" && log.size() == 1) log[0] = log[0].substr(0, log[0].find('(') + 1);
            EXPECT_EQ(log, c.log);
            EXPECT_EQ(shown(world.notifications), c.shown);
            if (c.requests == 1) {
                // This holds for the 500 reply as well: a failed check still counts as a check and
                // moves the time forward.
                EXPECT_EQ(load_update_state().last_check_at, kNow) << "the check recorded itself";
            }
        });
    }
}

TEST(UpdateMonitorTest, TheFirstCheckComesAfterTwoMinutesAndTheImmediateSecondTickAsksNothing) {
    in_world(releases_json("v1.1.0"), [&](World& world) {
        test::ManualTaskClock clock(kNow);
        // Two sleeps are granted, after which the loop returns; that is what lets the call below
        // end.
        clock.set_sleep_budget(2);
        update_monitor_loop(clock);
        // The loop sleeps until 12:02:00, ticks, and then asks for the same moment again, so the
        // second tick follows at once. By then the first has recorded a check at 12:02:00, which
        // makes the second not due and leaves the count at one request.
        EXPECT_EQ(clock.sleeps(), (std::vector<Timestamp>{kNow + 120s, kNow + 120s}));
        EXPECT_EQ(world.api.requests().size(), 1u);
        EXPECT_EQ(shown(world.notifications), std::vector<std::string>{kShown});
        EXPECT_EQ(world.log.lines(), std::vector<std::string>{kAvailable});
        EXPECT_EQ(load_update_state().last_check_at, kNow + 120s);
    });
}

}  // namespace
}  // namespace korvane::daemon
