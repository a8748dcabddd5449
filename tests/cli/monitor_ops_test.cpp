/*
 * Runs the listing commands against a store with known rows and a fixed clock, and compares their
 * output in text and JSON, mostly byte for byte. in_sandbox gives each body a private home in a
 * child process, seed_store fills the store there, and the small wrappers build the Cli and
 * argument values for a call made under capture. Whether a backup counts as running depends on a
 * BackupLock being held, so tests take profile 3's lock to make its open run live. The later tests
 * cover empty, unknown, damaged and unopenable data.
 */
#include "cli/monitor_ops.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "core/backup_lock.h"
#include "core/paths.h"
#include "core/profile.h"
#include "tests/helpers/cli_output.h"
#include "tests/helpers/sandbox.h"
#include "tests/helpers/test_env.h"

namespace korvane::cli {
namespace {

using namespace std::chrono_literals;
using korvane::testing::capture;
using korvane::testing::Printed;
using korvane::testing::run_in_child;
using korvane::testing::TempDir;

// The other times are offsets from these two, so the timestamps and day counts in the expected
// output are fixed. Moving one of them changes the expected text of several tests.
const Timestamp kNow = from_unix_seconds(1'741'089'600);       // 2025-03-04T12:00:00Z
const Timestamp kFirstRun = from_unix_seconds(1'740'794'400);  // 2025-03-01T02:00:00Z
const Timestamp kEvent = kFirstRun + 30h;                      // 2025-03-02T08:00:00Z
const Timestamp kSecondRun = kFirstRun + 48h;                  // 2025-03-03T02:00:00Z
const Timestamp kRunningSince = kNow - 5min;                   // 2025-03-04T11:55:00Z

// Starts from a value-initialised Cli, so every option other than the JSON flag and the command
// keeps its default.
Cli cli_for(CliCommand command, bool json) {
    Cli cli{};
    cli.json = json;
    cli.command = std::move(command);
    return cli;
}

// The arguments are passed twice, once inside the command and once directly, so that both places
// agree as they would after parsing.
int history(const std::string& profile, uint32_t limit, bool json) {
    const HistoryArgs args{profile, limit};
    return run_history(cli_for(commands::History{args}, json), args);
}

int activity(uint32_t limit, bool json) {
    const LogArgs args{limit};
    return run_log(cli_for(commands::Log{args}, json), args);
}

// Only the name, the enabled flag and the execution context vary, as these are what the listings
// show. The other fields just have to be acceptable to the store, and nothing here contacts the
// repository.
NewProfile new_profile(const std::string& name, bool enabled, ExecutionContext context) {
    NewProfile p;
    p.name = name;
    p.enabled = enabled;
    p.repository = "backup@pbs@pbs.lan!korvane=0b6e5a4c-1111-2222-3333-444455556666@store1";
    p.backup_id = "pc";
    p.paths = {"/home/user/Documents"};
    p.schedule.type = ScheduleType::daily;
    p.conditions.execution_context = context;
    return p;
}

// Runs `body` in a child with a private home and the clock at kNow.
void in_sandbox(const std::function<void()>& body) {
    // The directory belongs to the parent and so outlives the child that uses it as its home.
    TempDir dir;
    const int status = run_in_child([&] {
        // The home has to be switched before the body opens a store, or the store would be looked
        // for under the home of whoever runs the tests.
        korvane::testing::enter_sandbox_home(dir.path());
        ScopedFixedClock clock(kNow);
        body();
    });
    EXPECT_EQ(status, 0);
}

// Three profiles: "Büro" (1) with a success and a later failure, "Keller" (2) that never ran,
// and the disabled host profile "Server" (3) with a run still open; plus a system event.
void seed_store() {
    // This clock stands in for the one set by in_sandbox while the rows are written. The expected
    // day counts rely on the time being kNow again after the return.
    ScopedFixedClock clock(kFirstRun);
    auto store = Store::open();
    ASSERT_TRUE(store) << store.error().display();
    // The ids are asserted because the calls below, the locks and the expected output all use 1, 2
    // and 3 as literals.
    ASSERT_EQ(store->insert_profile(new_profile("Büro", true, ExecutionContext::desktop)).value().id, 1);
    ASSERT_EQ(store->insert_profile(new_profile("Keller", true, ExecutionContext::desktop)).value().id, 2);
    ASSERT_EQ(store->insert_profile(new_profile("Server", false, ExecutionContext::host_cli)).value().id, 3);

    const int64_t first = store->start_run(1, RunStatus::running).value().id;
    // The 250 ms are there to show up in the output: this finish prints as 02:10:00.250, while
    // times on a whole second print without a fraction.
    clock.set(kFirstRun + 10min + 250ms);
    ASSERT_TRUE(store->finish_run(first, RunStatus::success, std::nullopt, 1'048'576, "host/pc/2025-03-01T02:00:00Z"));
    clock.set(kEvent);
    // The event falls between the two runs in time, so the log has to merge two kinds of entry to
    // get the order right.
    ASSERT_TRUE(store->insert_system_event("pbs_client_install", "PBS client", RunStatus::success, std::nullopt));
    clock.set(kSecondRun);
    const int64_t second = store->start_run(1, RunStatus::running).value().id;
    clock.set(kSecondRun + 5s);
    ASSERT_TRUE(store->finish_run(second, RunStatus::failed, "connection refused", 0, std::nullopt));
    clock.set(kRunningSince);
    // This run is never finished. It stays open in the store with no process behind it, which is
    // what a crashed backup would leave.
    ASSERT_TRUE(store->start_run(3, RunStatus::running));
}

TEST(MonitorOps, ListShowsModeEnabledAndLiveBackups) {
    in_sandbox([] {
        seed_store();
        // Server's open run row alone is no running backup: its process is gone.
        const Printed stale = capture([] { return run_list(cli_for(commands::List{}, false)); });
        EXPECT_NE(stale.out.find("Server  3   host-cli  no       idle"), std::string::npos) << stale.out;

        // The outer check says that the attempt did not fail, the inner one that the lock was
        // obtained. The variable must stay in scope through both listings below, since releasing
        // it would turn the state back to idle.
        auto lock = BackupLock::try_acquire(3);
        ASSERT_TRUE(lock && *lock);
        const Printed text = capture([] { return run_list(cli_for(commands::List{}, false)); });
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.err, "");
        // Columns are as wide as their longest cell and padded to the end of the line, the last
        // one included. Width is counted in characters and not bytes: "Büro" takes five bytes in
        // UTF-8 but is padded as four columns, to line up with "Keller".
        EXPECT_EQ(text.out,
                  "Name    ID  Mode      Enabled  State  \n"
                  "------  --  --------  -------  -------\n"
                  "Büro    1   desktop   yes      idle   \n"
                  "Keller  2   desktop   yes      idle   \n"
                  "Server  3   host-cli  no       running\n");

        const Printed json = capture([] { return run_list(cli_for(commands::List{}, true)); });
        EXPECT_EQ(json.status, 0);
        // The comparison is on the exact text, so the order of the keys is checked along with
        // their values.
        EXPECT_EQ(json.out,
                  R"([{"backup_in_progress":false,"enabled":true,"execution":"desktop","id":1,"name":"Büro"},)"
                  R"({"backup_in_progress":false,"enabled":true,"execution":"desktop","id":2,"name":"Keller"},)"
                  R"({"backup_in_progress":true,"enabled":false,"execution":"host-cli","id":3,"name":"Server"}])"
                  "\n");
    });
}

TEST(MonitorOps, StatusShowsHealthDaysAndLiveBackups) {
    in_sandbox([] {
        seed_store();
        // Server's backup is live only while someone holds its lock; a bare open run row is not.
        auto lock = BackupLock::try_acquire(3);
        ASSERT_TRUE(lock && *lock);

        const Printed text = capture([] { return run_status(cli_for(commands::Status{}, false)); });
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.err, "");
        // The last success ended on 2025-03-01 at 02:10:00.250, which is 3 days and almost 10
        // hours before kNow, and the part of a day is dropped to give 3. The later failure does
        // not reset that count. Server is running but has no success yet, so its health is unknown
        // and its days are a dash.
        EXPECT_EQ(text.out,
                  "Name    ID  Enabled  Health   Running  Days  Last run\n"
                  "------  --  -------  -------  -------  ----  --------\n"
                  "Büro    1   yes      warning  no       3     failed  \n"
                  "Keller  2   yes      unknown  no       -     -       \n"
                  "Server  3   no       unknown  yes      -     running \n");

        const Printed json = capture([] { return run_status(cli_for(commands::Status{}, true)); });
        EXPECT_EQ(json.status, 0);
        // Missing values take two forms here. A profile that never ran has "last_run":null,
        // whereas days_since_last_success, finished_at and error_message are left out altogether
        // when there is nothing to report.
        EXPECT_EQ(json.out,
                  R"([{"profile_id":1,"profile_name":"Büro","enabled":true,"health":"warning","last_run":)"
                  R"({"id":2,"profile_id":1,"started_at":"2025-03-03T02:00:00Z","finished_at":"2025-03-03T02:00:05Z",)"
                  R"("status":"failed","error_message":"connection refused","bytes_uploaded":0},)"
                  R"("backup_in_progress":false,"days_since_last_success":3},)"
                  R"({"profile_id":2,"profile_name":"Keller","enabled":true,"health":"unknown","last_run":null,)"
                  R"("backup_in_progress":false},)"
                  R"({"profile_id":3,"profile_name":"Server","enabled":false,"health":"unknown","last_run":)"
                  R"({"id":3,"profile_id":3,"started_at":"2025-03-04T11:55:00Z","status":"running","bytes_uploaded":0},)"
                  R"("backup_in_progress":true}])"
                  "\n");
    });
}

// Health counts from the end of the last good backup: 4 days 23 hours after it ended is still
// warning, although the run began more than 5 days before.
TEST(MonitorOps, StatusCountsDaysFromTheFinishOfTheLastSuccess) {
    in_sandbox([] {
        {
            // The run starts at 2025-02-27T11:00:00Z and ends two hours later, at 13:00. The inner
            // block ends this clock and closes the store before the status is read at kNow.
            ScopedFixedClock clock(kNow - 5 * 24h - 1h);
            auto store = Store::open().value();
            ASSERT_TRUE(store.insert_profile(new_profile("Büro", true, ExecutionContext::desktop)));
            const int64_t run = store.start_run(1, RunStatus::running).value().id;
            clock.set(kNow - 4 * 24h - 23h);
            ASSERT_TRUE(store.finish_run(run, RunStatus::success, std::nullopt, 1, std::nullopt));
        }
        const Printed json = capture([] { return run_status(cli_for(commands::Status{}, true)); });
        EXPECT_NE(json.out.find(R"("health":"warning")"), std::string::npos) << json.out;
        // From the finish to kNow it is 4 days and 23 hours, hence 4. Counting from the start, 5
        // days and 1 hour, would give 5.
        EXPECT_NE(json.out.find(R"("days_since_last_success":4})"), std::string::npos) << json.out;
    });
}

TEST(MonitorOps, HistoryListsNewestFirstUpToTheLimit) {
    in_sandbox([] {
        seed_store();
        // The lower-case name finds the profile, including its non-ASCII letter, and the output
        // shows the stored spelling.
        const Printed text = capture([] { return history("büro", 20, false); });
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.err, "");
        // Text output writes the offset as +00:00, while the JSON of the same run ends in Z.
        EXPECT_EQ(text.out,
                  "Profile  Run  Status   Started                    Finished                       Bytes    "
                  "Error             \n"
                  "-------  ---  -------  -------------------------  -----------------------------  -------  "
                  "------------------\n"
                  "Büro     2    failed   2025-03-03T02:00:00+00:00  2025-03-03T02:00:05+00:00      0        "
                  "connection refused\n"
                  "Büro     1    success  2025-03-01T02:00:00+00:00  2025-03-01T02:10:00.250+00:00  1048576  "
                  "-                 \n");

        // Here the profile is named by its id. A limit of 1 must keep run 2, the newest, so the
        // limit has to apply after the sorting.
        const Printed json = capture([] { return history("1", 1, true); });
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.out,
                  R"([{"id":2,"profile_id":1,"started_at":"2025-03-03T02:00:00Z","finished_at":"2025-03-03T02:00:05Z",)"
                  R"("status":"failed","error_message":"connection refused","bytes_uploaded":0}])"
                  "\n");
    });
}

TEST(MonitorOps, LogMixesRunsAndSystemEventsNewestFirst) {
    in_sandbox([] {
        seed_store();
        // A limit of 50 is well above the four entries, so all of them appear.
        const Printed text = capture([] { return activity(50, false); });
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.err, "");
        // Number 1 appears twice because system events are numbered apart from backup runs; the
        // kind is needed to tell them apart. The event starts and finishes at the same moment, as
        // it is stored in a single step with the clock at kEvent.
        EXPECT_EQ(text.out,
                  "Profile     Run  Kind    Status   Started                    Finished                       "
                  "Bytes    Error             \n"
                  "----------  ---  ------  -------  -------------------------  -----------------------------  "
                  "-------  ------------------\n"
                  "Server      3    backup  running  2025-03-04T11:55:00+00:00  -                              "
                  "0        -                 \n"
                  "Büro        2    backup  failed   2025-03-03T02:00:00+00:00  2025-03-03T02:00:05+00:00      "
                  "0        connection refused\n"
                  "PBS client  1    system  success  2025-03-02T08:00:00+00:00  2025-03-02T08:00:00+00:00      "
                  "0        -                 \n"
                  "Büro        1    backup  success  2025-03-01T02:00:00+00:00  2025-03-01T02:10:00.250+00:00  "
                  "1048576  -                 \n");

        // The limit applies to the merged list and not to each kind: the two newest entries are
        // both backups, so the system event drops out.
        const Printed json = capture([] { return activity(2, true); });
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.out,
                  R"([{"profile_id":3,"profile_name":"Server","run":{"id":3,"profile_id":3,)"
                  R"("started_at":"2025-03-04T11:55:00Z","status":"running","bytes_uploaded":0},"is_system":false},)"
                  R"({"profile_id":1,"profile_name":"Büro","run":{"id":2,"profile_id":1,)"
                  R"("started_at":"2025-03-03T02:00:00Z","finished_at":"2025-03-03T02:00:05Z","status":"failed",)"
                  R"("error_message":"connection refused","bytes_uploaded":0},"is_system":false}])"
                  "\n");
    });
}

TEST(MonitorOps, RunningListsOpenRunsOfLiveBackups) {
    in_sandbox([] {
        seed_store();
        // Asked before the lock is taken, while the row of run 3 is already open. The same row is
        // listed further down, so the lock alone makes the difference.
        const Printed stale = capture([] { return run_running(cli_for(commands::Running{}, true)); });
        EXPECT_EQ(stale.out, "[]\n") << "an open run row whose process is gone is not running";

        auto lock = BackupLock::try_acquire(3);
        ASSERT_TRUE(lock && *lock);
        const Printed text = capture([] { return run_running(cli_for(commands::Running{}, false)); });
        EXPECT_EQ(text.status, 0);
        // Profile id and run id are both 3 in this data, so this row would not reveal the two
        // columns being swapped.
        EXPECT_EQ(text.out,
                  "Profile  ID  Run  Started                  \n"
                  "-------  --  ---  -------------------------\n"
                  "Server   3   3    2025-03-04T11:55:00+00:00\n");

        const Printed json = capture([] { return run_running(cli_for(commands::Running{}, true)); });
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.out, R"([{"profile_id":3,"profile_name":"Server","run_id":3,"started_at":"2025-03-04T11:55:00Z"}])"
                            "\n");
    });
}

// One listing that has nothing to show. The command takes the JSON flag as a parameter, so a
// single case serves both output modes.
struct EmptyCase {
    const char* name;
    bool seeded;  // run against the seeded store rather than an empty one
    std::function<int(bool json)> command;
    std::string text;
};

// With nothing to show every listing prints its own line, or [] with --json, and succeeds.
TEST(MonitorOps, EmptyListingsPrintTheirLineOrAnEmptyArray) {
    // The last two cases need existing profiles: Keller has no runs, and a limit of 0 means no
    // rows rather than no limit. For the latter the message says "Büro" although "büro" was asked
    // for, so the name comes from the stored profile.
    const std::vector<EmptyCase> cases = {
        {"list", false, [](bool json) { return run_list(cli_for(commands::List{}, json)); },
         "No profiles configured.\n"},
        {"status", false, [](bool json) { return run_status(cli_for(commands::Status{}, json)); },
         "No profiles configured.\n"},
        {"log", false, [](bool json) { return activity(50, json); },
         "No activity log entries.\n"},
        {"running", false, [](bool json) { return run_running(cli_for(commands::Running{}, json)); },
         "No backups are currently running.\n"},
        {"history of a profile that never ran", true,
         [](bool json) { return history("Keller", 20, json); },
         "No backup runs for profile Keller.\n"},
        {"history --limit 0", true,
         [](bool json) { return history("büro", 0, json); },
         "No backup runs for profile Büro.\n"},
    };
    in_sandbox([&] {
        // The empty store has to come first, because all cases share one sandbox and seeding is
        // not undone.
        for (bool seeded : {false, true}) {
            if (seeded) seed_store();
            for (const auto& c : cases) {
                if (c.seeded != seeded) continue;
                SCOPED_TRACE(c.name);
                const Printed text = capture([&] { return c.command(false); });
                EXPECT_EQ(text.status, 0);
                EXPECT_EQ(text.out, c.text);
                EXPECT_EQ(text.err, "");
                const Printed json = capture([&] { return c.command(true); });
                EXPECT_EQ(json.status, 0);
                // A script that reads the JSON gets a valid empty array here and never the
                // sentence meant for people.
                EXPECT_EQ(json.out, "[]\n");
                EXPECT_EQ(json.err, "");
            }
        }
    });
}

TEST(MonitorOps, UnknownProfileIsOneErrorWithStatusTwo) {
    in_sandbox([] {
        seed_store();
        // Status 2 separates this from a known profile without runs, which prints its line and
        // succeeds.
        const Printed text = capture([] { return history("Nope", 20, false); });
        EXPECT_EQ(text.status, 2);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "pbs command failed: profile not found: Nope\n");

        const Printed json = capture([] { return history("Nope", 20, true); });
        EXPECT_EQ(json.status, 2);
        // In JSON mode the error object goes to standard output, where the caller is already
        // reading, and standard error stays empty.
        EXPECT_EQ(json.out, R"({"success":false,"message":"pbs command failed: profile not found: Nope"})"
                            "\n");
        EXPECT_EQ(json.err, "");
    });
}

// A row that exists but does not read is the store's error wherever it is met, never "not found".
TEST(MonitorOps, AnUnreadableProfileRowIsTheStoresErrorNeverNotFound) {
    // One way to damage the row, with the beginning of the error that reading it must give.
    struct Case {
        const char* name;
        const char* damage;
        const char* error;
    };
    // X'00ff' is stored as a blob, so reading the name as text fails on its type. 'yesterday' has
    // the right type but does not parse as a time, so that failure is a conversion error. Both
    // messages name the column's index in the query, so adding or reordering columns there changes
    // the expected text.
    const Case cases[] = {
        {"BlobName", "UPDATE profiles SET name = X'00ff'",
         "database error: Invalid column type Blob at index: 1, name: name"},
        {"UnparsableTime", "UPDATE profiles SET created_at = 'yesterday'",
         "database error: Conversion error from type Text at index: 15, "},
    };
    for (const Case& c : cases) {
        // Each case starts with a new sandbox, so the damage done by one does not reach the next.
        in_sandbox([&] {
            auto store = Store::open();
            ASSERT_TRUE(store) << store.error().display();
            ASSERT_TRUE(store->insert_profile(new_profile("Büro", true, ExecutionContext::desktop)));
            // Without a WHERE clause the statement changes every row, and the one profile inserted
            // above is the only row.
            ASSERT_TRUE(store->connection().execute(c.damage));

            // The profile is asked for by its id, which is intact. The lookup still has to read
            // the whole row and must pass on that failure instead of saying that no profile
            // matches.
            const Printed by_id = capture([] { return history("1", 20, false); });
            EXPECT_EQ(by_id.status, 2) << c.name;
            // Searching backwards from position 0 can only match at the very start, so this tests
            // for a prefix. The rest of the message is left open.
            EXPECT_EQ(by_id.err.rfind(c.error, 0), 0u) << c.name << ": " << by_id.err;
            // Both functions take just a Cli and can share the loop. They read every profile, so a
            // single bad row fails the whole listing.
            for (auto command : {run_list, run_status}) {
                const Printed listed = capture([&] { return command(cli_for(commands::List{}, false)); });
                EXPECT_EQ(listed.status, 2) << c.name;
                EXPECT_EQ(listed.err.rfind(c.error, 0), 0u) << c.name << ": " << listed.err;
            }
        });
    }
}

// A stored name that carries terminal controls is shown, never obeyed; JSON keeps it exactly.
TEST(MonitorOps, ControlCharactersOfANameAreShownEscapedInTextAndExactInJson) {
    in_sandbox([] {
        // The escape sequence would clear the screen, 0x07 would ring the bell, and the line break
        // would let "forged" pass for a row of its own.
        const std::string name = "Evil\x1b[2J\x07\nforged";
        auto store = Store::open();
        ASSERT_TRUE(store) << store.error().display();
        ASSERT_TRUE(store->insert_profile(new_profile(name, true, ExecutionContext::desktop)));

        const Printed text = capture([] { return run_list(cli_for(commands::List{}, false)); });
        EXPECT_EQ(text.status, 0);
        // The id follows after the usual two spaces, so the name stayed in one row and its column
        // was measured by the escaped form, not the raw bytes.
        EXPECT_NE(text.out.find("Evil\\u{1b}[2J\\u{7}\\nforged  1"), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

        const Printed json = capture([] { return run_list(cli_for(commands::List{}, true)); });
        // JSON has its own escapes for the same characters, and a parser turns them back into the
        // exact name.
        EXPECT_NE(json.out.find(R"("name":"Evil\u001b[2J\u0007\nforged")"), std::string::npos) << json.out;

        // The added question mark makes the name unknown, so the text the user typed comes back in
        // the error message. It needs the same escaping there as a stored name does in a listing.
        const Printed error = capture([&] { return history(name + "?", 20, false); });
        EXPECT_EQ(error.err, "pbs command failed: profile not found: Evil\\u{1b}[2J\\u{7}\\nforged?\n");
    });
}

// A store that cannot be opened ends every listing with one message and status 2, and in JSON
// mode with the error object alone.
TEST(MonitorOps, UnopenableStoreIsOneErrorWithStatusTwo) {
    // Each command opens the store itself, so each one has to handle the failure, and the list
    // should grow with every new listing.
    const std::vector<std::pair<const char*, std::function<int(bool)>>> commands_under_test = {
        {"list", [](bool json) { return run_list(cli_for(commands::List{}, json)); }},
        {"status", [](bool json) { return run_status(cli_for(commands::Status{}, json)); }},
        {"history", [](bool json) { return history("Büro", 20, json); }},
        {"log", [](bool json) { return activity(50, json); }},
        {"running", [](bool json) { return run_running(cli_for(commands::Running{}, json)); }},
    };
    in_sandbox([&] {
        // The data directory is a file, so it can be neither created nor opened.
        korvane::testing::write_file(data_dir(), "not a directory");
        // The obstructing file stays in place for the whole loop, so every command meets the same
        // failure in both modes.
        for (const auto& [name, command] : commands_under_test) {
            SCOPED_TRACE(name);
            const Printed text = capture([&] { return command(false); });
            EXPECT_EQ(text.status, 2);
            EXPECT_EQ(text.out, "");
            EXPECT_TRUE(text.err.starts_with("io error: ")) << text.err;
            // Exactly one line break means that the failure was reported once, not by the store
            // and again by the command.
            EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;

            const Printed json = capture([&] { return command(true); });
            EXPECT_EQ(json.status, 2);
            // Only the start is compared, since the message goes on with details of the failed
            // operation. The count below makes sure that nothing follows the object.
            EXPECT_TRUE(json.out.starts_with(R"({"success":false,"message":"io error: )")) << json.out;
            EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
            EXPECT_EQ(json.err, "");
        }
    });
}

}  // namespace
}  // namespace korvane::cli
