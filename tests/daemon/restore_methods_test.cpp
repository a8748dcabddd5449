// The snapshot, catalog and restore methods end to end: the built daemon on a private bus
// reading a backup that the stand-in client made, restoring it in the background, and
// reporting the outcome in the activity log and as a notification.
#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/db.h"
#include "core/profile.h"
#include "core/support/json.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/notification_server.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::BusClient;
using testing::DaemonOnBus;
using testing::eventually;
using testing::PrivateBus;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// D-Bus method arguments travel as a tuple, so even a single string is wrapped in "(s)". The new
// variant has a floating reference and nothing here unrefs it.
GVariant* text_arg(const std::string& text) { return g_variant_new("(s)", text.c_str()); }
// The "x" format reads a gint64 from the variable arguments, where no conversion happens, so the
// cast has to name that exact type.
GVariant* id_arg(int64_t id) { return g_variant_new("(x)", static_cast<gint64>(id)); }

// The second argument is the fallback for text that cannot be read, so a bad reply shows up in the
// expectations that follow.
json::Value parsed(const std::string& text) { return json::read_or<json::Value>(text, json::Value()); }

// The system events of the activity log, oldest first, as "kind|status|message".
std::vector<std::string> system_events(BusClient& client) {
    std::vector<std::string> events;
    // One request covers at most 100 entries. The tests stay far below that, so a count of system
    // events is the full count.
    const json::Value all = parsed(client.call_text("ListRecentActivity", g_variant_new("(u)", 100u)));
    for (const json::Value& entry : all) {
        // Ordinary backup runs share this list. The backup made during setup must not shift the
        // indexes the tests use.
        if (!entry.value("is_system", false)) continue;
        const json::Value& run = entry["run"];
        // Inserting at the front turns the newest-first reply round. A missing field becomes an
        // empty string, so the two bars stay in place.
        events.insert(events.begin(), entry.value("system_kind", std::string()) + "|" +
                                          run.value("status", std::string()) + "|" +
                                          run.value("error_message", std::string()));
    }
    return events;
}

size_t client_runs(const fs::path& log, const std::string& first, const std::string& second) {
    size_t count = 0;
    // Without a log file the client has not been called yet, which is a count of zero and not an
    // error.
    if (!fs::exists(log)) return 0;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        const json::Value argv = parsed(line)["argv"];
        // The size check comes first because a call with fewer than two words has no second one to
        // compare.
        if (argv.size() > 1 && argv[0] == first && argv[1] == second) ++count;
    }
    return count;
}

class RestoreMethodsTest : public ::testing::Test {
protected:
    // The daemon and the test share a private home, the stand-in client and its datastore; Docs
    // (backing up home/Documents) has one snapshot when `body` starts.
    void with_daemon(const std::function<void(BusClient&)>& body) {
        // An ASSERT inside this lambda leaves only the lambda. The parent learns of failures
        // through the status checked at the end.
        const int status = run_in_child([&] {
            // The home and the variables have to be in place before the store is opened and the
            // programs start, since child programs inherit the environment they find at that
            // moment.
            testing::enter_sandbox_home(dir_.path());
            testing::use_standin_client(dir_ / "datastore");
            setenv("KORVANE_STANDIN_LOG", log().c_str(), 1);
            setenv("KORVANE_STANDIN_OUTCOMES", outcomes().c_str(), 1);
            // Limits the scripted outcomes to restores, so the backup and catalog calls of a test
            // do not use them up.
            setenv("KORVANE_STANDIN_OUTCOMES_FOR", "restore", 1);
            // One file at the top and one in a subfolder give the catalog both kinds of entry, and
            // the blocked restore two conflicts.
            write_file(documents() / "report.txt", "quarterly");
            write_file(documents() / "notes/todo.txt", "call back");
            NewProfile p;
            p.name = "Docs";
            p.enabled = true;
            p.repository = "backup@pbs@pbs.lan!korvane=5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab@store1";
            p.backup_id = "docs-pc";
            // The last part of this path gives the archive its name, Documents.pxar, which the
            // requests below spell out.
            p.paths = {documents().string()};
            auto store = Store::open();
            ASSERT_TRUE(store);
            id_ = store->insert_profile(p).value().id;
            // The backup runs through the command line before the daemon exists, so the daemon
            // finds the snapshot already there.
            const testing::Ran backup = testing::korvane_cli({"backup", "Docs"});
            ASSERT_EQ(backup.status, 0) << backup.err;

            // Locals are destroyed in reverse order: the daemon goes first, then the notification
            // server, then the bus both depend on.
            PrivateBus bus;
            testing::NotificationServer server(bus.address());
            ASSERT_TRUE(server.ready());
            // Points at a local of this lambda, so it may be used only while `body` runs.
            notifications_ = &server;
            DaemonOnBus daemon(bus);
            const json::Value snapshots = parsed(daemon.client().call_text("ListSnapshots", id_arg(id_)));
            // Has to hold before the first element is read. It also fixes the starting point of
            // one snapshot.
            ASSERT_EQ(snapshots.size(), 1u) << snapshots;
            snapshot_ = snapshots[0].value("path", std::string());
            body(daemon.client());
        });
        EXPECT_EQ(status, 0);
    }

    // Valid only inside `body`, because the profile id and the snapshot are filled in just before
    // it is called.
    std::string catalog_request(const std::string& archive, const std::string& parent, bool refresh = false) const {
        return json::dump_compact(json::Value{{"profile_id", id_}, {"snapshot", snapshot_}, {"archive_name", archive},
                                              {"parent_path", parent}, {"force_refresh", refresh}});
    }

    // Without patterns the whole archive is restored, which the activity log reports as "1
    // item(s)". With patterns it reports their number.
    std::string restore_request(const fs::path& target, bool overwrite,
                                const std::vector<std::string>& patterns = {}) const {
        return json::dump_compact(json::Value{{"profile_id", id_}, {"snapshot", snapshot_},
                                              {"archive_name", "Documents.pxar"}, {"target_dir", target.string()},
                                              {"overwrite", overwrite}, {"patterns", patterns}});
    }

    // The names of a listing's entries, "/" after a folder.
    static std::vector<std::string> names(const json::Value& listing) {
        std::vector<std::string> found;
        // Keeps the daemon's order, so comparing the result with a list also checks how entries
        // are sorted.
        for (const json::Value& entry : listing["entries"])
            found.push_back(entry.value("name", std::string()) + (entry.value("is_dir", false) ? "/" : ""));
        return found;
    }

    fs::path documents() const { return dir_ / "home/Documents"; }
    fs::path log() const { return dir_ / "client.log"; }
    fs::path outcomes() const { return dir_ / "outcomes.json"; }

    TempDir dir_;
    int64_t id_ = 0;
    std::string snapshot_;
    testing::NotificationServer* notifications_ = nullptr;
};

TEST_F(RestoreMethodsTest, SnapshotsAndCatalogFoldersAreListedFromOneDump) {
    with_daemon([&](BusClient& client) {
        const json::Value snapshots = parsed(client.call_text("ListSnapshots", id_arg(id_)));
        EXPECT_EQ(snapshots[0]["archives"], json::Value({"Documents.pxar"}));
        EXPECT_EQ(snapshots[0]["encrypted"], false);

        struct Case {
            std::string archive;
            std::string parent;
            // The parent as the daemon cleans it up: " / " comes back as "" and "/notes/" as
            // "notes".
            std::string answered_parent;
            std::vector<std::string> entries;
        };
        // A folder that is not in the archive, "gone", is answered with an empty listing and not
        // with an error.
        const std::vector<Case> cases = {
            {"Documents.pxar", "", "", {"notes/", "report.txt"}},
            {"Documents.pxar", " / ", "", {"notes/", "report.txt"}},
            {"Documents.pxar", "/notes/", "notes", {"todo.txt"}},
            {"Documents.pxar", "gone", "gone", {}},
            {" Documents.pxar ", "", "", {"notes/", "report.txt"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE("'" + c.archive + "' '" + c.parent + "'");
            const json::Value listing =
                parsed(client.call_text("ListCatalog", text_arg(catalog_request(c.archive, c.parent))));
            // The fallback "?" tells a missing field from the empty parent that means the top
            // folder.
            EXPECT_EQ(listing.value("parent_path", std::string("?")), c.answered_parent);
            EXPECT_EQ(names(listing), c.entries);
            EXPECT_EQ(listing["archives"], json::Value({"Documents.pxar"}));
            EXPECT_EQ(listing["suggested_archive"], "Documents.pxar");
        }
        // The archive name as received keys the cache: the blank-padded one is a second dump.
        EXPECT_EQ(client_runs(log(), "catalog", "dump"), 2u);
        // A forced refresh dumps again although this archive is already cached, which takes the
        // count from 2 to 3.
        client.call_text("ListCatalog", text_arg(catalog_request("Documents.pxar", "", true)));
        EXPECT_EQ(client_runs(log(), "catalog", "dump"), 3u);

        // Only one profile was inserted, so an id 100 higher belongs to none.
        const auto unknown = client.call_error("ListSnapshots", id_arg(id_ + 100));
        ASSERT_TRUE(unknown);
        EXPECT_EQ(unknown->name, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(unknown->message, "profile not found: " + std::to_string(id_ + 100));
        // Valid JSON that lacks the other fields. Only the error name is checked here, which
        // leaves the wording of the message free.
        const auto malformed = client.call_error("ListCatalog", text_arg(R"({"profile_id":1})"));
        ASSERT_TRUE(malformed);
        EXPECT_EQ(malformed->name, "org.freedesktop.DBus.Error.Failed");
    });
}

TEST_F(RestoreMethodsTest, RestoresRunInTheBackgroundAndReportTheirOutcome) {
    with_daemon([&](BusClient& client) {
        // Nothing exists here yet, so the first restore passes the conflict check even with
        // overwriting off.
        const fs::path target = dir_ / "restored";
        // The reply says only that the restore has begun. Its result has to be read from the
        // events and the notification.
        EXPECT_EQ(client.call_text("RestoreArchive", text_arg(restore_request(target, false))),
                  R"({"started":true,"ok":true,"message":"Restore started in the background."})");
        // Each accepted restore adds two events, one at the start and one at the end. Waiting for
        // the second also makes it sound to read the restored files.
        ASSERT_TRUE(eventually([&] { return system_events(client).size() == 2; }));
        EXPECT_EQ(system_events(client),
                  (std::vector<std::string>{"restore_started|success|Restore to " + target.string() +
                                                " started (1 item(s), snapshot " + snapshot_ + ", archive Documents.pxar)",
                                            "restore_finished|success|Files restored to " + target.string()}));
        EXPECT_EQ(read_file(target / "notes/todo.txt"), "call back");
        // Waited for separately, since the notification need not have arrived when the final event
        // is visible.
        ASSERT_TRUE(notifications_->wait_for(1));
        EXPECT_EQ(notifications_->seen()[0].summary, "Restore completed: Docs");
        EXPECT_EQ(notifications_->seen()[0].body, "Files were restored to " + target.string() + ".");

        // Blocked: nothing is recorded and no client restore runs.
        const size_t restores = client_runs(log(), "restore", snapshot_);
        // The same request as before, but the target now holds both files from the first restore.
        const std::string blocked = client.call_text("RestoreArchive", text_arg(restore_request(target, false)));
        // The conflicts are single files with their full paths, not the folder "notes". The paths
        // go through the JSON writer so that their quoting matches the reply.
        EXPECT_EQ(blocked, R"({"started":false,"ok":false,"message":"Restore blocked to avoid overwriting existing files.",)"
                           R"("conflicts":[)" +
                               json::dump_compact(json::Value((target / "notes/todo.txt").string())) + "," +
                               json::dump_compact(json::Value((target / "report.txt").string())) + "]}");
        EXPECT_EQ(system_events(client).size(), 2u);

        // A failing client: the event and the notification carry its text; with restore
        // notifications off only the event is written.
        write_file(outcomes(), R"([{"status":1,"stderr":"disk full\n"},{"status":1}])");
        // The second pattern already covers the third, yet the event counts three items:
        // overlapping patterns are not merged.
        std::vector<std::string> patterns = {"report.txt", "notes/", "notes/todo.txt"};
        // Overwriting is on, so the existing files do not block the restore and the client gets to
        // run. It takes the first scripted outcome, whose trailing newline is gone from the
        // message.
        client.call_text("RestoreArchive", text_arg(restore_request(target, true, patterns)));
        ASSERT_TRUE(eventually([&] { return system_events(client).size() == 4; }));
        EXPECT_EQ(system_events(client)[2], "restore_started|success|Restore to " + target.string() +
                                                " started (3 item(s), snapshot " + snapshot_ + ", archive Documents.pxar)");
        EXPECT_EQ(system_events(client)[3], "restore_finished|failed|disk full");
        ASSERT_TRUE(notifications_->wait_for(2));
        EXPECT_EQ(notifications_->seen()[1].summary, "Restore failed: Docs");
        EXPECT_EQ(notifications_->seen()[1].body, "disk full");

        // The daemon is already running, so this also shows that it picks up saved settings
        // without a restart.
        AppSettings settings = load_app_settings();
        settings.notifications.notify_on_restore = false;
        ASSERT_TRUE(save_app_settings(settings));
        client.call_text("RestoreArchive", text_arg(restore_request(target, true)));
        ASSERT_TRUE(eventually([&] { return system_events(client).size() == 6; }));
        // The second scripted outcome has no error text, so the message falls back to the exit
        // code.
        EXPECT_EQ(system_events(client)[5], "restore_finished|failed|exit code 1");
        // `restores` was counted before the blocked request. Only the two failing restores may add
        // to it.
        EXPECT_EQ(client_runs(log(), "restore", snapshot_), restores + 2);
        EXPECT_EQ(notifications_->seen().size(), 2u);

        // Two requests that must be refused: text that is not complete JSON, and a well-formed
        // request for a profile that does not exist.
        json::Value stranger = parsed(restore_request(target, true));
        stranger["profile_id"] = id_ + 100;
        for (const std::string& request : {std::string("{"), json::dump_compact(stranger)}) {
            const auto error = client.call_error("RestoreArchive", text_arg(request));
            ASSERT_TRUE(error) << request;
            EXPECT_EQ(error->name, "org.freedesktop.DBus.Error.Failed");
        }
        // A refused request leaves no trace in the activity log, not even a start event.
        EXPECT_EQ(system_events(client).size(), 6u);
    });
}

}  // namespace
}  // namespace korvane
