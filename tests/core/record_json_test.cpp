// The JSON forms of the records that the command line and the daemon both write.
#include <gtest/gtest.h>

#include <chrono>

#include "core/backup_job.h"
#include "core/runs.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A whole second, so its text carries no fraction; finished_run adds offsets to it where a
// fraction is wanted.
const Timestamp kStart = from_unix_seconds(1'740'794'400);  // 2025-03-01T02:00:00Z

// Leaves finished_at, error_message and snapshot_id unset. The case built from it expects those
// keys to be absent, while bytes_uploaded, also untouched here, is still written as 0.
RunRecord running_run() {
    RunRecord run;
    run.id = 5;
    run.profile_id = 2;
    run.started_at = kStart;
    run.status = RunStatus::running;
    return run;
}

RunRecord finished_run() {
    RunRecord run = running_run();
    // The two offsets give fractions of different length: 250ms is written as .250 with three
    // digits, and 1us as .000001 with six, because three could not hold it.
    run.started_at = kStart + 250ms;
    run.finished_at = kStart + 1h + 1us;
    run.status = RunStatus::failed;
    run.error_message = "disk \"full\"";
    // The largest unsigned 64-bit value, 2^64 - 1. A writer that went through a signed integer or
    // a double could not reproduce these digits.
    run.bytes_uploaded = 18'446'744'073'709'551'615ull;
    run.snapshot_id = "host/pc/2025-03-01T02:00:00Z";
    return run;
}

// Leaves health and last_run at their defaults, which come out as "unknown" and null. An unset
// last_run keeps its key, unlike progress_message and days_since_last_success, whose keys vanish
// when unset.
ProfileStatus never_ran() {
    ProfileStatus status;
    status.profile_id = 3;
    status.profile_name = "Büro";
    status.enabled = true;
    return status;
}

// Starts from never_ran and sets what that left at its default, so the two profile cases show the
// optional keys unset and set.
ProfileStatus healthy() {
    ProfileStatus status = never_ran();
    status.health = HealthState::warning;
    status.last_run = running_run();
    status.backup_in_progress = true;
    status.progress_message = "uploading";
    status.days_since_last_success = 2;
    return status;
}

// Sets no ids, so profile_id and the run's own two ids are expected as 0 rather than left out.
// Start and end are the same instant, and both are still written.
ActivityEntry system_event() {
    ActivityEntry entry;
    entry.profile_name = "PBS client";
    entry.run.started_at = kStart;
    entry.run.finished_at = kStart;
    entry.run.status = RunStatus::success;
    entry.is_system = true;
    entry.system_kind = "pbs_client_install";
    return entry;
}

struct JsonCase {
    const char* name;
    std::string actual;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct's raw bytes.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class RecordJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(RecordJson, WritesExactly) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

// The lambda at the end turns a case's name into the test's name, so a new case needs a unique
// name without spaces or punctuation, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordJson,
    ::testing::Values(
        JsonCase{"RunningRunLeavesOutAbsentKeys", json::to_compact(running_run()),
                 R"({"id":5,"profile_id":2,"started_at":"2025-03-01T02:00:00Z","status":"running","bytes_uploaded":0})"},
        JsonCase{"FinishedRunHasEveryKeyAndShortestFractions", json::to_compact(finished_run()),
                 R"({"id":5,"profile_id":2,"started_at":"2025-03-01T02:00:00.250Z",)"
                 R"("finished_at":"2025-03-01T03:00:00.000001Z","status":"failed",)"
                 R"("error_message":"disk \"full\"","bytes_uploaded":18446744073709551615,)"
                 R"("snapshot_id":"host/pc/2025-03-01T02:00:00Z"})"},
        JsonCase{"EmptyListsAreBrackets",
                 json::to_compact(std::vector<RunRecord>{}) + json::to_compact(std::vector<ActivityEntry>{}) +
                     json::to_compact(std::vector<ProfileStatus>{}) +
                     json::to_compact(std::vector<RunningBackupEntry>{}),
                 "[][][][]"},
        JsonCase{"ProfileThatNeverRanHasNullLastRun", json::to_compact(std::vector{never_ran()}),
                 R"([{"profile_id":3,"profile_name":"Büro","enabled":true,"health":"unknown","last_run":null,)"
                 R"("backup_in_progress":false}])"},
        JsonCase{"ProfileStatusWithEveryKey", json::to_compact(std::vector{healthy()}),
                 R"([{"profile_id":3,"profile_name":"Büro","enabled":true,"health":"warning","last_run":)"
                 R"({"id":5,"profile_id":2,"started_at":"2025-03-01T02:00:00Z","status":"running","bytes_uploaded":0},)"
                 R"("backup_in_progress":true,"progress_message":"uploading","days_since_last_success":2}])"},
        JsonCase{"SystemEventInTheActivityLog", json::to_compact(std::vector{system_event()}),
                 R"([{"profile_id":0,"profile_name":"PBS client","run":{"id":0,"profile_id":0,)"
                 R"("started_at":"2025-03-01T02:00:00Z","finished_at":"2025-03-01T02:00:00Z","status":"success",)"
                 R"("bytes_uploaded":0},"is_system":true,"system_kind":"pbs_client_install"}])"},
        JsonCase{"RunningRowKeysInDeclaredOrder",
                 json::to_compact(std::vector{RunningBackupEntry{"home", -4, 9, kStart}}),
                 R"([{"profile_id":-4,"profile_name":"home","run_id":9,"started_at":"2025-03-01T02:00:00Z"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnumWords, RunStatusAndHealthReadBackToThemselves) {
    std::string words;
    // The order must match the joined text expected below, as the words are appended without a
    // separator. The quotes there come from the JSON form.
    for (auto status : {RunStatus::pending, RunStatus::running, RunStatus::success, RunStatus::failed,
                        RunStatus::skipped, RunStatus::cancelled}) {
        words += json::to_compact(status);
        EXPECT_EQ(parse_run_status(run_status_word(status)), status);
    }
    EXPECT_EQ(words, R"("pending""running""success""failed""skipped""cancelled")");
    EXPECT_EQ(run_status_word(static_cast<RunStatus>(17)), "pending") << "a stray value reads as pending";
    // An unknown word falls back to pending instead of failing, the same answer as for a stray
    // number.
    EXPECT_EQ(parse_run_status("Success"), RunStatus::pending) << "words are case-sensitive";

    std::string health;
    for (auto h : {HealthState::ok, HealthState::warning, HealthState::critical, HealthState::unknown}) {
        health += std::string(health_word(h)) + " ";
    }
    EXPECT_EQ(health, "ok warning critical unknown ");
}

}  // namespace
}  // namespace korvane
