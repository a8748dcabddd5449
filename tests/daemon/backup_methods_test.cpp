// The backup methods end to end: the built daemon on a private bus backing up real folders
// with the stand-in client, the store, the datastore and the backup lock read back by the test.
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/db.h"
#include "core/paths.h"
#include "core/profile.h"
#include "core/runs.h"
#include "core/support/json.h"
#include "core/support/process.h"
#include "tests/helpers/cli_run.h"
#include "tests/helpers/daemon_bus.h"
#include "tests/helpers/notification_server.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/standin_clients.h"
#include "tests/helpers/test_env.h"

namespace fs = std::filesystem;

namespace korvane {
namespace {

using testing::eventually;
using testing::BusClient;
using testing::clients_of;
using testing::DaemonOnBus;
using testing::PrivateBus;
using testing::read_file;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

constexpr const char* kSecret = "5f2b8c1e-7d4a-4e9b-a3c6-0123456789ab";
constexpr const char* kAlreadyRunning = "A backup for this profile is already running. Use Stop to cancel it first.";

// The cast matters because g_variant_new takes variable arguments and reads exactly a gint64 for
// "x". The result carries a floating reference, so it is meant to be passed straight into a call,
// once.
GVariant* id_arg(int64_t id) { return g_variant_new("(x)", static_cast<gint64>(id)); }

// Replies are compared as text, so the key order and the absence of blanks are part of what is
// checked.
std::string started_json(int64_t run_id) {
    return R"({"run_id":)" + std::to_string(run_id) +
           R"(,"started":true,"skipped":false,"retryable":false,"already_running":false})";
}

// The message goes through the JSON writer to get its quotes and escapes; the other values need
// none. A reply without a message key has the shape of started_json instead.
std::string skipped_json(int64_t run_id, const std::string& message, bool retryable, bool already_running) {
    return R"({"run_id":)" + std::to_string(run_id) + R"(,"started":false,"skipped":true,"retryable":)" +
           (retryable ? "true" : "false") + R"(,"message":)" + json::dump_compact(json::Value(message)) +
           R"(,"already_running":)" + (already_running ? "true" : "false") + "}";
}

// Gives -1 for a reply that is not JSON or has no run_id. Callers often put the result back into
// started_json, which checks the shape of the reply whatever the id is.
int64_t run_id_in(const std::string& reply) {
    return json::read_or<json::Value>(reply, json::Value::object()).value("run_id", int64_t{-1});
}

// Waits until `done` holds, polling; false at the time-out.
// The status of one profile as ListStatuses shows it.
json::Value status_of(BusClient& client, int64_t id) {
    // An unreadable reply becomes an empty array, which ends like an unknown profile: with an
    // empty object.
    const json::Value all = json::read_or<json::Value>(client.call_text("ListStatuses"), json::Value::array());
    for (const json::Value& status : all) {
        if (status.value("profile_id", int64_t{0}) == id) return status;
    }
    return json::Value::object();
}

// Both marks must be gone, the busy flag and the progress text. The flag defaults to true, so a
// profile missing from the list, or a failed reply, reads as busy, and waiting on this cannot end
// early by mistake.
bool idle(BusClient& client, int64_t id) {
    const json::Value status = status_of(client, id);
    return !status.value("backup_in_progress", true) && !status.contains("progress_message");
}

// The store is opened anew for each call, so the daemon's latest writes are seen. The profile must
// have at least one run, since the second value() unwraps an optional.
RunRecord latest_run(int64_t id) {
    auto store = Store::open().value();
    return store.latest_run(id).value().value();
}

// Counts at most 1000 runs, the limit given to the query.
size_t run_count(int64_t id) {
    auto store = Store::open().value();
    return store.list_runs(id, 1000).value().size();
}

// The pending retry's reason and due time, or none.
std::optional<std::pair<std::string, Timestamp>> pending_retry(int64_t id) {
    auto store = Store::open().value();
    // The column name is pasted into the SQL because a placeholder can only stand for a value;
    // callers pass fixed names. The id is bound as usual.
    auto text = [&](const std::string& column) {
        return store.connection().query_row<std::string>(
            "SELECT " + column + " FROM pending_retries WHERE profile_id = ?1", {id},
            [](const sqlite::Row& r) { return r.get_text(0); });
    };
    auto reason = text("reason");
    if (!reason) return std::nullopt;
    return std::pair{*reason, parse_rfc3339(text("retry_after").value()).value()};
}

// Whether someone holds the profile's backup lock, asked with flock(1) from outside. When nobody
// does, the probe holds it for a moment.
bool lock_held_outside(int64_t id) {
    // With -n, flock gives up at once when the lock is taken; otherwise it runs `true` and exits
    // with 0. Each other status reads as held, also when the file cannot be opened, so the
    // profile's directory has to exist before asking.
    ProcessOptions probe;
    probe.argv = {"flock", "-n", (profile_dir(id) / "backup.lock").string(), "true"};
    return run_process(probe).value().exit_code != 0;
}

// Paths are relative to the root, and directories are not listed. A missing root and a tree of
// empty directories therefore both give the empty set.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
    }
    return files;
}

// Each with_daemon call starts a new child process with its own bus, notification recorder and
// daemon, while dir_ lasts for the whole test. Calls within one test thus share the home, the
// store and the settings: a profile inserted under the first daemon is still there for the second.
class BackupMethodsTest : public ::testing::Test {
protected:
    // The daemon and the test share a private home, the stand-in client and its datastore.
    void with_daemon(const std::function<void(DaemonOnBus&)>& body,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
        // The body runs in the child, so variables it assigns do not change in the test process;
        // only files under dir_ and the exit status come back.
        const int status = run_in_child([&] {
            // These variables have to be set before the daemon starts, because a process gets its
            // environment at its start. The extra `env` pairs are handed to the daemon and are not
            // set in the child, so programs started by the test itself do not see them.
            testing::enter_sandbox_home(dir_.path());
            setenv("KORVANE_PBS_CLIENT", (testing::standins_dir() / "proxmox-backup-client").c_str(), 1);
            setenv("KORVANE_STANDIN_DATASTORE", datastore().c_str(), 1);
            setenv("KORVANE_NETWORK_PROBE_ADDRESS", "127.0.0.1", 1);
            setenv("KORVANE_NETWORK_PROBE_HOST", "localhost", 1);
            setenv("LANGUAGE", "en", 1);
            write_file(documents() / "report.txt", "quarterly");
            write_file(documents() / "notes/todo.txt", "call back");
            // This one is there for the exclude pattern "*.tmp"; profiles without excludes back it
            // up too.
            write_file(documents() / "scratch.tmp", "drop me");
            // The order matters: the recorder has to be on the bus before the daemon can send
            // anything. On leaving, the objects go in reverse, so the daemon ends before the bus
            // it is connected to.
            PrivateBus bus;
            testing::NotificationServer server(bus.address());
            ASSERT_TRUE(server.ready());
            notifications_ = &server;
            DaemonOnBus daemon(bus, env);
            body(daemon);
            // These checks follow every body, also one cut short by a failed ASSERT, since that
            // returns from the body only. They look for the secret in whatever the daemon has
            // printed and shown so far.
            for (const std::string& text : {daemon.process().output(), daemon.process().errors()}) {
                EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
            }
            for (const testing::Notified& seen : server.seen()) {
                EXPECT_EQ(seen.app_name, "Korvane");
                EXPECT_EQ(seen.icon, "qz.brumewick.korvane");
                EXPECT_EQ((seen.summary + seen.body).find(kSecret), std::string::npos) << seen.body;
            }
        });
        EXPECT_EQ(status, 0);
    }

    NewProfile profile(const std::string& name) const {
        NewProfile p;
        p.name = name;
        p.enabled = true;
        p.repository = std::string("backup@pbs@pbs.lan!korvane=") + kSecret + "@store1";
        p.backup_id = name + "-pc";
        p.paths = {documents().string()};
        return p;
    }

    // Writes to the store directly, not through the daemon, which has to find the new profile on
    // its next call.
    int64_t insert(const NewProfile& p) {
        auto store = Store::open().value();
        return store.insert_profile(p).value().id;
    }

    // Notifications shown so far, as the recording server saw them.
    std::vector<testing::Notified> shown() const { return notifications_->seen(); }

    fs::path documents() const { return dir_ / "home/Documents"; }
    fs::path datastore() const { return dir_ / "datastore"; }

    TempDir dir_;
    // Points to a local of with_daemon in the child process, so it may be used only inside a body.
    testing::NotificationServer* notifications_ = nullptr;
};

// Loads before saving so that the other settings keep their values. Success notifications are
// switched off unless asked for. The ASSERT makes a void return type necessary, and its failure
// does not stop the caller.
void set_notifications(bool progress, bool success = false) {
    AppSettings settings = load_app_settings();
    settings.notifications.notify_on_backup_progress = progress;
    settings.notifications.notify_on_success = success;
    ASSERT_TRUE(save_app_settings(settings));
}

TEST_F(BackupMethodsTest, ABackupRunsWithHooksProgressAndLockAndEndsRecorded) {
    with_daemon(
        [&](DaemonOnBus& daemon) {
            BusClient& client = daemon.client();
            NewProfile p = profile("Docs");
            p.namespace_ = "team";
            p.excludes = {"*.tmp"};
            p.pre_backup.enabled = true;
            // The hook writes into the staging directory, which is then backed up as an archive of
            // its own next to the documents.
            p.pre_backup.steps = {{"dump", R"(echo dumped > "$KORVANE_STAGING_DIR/db.sql")", std::nullopt}};
            const int64_t id = insert(p);
            {
                auto store = Store::open().value();
                // A retry left from an earlier failure, there to show that a started run removes
                // it.
                ASSERT_TRUE(store.upsert_pending_retry(id, now(), "earlier failure"));
            }

            const std::string reply = client.call_text("RunBackup", id_arg(id));
            const int64_t run_id = run_id_in(reply);
            EXPECT_EQ(reply, started_json(run_id));
            // The reply comes once the backup has started, not when it ends, so the run's row is
            // already there with status running.
            EXPECT_EQ(latest_run(id).status, RunStatus::running);
            EXPECT_FALSE(pending_retry(id));

            // While it runs: the client's progress shows, the lock is held, a second start and
            // the command line are refused and write nothing.
            std::string seen;
            EXPECT_TRUE(eventually([&] {
                seen = status_of(client, id).value("progress_message", std::string());
                return seen.find("37%") != std::string::npos;
            })) << seen;
            EXPECT_TRUE(status_of(client, id).value("backup_in_progress", false));
            EXPECT_TRUE(lock_held_outside(id));
            // The refusal carries the id of the run in progress instead of one of its own, because
            // no row is written for it.
            EXPECT_EQ(client.call_text("RunBackup", id_arg(id)), skipped_json(run_id, kAlreadyRunning, false, true));
            const testing::Ran cli = testing::korvane_cli({"backup", "Docs"});
            EXPECT_EQ(cli.status, 1) << cli.err;
            // Counted after both refusals and compared once the run is over: finishing updates the
            // existing row and adds none.
            const size_t runs_while_running = run_count(id);

            // From here on the results are final. Reading the row, the lock or the staging
            // directory any earlier would race with the daemon.
            ASSERT_TRUE(eventually([&] { return idle(client, id); }));
            const RunRecord run = latest_run(id);
            EXPECT_EQ(run.id, run_id);
            EXPECT_EQ(run.status, RunStatus::success);
            EXPECT_FALSE(run.error_message);
            EXPECT_GT(run.bytes_uploaded, 0u);
            ASSERT_TRUE(run.snapshot_id);
            EXPECT_EQ(run_count(id), runs_while_running);
            EXPECT_FALSE(lock_held_outside(id));
            // The staging directory is emptied at the end, though its content lives on in the
            // snapshot.
            EXPECT_TRUE(files_under(profile_staging_dir(id)).empty());

            // The namespace is the first directory level; profiles without one land under "root",
            // as the cancel-all test shows. Then come the type, the backup id and the snapshot.
            const fs::path snapshot = datastore() / "team/host/Docs-pc" / *run.snapshot_id;
            EXPECT_EQ(files_under(snapshot), (std::set<std::string>{"Documents.pxar/report.txt",
                                                                    "Documents.pxar/notes/todo.txt",
                                                                    "staging.pxar/db.sql", "index.json"}));
            EXPECT_EQ(read_file(snapshot / "staging.pxar/db.sql"), "dumped\n");

            // Afterwards each program starts it normally.
            const testing::Ran again = testing::korvane_cli({"backup", "Docs"});
            EXPECT_EQ(again.status, 0) << again.err;
            // The command line's run has ended by now. A lock or mark left by either program would
            // turn this start into a refusal.
            const std::string next = client.call_text("RunBackup", id_arg(id));
            EXPECT_EQ(next, started_json(run_id_in(next)));
            EXPECT_TRUE(eventually([&] { return idle(client, id); }));
        },
        {{"KORVANE_STANDIN_PROGRESS", "10,37,80"}, {"KORVANE_STANDIN_PROGRESS_PACE", "0.7"}});
}

TEST_F(BackupMethodsTest, RefusalsAnswerTheirJsonRowsAndRetries) {
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();

        // An unknown id: the same error twice, nothing created.
        for (int i = 0; i < 2; ++i) {
            // The second round shows that the first left nothing behind that would change the
            // answer.
            auto error = client.call_error("RunBackup", id_arg(99));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message, "profile not found: 99");
        }
        EXPECT_FALSE(fs::exists(profile_dir(99)));

        NewProfile host = profile("Host");
        host.conditions.execution_context = ExecutionContext::host_cli;
        const int64_t host_id = insert(host);
        // Refused because the profile is meant for the command line. The refusal is still recorded
        // as a skipped run, and its id is in the reply.
        const std::string host_reply = client.call_text("RunBackup", id_arg(host_id));
        EXPECT_EQ(host_reply,
                  skipped_json(latest_run(host_id).id,
                               "This profile runs on the host via korvane-cli (systemd/cron). Start it with: "
                               "korvane-cli backup <name>",
                               false, false));
        EXPECT_EQ(latest_run(host_id).status, RunStatus::skipped);

        // A required network that is not up may come up by itself: retried in 30 minutes.
        NewProfile office = profile("Office");
        office.conditions.require_network = {"office"};
        const int64_t office_id = insert(office);
        // The due time is the daemon's clock at the call plus 1800 seconds. Reading the clock
        // before and after the call brackets it without assuming how long the call takes.
        const Timestamp before = now();
        const std::string office_reply = client.call_text("RunBackup", id_arg(office_id));
        const RunRecord office_run = latest_run(office_id);
        ASSERT_TRUE(office_run.error_message);
        EXPECT_EQ(office_reply, skipped_json(office_run.id, *office_run.error_message, true, false));
        auto retry = pending_retry(office_id);
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->first, *office_run.error_message);
        EXPECT_GE(retry->second, before + std::chrono::seconds(1800));
        EXPECT_LE(retry->second, now() + std::chrono::seconds(1800));

        // A missing path does not: the retry goes.
        NewProfile gone = profile("Gone");
        gone.paths = {(dir_ / "nowhere").string()};
        const int64_t gone_id = insert(gone);
        {
            auto store = Store::open().value();
            // The retry is planted first, so that its absence afterwards shows a removal and not
            // merely that none was written.
            ASSERT_TRUE(store.upsert_pending_retry(gone_id, now(), "old"));
        }
        const std::string gone_reply = client.call_text("RunBackup", id_arg(gone_id));
        EXPECT_EQ(gone_reply, skipped_json(latest_run(gone_id).id, *latest_run(gone_id).error_message, false, false));
        EXPECT_FALSE(pending_retry(gone_id));

        // A run that a dead process left open no longer counts once the lock is free.
        const int64_t stale_id = insert(profile("Stale"));
        // This only writes the row and takes no lock, which is the state a killed process leaves
        // behind.
        const int64_t stale_run = Store::open().value().start_run(stale_id, RunStatus::running).value().id;
        const std::string fresh = client.call_text("RunBackup", id_arg(stale_id));
        EXPECT_EQ(fresh, started_json(run_id_in(fresh)));
        ASSERT_TRUE(eventually([&] { return idle(client, stale_id); }));
        // Looked up by its id, because the new run is now the latest one. The old row is closed as
        // failed when the next backup of the profile starts.
        const RunRecord closed = Store::open().value().get_run(stale_run).value();
        EXPECT_EQ(closed.status, RunStatus::failed);
        EXPECT_EQ(closed.error_message, "Interrupted (application restarted)");
        EXPECT_EQ(latest_run(stale_id).status, RunStatus::success);

        // Paused: a skipped row even for an unknown id's store error.
        AppSettings settings = load_app_settings();
        // The file is changed while the daemon runs, and the next call already obeys it.
        settings.tray.pause_all_backups = true;
        ASSERT_TRUE(save_app_settings(settings));
        const std::string paused = client.call_text("RunBackup", id_arg(host_id));
        EXPECT_EQ(paused, skipped_json(latest_run(host_id).id, "All scheduled backups are paused in settings", false,
                                       false));
        EXPECT_EQ(pending_retry(office_id)->first, *office_run.error_message);

        // Skips are notified, the host's refusal is not.
        ASSERT_TRUE(notifications_->wait_for(5));
        std::vector<std::string> summaries;
        for (const testing::Notified& seen : shown()) {
            if (seen.summary.starts_with("Backup skipped")) summaries.push_back(seen.summary);
        }
        // Host is listed once, for the pause. Its earlier refusal for the execution context would
        // make a second entry if it were notified.
        EXPECT_EQ(summaries, (std::vector<std::string>{"Backup skipped: Office", "Backup skipped: Gone",
                                                       "Backup skipped: Host"}));
        EXPECT_EQ(shown().back().body, "All scheduled backups are paused in settings");
        // The pause is tested before the profile is looked up, so the daemon goes on to record a
        // skipped run for id 99. The store refuses that, and its error comes back instead of
        // "profile not found".
        auto paused_unknown = client.call_error("RunBackup", id_arg(99));
        ASSERT_TRUE(paused_unknown);
        EXPECT_NE(paused_unknown->message.find("database error"), std::string::npos) << paused_unknown->message;
        EXPECT_FALSE(fs::exists(profile_dir(99)));
    });
}

TEST_F(BackupMethodsTest, ProfilesOfOneBackupGroupNeverRunAtOnce) {
    with_daemon(
        [&](DaemonOnBus& daemon) {
            BusClient& client = daemon.client();
            NewProfile first = profile("First");
            first.backup_id = "shared";
            const int64_t first_id = insert(first);
            NewProfile second = profile("Second");
            // The second profile differs in blanks around the repository and the id, in the secret
            // and in an empty instead of an unset namespace. None of that makes another backup
            // group, so the two must exclude each other.
            second.repository = std::string("  backup@pbs@pbs.lan!korvane=other-secret@store1 ");
            second.backup_id = "shared ";
            second.namespace_ = "";
            const int64_t second_id = insert(second);

            const std::string started = client.call_text("RunBackup", id_arg(first_id));
            EXPECT_EQ(started, started_json(run_id_in(started)));
            // Unlike the refusal of a profile that is itself running, this one gets a skipped row
            // of its own, while already_running is true in both.
            const std::string refused = client.call_text("RunBackup", id_arg(second_id));
            EXPECT_EQ(refused,
                      skipped_json(latest_run(second_id).id,
                                   "A backup for this backup target is already running on the server or in Korvane.",
                                   false, true));
            EXPECT_EQ(latest_run(second_id).status, RunStatus::skipped);
            EXPECT_EQ(daemon.process().output().find("other-secret"), std::string::npos);

            // Cancelling works on a running client, so its start is awaited first; a cancel during
            // the hooks would answer false.
            ASSERT_TRUE(eventually([&] { return clients_of(datastore(), "shared") == 1; }));
            EXPECT_TRUE(client.call_bool("CancelBackup", id_arg(first_id)));
            ASSERT_TRUE(eventually([&] { return idle(client, first_id); }));
            EXPECT_EQ(clients_of(datastore(), "shared"), 0u);
            const RunRecord cancelled = latest_run(first_id);
            EXPECT_EQ(cancelled.status, RunStatus::cancelled);
            EXPECT_EQ(cancelled.error_message, "Backup cancelled");
        },
        {{"KORVANE_STANDIN_HANG", "1"}});
}

TEST_F(BackupMethodsTest, CancelStopsTheClientButNotTheHooks) {
    with_daemon(
        [&](DaemonOnBus& daemon) {
            BusClient& client = daemon.client();
            // With nothing running, cancelling is no error, not even for an id without a profile.
            EXPECT_EQ(client.call_count("CancelAllRunningBackups"), 0u);
            EXPECT_FALSE(client.call_bool("CancelBackup", id_arg(5)));

            // During the hooks: false, the text changes, the backup goes on to its end.
            NewProfile slow = profile("Slow");
            slow.pre_backup.enabled = true;
            // The sleep keeps the run in its hooks for two seconds, a time in which there is no
            // client process to stop.
            slow.pre_backup.steps = {{"wait", "sleep 2", std::nullopt}};
            const int64_t slow_id = insert(slow);
            client.call_text("RunBackup", id_arg(slow_id));
            EXPECT_FALSE(client.call_bool("CancelBackup", id_arg(slow_id)));
            EXPECT_EQ(status_of(client, slow_id).value("progress_message", std::string()), "Cancelling backup…");
            ASSERT_TRUE(eventually([&] { return idle(client, slow_id); }));
            // The cancel asked for during the hooks is not remembered: the client starts
            // afterwards and the run succeeds.
            EXPECT_EQ(latest_run(slow_id).status, RunStatus::success);
        });
}

TEST_F(BackupMethodsTest, CancelAllStopsEveryRunningClient) {
    with_daemon(
        [&](DaemonOnBus& daemon) {
            BusClient& client = daemon.client();
            const int64_t a = insert(profile("A"));
            const int64_t b = insert(profile("B"));
            client.call_text("RunBackup", id_arg(a));
            client.call_text("RunBackup", id_arg(b));
            // Both clients registered: their snapshot directories exist.
            ASSERT_TRUE(eventually([&] {
                // An existing directory is not enough, since the group directory may be there
                // before its snapshot; it has to have content as well.
                return fs::exists(datastore() / "root/host/A-pc") && fs::exists(datastore() / "root/host/B-pc") &&
                       !fs::is_empty(datastore() / "root/host/A-pc") && !fs::is_empty(datastore() / "root/host/B-pc");
            }));
            ASSERT_TRUE(eventually(
                [&] { return clients_of(datastore(), "A-pc") == 1 && clients_of(datastore(), "B-pc") == 1; }));

            // The pause is tested first: a skipped row even while the profile runs.
            AppSettings settings = load_app_settings();
            settings.tray.pause_all_backups = true;
            ASSERT_TRUE(save_app_settings(settings));
            const std::string paused = client.call_text("RunBackup", id_arg(a));
            EXPECT_EQ(paused, skipped_json(latest_run(a).id, "All scheduled backups are paused in settings", false,
                                           false));
            // The skipped row is now the latest of profile A although its backup still runs. That
            // is why the cancelled run is searched for in the list below instead of being read
            // with latest_run.
            EXPECT_EQ(latest_run(a).status, RunStatus::skipped);
            settings.tray.pause_all_backups = false;
            ASSERT_TRUE(save_app_settings(settings));

            // The answer is the number of backups stopped; once both are idle the same call gives
            // 0.
            EXPECT_EQ(client.call_count("CancelAllRunningBackups"), 2u);
            ASSERT_TRUE(eventually([&] { return idle(client, a) && idle(client, b); }));
            auto store = Store::open().value();
            for (int64_t id : {a, b}) {
                const std::vector<RunRecord> runs = store.list_runs(id, 10).value();
                const auto found = std::find_if(runs.begin(), runs.end(),
                                                [](const RunRecord& r) { return r.status == RunStatus::cancelled; });
                ASSERT_NE(found, runs.end());
                EXPECT_EQ(found->error_message, "Backup cancelled");
            }
            EXPECT_EQ(clients_of(datastore(), "A-pc") + clients_of(datastore(), "B-pc"), 0u);
            // The clients are gone and the marks with them, so nothing is left to be counted a
            // second time.
            EXPECT_EQ(client.call_count("CancelAllRunningBackups"), 0u);
        },
        {{"KORVANE_STANDIN_HANG", "1"}});
}

TEST_F(BackupMethodsTest, AProgressNotificationFollowsTheRunAndEndsWithItsResult) {
    with_daemon(
        [&](DaemonOnBus& daemon) {
            BusClient& client = daemon.client();
            const int64_t id = insert(profile("Docs"));
            client.call_text("RunBackup", id_arg(id));
            ASSERT_TRUE(eventually([&] { return idle(client, id); }));
            // Three at the least: the opening one, an update and the result.
            ASSERT_TRUE(notifications_->wait_for(3));

            const std::vector<testing::Notified> seen = shown();
            const testing::Notified& begin = seen.front();
            // A replaced id of 0 asks for a new notification, and a timeout of 0 keeps it on
            // screen until it is replaced or closed. All later ones name the id of this one, so
            // the user sees a single notification change.
            EXPECT_EQ(begin.replaces_id, 0u);
            EXPECT_EQ(begin.timeout, 0);
            EXPECT_EQ(begin.summary, "Backup «Docs»");
            EXPECT_EQ(begin.body, "Running pre-backup hooks…");
            std::vector<std::string> values;
            // Covers the updates between the first and the last. The result is left out because it
            // does not have to keep the distance in time that is checked here.
            for (size_t i = 1; i + 1 < seen.size(); ++i) {
                EXPECT_EQ(seen[i].replaces_id, begin.id);
                EXPECT_EQ(seen[i].timeout, 0);
                EXPECT_EQ(seen[i].summary, "Backup «Docs»");
                EXPECT_GE(seen[i].at - seen[i - 1].at, std::chrono::milliseconds(1900)) << seen[i].body;
                if (seen[i].hints.contains("value")) values.push_back(seen[i].hints.at("value"));
                EXPECT_FALSE(seen[i].hints.contains("max")) << seen[i].body;
            }
            // The client reports 10, 37 and 250. The 10 does not appear as a value, and 250 is
            // capped at 100. The pace of 2.3 seconds is longer than the distance between updates,
            // so 37 and the last value both get through.
            EXPECT_EQ(values, (std::vector<std::string>{"37", "100"}));
            // Shown although the settings do not ask for successes.
            const testing::Notified& last = seen.back();
            EXPECT_EQ(last.replaces_id, begin.id);
            // The result closes by itself after 10000 milliseconds, unlike the progress it
            // replaces.
            EXPECT_EQ(last.timeout, 10000);
            EXPECT_EQ(last.summary, "Backup completed: Docs");
            EXPECT_EQ(last.body, "The backup finished successfully.");
        },
        {{"KORVANE_STANDIN_PROGRESS", "10,37,250"}, {"KORVANE_STANDIN_PROGRESS_PACE", "2.3"}});
}

TEST_F(BackupMethodsTest, ResultNotificationsKeepTheirTextsAndFollowTheSettings) {
    // The final replacement cuts a long body to 500 characters.
    with_daemon([&](DaemonOnBus& daemon) {
        // The first profile in a fresh store gets the id 1, and the two daemons below rely on it:
        // they use this profile again under that number.
        const int64_t id = insert(profile("Docs"));
        daemon.client().call_text("RunBackup", id_arg(id));
        ASSERT_TRUE(eventually([&] { return idle(daemon.client(), id); }));
        ASSERT_TRUE(notifications_->wait_for(2));
        const testing::Notified last = shown().back();
        EXPECT_EQ(last.replaces_id, shown().front().id);
        EXPECT_EQ(last.summary, "Backup «Docs» failed");
        // The client's message has 501 characters; 500 are kept and the ellipsis is put after
        // them.
        EXPECT_EQ(last.body, std::string(500, 'e') + "…");
    }, {{"KORVANE_STANDIN_FAIL", std::string(501, 'e')}});

    // Without a progress notification the switches decide; a body that looks like an option
    // is shown as it is.
    with_daemon([&](DaemonOnBus& daemon) {
        set_notifications(false);
        // Reads the run left by the daemon before this one, so this block does not work without
        // the first.
        const int64_t id = latest_run(1).profile_id;
        NewProfile gone = profile("Gone");
        gone.paths = {(dir_ / "nowhere").string()};
        const int64_t gone_id = insert(gone);
        daemon.client().call_text("RunBackup", id_arg(id));
        ASSERT_TRUE(eventually([&] { return idle(daemon.client(), id); }));
        daemon.client().call_text("RunBackup", id_arg(gone_id));
        ASSERT_TRUE(notifications_->wait_for(2));
        const std::vector<testing::Notified> seen = shown();
        // Exactly two, the failure and the skip: with progress switched off there is neither an
        // opening notification nor an update.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].replaces_id, 0u);
        EXPECT_EQ(seen[0].timeout, 10000);
        EXPECT_EQ(seen[0].summary, "Backup «Docs» failed");
        EXPECT_EQ(seen[0].body, "--app-name=Evil");
        EXPECT_EQ(seen[1].summary, "Backup skipped: Gone");
        EXPECT_EQ(seen[1].body, *latest_run(gone_id).error_message);
    }, {{"KORVANE_STANDIN_FAIL", "--app-name=Evil"}});

    // A cancel is shown only in place of a progress notification.
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // Without progress comes first, then with it. The recorder keeps what it has seen, so the
        // second round looks only at what lies beyond `before`.
        for (bool progress : {false, true}) {
            set_notifications(progress);
            const size_t before = shown().size();
            client.call_text("RunBackup", id_arg(1));
            ASSERT_TRUE(eventually([&] { return client.call_bool("CancelBackup", id_arg(1)); }));
            ASSERT_TRUE(eventually([&] { return idle(client, 1); }));
            EXPECT_EQ(latest_run(1).status, RunStatus::cancelled);
            const std::vector<testing::Notified> seen = shown();
            if (!progress) {
                EXPECT_EQ(seen.size(), before);
                continue;
            }
            // Two more, the opening one and the text that takes its place. A hanging client
            // reports no progress in between.
            ASSERT_EQ(seen.size(), before + 2);
            EXPECT_EQ(seen.back().replaces_id, seen[before].id);
            EXPECT_EQ(seen.back().summary, "Backup cancelled: Docs");
            EXPECT_EQ(seen.back().body, "The backup was stopped.");
        }
    }, {{"KORVANE_STANDIN_HANG", "1"}});
}

TEST_F(BackupMethodsTest, AFailingOrMissingNotifySendChangesNoBackup) {
    // One notify-send that fails, one that prints "abc" where a notification id is expected, and
    // an empty text for no program at all.
    const std::vector<std::string> programs = {"#!/bin/sh\nexit 1\n", "#!/bin/sh\necho abc\n", ""};
    for (const std::string& program : programs) {
        // The length tells the rounds apart: 17, 19 and 0. It also goes into the profile names,
        // since all rounds share one store, so a new entry needs a length of its own.
        const fs::path bin = dir_ / ("bin" + std::to_string(program.size()));
        fs::create_directories(bin);
        if (!program.empty()) {
            write_file(bin / "notify-send", program);
            fs::permissions(bin / "notify-send", fs::perms::owner_all);
        }
        // The directory comes first in the search path, so the program placed there is found
        // before one installed on the system.
        std::string path = bin.string() + ":" + testing::standins_dir().string();
        if (program.empty()) {
            // Every program of /usr/bin but notify-send.
            for (const auto& entry : fs::directory_iterator("/usr/bin")) {
                // The links keep the tools of /usr/bin within reach while the directory itself
                // stays off the path. Leaving it on would let the installed notify-send be found.
                if (entry.path().filename() != "notify-send") fs::create_symlink(entry.path(), bin / entry.path().filename());
            }
        } else {
            path += std::string(":") + getenv("PATH");
        }
        with_daemon([&](DaemonOnBus& daemon) {
            // Both switches are on, so that the daemon has a reason to notify at the start and at
            // the end of the run.
            set_notifications(true, true);
            const int64_t id = insert(profile("Docs" + std::to_string(program.size())));
            const std::string reply = daemon.client().call_text("RunBackup", id_arg(id));
            EXPECT_EQ(reply, started_json(run_id_in(reply)));
            ASSERT_TRUE(eventually([&] { return idle(daemon.client(), id); }));
            EXPECT_EQ(latest_run(id).status, RunStatus::success);
            // Nothing reaches the recorder, and the log does not mention it either, while the
            // backup succeeds in all three rounds.
            EXPECT_TRUE(shown().empty());
            EXPECT_EQ(daemon.process().output().find("notif"), std::string::npos) << daemon.process().output();
            EXPECT_EQ(daemon.process().errors().find("notif"), std::string::npos) << daemon.process().errors();
        }, {{"PATH", path}});
    }
}

// A profile deleted while its backup runs: no hooks, no result notification, the marks released.
TEST_F(BackupMethodsTest, AProfileDeletedDuringItsBackupLeavesNothingBusy) {
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        NewProfile p = profile("Docs");
        // With `always` the hook would run after any outcome, cancelled ones included. The file it
        // touches therefore shows whether hooks ran at all.
        p.post_backup = {true, 60, false, PostBackupWhen::always,
                         {{"tell", "touch " + (dir_ / "post-ran").string(), std::nullopt}}};
        const int64_t id = insert(p);
        client.call_text("RunBackup", id_arg(id));
        // The client has to be running already, so that the deletion falls into the backup and the
        // cancel has a process to stop.
        ASSERT_TRUE(eventually([&] { return clients_of(datastore(), "Docs-pc") == 1; }));
        // No error means that deleting is allowed while the backup runs; it does not stop the
        // client, which the next line does.
        EXPECT_FALSE(client.call_error("DeleteProfile", id_arg(id)));
        EXPECT_TRUE(client.call_bool("CancelBackup", id_arg(id)));
        // Answered "not found", never "already running", once the run is over.
        ASSERT_TRUE(eventually([&] {
            // While the run is ending, the call may still answer with a refusal instead of an
            // error, which leaves `error` empty and the wait going.
            auto error = client.call_error("RunBackup", id_arg(id));
            return error && error->message == "profile not found: " + std::to_string(id);
        }));
        EXPECT_EQ(client.call_count("CancelAllRunningBackups"), 0u);
        EXPECT_FALSE(fs::exists(dir_ / "post-ran"));
        EXPECT_FALSE(lock_held_outside(id));
        // Progress texts only (a loaded machine may space them past the throttle): a profile that
        // is gone gets no result notification.
        ASSERT_GE(shown().size(), 1u);
        EXPECT_EQ(shown().front().body, "Running pre-backup hooks…");
        for (const auto& notification : shown()) {
            EXPECT_EQ(notification.summary.find("cancelled"), std::string::npos) << notification.summary;
            EXPECT_EQ(notification.summary.find("failed"), std::string::npos) << notification.summary;
        }
    }, {{"KORVANE_STANDIN_HANG", "1"}});
}

// The run message after each kind of failure, and what the post-backup hooks make of a run.
TEST_F(BackupMethodsTest, FailuresAndPostBackupHooksDecideTheRunsEnd) {
    const fs::path client_log = dir_ / "client.log";
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // Takes one profile from insertion to its final row, so the runs follow one another under
        // the same daemon and in the same client log. The wait uses EXPECT because an ASSERT
        // cannot stand in a function that returns a value.
        auto run = [&](const NewProfile& p) {
            const int64_t id = insert(p);
            client.call_text("RunBackup", id_arg(id));
            EXPECT_TRUE(eventually([&] { return idle(client, id); })) << p.name;
            return latest_run(id);
        };

        NewProfile hooked = profile("Hooked");
        hooked.pre_backup.enabled = true;
        hooked.pre_backup.steps = {{"fails", "exit 3", std::nullopt}};
        const RunRecord refused = run(hooked);
        EXPECT_EQ(refused.status, RunStatus::failed);
        ASSERT_TRUE(refused.error_message);
        EXPECT_TRUE(refused.error_message->starts_with("pbs command failed: ")) << *refused.error_message;
        EXPECT_NE(refused.error_message->find("exit code 3"), std::string::npos) << *refused.error_message;
        // The failed hook stops the run before the client is asked to back up. This has to be read
        // before the next run, which adds a "backup" entry to the same log.
        EXPECT_EQ(read_file(client_log).find(R"("backup")"), std::string::npos) << read_file(client_log);

        const HookStep failing{"report", "exit 4", std::nullopt};
        NewProfile on_success = profile("OnSuccess");
        // The backup itself succeeds, so the `success` hook runs, and its exit code 4 turns the
        // run into a failed one.
        on_success.post_backup = {true, 60, true, PostBackupWhen::success, {failing}};
        const RunRecord failed_by_hook = run(on_success);
        EXPECT_EQ(failed_by_hook.status, RunStatus::failed);
        ASSERT_TRUE(failed_by_hook.error_message);
        // The separator stands between an earlier message and the hook's. A backup that succeeded
        // has no message, so the hook's stands alone, and the snapshot id is kept.
        EXPECT_EQ(failed_by_hook.error_message->find("; "), std::string::npos) << *failed_by_hook.error_message;
        EXPECT_NE(failed_by_hook.error_message->find("exit code 4"), std::string::npos);
        EXPECT_TRUE(failed_by_hook.snapshot_id);

        NewProfile on_failure = profile("OnFailure");
        on_failure.post_backup = {true, 60, true, PostBackupWhen::failure, {failing}};
        // After a success the `failure` hook is not run, so its exit code has no effect.
        EXPECT_EQ(run(on_failure).status, RunStatus::success);

        // By now the log holds the client calls of all the runs above. The repository argument
        // names the token but not the secret, and carries the port although the profile gives
        // none.
        const std::string backups = read_file(client_log);
        EXPECT_EQ(backups.find(kSecret), std::string::npos) << backups;
        EXPECT_NE(backups.find("--repository=backup@pbs!korvane@pbs.lan:8007:store1"), std::string::npos) << backups;
    }, {{"KORVANE_STANDIN_LOG", client_log.string()}});

    // A cancelled run whose failure hooks fail becomes failed; a failed one keeps its message.
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        NewProfile cancelled = profile("Cancelled");
        // A cancelled run counts as a failure for the hooks, so this one runs and fails in its
        // turn. The row then reads failed, with both messages joined by "; ".
        cancelled.post_backup = {true, 60, true, PostBackupWhen::failure, {{"report", "exit 5", std::nullopt}}};
        const int64_t id = insert(cancelled);
        client.call_text("RunBackup", id_arg(id));
        ASSERT_TRUE(eventually([&] { return client.call_bool("CancelBackup", id_arg(id)); }));
        ASSERT_TRUE(eventually([&] { return idle(client, id); }));
        const RunRecord run = latest_run(id);
        EXPECT_EQ(run.status, RunStatus::failed);
        ASSERT_TRUE(run.error_message);
        EXPECT_TRUE(run.error_message->starts_with("Backup cancelled; ")) << *run.error_message;
    }, {{"KORVANE_STANDIN_HANG", "1"}});

    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        NewProfile failing = profile("Failing");
        failing.post_backup = {true, 60, true, PostBackupWhen::always, {{"report", "exit 6", std::nullopt}}};
        const int64_t id = insert(failing);
        client.call_text("RunBackup", id_arg(id));
        ASSERT_TRUE(eventually([&] { return idle(client, id); }));
        EXPECT_EQ(latest_run(id).status, RunStatus::failed);
        // The hook fails here as well, with exit code 6, but the message stays the client's own
        // with nothing added to it.
        EXPECT_EQ(latest_run(id).error_message, "datastore is full");
    }, {{"KORVANE_STANDIN_FAIL", "datastore is full"}});

    // The backup group locked on the server: no message, its own event, its own body.
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        // With progress off the result is the only notification, so waiting for one is enough and
        // the last one shown is the one meant.
        set_notifications(false);
        const int64_t id = insert(profile("Locked"));
        client.call_text("RunBackup", id_arg(id));
        ASSERT_TRUE(eventually([&] { return idle(client, id); }));
        EXPECT_EQ(latest_run(id).status, RunStatus::failed);
        // The row has no message for this case; the reason is found in the daemon's log and in the
        // body of the notification.
        EXPECT_FALSE(latest_run(id).error_message);
        const std::string logged = daemon.process().output() + daemon.process().errors();
        EXPECT_NE(logged.find("backup failed: backup group lock held"), std::string::npos) << logged;
        ASSERT_TRUE(notifications_->wait_for(1));
        EXPECT_EQ(shown().back().body, "Another backup is already running for this backup target.");
    }, {{"KORVANE_STANDIN_LOCKED", "1"}});

    // A client that fails without a word.
    const fs::path mute = dir_ / "mute-client";
    // Answers the `version` call with success, so the failure comes from the other calls, which
    // print nothing. With no text to report, the run's message is built from the exit status.
    write_file(mute, "#!/bin/sh\n[ \"$1\" = version ] && exit 0\nexit 1\n");
    fs::permissions(mute, fs::perms::owner_all);
    with_daemon([&](DaemonOnBus& daemon) {
        const int64_t id = insert(profile("Mute"));
        daemon.client().call_text("RunBackup", id_arg(id));
        ASSERT_TRUE(eventually([&] { return idle(daemon.client(), id); }));
        EXPECT_EQ(latest_run(id).status, RunStatus::failed);
        EXPECT_EQ(latest_run(id).error_message, "exit code 1");
    }, {{"KORVANE_PBS_CLIENT", mute.string()}});
}

// While the command line backs a profile up, the daemon refuses to and writes nothing.
TEST_F(BackupMethodsTest, ABackupOfTheCommandLineShutsTheDaemonOut) {
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        const int64_t id = insert(profile("Docs"));
        ProcessOptions cli;
        cli.argv = {testing::cli_program_path().string(), "backup", "Docs"};
        // Only the command line's client hangs. The daemon does not get this variable, so its own
        // backup at the end of the test can finish.
        cli.env = {{"KORVANE_STANDIN_HANG", "1"}};
        cli.new_process_group = true;
        auto running = spawn_process(cli);
        ASSERT_TRUE(running);
        // The lock is probed only once the run row is there: a probe takes the lock for a moment,
        // and the command line would refuse to start at that moment.
        ASSERT_TRUE(eventually([&] { return run_count(id) == 1 && latest_run(id).status == RunStatus::running; }));
        EXPECT_TRUE(lock_held_outside(id));
        const int64_t cli_run = latest_run(id).id;

        // The daemon did not start this run. It answers with the id that the command line recorded
        // in the store they share.
        EXPECT_EQ(client.call_text("RunBackup", id_arg(id)), skipped_json(cli_run, kAlreadyRunning, false, true));
        EXPECT_EQ(run_count(id), 1u);
        EXPECT_TRUE(shown().empty());

        (*running)->signal(SIGTERM);
        (void)(*running)->wait();
        // The daemon is asked again only after the lock is free; before that it would refuse once
        // more.
        ASSERT_TRUE(eventually([&] { return !lock_held_outside(id); }));
        const std::string reply = client.call_text("RunBackup", id_arg(id));
        EXPECT_EQ(reply, started_json(run_id_in(reply)));
        EXPECT_TRUE(eventually([&] { return idle(client, id); }));
    });
}

// The tries of a profile's parts: answered as reports, with nothing recorded.
TEST_F(BackupMethodsTest, TriesOfChecksAndHooksRecordNothing) {
    with_daemon([&](DaemonOnBus& daemon) {
        BusClient& client = daemon.client();
        NewProfile p = profile("Docs");
        p.pre_backup.enabled = true;
        // The brackets make an empty value visible: "[]" below shows that a try has no run id to
        // pass on.
        p.pre_backup.steps = {{"stage", R"(echo "[$KORVANE_RUN_ID]" > "$KORVANE_STAGING_DIR/pre")", std::nullopt}};
        // Set to run after failures only, yet RunPostBackup runs it all the same and gives it the
        // status "success".
        p.post_backup = {true, 60, false, PostBackupWhen::failure,
                         {{"tell", R"(echo "$KORVANE_RUN_STATUS" > "$KORVANE_STAGING_DIR/post")", std::nullopt}}};
        const int64_t id = insert(p);

        const std::string preflight = client.call_text("RunPreflight", id_arg(id));
        EXPECT_TRUE(preflight.starts_with(R"({"ok":true,"checks":[)")) << preflight;
        const std::string pre = client.call_text("RunPreBackup", id_arg(id));
        EXPECT_TRUE(pre.starts_with(R"({"ok":true,)")) << pre;
        // The staging directory is not emptied after a try, unlike after a backup, so what the
        // hook wrote can be read here.
        EXPECT_EQ(read_file(profile_staging_dir(id) / "pre"), "[]\n");
        const std::string post = client.call_text("RunPostBackup", id_arg(id));
        EXPECT_TRUE(post.starts_with(R"({"ok":true,)")) << post;
        EXPECT_EQ(read_file(profile_staging_dir(id) / "post"), "success\n");
        EXPECT_EQ(run_count(id), 0u);

        // Hooks that are not configured answer ok with an empty list of steps and a message, not
        // an error.
        const int64_t bare = insert(profile("Bare"));
        EXPECT_EQ(client.call_text("RunPreBackup", id_arg(bare)),
                  R"({"ok":true,"steps":[],"message":"pre-backup hooks disabled or not configured"})");
        EXPECT_EQ(client.call_text("RunPostBackup", id_arg(bare)),
                  R"({"ok":true,"steps":[],"message":"post-backup hooks disabled or not configured"})");
        for (const char* method : {"RunPreflight", "RunPreBackup", "RunPostBackup"}) {
            auto error = client.call_error(method, id_arg(99));
            ASSERT_TRUE(error) << method;
            EXPECT_EQ(error->message, "profile not found: 99");
        }

        const std::string input = R"({"repository":"backup@pbs@pbs.lan!korvane=)" + std::string(kSecret) + R"(@store1"})";
        // Blanks after the JSON are accepted, other text is not. The temporary string lives until
        // the end of the whole expression, and g_variant_new copies the text, so passing c_str()
        // is fine here.
        EXPECT_EQ(client.call_text("VerifyProfileCredentials", g_variant_new("(s)", (input + " \n\t").c_str())),
                  R"({"ok":true})");
        auto trailing = client.call_error("VerifyProfileCredentials", g_variant_new("(s)", (input + " x").c_str()));
        ASSERT_TRUE(trailing);
        EXPECT_EQ(trailing->name, "org.freedesktop.DBus.Error.Failed");
    });
}

}  // namespace
}  // namespace korvane
