// The store's operations for the daemon's scheduler: the schedule occurrences that have fired
// and the pending retries that have come due.

#include <string>
#include <vector>

#include "core/db.h"

namespace korvane {

namespace {

// Selects a constant because only the presence of a row matters; fired_at is not read back.
const std::string kSlotExists = "SELECT 1 FROM scheduler_slots WHERE profile_id = ?1 AND slot_key = ?2 LIMIT 1";
// The conflict clause relies on a unique key over profile_id and slot_key. A slot that fires again
// gets a new fired_at instead of a second row.
const std::string kUpsertSlot =
    "INSERT INTO scheduler_slots (profile_id, slot_key, fired_at)\n"
    "VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(profile_id, slot_key) DO UPDATE SET fired_at = excluded.fired_at";
// A retry due exactly at ?1 is included, and the longest overdue profile comes first.
const std::string kDuePendingRetries =
    "SELECT profile_id FROM pending_retries WHERE retry_after <= ?1 ORDER BY retry_after";

}  // namespace

Result<bool> Store::scheduler_slot_exists(int64_t profile_id, std::string_view slot_key) {
    auto found = connection().query_row<bool>(kSlotExists, {profile_id, slot_key},
                                              [](const sqlite::Row&) -> sqlite::SqlResult<bool> { return true; });
    if (found) return true;
    // An empty result arrives as an error, so it has to be told apart here before any other error
    // is passed on as a database failure.
    if (found.error().is_no_rows()) return false;
    return fail(database_error(found.error()));
}

Result<void> Store::upsert_scheduler_slot(int64_t profile_id, std::string_view slot_key) {
    if (auto stored = connection().execute(kUpsertSlot, {profile_id, slot_key, now()}); !stored) {
        return fail(database_error(stored.error()));
    }
    return {};
}

Result<std::vector<int64_t>> Store::due_pending_retries(Timestamp at) {
    auto ids = connection().query_map<int64_t>(kDuePendingRetries, {at},
                                               [](const sqlite::Row& row) { return row.get_i64(0); });
    if (!ids) return fail(database_error(ids.error()));
    // The move hands the id list over without copying it; with nothing due it is empty, not an
    // error.
    return std::move(*ids);
}

}  // namespace korvane
